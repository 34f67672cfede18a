// Every operation takes the engine's guard, state read or graph lock.
#include "engine/control/native_access.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "engine/control/native_backend.h"
#include "engine/control/native_editor_channel.h"
#include "engine/control/control_engine.h"
#include "engine/hosting/plugin_node.h"

namespace zendri {

namespace {


// The control side's own blocks and channel swaps happen with the callback held off.
struct GraphHold : GraphLockHold {
    GraphHold(ControlEngine& e, const char* site) : GraphLockHold(e, GraphLockReason::ControlExplicit, site) {}
};

// Copies the shared pointer inside the state read and uses it after the read has ended; the shared
// ownership keeps the runtime alive from then on. A missing node and a node without a native
// instrument both throw, so callers never see null.
std::shared_ptr<NativeRuntime> instrument(ControlEngine& engine, std::uint32_t node_id) {
    std::shared_ptr<NativeRuntime> runtime;
    {
        StateReadScope read(engine);
        const PluginNode* node = engine.plugin_node(node_id);
        runtime = node ? native_runtime(*node) : nullptr;
    }
    if (!runtime) throw std::runtime_error("Native device is unavailable");
    return runtime;
}

// Falls back to the path as given when the file system reports an error, so attach() can still
// compare the two spellings. Parts of the path that do not exist are allowed.
std::string canonical(const std::string& path) {
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

// One short block while the stream is stopped, so the runtime adopts what
// was handed to it.
void drive_block(ControlEngine& engine, NativeRuntime& runtime, const char* site) {
    GraphHold hold(engine, site);
    float scratch[2 * 64];
    // Never more than the runtime was prepared for: with max_frames() at 32 the block has 32
    // frames, with 512 it has 64. What it renders is thrown away.
    const std::uint32_t frames = std::min<std::uint32_t>(64, runtime.max_frames());
    runtime.process(scratch, frames, nullptr, false);
}

}  // namespace

void NativeEditorLease::status(std::uint64_t& generation, std::uint64_t& parameter_changes,
                               std::uint32_t& activity) const {
    // Three separate reads, not one snapshot: a change landing between them can show in one value
    // and not yet in another.
    generation = runtime->accepted_generation();
    parameter_changes = runtime->parameter_changes();
    activity = runtime->render_activity();
}

void NativeEffectLease::status(bool& pending, std::uint64_t& failures) const {
    // The delivered index is read first. An event queued between the two reads then makes the
    // queue look pending (4 against 5), whereas the other order could call it empty with that
    // event still waiting.
    const std::uint64_t delivered = runtime->delivered_index();
    const std::uint64_t written = runtime->write_index();
    pending = delivered != written;
    failures = runtime->failures();
}

NativeEditorLease NativeEditorAccess::attach(ControlEngine& engine, std::uint32_t node_id,
                                             const std::string& library_path) {
    ControlOperation operation(engine, "native editor");
    const auto runtime = instrument(engine, node_id);
    // The channel is built before the graph lock is taken, which keeps the hold short; that is why
    // the test is repeated under the lock.
    if (!runtime->editor()) {
        auto channel = std::make_unique<NativeEditorChannel>(*runtime, library_path);
        GraphHold hold(engine, "attach");
        // A channel installed meanwhile stays; ours goes with `channel`.
        if (!runtime->editor()) runtime->install_editor(std::move(channel));
    }
    NativeEditorChannel* channel = runtime->editor();
    // Compares resolved paths, so two spellings of one library count as the same adapter, and a
    // second attach returns the channel already there.
    if (canonical(channel->library_path()) != canonical(library_path))
        throw std::runtime_error("Device already has a different editor adapter");
    // The handle is the bridge's address as a number, and the library is the channel's own path,
    // not necessarily the caller's spelling.
    return NativeEditorLease{runtime, reinterpret_cast<std::uint64_t>(channel->bridge()), channel->library_path()};
}

std::uint64_t NativeEditorAccess::note(ControlEngine& engine, std::uint32_t node_id, std::uint32_t key, bool on,
                                       std::uint64_t serial) {
    ControlOperation operation(engine, "native audition");
    const auto runtime = instrument(engine, node_id);
    // Keys run from 0 to 127, and serial 0 is refused.
    if (!runtime->editor() || key > 127 || serial == 0) throw std::runtime_error("Editor audition is unavailable");
    return runtime->editor()->note(key, on, serial);
}

// Takes no operation guard, and does nothing when no editor channel is attached. An unavailable
// device still throws.
void NativeEditorAccess::panic(ControlEngine& engine, std::uint32_t node_id) {
    const auto runtime = instrument(engine, node_id);
    if (NativeEditorChannel* channel = runtime->editor()) channel->panic();
}

std::uint64_t NativeEditorAccess::pattern(ControlEngine& engine, std::uint32_t node_id,
                                          const ZS_RuntimePattern& pattern, std::uint64_t sound_generation) {
    ControlOperation operation(engine, "native pattern");
    const auto runtime = instrument(engine, node_id);
    std::uint64_t revision = 0;
    if (runtime->api()->submit_pattern(runtime->instance(), &pattern, sound_generation, &revision) != ZS_STATUS_OK)
        throw std::runtime_error("Pattern edit was rejected or replaced by a newer sound");
    // With the stream stopped no audio callback comes to take the pattern in, so it is flushed
    // here under the graph lock.
    if (!engine.is_running()) {
        GraphHold hold(engine, "pattern");
        runtime->flush();
    }
    return revision;
}

NativeRuntimeStatus NativeEditorAccess::status(ControlEngine& engine, std::uint32_t node_id) {
    const auto runtime = instrument(engine, node_id);
    NativeRuntimeStatus out;
    out.generation = runtime->accepted_generation();
    out.pattern_revision = runtime->pattern_revision();
    // Pending covers both a live release still outstanding and parameter changes not yet taken.
    out.parameters_pending = runtime->live_release_pending() || runtime->changes_pending();
    out.activity = runtime->render_activity();
    out.failures = runtime->failures();
    return out;
}

std::vector<std::uint8_t> NativeEditorAccess::patch(ControlEngine& engine, std::uint32_t node_id) {
    ControlOperation operation(engine, "native patch snapshot");
    const auto runtime = instrument(engine, node_id);
    // While the audio thread runs, the state is read without pumping the runtime. Stopped, the
    // pending edits are flushed first and the runtime may be pumped, because the graph lock keeps
    // the callback out.
    if (engine.is_running()) return runtime->state(false, NativeRuntime::kStatePatch);
    GraphHold hold(engine, "patch");
    runtime->flush();
    return runtime->state(true, NativeRuntime::kStatePatch);
}

std::uint64_t NativeEditorAccess::submit(ControlEngine& engine, std::uint32_t node_id,
                                         const std::vector<std::uint8_t>& bytes) {
    ControlOperation operation(engine, "native patch edit");
    const auto runtime = instrument(engine, node_id);
    const ZS_RuntimeApi* api = runtime->api();
    // Each attempt services the runtime before submitting, so a retry can find the earlier sound
    // finished.
    const auto try_submit = [&](std::uint64_t& generation) {
        api->service(runtime->instance());
        return api->submit_patch(runtime->instance(), bytes.data(), bytes.size(), &generation);
    };
    std::uint64_t generation = 0;
    std::uint32_t status = try_submit(generation);
    // A previous sound still fading in: wait for the audio thread, or drive
    // its blocks while the stream is stopped, but not for ever.
    for (int i = 0; i < 500 && status == ZS_STATUS_BUSY; ++i) {
        // Asked anew in each of the up to 500 rounds, so a stream that stops during the wait is
        // driven from then on. Running, the rounds sleep for at least half a second in total;
        // stopped, they render up to 500 blocks of 64 frames, 32000 in all.
        if (engine.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            drive_block(engine, *runtime, "submit");
        status = try_submit(generation);
    }
    // Kept apart from a rejection, because the same sound may be accepted later.
    if (status == ZS_STATUS_BUSY) throw std::runtime_error("Prior sound change is still fading; retry when applied");
    if (status != ZS_STATUS_OK) throw std::runtime_error("Native sound edit was rejected");
    if (!engine.is_running()) {
        {
            // Scoped to the flush alone: drive_block() below takes a hold of its own for each
            // block.
            GraphHold hold(engine, "submit");
            runtime->flush();
        }
        // A sound given while the one before still fades in waits in the
        // runtime for that fade to end: the stopped engine drives it in.
        for (int i = 0; i < 500 && runtime->accepted_generation() < generation; ++i)
            drive_block(engine, *runtime, "submit");
    }
    // On a running stream this returns without waiting for the sound to be adopted; status() shows
    // when its accepted generation has reached this number.
    return generation;
}

// Hands out shared ownership, so what the caller keeps can outlive the node.
std::shared_ptr<NativeRuntime> NativeEditorAccess::runtime(ControlEngine& engine, std::uint32_t node_id) {
    const PluginNode* node = engine.plugin_node(node_id);
    std::shared_ptr<NativeRuntime> runtime = node ? native_runtime(*node) : nullptr;
    if (!runtime) throw std::runtime_error("Native device is unavailable");
    return runtime;
}

NativeEffectLease NativeEffectAccess::attach(ControlEngine& engine, std::uint32_t node_id) {
    ControlOperation operation(engine, "native effect controller");
    std::shared_ptr<NativeEffectRuntime> effect;
    {
        // As in instrument(), only the lookup and the pointer copy happen inside the read.
        StateReadScope read(engine);
        const PluginNode* node = engine.plugin_node(node_id);
        effect = node ? native_effect(*node) : nullptr;
    }
    if (!effect) throw std::runtime_error("Native effect is unavailable");
    return NativeEffectLease{effect, reinterpret_cast<std::uint64_t>(effect->instance()), effect->library_path()};
}

}  // namespace zendri
