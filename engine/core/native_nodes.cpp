// The engine's entry points for native instrument and effect nodes:
// preparation off the graph, device-state snapshots and voice inspection.
#include <algorithm>
#include <stdexcept>

#include "engine/control/native_backend.h"
#include "engine/core/audio_engine.h"
#include "engine/core/prepared_records.h"
#include "engine/hosting/plugin_node.h"

namespace zendri {

namespace {

PluginNode& native_node(AudioEngine& engine, std::uint32_t node_id) {
    PluginNode* node = engine.plugin_node(node_id);
    if (!node || node->format != PluginFormat::Native || (!native_runtime(*node) && !native_effect(*node)))
        throw std::runtime_error("native device is unavailable");
    return *node;
}

}  // namespace

AudioEngine::PreparedPluginNode AudioEngine::prepare_native_plugin_node(const std::string& path,
                                                                        const std::string& capability_id,
                                                                        const std::string& instance_uuid) {
    auto node = std::make_unique<PluginNode>();
    node->sidechain_extension = sidechain_host_;
    if (!load_native(*node, path, capability_id, instance_uuid)) throw std::runtime_error(node->last_error);
    const int frames = std::max(block_frames(), 512);
    if (!node->activate(frames, sample_rate())) throw std::runtime_error("native device activation failed");
    return prepared_record(*this, std::move(node), static_cast<std::uint32_t>(frames), "native device publication");
}

std::vector<std::uint8_t> AudioEngine::snapshot_native_plugin_node(std::uint32_t node_id) {
    OfflineRenderGuard guard(*this, "native device snapshot", OfflineRenderGuard::Mode::Rejecting);
    StateReadScope read(*this);
    PluginNode& node = native_node(*this, node_id);
    // The node's own save takes the same path: blocks answer the snapshot
    // where they run the node, and without them it is pumped here.
    std::vector<std::uint8_t> bytes;
    // A read the blocks did not answer is driven with them held off (a
    // muted track's chain runs none of its inserts).
    const bool read_ok = node.read_state("snapshot_native_plugin_node", [&](bool drive) {
        if (drive) {
            bytes = native_snapshot(node, true);
            return true;
        }
        try {
            bytes = native_snapshot(node, false);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    });
    if (!read_ok) throw std::runtime_error("native device snapshot failed");
    return bytes;
}

std::vector<ZS_RuntimeVoice> AudioEngine::native_voice_snapshots(std::uint32_t node_id) {
    OfflineRenderGuard guard(*this, "native voice inspection", OfflineRenderGuard::Mode::Rejecting);
    if (is_running()) throw std::runtime_error("voice inspection requires a stopped audio stream");
    StateReadScope read(*this);
    PluginNode& node = native_node(*this, node_id);
    GraphLockHold hold(*this, GraphLockReason::ControlExplicit, "native_voice_snapshots");
    return native_voices(node);
}

}  // namespace zendri
