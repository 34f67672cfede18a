#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zendri {

class PluginNode;

// The plug-in nodes the engine owns once they are published, and the
// instrument each track plays. Changed on the control side with the graph
// locked (or the stream stopped), and by the audio side only as it applies
// an instrument command (within the table reserved for every track); the
// audio side otherwise only reads it.
class PluginNodeRegistry {
public:
    PluginNodeRegistry();
    ~PluginNodeRegistry();
    PluginNodeRegistry(const PluginNodeRegistry&) = delete;
    PluginNodeRegistry& operator=(const PluginNodeRegistry&) = delete;

    void reserve(std::size_t nodes, std::size_t tracks);
    PluginNode* find(std::uint32_t node_id) const;
    std::vector<PluginNode*> pointers() const;
    std::size_t count() const { return plugin_nodes_.size(); }
    // The owned nodes in publication order, for walks over all of them.
    const std::vector<std::unique_ptr<PluginNode>>& nodes() const { return plugin_nodes_; }
    // Control side: a published node joins the registry.
    PluginNode& add(std::unique_ptr<PluginNode> node);
    // The node with this id leaves the registry (null when it is not there).
    std::unique_ptr<PluginNode> take(std::uint32_t node_id);

    // The node a track plays, null for none or a track out of range.
    PluginNode* track_instrument(std::size_t track) const {
        return track < track_instruments_.size() ? track_instruments_[track] : nullptr;
    }
    const std::vector<PluginNode*>& track_instruments() const { return track_instruments_; }
    // The track plays `node` (null: none); the table grows to reach it.
    void set_track_instrument(std::size_t track, PluginNode* node);
    // The table covers exactly `tracks` tracks (new ones play none).
    void resize_tracks(std::size_t tracks) { track_instruments_.resize(tracks, nullptr); }
    // Control side, graph locked: the table replaced by `next` (within its
    // reserved capacity).
    void replace_track_instruments(const std::vector<PluginNode*>& next);

    // Teardown: the table first, the nodes once nothing names them.
    void clear_track_instruments() { track_instruments_.clear(); }
    void clear();

private:
    std::vector<std::unique_ptr<PluginNode>> plugin_nodes_;
    std::vector<std::uint32_t> ids_;  // plugin_nodes_[i]->id, 0 for an empty entry
    std::vector<PluginNode*> track_instruments_;
};

}  // namespace zendri
