/*
 * Flattens an audio graph's connections into a sorted (destination, source) table and its nodes
 * into an id-sorted table, then answers queries from those copies. A walk looks up each id it has
 * reached in the edge table and queues the sources found there. Neither table follows later
 * changes to the graph, and the node pointers are borrowed, so an instance serves only while the
 * graph stays as it was.
 */
#include "engine/graph/graph_feeders.h"

#include <algorithm>
#include <unordered_set>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"

namespace zendri {

GraphFeeders::GraphFeeders(const AudioGraph& graph, Edges which,
                           const std::vector<std::pair<uint32_t, uint32_t>>& left_out) {
    const std::vector<Connection>& edges = graph.connections();
    by_dest_.reserve(edges.size());
    for (const Connection& c : edges)
        if ((which == Edges::All || (c.dest_input == 0 && c.sidechain_target == 0)) &&
            std::find(left_out.begin(), left_out.end(), std::make_pair(c.source_id, c.dest_id)) == left_out.end())
            by_dest_.emplace_back(c.dest_id, c.source_id);
    std::sort(by_dest_.begin(), by_dest_.end());
    by_id_.reserve(graph.nodes.size());
    for (AudioNode* node : graph.nodes) by_id_.emplace_back(node->id, node);
    // The first of two nodes with one id is the one the graph's own lookup finds.
    std::stable_sort(by_id_.begin(), by_id_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<uint32_t> GraphFeeders::upstream(const std::vector<uint32_t>& from,
                                             const std::function<void(uint32_t, std::vector<uint32_t>&)>& more,
                                             const std::function<bool(uint32_t)>& unheard) const {
    std::vector<uint32_t> set;
    std::unordered_set<uint32_t> seen;
    // An id is marked seen before `unheard` is asked, so a refused id is asked about once and
    // never queued, even when it comes from `from`.
    const auto reach = [&](uint32_t id) {
        if (seen.insert(id).second && !(unheard && unheard(id))) set.push_back(id);
    };
    for (uint32_t id : from) reach(id);
    std::vector<uint32_t> extra;
    // `set` is both result and queue: it grows during the loop, hence the index rather than
    // iterators. Cycles end because `reach` queues no id twice.
    for (size_t i = 0; i < set.size(); ++i) {
        const uint32_t id = set[i];
        // Source 0 makes the smallest possible pair for this destination, so the search lands on
        // its first edge.
        auto it = std::lower_bound(by_dest_.begin(), by_dest_.end(), std::make_pair(id, uint32_t{0}));
        for (; it != by_dest_.end() && it->first == id; ++it) reach(it->second);
        if (!more) continue;
        extra.clear();
        more(id, extra);
        for (uint32_t e : extra) reach(e);
    }
    return set;
}

AudioNode* GraphFeeders::find(uint32_t id) const {
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                     [](const auto& entry, uint32_t key) { return entry.first < key; });
    return it != by_id_.end() && it->first == id ? it->second : nullptr;
}

IdSet::IdSet(std::vector<uint32_t> ids) : ids_(std::move(ids)) { std::sort(ids_.begin(), ids_.end()); }

bool IdSet::contains(uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

}  // namespace zendri
