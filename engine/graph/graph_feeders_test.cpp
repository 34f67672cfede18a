/*
 * Builds a small graph of pass-through nodes and checks backward walks, the callback for feeders
 * without an edge, lookup by id, and set membership. Walk results with several ids are sorted
 * before comparison, so the visiting order is not pinned down here.
 */
#include "engine/graph/graph_feeders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

// 1 -> 3, 2 -> 3, 3 -> 4, 2 -> 4 (a diamond), 5 -> 6 -> 5 (a cycle beside
// it), 7 feeding nothing; node 3 is fed by 8 without an edge.
TEST(GraphFeeders, WalksBackEachNodeOnceAndFindsNodesById) {
    AudioGraph g;
    std::vector<std::unique_ptr<test::PassNode>> nodes;
    for (uint32_t id = 1; id <= 8; ++id) {
        nodes.push_back(std::make_unique<test::PassNode>(id));
        g.add_node(nodes.back().get());
    }
    for (auto [from, to] : {std::pair{1u, 3u}, {2u, 3u}, {3u, 4u}, {2u, 4u}, {5u, 6u}, {6u, 5u}}) g.connect(from, to);
    const GraphFeeders feeders(g);
    const auto sorted = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // From 4 the walk queues 2 and 3; node 3 then adds 1 and meets 2 again, which is dropped as
    // already seen.
    EXPECT_EQ(sorted(feeders.upstream({4})), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(sorted(feeders.upstream({4, 3, 4})), (std::vector<uint32_t>{1, 2, 3, 4}));
    // The cycle 5 -> 6 -> 5 must end: 6 reaches 5, and 5 leads back to 6, already seen.
    EXPECT_EQ(sorted(feeders.upstream({6})), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(feeders.upstream({7}), std::vector<uint32_t>{7});
    EXPECT_EQ(feeders.upstream({99}), std::vector<uint32_t>{99});  // no node: only itself
    EXPECT_TRUE(feeders.upstream({}).empty());
    const auto inserts = [](uint32_t id, std::vector<uint32_t>& add) {
        if (id == 3) add.push_back(8);
    };
    // 8 has no edge to 3, so it appears only through the callback.
    EXPECT_EQ(sorted(feeders.upstream({4}, inserts)), (std::vector<uint32_t>{1, 2, 3, 4, 8}));
    for (uint32_t id = 1; id <= 8; ++id) EXPECT_EQ(feeders.find(id), g.find_node(id)) << id;
    EXPECT_EQ(feeders.find(0), nullptr);
    EXPECT_EQ(feeders.find(9), nullptr);

    const IdSet set({9, 3, 5});
    EXPECT_TRUE(set.contains(3) && set.contains(5) && set.contains(9));
    EXPECT_FALSE(set.contains(4) || set.contains(0));
}

}  // namespace
}  // namespace zendri
