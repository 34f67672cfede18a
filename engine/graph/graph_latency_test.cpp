/*
 * Builds small graphs of pass-through nodes and checks how many frames each edge must wait so that
 * paths of unequal latency meet in step. Net keeps the nodes alive while the graph holds raw
 * pointers to them, and its lookups read results from either the edge list or the plan. The solve
 * tests call compensate() after wiring; later tests run a few frames first, so that kept delay
 * history can be told from a fresh ring. Topology tests go through prepare, apply and finish in
 * that order, and also check that an edit prepared before another structural change is refused.
 */
#include <gtest/gtest.h>

#include "engine/graph/audio_graph.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

struct LiveInput : test::PassNode {
    explicit LiveInput(uint32_t id) : test::PassNode(id) {}
    bool is_live_input() const override { return true; }
};

struct Net {
    AudioGraph g;
    std::vector<std::unique_ptr<AudioNode>> owned;
    template <class N = test::PassNode>
    N& add(uint32_t id, int local = 0) {
        owned.push_back(std::make_unique<N>(id));
        owned.back()->local_latency = local;
        g.add_node(owned.back().get());
        return static_cast<N&>(*owned.back());
    }
    // Reads the delay from the edge list, not from the plan record. The -1 for a missing edge
    // cannot be mistaken for the 0 of an edge that needs no delay.
    int32_t delay(uint32_t s, uint32_t d) {
        for (const Connection& e : g.edges)
            if (e.source_id == s && e.dest_id == d) return e.comp_delay;
        return -1;
    }
    // Finds the plan's own record of an edge, or null when the destination has no slot or the
    // source does not feed it. The pointer leads into g.plan.inputs, so look it up again after
    // anything that may rebuild the plan.
    const PlanInput* record(uint32_t s, uint32_t d) {
        const int32_t slot = g.plan.slot_of(d);
        if (slot < 0) return nullptr;
        const PlanNode& pn = g.plan.nodes[slot];
        for (uint32_t k = 0; k < pn.input_count; ++k)
            if (g.plan.inputs[pn.first_input + k].source_id == s) return &g.plan.inputs[pn.first_input + k];
        return nullptr;
    }
    // Accumulated latency includes the node's own, so subtracting that leaves what arrives at its
    // input: 107 - 7 = 100 for node 3 in the first test. The id must name a node, since the result
    // of find_node is used unchecked.
    int32_t input_latency(uint32_t id) {
        AudioNode* n = g.find_node(id);
        return n->accumulated_latency - n->local_latency;
    }
    void compensate() {
        g.reserve_block(64);
        // A failed ASSERT in this void helper returns from the helper alone; the calling test
        // carries on, with the edge delays not applied.
        ASSERT_TRUE(g.solve_latency());
        g.apply_edge_compensation();
    }
};

TEST(LatencySolve, SlowestMainInputSetsTheNodeLatency) {
    Net n;
    n.add(1, 100);
    n.add(2);
    auto& c = n.add(3, 7);
    n.g.connect(1, 3);
    n.g.connect(2, 3);
    n.compensate();
    // The slower input arrives at 100 and the other at 0, so the node takes 100 and adds its own
    // 7. The second edge then waits the 100 frames between them.
    EXPECT_EQ(c.accumulated_latency, 107);
    EXPECT_EQ(n.delay(1, 3), 0);
    EXPECT_EQ(n.delay(2, 3), 100);

    Net live;  // a live input is never delayed, but still counts
    live.add<LiveInput>(1);
    live.g.find_node(1)->local_latency = 100;
    live.add(2, 100);
    live.add(5);
    live.add(3);
    live.g.connect(1, 3);
    live.g.connect(5, 3);
    live.g.connect(2, 3);
    live.compensate();
    EXPECT_EQ(live.input_latency(3), 100);
    EXPECT_EQ(live.delay(1, 3), 0);
    // Node 5 arrives at 0 and must wait for the inputs that arrive at 100.
    EXPECT_EQ(live.delay(5, 3), 100);
}

TEST(LatencySolve, SidechainEdgesAlignWithoutRaisingTheNode) {
    Net n;
    n.add(1, 500);  // key source
    n.add(2);       // main source
    n.add(3);
    n.g.connect(1, 3);
    n.g.connect(2, 3);
    // Input 1 makes this a key edge, so the 500 frames of node 1 do not raise node 3, which
    // follows the main input at 0.
    n.g.set_edge_dest_input(1, 3, 1);
    n.compensate();
    EXPECT_EQ(n.input_latency(3), 0);
    // The key is already 500 frames later than the main input. A delay cannot be negative, so it
    // stays at 0.
    EXPECT_EQ(n.delay(1, 3), 0);
    n.g.find_node(2)->local_latency = 800;
    n.compensate();
    // With the main input now at 800, the key at 500 has to wait 300.
    EXPECT_EQ(n.delay(1, 3), 300);

    // A key for a device further down the chain: delayed by the devices in front of it.
    Net d;
    d.add(10, 10);   // source of the key
    d.add(20, 200);  // main input of node 30 at latency 200
    d.add(30);
    auto& dev1 = d.add(31);
    auto& dev2 = d.add(32);
    dev1.effective_latency = 64;
    dev2.effective_latency = 32;
    d.g.connect(10, 30);
    d.g.connect(20, 30);
    d.g.set_device_sidechain(10, 30, 32, {31, 32});
    // On input 0 the edge differs from a main one just by its device target, and it must still be
    // left out of node 30's input latency.
    d.g.set_edge_dest_input(10, 30, 0);
    d.compensate();
    // The main signal arrives at 200 and passes 64 + 32 frames of devices, while the key is
    // already 10 late: 286 frames. The target device 32 is itself in the list, so its own 32
    // frames count too.
    EXPECT_EQ(d.delay(10, 30), 200 + 96 - 10);
}

TEST(LatencySolve, PinsBoundTheInputLatency) {
    Net n;
    n.add(1);
    auto& c = n.add(3);
    n.g.connect(1, 3);
    // The floor lifts the input latency above what the one source needs, and the edge makes up the
    // whole difference of 1000.
    c.latency_floor = 1000;
    n.compensate();
    EXPECT_EQ(n.input_latency(3), 1000);
    EXPECT_EQ(n.delay(1, 3), 1000);

    Net m;
    m.add(1, 200);
    m.add(2);
    auto& x = m.add(3);
    m.g.connect(1, 3);
    m.g.connect(2, 3);
    x.latency_ceiling = 50;
    m.compensate();
    EXPECT_EQ(m.input_latency(3), 200);  // a main input wins over the ceiling
    m.g.clear_latency_pins();
    // The largest signed 32-bit value, which no latency of that type can exceed, so a cleared
    // ceiling has no effect.
    EXPECT_EQ(x.latency_ceiling, 2147483647);
}

TEST(LatencySolve, LongDelaysAreCappedInTheLineOnly) {
    Net n;
    n.add(1, 20000);
    n.add(2);
    n.add(3);
    n.g.connect(1, 3);
    n.g.connect(2, 3);
    n.compensate();
    EXPECT_EQ(n.delay(2, 3), 20000);
    const PlanInput* r = n.record(2, 3);
    EXPECT_EQ(r->comp_delay, 20000);
    // The edge and its record keep the full 20000 frames that the solve asked for; the ring behind
    // them stops at 16384.
    EXPECT_EQ(n.g.delay_lines[size_t(r->delay_line)].delay_frames, 16384u);
}

TEST(DelayLine, ScheduledSwitchKeepsTheRing) {
    DelayLine line;
    line.reset(3);
    line.target_delay = 5;
    // Two more frames run at the old delay of 3 before the line changes to 5.
    line.switch_countdown = 2;
    line.switching = 1;
    std::vector<float> in, out(20);
    for (int i = 1; i <= 10; ++i) {
        // Samples are interleaved stereo, the right channel being the negated left, so a swapped
        // or shifted channel would show.
        in.push_back(float(i));
        in.push_back(float(-i));
    }
    run_delay_line(line, in.data(), out.data(), 10);
    int first = -1;
    for (int f = 0; f < 10 && first < 0; ++f)
        if (out[size_t(f) * 2] != 0) first = f;
    // Frames 0 and 1 read at delay 3 and frames 2 to 4 at delay 5, all from before the input
    // began. Frame 5 then reads input frame 0, which was written before the switch; a ring cleared
    // at the switch would have lost it.
    EXPECT_EQ(first, 5);  // the sixth frame
    EXPECT_EQ(out[10], 1.0f);
    EXPECT_EQ(out[11], -1.0f);
    EXPECT_FALSE(line.switching);
}

// Solved again in place (the locked path, a render's), an edge whose delay
// did not move keeps what it holds; one that moved starts afresh.
TEST(LatencySolve, SolvedAgainAnUnchangedDelayKeepsItsHistory) {
    // Two separate diamonds, 1-2-3 and 4-5-6, meet at node 7. Changing node 2 moves the delay of
    // 1->3 and leaves that of 4->6 alone, so one solve covers both cases.
    Net n;
    n.add<test::RampSource>(1);
    n.add(2, 4);
    n.add(3);
    n.add<test::RampSource>(4);
    n.add(5, 6);
    n.add(6);
    n.add(7);
    n.g.connect(1, 2);
    n.g.connect(1, 3);
    n.g.connect(2, 3);
    n.g.connect(4, 5);
    n.g.connect(4, 6);
    n.g.connect(5, 6);
    n.g.connect(3, 7);
    n.g.connect(6, 7);
    n.g.set_output_node_ids({7});
    n.compensate();
    ASSERT_EQ(n.delay(1, 3), 4);
    ASSERT_EQ(n.delay(4, 6), 6);
    test::run_block(n.g, 2);
    const std::vector<float> ring = n.g.delay_lines[size_t(n.record(4, 6)->delay_line)].buffer;
    // An all-zero ring would look just like a freshly reset one, and the comparison after the
    // second solve would prove nothing.
    ASSERT_NE(ring, std::vector<float>(ring.size(), 0.0f));
    n.g.find_node(2)->local_latency = 5;
    n.compensate();
    EXPECT_EQ(n.delay(1, 3), 5);
    EXPECT_EQ(n.delay(4, 6), 6);
    EXPECT_EQ(n.g.delay_lines[size_t(n.record(4, 6)->delay_line)].buffer, ring);
    EXPECT_EQ(n.g.delay_lines[size_t(n.record(4, 6)->delay_line)].write_index, 2u);
    EXPECT_EQ(n.g.delay_lines[size_t(n.record(1, 3)->delay_line)].write_index, 0u);
}

TEST(PreparedCompensation, UnchangedDelaysKeepTheirHistory) {
    Net n;
    auto& src = n.add<test::RampSource>(1);
    (void)src;
    n.add(2, 4);
    n.add(3);
    n.g.connect(1, 2);
    n.g.connect(1, 3);
    n.g.connect(2, 3);
    n.g.set_output_node_ids({3});
    n.compensate();
    test::run_block(n.g, 2);  // two frames into the delay line of 1->3
    const PlanInput* r = n.record(1, 3);
    const DelayLine* before = &n.g.delay_lines[size_t(r->delay_line)];
    // A copy, because adopting the prepared lines may replace the storage that `before` points
    // into.
    const std::vector<float> ring = before->buffer;
    // With no overrides the delays come out the same, so the prepared lines must take over the
    // ring and write position of the old ones.
    ASSERT_TRUE(n.g.prepare_edge_compensation({}));
    ASSERT_TRUE(n.g.apply_prepared_edge_compensation());
    EXPECT_EQ(n.g.delay_lines[size_t(r->delay_line)].buffer, ring);
    EXPECT_EQ(n.g.delay_lines[size_t(r->delay_line)].write_index, 2u);

    // An override changes node 2's latency: the edge gets a fresh line at the new delay.
    ASSERT_TRUE(n.g.prepare_edge_compensation({{2, 10}}));
    ASSERT_TRUE(n.g.apply_prepared_edge_compensation());
    EXPECT_EQ(n.delay(1, 3), 10);
    // Adoption also writes the overridden latency into the node, so a later solve starts from the
    // same figure.
    EXPECT_EQ(n.g.find_node(2)->local_latency, 10);
    EXPECT_EQ(n.g.delay_lines[size_t(n.record(1, 3)->delay_line)].write_index, 0u);

    // A structural edit between preparation and adoption drops it.
    ASSERT_TRUE(n.g.prepare_edge_compensation({{2, 4}}));
    test::PassNode late(9);
    n.g.add_node(&late);
    EXPECT_FALSE(n.g.apply_prepared_edge_compensation());
    // The dropped preparation would have given 4; the edge still has the delay adopted before it.
    EXPECT_EQ(n.delay(1, 3), 10);
    EXPECT_FALSE(n.g.prepare_edge_compensation({}));  // dirty now
}

// Adds the three-step edit to Net, with the block size reserved up front because some of these
// tests prepare an edit without calling compensate().
struct Topo : Net {
    Topo() { g.reserve_block(64); }
    bool edit(const AudioGraph::TopologyEdit& e, bool keep) {
        if (g.prepare_topology(e, keep) != AudioGraph::kTopologyPrepared) return false;
        const bool applied = g.apply_prepared_topology();
        // finish_prepared_topology() stands first so that it runs even when the apply failed; with
        // the operands swapped, && would skip it.
        return g.finish_prepared_topology() && applied;
    }
};

TEST(TopologyEdit, AddedEdgeJoinsAtTheExistingLatency) {
    Topo t;
    t.add(1);       // A
    t.add(2, 300);  // C
    t.add(3);       // B
    t.g.connect(2, 3);
    t.g.set_output_node_ids({3});
    t.compensate();
    AudioGraph::TopologyEdit e;
    Connection ab;
    ab.source_id = 1;
    ab.dest_id = 3;
    e.add_edges.push_back(ab);
    // Node 1 arrives at 0 and joins a node whose input is already at 300, so its new edge needs a
    // 300-frame line. That line has no earlier delay to leave, hence no switch.
    ASSERT_TRUE(t.edit(e, true));
    EXPECT_EQ(t.input_latency(3), 300);
    const PlanInput* r = t.record(1, 3);
    ASSERT_GE(r->delay_line, 0);
    EXPECT_EQ(t.g.delay_lines[size_t(r->delay_line)].delay_frames, 300u);
    EXPECT_FALSE(t.g.delay_lines[size_t(r->delay_line)].switching);
    EXPECT_FALSE(t.g.is_dirty());
    EXPECT_EQ(t.g.edges.size(), 2u);
}

TEST(TopologyEdit, RemovingTheSlowPathKeepsOrDropsTheLatency) {
    for (bool keep : {true, false}) {
        Topo t;
        t.add(1);       // A
        t.add(2, 300);  // R
        auto& m = t.add(3);
        t.g.connect(1, 3);
        t.g.connect(2, 3);
        t.g.set_output_node_ids({3});
        t.compensate();
        const int32_t old_line = t.record(1, 3)->delay_line;
        const DelayLine* old = &t.g.delay_lines[size_t(old_line)];
        // The address is kept, not the contents: no audio has run, so a new ring could hold the
        // same samples as the old one.
        const float* ring = old->buffer.data();
        AudioGraph::TopologyEdit e;
        e.remove_ids = {2};
        ASSERT_TRUE(t.g.prepare_topology(e, keep) == 0);
        if (keep) {
            bool pinned = false;
            // The floor is planned on the graph during preparation. The node's own latency_floor
            // is checked after the edit has been applied and finished.
            for (const auto& p : t.g.topo_pins) pinned |= p.node == &m && p.floor == 300;
            EXPECT_TRUE(pinned);
        }
        ASSERT_TRUE(t.g.apply_prepared_topology());
        ASSERT_TRUE(t.g.finish_prepared_topology());
        const PlanInput* r = t.record(1, 3);
        if (keep) {
            EXPECT_EQ(t.input_latency(3), 300);
            EXPECT_EQ(r->comp_delay, 300);
            EXPECT_EQ(t.g.delay_lines[size_t(r->delay_line)].buffer.data(), ring);  // same ring carried over
            EXPECT_FALSE(t.g.delay_lines[size_t(r->delay_line)].switching);
            EXPECT_EQ(m.latency_floor, 300);
        } else {
            EXPECT_EQ(t.input_latency(3), 0);
            // Without the slow path, and with no floor to hold it, the input latency falls to 0
            // and the remaining edge needs no line at all.
            EXPECT_EQ(r->delay_line, -1);
        }
    }
}

TEST(TopologyEdit, InsertedLatencySwitchesTheOldLineLate) {
    Topo t;
    t.add(1, 300);  // P, the slow path
    t.add(4);       // U, upstream of S
    t.add(5);       // S
    t.add(3);       // M
    t.g.connect(1, 3);
    t.g.connect(4, 5);
    t.g.connect(5, 3);
    t.g.set_output_node_ids({3});
    t.compensate();
    ASSERT_EQ(t.delay(5, 3), 300);
    test::PassNode x(7);
    x.local_latency = 100;
    AudioGraph::TopologyEdit e;
    e.add_nodes = {&x};
    e.remove_ids = {};
    Connection ux, xs;
    ux.source_id = 4;
    ux.dest_id = 7;
    xs.source_id = 7;
    xs.dest_id = 5;
    // The direct edge 4->5 stays beside the new path through node 7. Node 5 now arrives at 100
    // instead of 0, so its edge to node 3 needs 300 - 100 = 200.
    e.add_edges = {ux, xs};
    ASSERT_EQ(t.g.prepare_topology(e, true), 0);
    ASSERT_TRUE(t.g.apply_prepared_topology());
    const PlanInput* r = t.record(5, 3);
    const DelayLine& line = t.g.delay_lines[size_t(r->delay_line)];
    EXPECT_TRUE(line.switching);
    EXPECT_EQ(line.delay_frames, 300u);
    EXPECT_EQ(line.target_delay, 200u);
    // The countdown equals the old delay of 300 frames, and the graph's own transition count is
    // one frame longer. A block of 32 takes that count from 301 to 269.
    EXPECT_EQ(line.switch_countdown, 300u);
    EXPECT_EQ(t.g.transition_frames_left, 301);
    test::run_block(t.g, 32);
    EXPECT_EQ(t.g.transition_frames_left, 269);
    ASSERT_TRUE(t.g.finish_prepared_topology());
    // Ends the transition without running the remaining 269 frames, and the line lands on its
    // target delay.
    t.g.finish_transitions();
    EXPECT_EQ(t.g.transition_frames_left, 0);
    EXPECT_EQ(t.g.delay_lines[size_t(t.record(5, 3)->delay_line)].delay_frames, 200u);
}

TEST(TopologyEdit, ReplacementStaleEditsAndCycles) {
    Topo t;
    t.add(1);
    t.add(2);
    t.g.connect(1, 2);
    t.g.sort();
    test::PassNode replacement(2);
    AudioGraph::TopologyEdit e;
    // The same id is removed and added in one edit, so the lookup must return the new node and not
    // the old one or null.
    e.remove_ids = {2};
    e.add_nodes = {&replacement};
    ASSERT_TRUE(t.edit(e, false));
    EXPECT_EQ(t.g.find_node(2), &replacement);
    EXPECT_EQ(replacement.profile_control, &t.g.profile_control);

    // The replacement took node 2's edges with the old node; 2->1 and 1->2 make a cycle.
    AudioGraph::TopologyEdit e2;
    Connection c, back;
    c.source_id = 2;
    c.dest_id = 1;
    back.source_id = 1;
    back.dest_id = 2;
    e2.add_edges = {c, back};
    EXPECT_EQ(t.g.prepare_topology(e2, false), AudioGraph::kTopologyCycle);
    // A refused edit must leave nothing behind that could be applied; the next preparation below
    // starts cleanly from there.
    EXPECT_FALSE(t.g.back_plan.prepared);

    // Stale: a node added between preparation and application.
    AudioGraph::TopologyEdit e3;
    test::PassNode three(3);
    e3.add_nodes = {&three};
    ASSERT_EQ(t.g.prepare_topology(e3, false), 0);
    test::PassNode intruder(9);
    t.g.add_node(&intruder);
    EXPECT_FALSE(t.g.apply_prepared_topology());
    // With the apply refused there is nothing to finish, and node 3 must not have reached the
    // graph.
    EXPECT_FALSE(t.g.finish_prepared_topology());
    EXPECT_EQ(t.g.find_node(3), nullptr);
    EXPECT_EQ(t.g.prepare_topology(e3, false), AudioGraph::kTopologyDirty);
}

}  // namespace
}  // namespace zendri
