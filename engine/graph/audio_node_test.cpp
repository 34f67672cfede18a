/*
 * Runs small stereo blocks through LatencyTestNode and compares the samples that come out.
 * `stereo_ramp` numbers the frames and `run` processes a block in place, so two runs on one node
 * show what it carries from block to block. The last test pins the answers a plain node gets from
 * AudioNode's defaults.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/graph/latency_test_node.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

// Frame i is (from + i, -(from + i)): the opposite signs show swapped channels, and the number
// tells which input frame came out. stereo_ramp(6, 3) gives 6, -6, 7, -7, 8, -8.
std::vector<float> stereo_ramp(int from, int count) {
    std::vector<float> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(float(from + i));
        v.push_back(-float(from + i));
    }
    return v;
}

// The block is interleaved stereo, so its size has to be even: an odd last float would not be
// counted in `frames`.
void run(LatencyTestNode& n, std::vector<float>& block) {
    AudioBuffer b{block.data(), block.size() / 2, 2};
    n.process(b, b.frames);
}

TEST(LatencyTestNode, DelaysStereoFramesAndKeepsRingOnlyForSameDelay) {
    LatencyTestNode n;
    n.set_latency(3);
    auto block = stereo_ramp(1, 5);
    run(n, block);
    EXPECT_EQ(block, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, -1, 2, -2}));

    n.set_latency(3);  // unchanged delay keeps the history: 3, 4, 5 come out next
    auto next = stereo_ramp(6, 3);
    run(n, next);
    EXPECT_EQ(next, (std::vector<float>{3, -3, 4, -4, 5, -5}));

    n.set_latency(4);  // a new delay starts from silence
    auto after = stereo_ramp(9, 5);
    run(n, after);
    // With the history kept, 5, 6, 7 and 8 would come out here ahead of 9.
    EXPECT_EQ(after, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 9, -9}));
}

TEST(LatencyTestNode, ClampsRequestsAndCapsTheRing) {
    struct Case { int request; int latency; uint64_t delay; int local; };
    // For 20000 the delay stops at the ring's 16384 frames, while both latency values keep the
    // full request.
    for (const Case c : {Case{-5, 0, 0, 0}, Case{0, 0, 0, 0}, Case{16384, 16384, 16384, 16384},
                         Case{20000, 20000, 16384, 20000}}) {
        LatencyTestNode n;
        n.set_latency(c.request);
        EXPECT_EQ(n.latency(), c.latency) << c.request;
        EXPECT_EQ(n.delay_frames(), c.delay) << c.request;
        EXPECT_EQ(n.local_latency, c.local) << c.request;
    }
    // At the full capacity the frame written 16384 frames earlier comes back.
    LatencyTestNode n;
    n.set_latency(16384);
    std::vector<float> block = stereo_ramp(1, 16384);
    run(n, block);
    EXPECT_EQ(block.back(), 0.0f);
    std::vector<float> next = stereo_ramp(16385, 2);
    run(n, next);
    EXPECT_EQ(next, (std::vector<float>{1, -1, 2, -2}));
}

TEST(LatencyTestNode, SidechainPassthroughFeedsOneBlock) {
    LatencyTestNode n;
    n.set_sidechain_passthrough(true);
    std::vector<float> key(10, 0.5f);
    n.set_sidechain_input(key.data(), 5, 2);
    EXPECT_TRUE(n.has_sidechain());
    std::vector<float> block(512, 1.0f);
    run(n, block);
    // Five stereo key frames are 10 floats, so only the first 10 of the block's 512 gain 0.5; past
    // the key's end the block stays as it was.
    for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], i < 10 ? 1.5f : 1.0f) << i;
    EXPECT_FALSE(n.has_sidechain());
    std::vector<float> again(512, 1.0f);
    run(n, again);
    EXPECT_EQ(again, std::vector<float>(512, 1.0f));

    // Without passthrough the key is held but never added.
    LatencyTestNode quiet;
    quiet.set_sidechain_input(key.data(), 5, 2);
    std::vector<float> untouched(8, 1.0f);
    run(quiet, untouched);
    EXPECT_EQ(untouched, std::vector<float>(8, 1.0f));
}

TEST(LatencyTestNode, NullOrChannellessKeyClearsTheHeldKey) {
    std::vector<float> key(4, 1.0f);
    for (int variant = 0; variant < 2; ++variant) {
        LatencyTestNode n;
        n.set_sidechain_passthrough(true);
        // A usable key is set first, so the missing sidechain below can only come from the second
        // call.
        n.set_sidechain_input(key.data(), 2, 2);
        if (variant == 0)
            n.set_sidechain_input(nullptr, 2, 2);
        else
            n.set_sidechain_input(key.data(), 2, 0);
        EXPECT_FALSE(n.has_sidechain());
        std::vector<float> block(4, 0.0f);
        run(n, block);
        EXPECT_EQ(block, std::vector<float>(4, 0.0f));
    }
}

TEST(AudioNode, PlainNodeAnswersBaseValues) {
    test::PassNode n;
    EXPECT_EQ(n.strip_kind(), 0);
    EXPECT_TRUE(n.audible());
    EXPECT_EQ(n.key_buffer(), nullptr);
    EXPECT_FALSE(n.key_feed_active());
    EXPECT_FALSE(n.is_live_input());
    EXPECT_FALSE(n.can_go_idle());
    EXPECT_EQ(n.aux_output(0), nullptr);
    EXPECT_EQ(n.send_pan(), nullptr);
    EXPECT_EQ(n.sleep_cell(), nullptr);
    EXPECT_EQ(n.latency_ceiling, 2147483647);
    EXPECT_EQ(n.profile.min_ticks.load(), ~uint64_t{0});
}

}  // namespace
}  // namespace zendri
