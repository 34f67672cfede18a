/*
 * Moves native patches, patterns, status records and controller links between Python objects and
 * the engine's C++ types. Python data is copied or converted while the interpreter lock is held;
 * patch transfers and link configuration then release the lock around the engine call, and Python
 * results are built after it is held again. The pattern, status, lease and notice functions keep
 * the lock throughout. Code moved into a released section must not touch Python objects.
 */
#include "engine/bindings/native_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <stdexcept>
#include <string_view>

#include "engine/control/native_runtime.h"
#include "engine/core/audio_engine.h"

namespace py = pybind11;

namespace zendri::bindings {

std::uint64_t audio_engine_submit_native_patch(AudioEngine& engine, std::uint32_t node_id, const py::bytes& patch) {
    // Copies the bytes while the lock is still held, because the bytes object may not be read once
    // it is released.
    const std::string owned = patch;
    bindings::ReleasedLock unlocked;
    const std::vector<std::uint8_t> bytes(owned.begin(), owned.end());
    return NativeEditorAccess::submit(engine, node_id, bytes);
}

py::bytes audio_engine_snapshot_native_patch(AudioEngine& engine, std::uint32_t node_id) {
    std::vector<std::uint8_t> bytes;
    {
        // The inner braces end the release before py::bytes is created below; `bytes` is declared
        // outside them so the data outlives the block.
        bindings::ReleasedLock unlocked;
        bytes = NativeEditorAccess::patch(engine, node_id);
    }
    // The explicit size keeps zero bytes inside the patch, where a C string would stop at the
    // first one.
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::uint64_t audio_engine_submit_native_pattern(AudioEngine& engine, std::uint32_t node_id,
                                                 const std::vector<PatternStep>& steps, std::uint64_t generation) {
    // Checked before the loop, which indexes 0 to 15 without a bounds test. A list of 15 or 17
    // steps is refused, not padded or cut.
    if (steps.size() != 16) throw std::runtime_error("Pattern requires 16 steps");
    ZS_RuntimePattern pattern{};
    for (std::size_t i = 0; i < 16; ++i) {
        ZS_RuntimeStep& s = pattern.steps[i];
        s.kind = std::get<0>(steps[i]);
        s.semitones = std::get<1>(steps[i]);
        s.velocity = std::get<2>(steps[i]);
        s.reserved = 0;
        // Tuple position 3 goes to gate, since reserved sits between velocity and gate in this
        // copy but has no place in the Python tuple.
        s.gate = std::get<3>(steps[i]);
    }
    return NativeEditorAccess::pattern(engine, node_id, pattern, generation);
}

py::dict audio_engine_native_runtime_status(AudioEngine& engine, std::uint32_t node_id) {
    // One status call supplies every key below, so the dict describes a single reading.
    const NativeRuntimeStatus s = NativeEditorAccess::status(engine, node_id);
    py::dict d;
    d["generation"] = s.generation;
    d["pattern_revision"] = s.pattern_revision;
    // Python receives the integer 0 or 1 here, not a bool.
    d["parameters_pending"] = s.parameters_pending ? 1 : 0;
    d["activity"] = s.activity;
    d["failures"] = s.failures;
    return d;
}

py::tuple native_effect_lease_status(const NativeEffectLease& lease) {
    bool pending = false;
    std::uint64_t failures = 0;
    lease.status(pending, failures);
    // The lease fills the first two values through references; the third is a constant and reports
    // nothing about the lease.
    return py::make_tuple(pending, failures, 1);
}

py::tuple native_editor_lease_status(const NativeEditorLease& lease) {
    std::uint64_t generation = 0, changes = 0;
    std::uint32_t activity = 0;
    lease.status(generation, changes, activity);
    return py::make_tuple(generation, changes, activity);
}

void audio_engine_set_controller_links(AudioEngine& engine, const std::vector<ControllerLink>& links) {
    // Exactly kMaxLinks links are accepted. The message spells out 64, so a changed limit needs a
    // changed text. This throw reaches Python as ValueError, while the pattern length error
    // arrives as RuntimeError.
    if (links.size() > ControllerLinks::kMaxLinks)
        throw std::invalid_argument("At most 64 controller links are supported");
    // Safe to release here because `links` is already a C++ vector.
    bindings::ReleasedLock unlocked;
    engine.controller_mappings().configure(engine, links);
}

void audio_engine_listen_controller(AudioEngine& engine, bool enabled, bool override_performance) {
    engine.listen_controller(enabled, override_performance);
}

std::uint64_t audio_engine_controller_link_failures(const AudioEngine& engine) {
    return engine.controller_link_failures();
}

// Creates Python objects for each notice, so the lock stays held; no notices gives an empty list.
py::list audio_engine_drain_controller_notices(AudioEngine& engine) {
    py::list out;
    for (const ControllerNotice& n : engine.controller_mappings().drain()) {
        py::dict d;
        d["phase"] = n.phase;
        d["node_id"] = n.node_id;
        d["parameter_id"] = n.parameter_id;
        d["source_id"] = n.source_id;
        d["protocol"] = n.protocol;
        d["group"] = n.group;
        d["channel"] = n.channel;
        d["index"] = n.index;
        d["raw"] = n.raw;
        d["sample"] = n.sample;
        d["beat"] = n.beat;
        d["before"] = n.before;
        d["value"] = n.value;
        d["playing"] = n.playing;
        d["loop_iteration"] = n.loop_iteration;
        d["discontinuity"] = n.discontinuity;
        // Each notice has its own dict, so moving it hands over the reference without later
        // notices overwriting it.
        out.append(std::move(d));
    }
    return out;
}

}  // namespace zendri::bindings
