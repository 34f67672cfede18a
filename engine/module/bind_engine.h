#pragma once
// The AudioEngine class. Its members come from several areas (lifecycle and
// stream, transport, mixing, buses, recording, clips, statistics, the graph
// lock, the profiler, the executor, ...) but are registered in one fixed
// order that interleaves the areas, so each area lists its members with
// their place in that order and the class registers them sorted.
#include <pybind11/pybind11.h>

#include "engine/bindings/checked_class.h"
#include "engine/bindings/node_exposure.h"
#include "engine/module/member_thread_rules.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"

namespace zendri::module {

// Tearing an engine down stops its stream, waits for the device callback and
// joins its worker and reader threads: never with the interpreter lock held.
// In a forked child the parent's engine is left as it is: its destruction
// would join threads the child does not have and close the parent's clients.
struct EngineDelete {
    void operator()(AudioEngine* engine) const {
        if (!engine->started_in_this_process()) return;
        bindings::ReleasedLock unlocked;  // a no-op on a thread without the lock
        delete engine;
    }
};

using EngineClass = Class<AudioEngine, std::unique_ptr<AudioEngine, EngineDelete>>;
// (place in the registration order, registration of that member)
using EngineMembers = std::vector<std::pair<int, std::function<void(EngineClass&)>>>;

// One function per area; each appends its members.
void engine_lifecycle_members(EngineMembers& out);
void engine_transport_members(EngineMembers& out);
void engine_mixing_members(EngineMembers& out);
void engine_bus_members(EngineMembers& out);
void engine_arming_members(EngineMembers& out);
void engine_recording_members(EngineMembers& out);
void engine_clip_members(EngineMembers& out);
void engine_stats_members(EngineMembers& out);
void engine_lock_members(EngineMembers& out);
void engine_profiler_members(EngineMembers& out);
void engine_executor_members(EngineMembers& out);
void engine_plugin_members(EngineMembers& out);
void engine_midi_members(EngineMembers& out);

// An operation written against an interface the engine implements (the
// control objects take ControlEngine&), bound as a member of the engine
// class: Python hands the engine itself, which pybind11 knows only by its own
// type.
template <typename R, typename Interface, typename... A>
auto on_engine(R (*operation)(Interface&, A...)) {
    return [operation](AudioEngine& engine, A... args) -> R { return operation(engine, std::forward<A>(args)...); };
}

}  // namespace zendri::module
