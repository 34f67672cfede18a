#pragma once
// Bodies of the plug-in records' representations and of the plug-in node
// members that the bindings perform themselves, kept apart from their
// registration so they can be tested and reused.
#include <cstdint>
#include <string>
#include <utility>

#include "engine/timeline/plugin_slot.h"
#include "engine/hosting/plugin_info.h"

namespace zendri {
class PluginNode;
struct ScheduledEvent;
}  // namespace zendri

namespace zendri::bindings {

std::string plugin_info_repr(const PluginInfo& info);
std::string plugin_slot_repr(const PluginSlot& slot);
std::string parameter_info_result_repr(const ParameterInfoResult& info);

void plugin_node_handle_event(PluginNode& node, const ScheduledEvent& event, std::int64_t sample_offset);
void plugin_node_end_sounding_notes(PluginNode& node);
void plugin_node_clear_auto_bypass(PluginNode& node);
// Sets the bypass at once: no crossfade, any transition in progress ends.
void plugin_node_set_bypass(PluginNode& node, bool bypass);
// Starts the 64-sample wet/dry transition the audio thread then runs.
void plugin_node_begin_bypass_transition_for_test(PluginNode& node, bool bypass);
bool plugin_node_resume_parameter_automation(PluginNode& node, std::uint32_t param_id, double value);
void plugin_node_end_parameter_gesture(PluginNode& node, std::uint32_t param_id);
bool plugin_node_set_parameter(PluginNode& node, std::uint32_t param_id, double value);
bool plugin_node_set_parameter_for_audio_thread(PluginNode& node, std::uint32_t param_id, double value,
                                                std::int32_t sample_offset);
// (parsed, normalized value): the value the plug-in left, also when it refused the text.
std::pair<bool, double> plugin_node_param_normalized_for_display(PluginNode& node, std::uint32_t param_id,
                                                                 const std::string& text);


}  // namespace zendri::bindings
