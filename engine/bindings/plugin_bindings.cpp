/*
 * Builds the one-line texts of plug-in records and forwards host calls to PluginNode. Three
 * wrappers share set_parameter and two share switch_bypass, so the literal arguments are what
 * tells those calls apart. Nothing here keeps state or takes a lock.
 */
#include "engine/bindings/plugin_bindings.h"

#include <cstdlib>
#include <cstring>

#include "engine/hosting/plugin_node.h"

namespace zendri::bindings {

std::string plugin_info_repr(const PluginInfo& info) {
    // Any format other than CLAP is labelled VST3 and shows its uid in hex.
    const bool clap = info.format == PluginFormat::CLAP;
    return "<PluginInfo '" + info.name + "' by " + info.vendor + (clap ? " CLAP id=" : " VST3 id=") +
           (clap ? info.clap_id : tuid_to_hex(info.uid)) + ">";
}

std::string plugin_slot_repr(const PluginSlot& slot) {
    return "<PluginSlot node=" + std::to_string(slot.node_id) + (slot.bypass ? " bypassed>" : ">");
}

std::string parameter_info_result_repr(const ParameterInfoResult& info) {
    return "<ParameterInfoResult id=" + std::to_string(info.id) + " '" + info.title + "'>";
}

void plugin_node_handle_event(PluginNode& node, const ScheduledEvent& event, std::int64_t sample_offset) {
    node.handle_event(event, sample_offset, false);
}

void plugin_node_end_sounding_notes(PluginNode& node) { node.end_sounding_notes(0, PluginNode::EndNotes::Panic); }

void plugin_node_clear_auto_bypass(PluginNode& node) { node.clear_auto_bypass(); }

void plugin_node_set_bypass(PluginNode& node, bool bypass) { node.switch_bypass(bypass, false); }

// Differs from plugin_node_set_bypass only in the second flag, which asks for the crossfade
// instead of an immediate switch.
void plugin_node_begin_bypass_transition_for_test(PluginNode& node, bool bypass) {
    node.switch_bypass(bypass, true);
}

// Of the three set_parameter wrappers, this one alone sets the last flag.
// plugin_node_end_parameter_gesture resumes automation without sending a value.
bool plugin_node_resume_parameter_automation(PluginNode& node, std::uint32_t param_id, double value) {
    return node.set_parameter(param_id, value, false, 0, true);
}

void plugin_node_end_parameter_gesture(PluginNode& node, std::uint32_t param_id) {
    node.resume_parameter_automation(param_id);
}

bool plugin_node_set_parameter(PluginNode& node, std::uint32_t param_id, double value) {
    return node.set_parameter(param_id, value, false, 0, false);
}

bool plugin_node_set_parameter_for_audio_thread(PluginNode& node, std::uint32_t param_id, double value,
                                                std::int32_t sample_offset) {
    // The third argument is true on this path alone, and here the caller's sample offset reaches
    // the node; the other two wrappers pass 0.
    return node.set_parameter(param_id, value, true, sample_offset, false);
}

std::pair<bool, double> plugin_node_param_normalized_for_display(PluginNode& node, std::uint32_t param_id,
                                                                 const std::string& text) {
    double value = 0.0;
    const bool parsed = node.param_normalized_for_display(param_id, text, value);
    // A refusal still reports what the plug-in left in the value (0.0 when it wrote none).
    return {parsed, value};
}


}  // namespace zendri::bindings
