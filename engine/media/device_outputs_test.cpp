// Device outputs (routes, mixing, meters) and the output tap of a bus or the
// metronome with its alignment delay.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/timeline/device_output_tap.h"
#include "engine/media/device_outputs.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

TEST(OutputRoute, SingleChannelsMapToPairAndSide) {
    // Channels 64 and 70 both fold onto 63, so they share pair 31, side 1. The even numbers matter
    // here: their own parity would give side 0.
    struct Case {
        int channel, pair, side;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {4, 2, 0}, {5, 2, 1}, {62, 31, 0}, {63, 31, 1}, {64, 31, 1}, {70, 31, 1}};
    for (const Case& c : cases) {
        const OutputRoute r = output_route_for_channel(c.channel);
        EXPECT_EQ(r.pair, c.pair) << c.channel;
        EXPECT_EQ(r.side, c.side) << c.channel;
        // Turning the route back into a channel must return the input, except that anything past
        // 63 comes back as 63.
        EXPECT_EQ(output_channel_of(r.pair, r.side), std::min(c.channel, 63)) << c.channel;
    }
    EXPECT_EQ(output_route_for_channel(-1).pair, -1);
    EXPECT_EQ(output_channel_of(2, -1), -1);
    EXPECT_EQ(output_channel_of(-1, 0), -1);
}

TEST(DeviceOutputs, AddsStereoAndHalfLevelSingleChannels) {
    DeviceOutputs outs;
    constexpr int kChannels = 6;
    // Starts from 7 rather than 0, so that begin has something to clear.
    std::vector<float> device(2 * kChannels, 7.0f);
    const float source[] = {0.5f, 0.25f, -1.0f, 0.5f};
    outs.begin(device.data(), 2, kChannels);
    EXPECT_EQ(device, std::vector<float>(2 * kChannels, 0.0f));
    outs.add(device.data(), 2, kChannels, source, 0, -1);
    // Pair 2, side 1 is device channel 5 (0-based). It is added twice to show that sources
    // accumulate: (0.5 + 0.25) / 2 = 0.375 becomes 0.75, and (-1.0 + 0.5) / 2 = -0.25 becomes
    // -0.5.
    outs.add(device.data(), 2, kChannels, source, 2, 1);
    outs.add(device.data(), 2, kChannels, source, 2, 1);
    outs.add(device.data(), 2, kChannels, nullptr, 1, -1);
    outs.add(device.data(), 2, kChannels, source, -1, -1);
    const std::vector<float> expect = {0.5f, 0.25f, 0, 0, 0, 0.75f, -1.0f, 0.5f, 0, 0, 0, -0.5f};
    EXPECT_EQ(device, expect);
    // A null source and a negative pair are skipped without being counted; the counter is for
    // pairs the device lacks.
    EXPECT_EQ(outs.unavailable_blocks(), 0u);
}

// A source on one side is its channels' mean: full-scale finite program
// stays finite there, as it plays on a pair.
TEST(DeviceOutputs, ASingleChannelOfFullScaleProgramStaysFinite) {
    DeviceOutputs outs;
    std::vector<float> device(4, 0.0f);
    // The largest float is about 3.4e38, so adding the first frame's channels before halving would
    // give infinity. The mean is 3.0e38, and the second frame cancels to 0.
    const float source[] = {3.0e38f, 3.0e38f, 3.0e38f, -3.0e38f};
    outs.add(device.data(), 2, 2, source, 0, 1);
    EXPECT_EQ(device, (std::vector<float>{0.0f, 3.0e38f, 0.0f, 0.0f}));
}

TEST(DeviceOutputs, APairTheDeviceLacksCountsOncePerBlock) {
    DeviceOutputs outs;
    std::vector<float> device(4 * 8, 0.0f);
    const std::vector<float> source(2 * 8, 1.0f);
    for (int block = 0; block < 3; ++block) {
        outs.begin(device.data(), 8, 4);
        outs.add(device.data(), 8, 4, source.data(), 3, -1);
        outs.add(device.data(), 8, 4, source.data(), 2, 0);
        // Twice this pair plus one doesn't fit in 32 bits. A wrapped result could look like a
        // valid channel and write outside the block.
        outs.add(device.data(), 8, 4, source.data(), 0x7FFFFFFF, -1);
        outs.end(device.data(), 8, 4);
    }
    // Three blocks with three refused adds each: the count goes up per call, whether the route is
    // a whole pair or one side.
    EXPECT_EQ(outs.unavailable_blocks(), 9u);
    EXPECT_EQ(device, std::vector<float>(4 * 8, 0.0f));
}

// Held peaks against a straightforward reference of the rule: decay by
// 0.9999 per frame, the block's peak lifts it, below 1e-9 reads 0.
TEST(DeviceOutputs, MetersHoldAndDecayPerBlock) {
    DeviceOutputs outs;
    // Two channels more than are metered, so the last two must be passed over without disturbing
    // the rest.
    constexpr int kChannels = 66;
    const std::size_t sizes[] = {128, 0, 4096, 1, 300};
    double held[kChannels] = {};
    for (int block = 0; block < 5; ++block) {
        const std::size_t frames = sizes[block];
        std::vector<float> device(frames * kChannels, 0.0f);
        for (std::size_t f = 0; f < frames; ++f)
            for (int c = 0; c < kChannels; ++c) {
                // Block 0 fills its frames with a constant level. Later blocks put one impulse in
                // the middle of every third channel, so the others only decay. Odd channels are
                // negative to prove that the meter uses magnitude: channel 5 in block 2 gets -0.01
                // * (5 + 2) = -0.07.
                if (block == 0 || (c % 3 == block % 3 && f == frames / 2))
                    device[f * kChannels + c] = (c % 2 ? -1.0f : 1.0f) * 0.01f * static_cast<float>(c + block);
            }
        const float decay = outs.end(device.data(), frames, kChannels);
        EXPECT_NEAR(decay, std::pow(0.9999, static_cast<double>(frames)), 1e-6);
        for (int c = 0; c < kChannels; ++c) {
            double peak = 0;
            for (std::size_t f = 0; f < frames; ++f) peak = std::max<double>(peak, std::fabs(device[f * kChannels + c]));
            // The old peak decays over the whole block before the comparison, wherever in the
            // block the new peak lies. 4096 frames leave about 66 % of it, and the block of 0
            // frames leaves it unchanged.
            held[c] = std::max(peak, std::pow(0.9999, static_cast<double>(frames)) * held[c]);
            if (held[c] < 1e-9) held[c] = 0;
            if (c < 64) {
                EXPECT_NEAR(outs.peak(c / 2, c % 2), held[c], 1e-6) << block << " " << c;
            }
        }
    }
    EXPECT_EQ(outs.peak(32, 0), 0.0f);
    EXPECT_EQ(outs.peak(0, 2), 0.0f);
    EXPECT_EQ(outs.peak(-1, 0), 0.0f);

    // A reset clears only the shown value. After 64 quiet frames the meter returns at about 99.4 %
    // of the old peak, because the held value survived.
    const float before = outs.peak(0, 1);
    outs.reset_meters();
    EXPECT_EQ(outs.peak(0, 1), 0.0f);
    const std::vector<float> quiet(64 * 2, 0.0f);
    outs.end(quiet.data(), 64, 2);
    EXPECT_FLOAT_EQ(outs.peak(0, 1), before * static_cast<float>(std::pow(0.9999, 64.0)));

    DeviceOutputs tiny;
    const float small[] = {2e-9f, 2e-9f};
    tiny.end(small, 1, 2);
    EXPECT_GT(tiny.peak(0, 0), 0.0f);
    tiny.end(small, 0, 2);  // no frames: decayed only
    // 8000 frames scale by about 0.449, taking 2e-9 to about 0.9e-9. That is below the 1e-9 floor,
    // so the meter reads exactly 0.
    const std::vector<float> silent(2 * 8000, 0.0f);
    tiny.end(silent.data(), 8000, 2);
    EXPECT_EQ(tiny.peak(0, 0), 0.0f);
}

// ---------------------------------------------------------------- tap

TEST(DeviceOutputTap, TakesTheBlockOnlyWhileRouted) {
    DeviceOutputTap tap;
    std::vector<float> block = {1, 2, 3, 4};
    tap.take(block.data(), 2);
    EXPECT_EQ(block, (std::vector<float>{1, 2, 3, 4})) << "unrouted: the main mix keeps it";
    EXPECT_EQ(tap.fill, 0u);
    EXPECT_EQ(tap.aligned(2, 0), nullptr);

    tap.output_pair = 1;
    tap.take(block.data(), 2);
    EXPECT_EQ(block, (std::vector<float>(4, 0.0f)));
    ASSERT_EQ(tap.fill, 2u);
    const float* out = tap.aligned(2, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 2, 3, 4}));

    // The caller rewinds fill for each new block; while routed, the tap only appends.
    tap.fill = 0;
    tap.take_silence(3);
    EXPECT_EQ(tap.fill, 3u);
    EXPECT_EQ(tap.aligned(2, 0), nullptr) << "a block of another length is not this block";
    EXPECT_EQ(tap.aligned(0, 0), nullptr);

    std::vector<float> big(2 * 5000, 1.0f);
    tap.fill = 0;
    tap.take(big.data(), 4000);
    // 4000 + 200 = 4200 frames exceed the 4096 that fit, so the block is marked as overrun, not
    // cut short.
    tap.take(big.data(), 200);
    EXPECT_EQ(tap.fill, DeviceOutputTap::kOverrun);
    EXPECT_EQ(tap.aligned(4200, 0), nullptr);
    tap.take(big.data(), 1);
    EXPECT_EQ(tap.fill, DeviceOutputTap::kOverrun) << "an overflowed block stays overflowed";
    // Unrouting clears even the overrun mark, on the next call of either take method.
    tap.output_pair = -1;
    tap.take_silence(16);
    EXPECT_EQ(tap.fill, 0u);
}

TEST(DeviceOutputTap, AlignmentRingIsMadeOnce) {
    DeviceOutputTap tap;
    tap.prepare_alignment(0);
    EXPECT_EQ(tap.ring.load(), nullptr);
    // A request for 100 frames is expected to give room for 128. The larger request after it must
    // leave both the ring's address and its capacity as they are.
    tap.prepare_alignment(100);
    EXPECT_EQ(tap.alignment_capacity(), 128u);
    const float* ring = tap.ring.load();
    tap.prepare_alignment(16384);
    EXPECT_EQ(tap.ring.load(), ring);
    EXPECT_EQ(tap.alignment_capacity(), 128u);

    DeviceOutputTap big;
    big.prepare_alignment(16384);
    EXPECT_EQ(big.alignment_capacity(), 16384u);
}

// Runs `blocks` blocks of `frames` through a routed tap with the given delay;
// the source plays `playing` blocks of a ramp and then goes quiet (the node
// renders nothing). Returns the tap's output, with null blocks as zeros, and
// how many blocks came back null.
struct Played {
    std::vector<float> out;
    int null_blocks = 0;
};

Played play(DeviceOutputTap& tap, std::size_t frames, int blocks, int playing, std::int64_t delay) {
    Played p;
    std::vector<float> block(2 * frames);
    float next = 1.0f;
    // Each pass stands for one audio block and clears the tap's per-block state first. Once the
    // source stops, take isn't called at all, so the tap sees an empty block rather than a silent
    // one.
    for (int b = 0; b < blocks; ++b) {
        tap.fill = 0;
        tap.has_data = false;
        if (b < playing) {
            for (std::size_t f = 0; f < frames; ++f) {
                // The ramp starts at 1 and runs on across blocks, so a value names its source
                // frame and 0 can only mean silence. The right channel is negated to reveal
                // swapped channels.
                block[2 * f] = next;
                block[2 * f + 1] = -next;
                next += 1.0f;
            }
            tap.take(block.data(), frames);
        }
        const float* out = tap.aligned(frames, delay);
        if (!out) ++p.null_blocks;
        // Null blocks are written as zeros to keep frame f of the output at index 2 * f, whatever
        // came back.
        for (std::size_t i = 0; i < 2 * frames; ++i) p.out.push_back(out ? out[i] : 0.0f);
    }
    return p;
}

TEST(DeviceOutputTap, DelayHoldsTheSourceBackAndDrainsItsTail) {
    DeviceOutputTap tap;
    tap.output_pair = 2;
    tap.prepare_alignment(16384);
    constexpr std::size_t kFrames = 64;
    // The ramp covers 4 * 64 = 256 frames, so with the delay it fills output frames 100 to 355.
    // Those end in block 5, which leaves blocks 6 to 9 null. Block 0 is silent but not null, since
    // the ring is already in use.
    const Played p = play(tap, kFrames, 10, 4, 100);
    EXPECT_EQ(tap.output_delay(), 100u);
    // Reference: the ramp 1..256 shifted by 100 frames, then silence.
    for (std::size_t f = 0; f < 10 * kFrames; ++f) {
        const float expect = f >= 100 && f < 100 + 4 * kFrames ? static_cast<float>(f - 100 + 1) : 0.0f;
        ASSERT_EQ(p.out[2 * f], expect) << f;
        ASSERT_EQ(p.out[2 * f + 1], -expect) << f;
    }
    // The tail of 100 frames needs two quiet blocks; afterwards nothing plays.
    EXPECT_EQ(p.null_blocks, 4);
}

TEST(DeviceOutputTap, DelayIsLimitedToTheRingAndNeedsOne) {
    DeviceOutputTap tap;
    tap.output_pair = 0;
    Played p = play(tap, 32, 2, 2, 500);
    EXPECT_EQ(p.out[0], 1.0f) << "without a ring nothing is delayed";
    EXPECT_EQ(tap.output_delay(), 0u);

    tap.prepare_alignment(16384);
    tap.restart_alignment();
    // The requested 1048576 frames are limited to 16384, which is four blocks of 4096. Blocks 0 to
    // 3 are therefore silent, and the ramp starts from 1 in block 4.
    p = play(tap, 4096, 6, 6, 1 << 20);
    EXPECT_EQ(tap.output_delay(), 16384u);
    for (std::size_t f = 0; f < 6 * 4096; ++f)
        ASSERT_EQ(p.out[2 * f], f >= 16384 ? static_cast<float>(f - 16384 + 1) : 0.0f) << f;

    tap.restart_alignment();
    EXPECT_EQ(tap.output_delay(), 0u);
    p = play(tap, 5000, 1, 1, 100);
    EXPECT_EQ(p.null_blocks, 1) << "a block above 4096 frames overflows the tap and is lost";
    p = play(tap, 16, 1, 1, -5);
    EXPECT_EQ(p.out[0], 1.0f) << "a negative delay is none";
}

TEST(DeviceOutputTap, AudioThreadAllocatesNothing) {
    DeviceOutputTap tap;
    tap.prepare_alignment(16384);
    tap.output_pair = 1;
    DeviceOutputs outs;
    std::vector<float> block(2 * 256, 0.5f), device(8 * 256);
    // Created after the ring, the buffers and the tap, whose setup may allocate. From here on only
    // the per-block calls are counted.
    test::AllocTrap trap;
    for (int i = 0; i < 100; ++i) {
        tap.fill = 0;
        tap.take(block.data(), 256);
        outs.begin(device.data(), 256, 8);
        outs.add(device.data(), 256, 8, block.data(), 0, -1);
        // The result of aligned goes straight into add, which accepts null, so a block without
        // output needs no check here.
        outs.add(device.data(), 256, 8, tap.aligned(256, 1000), 1, 0);
        outs.end(device.data(), 256, 8);
    }
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri
