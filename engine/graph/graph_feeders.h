#pragma once
// Walks back through a graph's edges from a set of nodes. The edges are
// grouped by destination once, so a walk reads only the edges it follows,
// and nodes are found by id without a scan: an offline render builds one
// while it holds the graph still and walks it for every pass.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zendri {

class AudioGraph;
class AudioNode;

class GraphFeeders {
public:
    // Which edges are walked: every one, or only those whose signal is
    // summed into what their destination plays (a key is heard through no
    // node it keys). The graph holds a send like a route; `left_out` (source,
    // destination) names edges not walked, such as a mixer's sends, leaving
    // the way each node's main output goes.
    enum class Edges { All, Summed };
    explicit GraphFeeders(const AudioGraph& graph, Edges edges = Edges::All,
                          const std::vector<std::pair<uint32_t, uint32_t>>& left_out = {});

    // `from` and every node an edge path leads from to one of them, each once,
    // in the order met. `more` (may be empty) names, for a node reached, nodes
    // that feed it without an edge (a strip's inserts); they are walked too.
    // A node `unheard` names is not reached, nor through it what feeds it.
    std::vector<uint32_t> upstream(const std::vector<uint32_t>& from,
                                   const std::function<void(uint32_t id, std::vector<uint32_t>& add)>& more = {},
                                   const std::function<bool(uint32_t id)>& unheard = {}) const;
    // The node of the graph with this id, or null.
    AudioNode* find(uint32_t id) const;

private:
    std::vector<std::pair<uint32_t, uint32_t>> by_dest_;  // (destination, source), sorted
    std::vector<std::pair<uint32_t, AudioNode*>> by_id_;  // sorted
};

// Sorted ids, for membership by binary search.
class IdSet {
public:
    IdSet() = default;
    explicit IdSet(std::vector<uint32_t> ids);
    bool contains(uint32_t id) const;

private:
    std::vector<uint32_t> ids_;
};

}  // namespace zendri
