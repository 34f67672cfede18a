#include "engine/hosting/plugin_node.h"

#include <algorithm>

#include "engine/hosting/sidechain_host_extension.h"

namespace zendri {

PluginNode::PluginNode() = default;
PluginNode::~PluginNode() = default;

bool PluginNode::load_plugin(const std::string& path, const std::string&) {
    module_path = path;
    backend_kind = path.size() >= 5 && path.compare(path.size() - 5, 5, ".clap") == 0 ? kBackendClap : kBackendVst3;
    return false;
}

bool PluginNode::load_plugin_sandboxed(const std::string& path, const std::string& uid, int, const std::string&,
                                       const std::string&) {
    sandboxed = true;
    return load_plugin(path, uid);
}

bool PluginNode::activate(double sample_rate, int max_block_frames) {
    active = false;
    if (!(sample_rate > 0.0) || max_block_frames < 1) return false;
    prepared_max_block = max_block_frames;
    active = is_loaded();
    return active;
}

void PluginNode::deactivate() { active = false; }

bool PluginNode::set_parameter(std::uint32_t, double, bool, std::int32_t, bool) { return false; }

void PluginNode::handle_event(const ScheduledEvent& event, std::size_t frame_offset, bool flag) {
    events.push(event, frame_offset, flag);
}

void PluginNode::end_sounding_notes(std::int32_t, int) {}

void PluginNode::publish_latency(std::int32_t latency) {
    latency_samples = latency;
    if (!native_effect) {
        const auto capacity = static_cast<std::int32_t>(quarantine.size() / 2);
        quarantine_delay = std::min(capacity, std::max(latency, 0));
    }
}

void PluginNode::report_latency_change(std::int32_t latency) {
    pending_latency.store(latency, std::memory_order_relaxed);
    latency_change_flag.store(true, std::memory_order_release);
}

bool PluginNode::take_latency_change(std::int32_t& latency) {
    if (!latency_change_flag.exchange(false, std::memory_order_acq_rel)) return false;
    latency = pending_latency.load(std::memory_order_relaxed);
    return true;
}

bool PluginNode::poll_latency_dirty() {
    std::int32_t latency = 0;
    if (!take_latency_change(latency)) return false;
    latency_samples = latency;
    prepare_quarantine_delay();
    return true;
}

void PluginNode::prepare_quarantine_delay() {
    if (native_effect) return;
    const auto wanted = static_cast<std::size_t>(std::max(latency_samples, 0)) * 2;
    if (quarantine.size() / 2 < wanted) quarantine.assign(wanted * 2, 0.0f);
    quarantine_delay = std::max(latency_samples, 0);
}

void PluginNode::note_restart_result(bool latency_changed) {
    ++restart_count;
    if (latency_changed) ++restart_latency_changes;
}

std::string PluginNode::consume_diagnostics() { return {}; }

void PluginNode::process(AudioBuffer&, size_t) {
    // Nothing hosted: the summed input in the slice passes through unchanged.
    events.drain([](const auto&) {});
}

void PluginNode::going_idle() { ++going_idle_count; }

}  // namespace zendri
