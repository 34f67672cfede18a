#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zendri {

class PluginNode;

// The plug-in nodes the engine owns once they are published, and the
// instrument each track plays. Changed on the control side with the graph
// locked (or the stream stopped); the audio side only reads it.
class PluginNodeRegistry {
public:
    PluginNodeRegistry();
    ~PluginNodeRegistry();
    PluginNodeRegistry(const PluginNodeRegistry&) = delete;
    PluginNodeRegistry& operator=(const PluginNodeRegistry&) = delete;

    void reserve(std::size_t nodes, std::size_t tracks);
    PluginNode* find(std::uint32_t node_id) const;
    std::vector<PluginNode*> pointers() const;
    // The node a track plays, null for none or a track out of range.
    PluginNode* track_instrument(std::size_t track) const {
        return track < track_instruments.size() ? track_instruments[track] : nullptr;
    }

    std::vector<std::unique_ptr<PluginNode>> plugin_nodes;
    std::vector<PluginNode*> track_instruments;
};

}  // namespace zendri
