/*
 * Checks how edits, builds and publication work together: which edits mark the graph dirty, which
 * move the generation and which only patch the live plan. Some tests use bare ids with no nodes
 * behind them, since edges do not look up their ends. Others run blocks and compare the output, or
 * read plan records and counters directly to tell an ignored edit from an applied one.
 */
#include <gtest/gtest.h>

#include "engine/graph/audio_graph.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

using test::ConstNode;
using test::PassNode;
using test::run_block;

// Keeps list order, so a comparison also checks that erasing an edge leaves the others in
// sequence.
std::vector<std::pair<uint32_t, uint32_t>> pairs(const AudioGraph& g) {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const Connection& e : g.connections()) v.emplace_back(e.source_id, e.dest_id);
    return v;
}

TEST(AudioGraph, EdgeEditsKeepOneEdgePerPairAndCountGenerations) {
    AudioGraph g;
    g.connect(1, 2);
    const uint64_t gen = g.generation;
    g.sort();
    ASSERT_FALSE(g.is_dirty());
    g.connect(1, 2);  // present: nothing at all
    EXPECT_EQ(g.connections().size(), 1u);
    EXPECT_FALSE(g.is_dirty());
    EXPECT_EQ(g.generation, gen);

    g.disconnect(7, 8);  // absent, still a structural edit
    EXPECT_TRUE(g.is_dirty());
    EXPECT_EQ(g.generation, gen + 1);

    g.connect(1, 3);
    g.connect(2, 3);
    g.connect(3, 4);
    g.disconnect(1, 3);
    // The edge dropped was the second of four; the rest stay in the order they were connected.
    EXPECT_EQ(pairs(g), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 3}, {3, 4}}));
    EXPECT_TRUE(g.has_connection(2, 3));
    // Edges are directed: 2 to 3 does not imply 3 to 2.
    EXPECT_FALSE(g.has_connection(3, 2));
}

TEST(AudioGraph, NodeListRefusesNullAndDuplicateIds) {
    AudioGraph g;
    // Both nodes carry id 1, so the second must be refused.
    PassNode a(1), b(1);
    g.add_node(nullptr);
    g.add_node(&a);
    const uint64_t gen = g.generation;
    g.add_node(&b);
    EXPECT_EQ(g.node_count(), 1u);
    EXPECT_EQ(g.generation, gen);
    EXPECT_EQ(g.find_node(1), &a);
    EXPECT_EQ(g.find_node(2), nullptr);
    EXPECT_EQ(a.profile_control, &g.profile_control);
    EXPECT_EQ(a.sleep_control, &g.sleep_control);
    // A refused node must not end up pointing into a graph that does not list it.
    EXPECT_EQ(b.profile_control, nullptr);
}

TEST(AudioGraph, RemoveNodeAlsoDropsEdgesThatTargetItsSidechain) {
    AudioGraph g;
    PassNode n1(1), n2(2), n3(3), n5(5), n7(7);
    for (AudioNode* n : {(AudioNode*)&n1, (AudioNode*)&n2, (AudioNode*)&n3, (AudioNode*)&n5, (AudioNode*)&n7})
        g.add_node(n);
    g.connect(5, 3);
    g.connect(7, 5);
    g.connect(1, 2);
    g.connect(2, 3);
    // Node 5 is now the key target of the edge from 1 to 2 without being at either end of it.
    g.set_device_sidechain(1, 2, 5, {});

    AudioGraph copy_check;  // disconnect_all keeps the sidechain-target edge
    // Copying the edge list is enough, as disconnect_all looks at nothing else.
    copy_check.edges = g.edges;
    copy_check.disconnect_all(5);
    EXPECT_EQ(pairs(copy_check), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 3}}));

    const uint64_t gen = g.generation;
    g.remove_node(5);
    // Three edges go: 5 to 3 and 7 to 5 by their ends, 1 to 2 by its sidechain target. Together
    // with the node they count as one edit.
    EXPECT_EQ(pairs(g), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}}));
    EXPECT_EQ(n5.profile_control, nullptr);
    EXPECT_EQ(n5.sleep_control, nullptr);
    EXPECT_EQ(g.node_count(), 4u);
    EXPECT_EQ(g.generation, gen + 1);
    g.remove_node(99);  // names nothing, still an edit
    EXPECT_EQ(g.generation, gen + 2);
}

TEST(AudioGraph, LiveEdgeEditsPatchThePlanWithoutDirtying) {
    AudioGraph g;
    ConstNode a(1, 1.0f);
    PassNode b(2);
    g.add_node(&a);
    g.add_node(&b);
    g.connect(1, 2);
    g.reserve_block(128);
    g.sort();
    // The reference stays good only because nothing replaces the plan before the sort further
    // down; after that the record is looked up again.
    PlanInput& rec = g.plan.inputs[0];

    g.set_edge_gain_smooth(1, 2, 1.0f);  // same gain: no ramp
    EXPECT_EQ(rec.gain_ramp, 0u);
    g.set_edge_gain_smooth(1, 2, 0.25f);
    // No block runs in this test, so the count stays at its starting value and the current gain at
    // 1.0.
    EXPECT_EQ(rec.gain_ramp, 64u);
    EXPECT_EQ(rec.target_gain, 0.25f);
    EXPECT_EQ(rec.gain, 1.0f);
    g.set_edge_gain(1, 2, 0.5f);  // ends the ramp at once
    EXPECT_EQ(rec.gain_ramp, 0u);
    EXPECT_EQ(rec.gain, 0.5f);
    EXPECT_EQ(rec.target_gain, 0.5f);
    g.set_edge_dest_input(1, 2, 1);
    g.set_edge_source_output(1, 2, 2);
    EXPECT_EQ(rec.dest_input, 1);
    EXPECT_EQ(rec.source_output, 2);
    EXPECT_EQ(g.edges[0].gain, 0.5f);
    EXPECT_EQ(g.edges[0].dest_input, 1);
    EXPECT_EQ(g.edges[0].source_output, 2);
    EXPECT_FALSE(g.is_dirty());

    // A rebuild copies the edge's values into a fresh record without a ramp.
    g.set_edge_gain_smooth(1, 2, 0.75f);
    // Nothing has id 9; the edge is there to make a structural edit before the rebuild.
    g.connect(2, 9);
    g.sort();
    EXPECT_EQ(g.plan.inputs[0].gain, 0.75f);
    EXPECT_EQ(g.plan.inputs[0].gain_ramp, 0u);
}

TEST(AudioGraph, DeviceSidechainRewritesOnlyWhenSomethingDiffers) {
    AudioGraph g;
    g.connect(1, 2);
    g.sort();
    const uint64_t gen = g.generation;
    g.set_device_sidechain(1, 2, 5, {3, 4});
    EXPECT_TRUE(g.is_dirty());
    EXPECT_EQ(g.generation, gen);  // a plan being prepared stays current
    EXPECT_EQ(g.edges[0].dest_input, 1);
    g.sort();
    g.set_device_sidechain(1, 2, 5, {3, 4});
    EXPECT_FALSE(g.is_dirty());
    // Target and ids still match, so the port alone must be enough to have the edge rewritten and
    // the graph marked dirty.
    g.set_edge_dest_input(1, 2, 0);
    g.set_device_sidechain(1, 2, 5, {3, 4});
    EXPECT_TRUE(g.is_dirty());
    EXPECT_EQ(g.edges[0].dest_input, 1);
}

TEST(AudioGraph, StalePreparedPlanIsDroppedAtPublication) {
    AudioGraph g;
    PassNode a(1), b(2);
    g.add_node(&a);
    g.sort();
    const uint64_t published = g.plan_generation.load();
    // Built for the current generation; adding b below moves the generation on, which makes this
    // plan stale.
    g.prepare_plan();
    EXPECT_TRUE(g.plan_report().pending);
    g.add_node(&b);
    EXPECT_FALSE(g.publish_plan());
    EXPECT_FALSE(g.back_plan.prepared);
    // The live plan still has only the first node, as a refused publication changes nothing in it.
    EXPECT_EQ(g.plan.nodes.size(), 1u);
    EXPECT_TRUE(g.is_dirty());
    EXPECT_EQ(g.plan_generation.load(), published);
    EXPECT_FALSE(g.publish_plan());  // nothing prepared any more
    g.sort();
    EXPECT_EQ(g.plan.nodes.size(), 2u);
    EXPECT_EQ(g.plan_generation.load(), published + 1);
    // Two sorts and one bare prepare make three. Attempts to publish are not counted.
    EXPECT_EQ(g.plan_report().prepare_count, 3u);
}

TEST(AudioGraph, SoloTapsReplaceOutputsUntilCleared) {
    AudioGraph g;
    ConstNode n4(4, 1.0f), n5(5, 10.0f);
    g.add_node(&n4);
    g.add_node(&n5);
    g.reserve_block(32);
    g.set_output_node_ids({4, 5});
    g.sort();
    // Both outputs sum: 1 from node 4 and 10 from node 5.
    EXPECT_EQ(run_block(g, 4)[0], 11.0f);

    g.set_solo_node_ids({4, 9});  // 9 is not planned
    // Solo acts on the live plan, so the next block follows it without a sort.
    EXPECT_FALSE(g.is_dirty());
    // Two ids were asked for, but only node 4 resolves to a tap.
    EXPECT_EQ(g.plan_report().solo_taps, 1u);
    EXPECT_EQ(run_block(g, 4)[0], 1.0f);
    g.clear_solo_node_ids();
    EXPECT_EQ(run_block(g, 4)[0], 11.0f);
    // The sort and both solo changes each assign the arena, and none of them may leave a fault
    // behind.
    EXPECT_EQ(g.buffer_arena_report().faults, 0u);
}

TEST(AudioGraph, GrowingTheBlockDirtiesUntilTheNextPublication) {
    AudioGraph g;
    ConstNode a(1, 1.0f);
    g.add_node(&a);
    g.reserve_block(128);
    g.sort();
    const uint64_t gen = g.generation;
    // A smaller request is ignored, so the recorded size stays at 128.
    g.reserve_block(64);
    EXPECT_FALSE(g.is_dirty());
    EXPECT_EQ(g.generation, gen);
    EXPECT_EQ(g.reserved_block_floats, 128u);
    g.reserve_block(512);
    EXPECT_TRUE(g.is_dirty());
    EXPECT_EQ(g.key_mix.size(), 512u);
    EXPECT_EQ(g.delay_scratch.size(), 512u);
    // A dirty graph refuses the block: the output stays silent and the refusal is counted.
    auto out = run_block(g, 64);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(g.process_refusals.load(), 1u);
    g.sort();
    EXPECT_EQ(run_block(g, 256)[0], 1.0f);
    // The slice stride follows the larger block once the plan has been rebuilt.
    EXPECT_EQ(g.plan_report().slot_stride_floats, 512u);
}

TEST(AudioGraph, KeyDutyRefreshFollowsAudibleFeedersUnderStripSolo) {
    // Strip 10 feeds bus 20, whose output keys node 30's secondary input.
    AudioGraph g;
    test::KeyedNode strip(10, 1), bus(20, 3), dev(30);
    for (AudioNode* n : {(AudioNode*)&strip, (AudioNode*)&bus, (AudioNode*)&dev}) g.add_node(n);
    g.connect(10, 20);
    g.connect(20, 30);
    g.set_edge_dest_input(20, 30, 1);
    g.strip_solo_active = true;
    g.reserve_block(16);
    g.sort();
    // Duty reaches back from the keyed input through the bus to the strip that feeds it.
    EXPECT_TRUE(bus.duty);
    EXPECT_TRUE(strip.duty);
    EXPECT_FALSE(bus.solo_muted);  // its strip is audible
    // Audibility is read from the nodes at each refresh, so no sort is needed to see this change.
    strip.is_audible = false;
    g.refresh_key_duty();
    EXPECT_TRUE(bus.solo_muted);
    // The strip is still inaudible; the bus is unmuted only because strip solo is off.
    g.strip_solo_active = false;
    g.refresh_key_duty();
    EXPECT_FALSE(bus.solo_muted);
}

}  // namespace
}  // namespace zendri
