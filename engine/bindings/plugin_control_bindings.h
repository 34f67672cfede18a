#pragma once
// Bodies of the AudioEngine members that reach into hosted plug-ins beyond
// their parameters: the extra-control capability and the device-chain edits.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"

namespace zendri::bindings {

pybind11::bytes audio_engine_zendri_control_describe(AudioEngine& engine, std::uint32_t node_id);
pybind11::dict audio_engine_zendri_control_apply(AudioEngine& engine, std::uint32_t node_id, const std::string& json);

// Indexes a CLAP bundle's presets in the scanner process.
pybind11::dict discover_clap_presets(const std::string& bundle_path, std::uint64_t limit);
pybind11::dict audio_engine_load_clap_preset(AudioEngine& engine, std::uint32_t node_id, std::uint32_t location_kind,
                                             const std::string& location, const std::string& load_key);

// Device-chain transactions are not part of this build yet: each refuses.
[[noreturn]] void device_transactions_unavailable();

}  // namespace zendri::bindings
