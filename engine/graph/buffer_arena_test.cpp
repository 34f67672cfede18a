/*
 * Builds small graphs, sorts them and reads the slices and counters of the resulting plan. The
 * fixed cases trace exact slice numbers, with reuse on and off, and the effect of holds, gated
 * nodes and an empty plan. The random one works out each slot's last reader again from the plan's
 * inputs, so it does not rely on the assignment's own overlap counter.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/graph/audio_graph.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

using test::KeyedNode;
using test::PassNode;

// Three nodes in a row, 1 to 2 to 3. The plan is ready to read once the constructor returns, since
// it ends with `sort`.
struct Chain {
    AudioGraph g;
    PassNode a{1}, b{2}, c{3};
    explicit Chain(bool reuse) {
        g.arena_reuse = reuse;
        for (AudioNode* n : {(AudioNode*)&a, (AudioNode*)&b, (AudioNode*)&c}) g.add_node(n);
        g.connect(1, 2);
        g.connect(2, 3);
        g.reserve_block(20);
        g.sort();
    }
};

// The sum is zero only when each fault counter is, as they are unsigned and small; a failure does
// not tell which one rose.
uint64_t faults(const BufferArenaStats& s) {
    return s.mismatches + s.underflows + s.failed_acquires + s.overlaps + s.live_at_end;
}

TEST(BufferArena, ChainReusesTheFirstSliceWhenReuseIsOn) {
    Chain on(true);
    const GraphPlan& p = on.g.plan;
    EXPECT_EQ(p.slot_slices, (std::vector<uint32_t>{0, 1, 0}));
    const BufferArenaStats& s = p.arena_stats;
    EXPECT_EQ(s.slices, 2u);
    EXPECT_EQ(s.peak_live, 2u);
    EXPECT_EQ(s.reuse_events, 1u);
    EXPECT_EQ(s.acquires, 3u);
    EXPECT_EQ(s.releases, 3u);
    // Two references are given back by the inputs of slots 1 and 2, the third by the hold on the
    // last slot, which is a leaf.
    EXPECT_EQ(s.ref_releases, 3u);
    EXPECT_EQ(faults(s), 0u);
    EXPECT_FALSE(p.exclusive_slices);
    // A stride of 32 floats is 128 bytes, so with the base on a 64-byte boundary each slice starts
    // on one too.
    EXPECT_EQ(p.slot_stride_floats, 32u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.arena_base) % 64, 0u);
    EXPECT_EQ(p.nodes[2].buffer, p.nodes[0].buffer);
    // inputs[0] belongs to slot 1 and inputs[1] to slot 2, whose source is slot 1.
    EXPECT_EQ(p.inputs[1].source_buffer, p.nodes[1].buffer);

    Chain off(false);
    EXPECT_EQ(off.g.plan.slot_slices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(off.g.plan.arena_stats.slices, 3u);
    // Releases are counted with reuse off as well, so the peak stays at 2 although three slices
    // are laid out.
    EXPECT_EQ(off.g.plan.arena_stats.peak_live, 2u);
    EXPECT_TRUE(off.g.plan.exclusive_slices);
    EXPECT_EQ(faults(off.g.plan.arena_stats), 0u);
    EXPECT_EQ(off.g.buffer_arena_report().faults, 0u);
}

TEST(BufferArena, OutputWithNoPlannedReaderIsFreedAtOnce) {
    // 1 feeds only the idle-gated 50, so its slice is free again for slot 1.
    AudioGraph g;
    PassNode a(1), b(2);
    KeyedNode idle(50, 0, true);
    // 2 is added first, yet 1 has to get slot 0: with 2 in front, its held output would keep slice
    // 0 and 1 would need another.
    g.add_node(&b);
    g.add_node(&a);
    g.add_node(&idle);
    g.connect(1, 50);
    g.set_output_node_ids({2});
    g.reserve_block(16);
    g.sort();
    ASSERT_EQ(g.plan.nodes.size(), 2u);
    EXPECT_EQ(g.plan.slot_slices, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(faults(g.plan.arena_stats), 0u);
}

TEST(BufferArena, HoldsCountLeavesSoloTapsAndOutputsOnce) {
    AudioGraph g;
    PassNode a(1);
    g.add_node(&a);
    g.set_output_node_ids({1});   // also a leaf: held once
    g.set_solo_node_ids({1});     // a leaf and a tap: held twice
    g.reserve_block(16);
    g.sort();
    EXPECT_EQ(g.plan.arena_stats.holds, 2u);
    // No input reads this slot, so the references given back are just its two holds.
    EXPECT_EQ(g.plan.arena_stats.ref_releases, 2u);
    EXPECT_EQ(faults(g.plan.arena_stats), 0u);
}

TEST(BufferArena, PlanWithEveryNodeLeftOutHasOnlyTheSpareFloats) {
    AudioGraph g;
    PassNode a(1);
    a.inline_insert = 1;
    g.add_node(&a);
    g.reserve_block(16);
    g.sort();
    EXPECT_EQ(g.plan.arena_stats.slices, 0u);
    EXPECT_EQ(g.plan.arena_stats.acquires, 0u);
    // With no slots, zero slices still equal the slot count, so the plan counts as exclusive.
    EXPECT_TRUE(g.plan.exclusive_slices);
    EXPECT_EQ(g.plan.arena_storage.size(), 16u);
}

// Brute force: two slots may share a slice only when every read of the
// earlier one happens before the later one runs.
TEST(BufferArena, RandomDagsNeverShareALiveSlice) {
    // The fixed seed makes a failing trial come out the same on each run.
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 300; ++trial) {
        AudioGraph g;
        g.arena_reuse = trial % 3 != 0;
        const int n = 2 + int(rng() % 30);
        std::vector<std::unique_ptr<PassNode>> nodes;
        for (int i = 0; i < n; ++i) {
            // Each node has its own allocation, so the pointers given to the graph stay good while
            // the vector grows.
            nodes.push_back(std::make_unique<PassNode>(uint32_t(i + 1)));
            g.add_node(nodes.back().get());
        }
        for (int e = 0; e < n * 2; ++e) {
            uint32_t a = 1 + rng() % n, b = 1 + rng() % n;
            if (a == b) continue;
            g.connect(std::min(a, b), std::max(a, b));  // forward edges only: a DAG
        }
        std::vector<uint32_t> solo, outs;
        if (rng() % 2) solo.push_back(1 + rng() % n);
        if (rng() % 2) outs.push_back(1 + rng() % n);
        g.set_output_node_ids(outs);
        g.set_solo_node_ids(solo);
        g.reserve_block(8);
        g.sort();
        const GraphPlan& p = g.plan;
        const size_t slots = p.nodes.size();
        std::vector<size_t> last(slots);
        // A slot nobody reads is in use only on its own turn, so its slice may go to the very next
        // slot.
        for (size_t s = 0; s < slots; ++s) last[s] = s;
        for (size_t s = 0; s < slots; ++s)
            for (uint32_t k = 0; k < p.nodes[s].input_count; ++k) {
                const int32_t src = p.slot_of(p.inputs[p.nodes[s].first_input + k].source_id);
                if (src >= 0) last[src] = std::max(last[src], s);
            }
        auto held = [&](uint32_t s) {
            auto in = [&](const std::vector<uint32_t>& v) { return std::find(v.begin(), v.end(), s) != v.end(); };
            return in(p.leaves) || in(p.solo_taps) || in(p.outputs);
        };
        // `slots` lies past every index, so a held slot can share its slice with no later one.
        for (uint32_t s = 0; s < slots; ++s)
            if (held(s)) last[s] = slots;
        for (size_t a = 0; a < slots; ++a)
            for (size_t b = a + 1; b < slots; ++b)
                if (p.slot_slices[a] == p.slot_slices[b]) {
                    // Strictly less: if b itself reads a, the two may not share, since b would
                    // write over its own input.
                    ASSERT_LT(last[a], b) << "trial " << trial;
                }
        EXPECT_EQ(faults(p.arena_stats), 0u) << "trial " << trial;
        // Without reuse there is one slice per slot, which may be more than the peak.
        if (g.arena_reuse) {
            EXPECT_EQ(p.arena_stats.slices, p.arena_stats.peak_live);
        }
    }
}

}  // namespace
}  // namespace zendri
