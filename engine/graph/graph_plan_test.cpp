/*
 * Builds small graphs through AudioGraph, sorts them and checks the resulting plan: node order,
 * slots, input records, idle gating, sidechain key data and storage reuse. Most cases add nodes
 * and edges to a Fixture, call order() to plan them, and then read the published result from
 * g.plan. The order matters, since edges and flags set after order() show up only at the next
 * call. The plan stores slots rather than ids in its leaf, tap and feeder lists, so expectations
 * there are positions in the processing order.
 */
#include <gtest/gtest.h>

#include "engine/graph/audio_graph.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

using test::KeyedNode;
using test::PassNode;

// The graph is handed raw pointers, so owned keeps each node alive while the tests sort and
// inspect it.
struct Fixture {
    AudioGraph g;
    std::vector<std::unique_ptr<AudioNode>> owned;
    // The returned reference stays valid as more nodes are added: growing owned moves the
    // unique_ptrs, not the nodes they point to.
    template <class N, class... A>
    N& add(A... args) {
        auto n = std::make_unique<N>(args...);
        N& ref = *n;
        g.add_node(n.get());
        owned.push_back(std::move(n));
        return ref;
    }
    std::vector<uint32_t> order() {
        g.reserve_block(64);
        g.sort();
        return g.processing_order_ids();
    }
};

TEST(GraphPlan, EmptyGraphGivesAnEmptyPreparedPlan) {
    AudioGraph g;
    g.set_solo_node_ids({1});
    // This case prepares without publishing, which is why the checks read back_plan. Solo id 1
    // matches no node and so must yield no tap.
    g.prepare_plan();
    EXPECT_TRUE(g.back_plan.prepared);
    EXPECT_TRUE(g.back_plan.nodes.empty());
    EXPECT_TRUE(g.back_plan.solo_taps.empty());
    EXPECT_TRUE(g.back_plan.outputs.empty());
    EXPECT_EQ(g.back_plan.arena_slices, 0u);
}

TEST(GraphPlan, OrderTakesTheLastReadyIdFirst) {
    Fixture f;  // diamond A(1)->B(2), A->C(3), B->D(4), C->D
    for (uint32_t id : {1, 2, 3, 4}) f.add<PassNode>(id);
    f.g.connect(1, 2);
    f.g.connect(1, 3);
    f.g.connect(2, 4);
    f.g.connect(3, 4);
    // Node 1 releases 2 and then 3; the later one, 3, runs first, and 4 waits until both are done.
    EXPECT_EQ(f.order(), (std::vector<uint32_t>{1, 3, 2, 4}));
    EXPECT_FALSE(f.g.last_sort_had_cycle);
    // The value is a slot: node 4 is last in the order, at index 3.
    EXPECT_EQ(f.g.plan.leaves, (std::vector<uint32_t>{3}));
    // Inputs are grouped per destination, in edge-list order.
    const PlanNode& d = f.g.plan.nodes[3];
    EXPECT_EQ(d.input_count, 2u);
    EXPECT_EQ(f.g.plan.inputs[d.first_input].source_id, 2u);
    EXPECT_EQ(f.g.plan.inputs[d.first_input + 1].source_id, 3u);
    EXPECT_EQ(f.g.plan.slot_of(3), 1);
    EXPECT_EQ(f.g.plan.slot_of(42), -1);
}

TEST(GraphPlan, CycleLeavesOutItsNodesAndEverythingDownstream) {
    Fixture f;  // A(1)->B(2)->C(3)->B, C->D(4)
    for (uint32_t id : {1, 2, 3, 4}) f.add<PassNode>(id);
    f.g.connect(1, 2);
    f.g.connect(2, 3);
    f.g.connect(3, 2);
    f.g.connect(3, 4);
    // Nodes 2 and 3 wait for each other and 4 waits for 3, so only node 1 ever becomes ready.
    EXPECT_EQ(f.order(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(f.g.last_sort_had_cycle);
    EXPECT_TRUE(f.g.plan_report().has_cycle);
    EXPECT_FALSE(f.g.is_dirty());  // a plan with a cycle is still published
}

TEST(GraphPlan, EdgeFromAMissingNodeDoesNotHoldItsDestinationBack) {
    Fixture f;
    f.add<PassNode>(2);
    f.g.connect(77, 2);
    EXPECT_EQ(f.order(), (std::vector<uint32_t>{2}));
    EXPECT_FALSE(f.g.last_sort_had_cycle);
    // The edge still gets an input record. With both pointers null, the block run finds no buffer
    // and skips it.
    const PlanInput& r = f.g.plan.inputs[0];
    EXPECT_EQ(r.source, nullptr);
    EXPECT_EQ(r.source_buffer, nullptr);
}

TEST(GraphPlan, IdleGateCallsItsHooksOnlyOnTransitions) {
    Fixture f;
    auto& master = f.add<PassNode>(3);
    auto& plugin = f.add<KeyedNode>(50, 0, true);
    (void)master;
    // Naming an output turns the gate on: node 50 has no path to 3, so it is left out of the
    // order.
    f.g.set_output_node_ids({3});
    EXPECT_EQ(f.order(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(f.g.plan_report().idle_nodes, 1u);
    EXPECT_EQ(plugin.went_idle, 1);
    EXPECT_EQ(plugin.plan_idle, 1);
    // Neither id exists, so the edit forces a new plan while node 50 stays idle, and the hook
    // count must remain 1.
    f.g.connect(99, 98);  // any edit; the plug-in still feeds nothing
    f.order();
    EXPECT_EQ(plugin.went_idle, 1);
    f.g.connect(50, 3);
    EXPECT_EQ(f.order(), (std::vector<uint32_t>{50, 3}));
    EXPECT_EQ(plugin.came_back, 1);
    EXPECT_EQ(plugin.plan_idle, 0);

    // Without output ids nothing is gated and a lone node is a leaf, not a stray.
    Fixture g2;
    g2.add<KeyedNode>(50, 0, true);
    EXPECT_EQ(g2.order(), (std::vector<uint32_t>{50}));
    EXPECT_EQ(g2.g.plan_report().leaves, 1u);
    EXPECT_EQ(g2.g.plan_report().stray_leaves, 0u);
}

TEST(GraphPlan, InlineInsertIsNeverPlanned) {
    Fixture f;
    auto& insert = f.add<PassNode>(1);
    f.add<PassNode>(2);
    insert.inline_insert = 1;
    f.g.connect(1, 2);
    EXPECT_EQ(f.order(), (std::vector<uint32_t>{2}));
    const PlanInput& r = f.g.plan.inputs[0];
    // Unlike an edge from a missing id, this record keeps its source node; only the buffer is
    // null, because an unplanned node has no output slice.
    EXPECT_EQ(r.source, &insert);
    EXPECT_EQ(r.source_buffer, nullptr);
}

TEST(GraphPlan, KeyRootsFeedersAndPartners) {
    // Strips 10 and 11, each behind its effect input 12 and 13, and bus Y (21)
    // feed bus X (20); X keys plug-in 30's secondary input; 30 feeds master 3.
    Fixture f;
    auto& fx1 = f.add<KeyedNode>(12, 2);
    auto& fx2 = f.add<KeyedNode>(13, 2);
    auto& s1 = f.add<KeyedNode>(10, 1);
    auto& s2 = f.add<KeyedNode>(11, 1);
    auto& busy = f.add<KeyedNode>(21, 3);
    auto& busx = f.add<KeyedNode>(20, 3);
    f.add<KeyedNode>(30);
    f.add<PassNode>(3);
    f.g.connect(12, 10);
    f.g.connect(13, 11);
    f.g.connect(10, 20);
    f.g.connect(11, 20);
    f.g.connect(21, 20);
    f.g.connect(20, 30);
    // A nonzero destination input sends the signal to the key mix instead of the main sum, which
    // is what makes bus X a key root.
    f.g.set_edge_dest_input(20, 30, 1);
    f.g.connect(30, 3);
    f.order();
    const GraphPlan& p = f.g.plan;
    // X is a root because it keys the plug-in, and Y because it feeds X.
    ASSERT_EQ(p.key_roots.size(), 2u);
    const int32_t sx = p.slot_of(20), sy = p.slot_of(21);
    // A feeding bus must be planned before the bus it feeds, and the roots below follow that same
    // order.
    EXPECT_LT(sy, sx);
    EXPECT_EQ(p.key_roots[0].slot, sy);
    EXPECT_EQ(p.key_roots[1].slot, sx);
    const KeyRoot& x = p.key_roots[1];
    EXPECT_EQ(x.strip_feeders, 2u);
    EXPECT_EQ(x.bus_feeders, 1u);
    // The range holds two strips and then one bus, so its length is strip_feeders plus
    // bus_feeders, here 3.
    std::vector<uint32_t> feeders(p.key_feeders.begin() + x.first_feeder,
                                  p.key_feeders.begin() + x.first_feeder + 3);
    EXPECT_EQ(feeders, (std::vector<uint32_t>{uint32_t(p.slot_of(10)), uint32_t(p.slot_of(11)), uint32_t(sy)}));
    for (KeyedNode* n : {&fx1, &fx2, &s1, &s2, &busy, &busx}) EXPECT_TRUE(n->duty) << n->id;
    // A strip's partner is the effect input connected in front of it: 12 for strip 10, 13 for
    // strip 11.
    EXPECT_EQ(s1.key_partner, &fx1);
    EXPECT_EQ(s2.key_partner, &fx2);
    // The plug-in's key record reads bus X's key feed.
    const PlanNode& dev = p.nodes[p.slot_of(30)];
    // With key_root set, the block run can swap the bus's ordinary output for its key buffer while
    // that root's key feed is active.
    EXPECT_EQ(p.inputs[dev.first_input].key_root, &busx);
}

TEST(GraphPlan, SoloTapsKeepDuplicates) {
    Fixture f;
    f.add<PassNode>(7);
    f.g.set_solo_node_ids({7, 7});
    f.order();
    // Node 7 sits in slot 0 and is listed once per request. The block run mixes one buffer per
    // entry, so the length of this list affects the output level.
    EXPECT_EQ(f.g.plan.solo_taps, (std::vector<uint32_t>{0, 0}));
    EXPECT_TRUE(f.g.plan.solo_active);
}

TEST(GraphPlan, RebuildOfAnUnchangedGraphDoesNotMoveTheArena) {
    Fixture f;
    for (uint32_t id : {1, 2, 3}) f.add<PassNode>(id);
    f.g.connect(1, 2);
    f.g.connect(2, 3);
    f.order();
    // Edges between absent ids force a rebuild without adding nodes. This second build gives both
    // plans their storage before the base address is recorded.
    f.g.connect(9, 8);
    f.order();
    const float* base = f.g.back_plan.arena_base;
    // Two more builds are needed because the plans alternate: after the first the other plan is at
    // the back, and after the second the recorded one is there again.
    f.g.connect(9, 7);
    f.order();
    f.g.connect(9, 6);
    f.order();
    EXPECT_EQ(f.g.back_plan.arena_base, base);  // the two plans trade storage, never reallocate
}

}  // namespace
}  // namespace zendri
