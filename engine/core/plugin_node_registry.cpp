/*
 * Keeps the plug-in nodes in two parallel arrays, the owning pointers and their ids, which must
 * change together so that one index means the same node in both. Lookups scan the ids, then return
 * the pointer at that index. The track table holds bare pointers and owns nothing.
 */
#include "engine/core/plugin_node_registry.h"

#include <algorithm>

#include "engine/hosting/plugin_node.h"

namespace zendri {

PluginNodeRegistry::PluginNodeRegistry() = default;

PluginNodeRegistry::~PluginNodeRegistry() = default;

void PluginNodeRegistry::reserve(std::size_t nodes, std::size_t tracks) {
    plugin_nodes_.reserve(nodes);
    ids_.reserve(nodes);
    track_instruments_.reserve(tracks);
}

PluginNode* PluginNodeRegistry::find(std::uint32_t node_id) const {
    // Every insert of every track is found here on each block: the ids are
    // read from one packed array, not from each node's own memory.
    const std::uint32_t* ids = ids_.data();
    // The first match wins. An id of 0 can match an empty entry, which gives null.
    for (std::size_t i = 0, n = ids_.size(); i < n; ++i)
        if (ids[i] == node_id) return plugin_nodes_[i].get();
    return nullptr;
}

std::vector<PluginNode*> PluginNodeRegistry::pointers() const {
    std::vector<PluginNode*> out;
    out.reserve(plugin_nodes_.size());
    for (const auto& node : plugin_nodes_)
        if (node) out.push_back(node.get());
    return out;
}

PluginNode& PluginNodeRegistry::add(std::unique_ptr<PluginNode> node) {
    ids_.push_back(node ? node->id : 0);
    plugin_nodes_.push_back(std::move(node));
    return *plugin_nodes_.back();
}

// Ownership passes to the caller. The track table is left alone, so a track still naming this node
// must be changed before the node is destroyed.
std::unique_ptr<PluginNode> PluginNodeRegistry::take(std::uint32_t node_id) {
    const auto it = std::find_if(plugin_nodes_.begin(), plugin_nodes_.end(),
                                 [&](const auto& p) { return p && p->id == node_id; });
    if (it == plugin_nodes_.end()) return nullptr;
    std::unique_ptr<PluginNode> node = std::move(*it);
    // The index comes from the iterator, so the id goes first, before erasing the node invalidates
    // it.
    ids_.erase(ids_.begin() + (it - plugin_nodes_.begin()));
    plugin_nodes_.erase(it);
    return node;
}

void PluginNodeRegistry::set_track_instrument(std::size_t track, PluginNode* node) {
    // Setting track 5 in a table of 3 grows it to 6, with tracks 3 and 4 playing none.
    if (track_instruments_.size() <= track) track_instruments_.resize(track + 1, nullptr);
    track_instruments_[track] = node;
}

void PluginNodeRegistry::replace_track_instruments(const std::vector<PluginNode*>& next) {
    track_instruments_.assign(next.begin(), next.end());
}

void PluginNodeRegistry::clear() {
    plugin_nodes_.clear();
    ids_.clear();
}

}  // namespace zendri
