#include <gtest/gtest.h>

#include "engine/timeline/bus_node.h"
#include "engine/timeline/mixer_test_support.h"

#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

std::vector<float> run(BusNode& bus, size_t frames, float l = 1.0f, float r = 1.0f) {
    auto v = testing::stereo(frames, l, r);
    AudioBuffer b{v.data(), frames, 2};
    bus.process(b, frames);
    return v;
}

TEST(BusNode, BalanceIsLinearWithUnityAtCentre) {
    struct Case {
        float pan, left, right;
    };
    for (const Case& c : {Case{0.0f, 1.0f, 1.0f}, Case{0.5f, 0.5f, 1.0f}, Case{-0.5f, 1.0f, 0.5f},
                          Case{1.0f, 0.0f, 1.0f}, Case{-1.0f, 1.0f, 0.0f}}) {
        BusNode bus;
        bus.gain = 0.5f;
        bus.pan = c.pan;
        const auto out = run(bus, 16);
        EXPECT_EQ(out[30], 0.5f * c.left) << c.pan;
        EXPECT_EQ(out[31], 0.5f * c.right) << c.pan;
        EXPECT_EQ(bus.meter.peak_right, 0.5f * c.right);
    }
}

TEST(BusNode, MutedBusIsSilentWithZeroMetersAndFeedsItsTapSilence) {
    BusNode bus;
    bus.output_tap.output_pair = 1;
    auto out = run(bus, 16, 0.25f, 0.5f);
    for (float v : out) ASSERT_EQ(v, 0.0f);  // taken out of the graph
    EXPECT_EQ(bus.output_tap.fill, 16u);
    EXPECT_EQ(bus.output_tap.capture[31], 0.5f);
    EXPECT_EQ(bus.meter.peak_left, 0.25f);

    bus.muted = 1;
    out = run(bus, 16);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(bus.meter.peak_left, 0.0f);
    EXPECT_EQ(bus.meter.rms_right, 0.0f);
    EXPECT_EQ(bus.output_tap.fill, 32u);
    EXPECT_EQ(bus.output_tap.capture[63], 0.0f);

    // Off the output pair the tap leaves the block in the graph.
    bus.muted = 0;
    bus.output_tap.output_pair = -1;
    EXPECT_EQ(run(bus, 4)[0], 1.0f);
    EXPECT_EQ(bus.output_tap.fill, 0u);
}

TEST(BusNode, KeyDutyKeepsThePostFaderKeyWhileSoloFadesTheOutput) {
    BusNode bus;
    bus.gain = 0.5f;
    bus.reserve_key_buffer(2 * 256);
    bus.refresh_key_feed();
    EXPECT_FALSE(bus.key_feed_active());  // no consumer asked for a key
    run(bus, 256);
    EXPECT_EQ(bus.key_buffer(), nullptr);

    bus.set_key_duty(true, nullptr);
    bus.refresh_key_feed();
    EXPECT_FALSE(bus.key_feed_active());  // audible: the output itself is the key
    bus.set_solo_muted(true);
    bus.refresh_key_feed();
    ASSERT_TRUE(bus.key_feed_active());
    std::vector<float> block = testing::stereo(256, 1.0f, 1.0f);
    AudioBuffer b{block.data(), 256, 2};
    {
        zendri::test::AllocTrap trap;
        bus.process(b, 256);
        EXPECT_EQ(trap.count(), 0u);
    }
    for (size_t f = 0; f < 64; ++f) ASSERT_FLOAT_EQ(block[2 * f], 0.5f * (1.0f - float(f + 1) / 64.0f)) << f;
    for (size_t f = 64; f < 256; ++f) ASSERT_EQ(block[2 * f], 0.0f);
    ASSERT_NE(bus.key_buffer(), nullptr);
    EXPECT_EQ(bus.key_buffer()[511], 0.5f);

    // Faded out: silent output, zero meters, the key goes on.
    auto out = run(bus, 256, 0.25f, 0.25f);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(bus.meter.peak_left, 0.0f);
    EXPECT_EQ(bus.key_buffer()[0], 0.125f);

    // Solo released: the output fades back in; once at unity the key feed stops.
    bus.set_solo_muted(false);
    bus.refresh_key_feed();
    out = run(bus, 128);
    EXPECT_FLOAT_EQ(out[0], 0.5f / 64.0f);
    EXPECT_EQ(out[255], 0.5f);
    bus.refresh_key_feed();
    EXPECT_FALSE(bus.key_feed_active());
}

// In a graph the bus becomes a key root only when something takes it as a key.
TEST(BusNode, GraphConsumerReadsTheKeyOfASoloSilencedBus) {
    testing::MixGraph t;
    auto [node, consumer] = t.keyed_chain<BusNode>(10, 0.5f);
    BusNode& bus = *node;
    test::KeyedNode& dev = *consumer;
    ASSERT_EQ(bus.key_duty, 1);
    bus.set_solo_muted(true);
    bus.refresh_gain_target();  // snap: no fade
    t.run(64);
    ASSERT_TRUE(dev.has_key);
    EXPECT_EQ(dev.key[0], 0.5f);
    EXPECT_EQ(bus.meter.peak_left, 0.0f);
}

}  // namespace
}  // namespace zendri
