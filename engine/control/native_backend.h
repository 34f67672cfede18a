// Native runtimes as a plug-in node's backend, and the node operations that
// create and reach them. A native runtime takes the node's events straight
// into its own lock-free queue and runs the node's whole block; the node
// shares the runtime with the editor and effect leases, which keep it alive
// after the node is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/control/native_effect_runtime.h"
#include "engine/control/native_runtime.h"
#include "engine/hosting/plugin_backend.h"
#include "engine/midi/midi_input.h"

namespace zendri {

class PluginNode;

// The capability identifier that makes a native node an effect.
inline constexpr const char* kLimiterCapability = "studio.zendri.limiter";

// Loads a native instrument, or a native effect for the limiter's identifier,
// into the node; false leaves the reason in the node's last_error.
bool load_native(PluginNode& node, const std::string& path, const std::string& capability_id,
                 const std::string& instance_uuid);
bool load_native_effect(PluginNode& node, const std::string& path, const std::string& capability_id,
                        const std::string& instance_uuid);

// The node's runtimes, or null.
std::shared_ptr<NativeRuntime> native_runtime(const PluginNode& node);
std::shared_ptr<NativeEffectRuntime> native_effect(const PluginNode& node);

ParameterInfoResult native_parameter_info(const PluginNode& node, std::int32_t row);
ParameterInfoResult effect_parameter_info(const PluginNode& node, std::int32_t row);
// Audio thread: whether the node's native instrument follows live input now;
// true only on the block in which monitoring turns on.
bool native_monitor_active(PluginNode& node, bool active);
void native_release_source(PluginNode& node, std::uint64_t source_key);
bool native_midi(PluginNode& node, const MidiInEvent& event, std::uint64_t offset);
std::vector<ZS_RuntimeVoice> native_voices(const PluginNode& node);
// The effect's state, else the instrument's device state; throws.
std::vector<std::uint8_t> native_snapshot(const PluginNode& node, bool pump);

}  // namespace zendri
