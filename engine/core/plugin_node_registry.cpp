#include "engine/core/plugin_node_registry.h"

#include "engine/hosting/plugin_node.h"

namespace zendri {

PluginNodeRegistry::PluginNodeRegistry() = default;

PluginNodeRegistry::~PluginNodeRegistry() = default;

void PluginNodeRegistry::reserve(std::size_t nodes, std::size_t tracks) {
    plugin_nodes.reserve(nodes);
    track_instruments.reserve(tracks);
}

PluginNode* PluginNodeRegistry::find(std::uint32_t node_id) const {
    for (const auto& node : plugin_nodes)
        if (node && node->id == node_id) return node.get();
    return nullptr;
}

std::vector<PluginNode*> PluginNodeRegistry::pointers() const {
    std::vector<PluginNode*> out;
    out.reserve(plugin_nodes.size());
    for (const auto& node : plugin_nodes)
        if (node) out.push_back(node.get());
    return out;
}

}  // namespace zendri
