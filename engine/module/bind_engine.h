#pragma once
// The AudioEngine class. Its members come from several areas (lifecycle and
// stream, transport, mixing, buses, recording, clips, statistics, the graph
// lock, the profiler, the executor, ...) but are registered in one fixed
// order that interleaves the areas, so each area lists its members with
// their place in that order and the class registers them sorted.
#include <pybind11/pybind11.h>

#include <functional>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"

namespace zendri::module {

using EngineClass = pybind11::class_<AudioEngine>;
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

}  // namespace zendri::module
