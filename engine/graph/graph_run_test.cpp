#include <gtest/gtest.h>

#include <cmath>
#include <iterator>

#include "engine/graph/audio_graph.h"
#include "engine/graph/latency_test_node.h"
#include "engine/graph/test_nodes.h"

#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using test::ConstNode;
using test::KeyedNode;
using test::PassNode;
using test::run_block;

struct Graph {
    AudioGraph g;
    std::vector<std::unique_ptr<AudioNode>> owned;
    template <class N, class... A>
    N& add(A... args) {
        owned.push_back(std::make_unique<N>(args...));
        g.add_node(owned.back().get());
        return static_cast<N&>(*owned.back());
    }
    void ready(std::vector<uint32_t> outputs = {}) {
        if (!outputs.empty()) g.set_output_node_ids(outputs);
        g.reserve_block(1024);
        g.sort();
    }
};

TEST(GraphRun, SumsInputsWithEdgeGain) {
    Graph t;
    t.add<ConstNode>(1, 0.5f);
    t.add<PassNode>(2);
    t.g.connect(1, 2);
    t.g.set_edge_gain(1, 2, 2.0f);
    t.ready({2});
    for (float v : run_block(t.g, 64)) ASSERT_EQ(v, 1.0f);
}

TEST(GraphRun, SmoothGainRampEndsOnTargetAfter64Frames) {
    Graph t;
    t.add<ConstNode>(1, 1.0f);
    t.add<PassNode>(2);
    t.g.connect(1, 2);
    t.ready({2});
    t.g.set_edge_gain_smooth(1, 2, 0.0f);
    auto out = run_block(t.g, 128);
    for (size_t f = 0; f < 64; ++f) EXPECT_FLOAT_EQ(out[f * 2], 1.0f - float(f + 1) / 64.0f) << f;
    EXPECT_EQ(out[63 * 2], 0.0f);
    for (size_t f = 64; f < 128; ++f) ASSERT_EQ(out[f * 2 + 1], 0.0f);
    const PlanInput& r = t.g.plan.inputs[0];
    EXPECT_EQ(r.gain, 0.0f);
    EXPECT_EQ(r.gain_ramp, 0u);

    // A short block leaves the ramp half done.
    t.g.set_edge_gain(1, 2, 1.0f);
    t.g.set_edge_gain_smooth(1, 2, 0.0f);
    run_block(t.g, 32);
    EXPECT_EQ(r.gain_ramp, 32u);
    EXPECT_NEAR(r.gain, 0.5f, 1e-6);
}

TEST(GraphRun, RampingAndPlainInputsSumInEitherOrder) {
    // The first plain input writes the block and later ones add to it; a ramp
    // must find the block cleared whether it comes first or after.
    for (bool ramp_first : {true, false}) {
        Graph t;
        t.add<ConstNode>(1, 1.0f);
        t.add<ConstNode>(2, 0.5f);
        t.add<ConstNode>(3, 0.25f);
        t.add<PassNode>(4);
        if (ramp_first) t.g.connect(2, 4);
        t.g.connect(1, 4);
        t.g.connect(3, 4);
        if (!ramp_first) t.g.connect(2, 4);
        t.g.set_edge_gain(3, 4, 2.0f);
        t.ready({4});
        run_block(t.g, 128);  // leaves the node's block holding a sum
        t.g.set_edge_gain_smooth(2, 4, 0.0f);
        auto out = run_block(t.g, 128);
        for (size_t f = 0; f < 64; ++f)
            EXPECT_NEAR(out[f * 2], 1.5f + 0.5f * (1.0f - float(f + 1) / 64.0f), 1e-6f) << ramp_first << " " << f;
        for (size_t f = 64; f < 128; ++f) ASSERT_EQ(out[f * 2 + 1], 1.5f) << ramp_first << " " << f;
    }
}

TEST(GraphRun, WideFanInSumsItsInputsInPlanOrder) {
    // Values whose float sums depend on their order (1e8 + 1 rounds back to
    // 1e8), more inputs than are summed in one pass, and a gain edge and a
    // ramp among them: any input taken out of turn changes the bits.
    const float vals[] = {1e8f, 7.0f, -3e7f, 13.0f, 2e8f, 0.3f, 11.0f, -1e8f, 5.0f, 7e7f, 1.0f, 2.5f, -9e7f};
    const uint32_t n = uint32_t(std::size(vals));
    for (uint32_t special : {0u, 4u, 9u}) {
        for (bool ramp : {false, true}) {
            Graph t;
            for (uint32_t k = 0; k < n; ++k) t.add<ConstNode>(k + 1, vals[k]);
            t.add<PassNode>(100);
            for (uint32_t k = 0; k < n; ++k) t.g.connect(k + 1, 100);
            t.g.set_edge_gain(special + 1, 100, 0.5f);
            t.ready({100});
            if (ramp) t.g.set_edge_gain_smooth(special + 1, 100, 0.25f);
            const auto out = run_block(t.g, 16);
            std::vector<float> ref(32, 0.0f);
            float g = 0.5f;
            uint32_t r = ramp ? 64u : 0u;
            for (size_t f = 0; f < 16; ++f) {
                if (r > 0) {
                    g = g + (0.25f - g) / float(r);
                    --r;
                }
                for (const PlanInput& in : t.g.plan.inputs) {
                    const float v = vals[in.source_id - 1];
                    for (size_t c = 0; c < 2; ++c)
                        ref[f * 2 + c] = in.source_id == special + 1 ? std::fma(v, g, ref[f * 2 + c])
                                                                     : ref[f * 2 + c] + v;
                }
            }
            for (size_t i = 0; i < ref.size(); ++i)
                ASSERT_EQ(out[i], ref[i]) << "special " << special << " ramp " << ramp << " at " << i;
        }
    }
}

TEST(GraphRun, NodeWithoutInputsStartsFromSilenceInAReusedSlice) {
    Graph t;
    t.add<ConstNode>(1, 0.75f);
    t.add<PassNode>(2);
    t.add<PassNode>(3);
    t.g.connect(1, 2);
    t.ready({2, 3});
    for (int block = 0; block < 3; ++block)
        for (float v : run_block(t.g, 64)) ASSERT_EQ(v, 0.75f) << block;
}

TEST(GraphRun, SecondaryInputsReachTheNodeOnlyAsItsKey) {
    Graph t;
    t.add<ConstNode>(1, 1.0f);
    t.add<ConstNode>(2, 0.25f);
    t.add<ConstNode>(4, 0.5f);
    auto& dev = t.add<KeyedNode>(3);
    t.g.connect(1, 3);
    t.g.connect(2, 3);
    t.g.connect(4, 3);
    t.g.set_edge_dest_input(2, 3, 1);
    t.g.set_edge_dest_input(4, 3, 1);
    t.g.set_edge_gain(4, 3, 2.0f);
    t.ready({3});
    run_block(t.g, 16);
    EXPECT_EQ(dev.key_calls, 1);
    ASSERT_EQ(dev.key.size(), 32u);
    for (float v : dev.key) ASSERT_EQ(v, 1.25f);  // 0.25 + 0.5 x 2
    for (float v : dev.seen_input) ASSERT_EQ(v, 1.0f);

    // Without a secondary edge no key call is made.
    Graph plain;
    plain.add<ConstNode>(1, 1.0f);
    auto& d2 = plain.add<KeyedNode>(3);
    plain.g.connect(1, 3);
    plain.ready({3});
    run_block(plain.g, 16);
    EXPECT_EQ(d2.key_calls, 0);
}

TEST(GraphRun, SidechainTargetTakesTheSignalInsteadOfTheDestination) {
    Graph t;
    t.add<ConstNode>(1, 1.0f);
    auto& dest = t.add<KeyedNode>(2);
    auto& target = t.add<KeyedNode>(5);
    t.g.connect(1, 2);
    t.g.connect(2, 5);
    t.g.set_device_sidechain(1, 2, 5, {});
    t.ready({5});
    run_block(t.g, 8);
    for (float v : dest.seen_input) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(target.has_key);
    ASSERT_EQ(target.key.size(), 16u);
    EXPECT_EQ(target.key[0], 1.0f);

    // With the source gone from the plan the target is left with a cleared key.
    t.owned[0]->inline_insert = 1;
    t.g.connect(9, 9);
    t.g.sort();
    run_block(t.g, 8);
    EXPECT_FALSE(target.has_key);
}

// A bus on key duty that publishes a separate key feed while its own output is muted.
struct KeyBus : KeyedNode {
    explicit KeyBus(uint32_t node_id) : KeyedNode(node_id, 3) {}
    void refresh_key_feed() override { ++refreshes; }
    bool key_feed_active() const override { return feed_active; }
    const float* key_buffer() const override { return feed.data(); }
    void process(AudioBuffer& b, size_t frames) override {
        for (size_t i = 0; i < frames * 2; ++i) {
            feed[i] = b.data[i];  // the key keeps the signal
            b.data[i] = 0.0f;     // the output is muted
        }
    }
    bool feed_active = true;
    int refreshes = 0;
    std::vector<float> feed = std::vector<float>(2048, 0.0f);
};

TEST(GraphRun, KeyedInputReadsTheBusKeyFeedWhileItIsActive) {
    Graph t;
    t.add<ConstNode>(1, 0.5f);
    auto& bus = t.add<KeyBus>(20);
    auto& dev = t.add<KeyedNode>(30);
    t.g.connect(1, 20);
    t.g.connect(20, 30);
    t.g.set_edge_dest_input(20, 30, 1);
    t.ready({30});
    ASSERT_EQ(t.g.plan.key_roots.size(), 1u);
    run_block(t.g, 8);
    EXPECT_EQ(bus.refreshes, 1);
    ASSERT_EQ(dev.key.size(), 16u);
    EXPECT_EQ(dev.key[0], 0.5f);  // from the key feed, not the muted output
    bus.feed_active = false;
    run_block(t.g, 8);
    EXPECT_EQ(dev.key[0], 0.0f);
}

TEST(GraphRun, DirtyGraphAndOversizedBlocksAreRefusedAndCounted) {
    Graph t;
    t.add<ConstNode>(1, 1.0f);
    t.ready();
    t.g.connect(1, 2);
    std::vector<float> out(32, 7.0f);
    AudioBuffer b{out.data(), 16, 2};
    t.g.process(b, 16, 2, false, 0);
    t.g.process(b, 16, 2, false, 0);
    EXPECT_EQ(t.g.process_refusals.load(), 2u);
    EXPECT_EQ(out, std::vector<float>(32, 7.0f));
    t.g.sort();
    std::vector<float> big(4096, 0.0f);
    AudioBuffer bb{big.data(), 2048, 2};
    t.g.process(bb, 2048, 2, false, 0);
    EXPECT_EQ(t.g.capacity_refusals.load(), 1u);
    EXPECT_EQ(big, std::vector<float>(4096, 0.0f));
}

TEST(GraphRun, SoloTapListedTwiceIsAddedTwice) {
    Graph t;
    t.add<ConstNode>(5, 1.0f);
    t.add<ConstNode>(6, 10.0f);
    t.ready();
    EXPECT_EQ(run_block(t.g, 4)[0], 11.0f);  // leaves
    t.g.set_solo_node_ids({5, 5});
    EXPECT_EQ(run_block(t.g, 4)[0], 2.0f);
}

TEST(GraphRun, CompensationDelaysTheEarlyPath) {
    // A (test node, 3 frames late) and a direct path meet at 2: the direct path
    // is delayed by 3 so both impulses arrive on the same frame.
    Graph t;
    auto& src = t.add<test::RampSource>(1);
    auto& late = t.add<LatencyTestNode>();
    late.id = 0;  // ids are set before a node joins; re-add with its id
    t.g.remove_node(0);
    late.id = 10;
    t.g.add_node(&late);
    late.set_latency(3);
    t.add<PassNode>(2);
    t.g.connect(1, 10);
    t.g.connect(10, 2);
    t.g.connect(1, 2);
    t.g.set_output_node_ids({2});
    t.g.reserve_block(64);
    ASSERT_TRUE(t.g.solve_latency());
    t.g.apply_edge_compensation();
    EXPECT_EQ(t.g.edges[2].comp_delay, 3);
    EXPECT_EQ(late.accumulated_latency, 3);
    auto out = run_block(t.g, 6);
    (void)src;
    // Both paths carry the ramp 1, 2, 3... three frames late: sum 2, 4, 6 from frame 3.
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 2, -2, 4, -4, 6, -6}));
}

TEST(GraphRun, BlockRunAllocatesNothing) {
    Graph t;
    t.add<ConstNode>(1, 1.0f);
    t.add<ConstNode>(2, 1.0f);
    t.add<PassNode>(3);
    t.add<PassNode>(4);
    t.g.connect(1, 4);
    t.g.connect(2, 4);
    t.g.connect(4, 3);
    t.g.set_edge_gain_smooth(1, 4, 0.5f);
    t.ready({4});
    t.g.set_edge_gain_smooth(1, 4, 0.25f);
    t.g.profile_control.armed.store(1);
    t.g.sleep_control.armed.store(1);
    std::vector<float> out(512, 0.0f);
    AudioBuffer b{out.data(), 256, 2};
    {
        test::AllocTrap trap;
        for (int i = 0; i < 4; ++i) t.g.process(b, 256, 2, false, 0);
        EXPECT_EQ(trap.count(), 0u);
    }
    EXPECT_EQ(t.g.sleep_control.block_seq.load(), 8u);
    EXPECT_EQ(t.owned[0]->profile.blocks.load(), 4u);
}

}  // namespace
}  // namespace zendri
