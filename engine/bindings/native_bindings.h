#pragma once
// Bodies of the AudioEngine members that drive a native synth runtime from
// the host's sound editor, the status of the two native leases, and the
// controller-link members.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/control/controller_links.h"
#include "engine/control/native_access.h"

namespace zendri {
class AudioEngine;
}

namespace zendri::bindings {

using PatternStep = std::tuple<std::uint32_t, std::int32_t, std::uint32_t, double>;

std::uint64_t audio_engine_submit_native_patch(AudioEngine& engine, std::uint32_t node_id,
                                               const pybind11::bytes& patch);
pybind11::bytes audio_engine_snapshot_native_patch(AudioEngine& engine, std::uint32_t node_id);
std::uint64_t audio_engine_submit_native_pattern(AudioEngine& engine, std::uint32_t node_id,
                                                 const std::vector<PatternStep>& steps, std::uint64_t generation);
pybind11::dict audio_engine_native_runtime_status(AudioEngine& engine, std::uint32_t node_id);
pybind11::tuple native_effect_lease_status(const NativeEffectLease& lease);
pybind11::tuple native_editor_lease_status(const NativeEditorLease& lease);
void audio_engine_set_controller_links(AudioEngine& engine, const std::vector<ControllerLink>& links);
void audio_engine_listen_controller(AudioEngine& engine, bool enabled, bool override_performance);
std::uint64_t audio_engine_controller_link_failures(const AudioEngine& engine);
pybind11::list audio_engine_drain_controller_notices(AudioEngine& engine);

}  // namespace zendri::bindings
