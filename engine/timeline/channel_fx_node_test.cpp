/*
 * Checks the channel effect input by feeding process() constant stereo blocks and reading the
 * samples back, so a value shows at once which inserts ran and which mute gain applied. The
 * fixture owns the slots, the insert nodes and the lookup that joins them. Fade and mute state
 * stays in the node between run() calls, so the blocks within one test depend on their order. The
 * last test uses a small graph instead, to see the key arrive at a consumer.
 */
#include <gtest/gtest.h>

#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/mixer_test_support.h"

namespace zendri {
namespace {

// An insert that doubles the signal and counts its blocks.
struct Doubler : AudioNode {
    void process(AudioBuffer& b, size_t frames) override {
        for (size_t i = 0; i < frames * 2; ++i) b.data[i] *= 2.0f;
        ++blocks;
    }
    int blocks = 0;
};

struct FxFixture : ::testing::Test {
    Doubler first, second;
    // Slot 7 runs, 8 is bypassed and 9 has no node, so one pass must double the signal exactly
    // once.
    std::vector<PluginSlot> chain{{7, false}, {8, true}, {9, false}};
    ChannelFxNode fx;
    void SetUp() override {
        fx.inserts = &chain;
        fx.insert_lookup = [this](std::uint32_t id) -> AudioNode* {
            return id == 7 ? &first : id == 8 ? &second : nullptr;  // 9 is gone
        };
    }
    std::vector<float> run(size_t frames, float value = 1.0f) {
        auto v = testing::stereo(frames, value, value);
        AudioBuffer b{v.data(), frames, 2};
        fx.process(b, frames);
        return v;
    }
};

TEST_F(FxFixture, RunsInsertsInOrderSkippingBypassedAndMissing) {
    const auto out = run(16, 0.25f);
    EXPECT_EQ(out[31], 0.5f);
    EXPECT_EQ(first.blocks, 1);
    EXPECT_EQ(second.blocks, 0);
    EXPECT_EQ(fx.aux_output(kChannelFxKeyAuxOutput), nullptr);  // nobody asked for a key
}

TEST_F(FxFixture, MutedWithoutKeyRoleIsSilentAndRunsNoInserts) {
    fx.muted = 1;
    for (float v : run(16)) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(first.blocks, 0);
}

TEST_F(FxFixture, SoloSilencedOnKeyDutyKeepsTheUnfadedKey) {
    fx.set_key_duty(true, nullptr);
    fx.reserve_key_buffer(64);
    fx.solo_muted = 1;
    for (float v : run(32)) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(first.blocks, 1);
    ASSERT_NE(fx.key_buffer(), nullptr);
    // Float 63 is the right sample of frame 31: 1.0 doubled by the insert and stored before the
    // mute.
    EXPECT_EQ(fx.key_buffer()[63], 2.0f);
    EXPECT_EQ(fx.audibility_deferred, 1);

    // Muted (not just solo-silenced): the mute is not deferred and the key is silent.
    fx.muted = 1;
    run(32);
    EXPECT_EQ(fx.key_buffer(), nullptr);
    EXPECT_EQ(fx.key_written, 1);
    EXPECT_EQ(fx.key_feed[0], 0.0f);
}

TEST_F(FxFixture, ArmedFadeRampsMuteAndUnmuteOver64Frames) {
    chain.clear();
    fx.fade_armed = 1;
    fx.muted = 1;
    auto out = run(256);
    // Frame 0 already takes the first step, 63/64, and frame 63 lands exactly on 0.
    for (size_t f = 0; f < 64; ++f) ASSERT_FLOAT_EQ(out[2 * f], 1.0f - float(f + 1) / 64.0f) << f;
    for (size_t f = 64; f < 256; ++f) ASSERT_EQ(out[2 * f + 1], 0.0f) << f;
    for (float v : run(256)) ASSERT_EQ(v, 0.0f);

    // The strip can replay the same fade on its own buffer.
    fx.muted = 0;
    out = run(128);
    for (size_t f = 0; f < 64; ++f) ASSERT_FLOAT_EQ(out[2 * f], float(f + 1) / 64.0f) << f;
    EXPECT_EQ(out[2 * 127], 1.0f);
    auto other = testing::stereo(8, 1.0f, 1.0f);
    fx.replay_audibility(other.data(), 8);
    // The replay restarts at the first frame of the last block's fade, so sample 14, frame 7, gets
    // 8/64.
    EXPECT_FLOAT_EQ(other[0], 1.0f / 64.0f);
    EXPECT_FLOAT_EQ(other[14], 8.0f / 64.0f);
}

TEST_F(FxFixture, CompensationDelayShiftsTheSignal) {
    chain.clear();
    fx.prepare_delay_ring(16384);
    fx.compensation_delay = 100;
    std::vector<float> in(2 * 256);
    for (size_t f = 0; f < 256; ++f) in[2 * f] = in[2 * f + 1] = float(f + 1);
    AudioBuffer b{in.data(), 256, 2};
    fx.process(b, 256);
    for (size_t f = 0; f < 100; ++f) ASSERT_EQ(in[2 * f], 0.0f);
    // Input frame f holds f + 1, so 100 frames later output frame f holds f - 100 + 1.
    for (size_t f = 100; f < 256; ++f) ASSERT_EQ(in[2 * f + 1], float(f - 99));
}

// The key reaches a sidechain consumer through the effect input's auxiliary
// output, and only while a prepared topology marked it as a key source.
TEST(ChannelFxNode, KeyReachesAConsumerThroughTheAuxiliaryOutput) {
    testing::MixGraph t;
    auto [node, consumer] = t.keyed_chain<ChannelFxNode>(2500, 0.5f, kChannelFxKeySourceOutput);
    ChannelFxNode& fx = *node;
    test::KeyedNode& dev = *consumer;
    fx.reserve_key_buffer(4096);

    t.run(8);
    // A reserved buffer alone offers no key; key_source has to be set too.
    EXPECT_FALSE(dev.has_key);
    fx.key_source = 1;
    t.run(8);
    ASSERT_TRUE(dev.has_key);
    EXPECT_EQ(dev.key[15], 0.5f);
}

}  // namespace
}  // namespace zendri
