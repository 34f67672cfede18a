/*
 * Feeds a strip constant blocks, mostly of 1.0, so that output samples read directly as the gain
 * applied. The playback fixture moves block and transport positions on together after each run,
 * which lets tests name the exact frame where automation changes. Gesture and meter state carries
 * over from block to block, so the order of runs inside a test matters.
 */
#include <gtest/gtest.h>

#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/mixer_test_support.h"

#include "tests/support/alloc_trap.h"

#include <cmath>

namespace zendri {
namespace {

// Takes the samples by value and processes that copy in place, so a caller can send the same
// source again.
std::vector<float> run(ChannelStrip& s, std::vector<float> in) {
    AudioBuffer b{in.data(), in.size() / 2, 2};
    s.process(b, b.frames);
    return in;
}

TEST(ChannelStrip, GainAndPanLaw) {
    struct Case {
        float gain, pan, left, right;
    };
    // Centre gives 0.7071 on both sides, whose squares add up to 1; a hard side gives 1 and 0. The
    // fader multiplies this, so 0.5 panned hard right gives 0.5 on the right.
    for (const Case& c : {Case{1.0f, -1.0f, 1.0f, 0.0f}, Case{1.0f, 0.0f, 0.70710677f, 0.70710677f},
                          Case{0.5f, 1.0f, 0.0f, 0.5f}}) {
        ChannelStrip s;
        s.gain = c.gain;
        s.set_pan(c.pan);
        const auto out = run(s, testing::stereo(32, 1.0f, 1.0f));
        EXPECT_NEAR(out[62], c.left, 1e-6f) << c.pan;
        EXPECT_NEAR(out[63], c.right, 1e-6f) << c.pan;
        EXPECT_NEAR(s.meter.rms_left, c.left, 1e-6f);
    }
}

TEST(ChannelStrip, MuteSilencesUnlessTheAudibilityHoldPlaysTheFadeOut) {
    ChannelStrip s;
    run(s, testing::stereo(16, 1.0f, 1.0f));
    EXPECT_GT(s.meter.peak_left, 0.0f);
    s.muted = 1;
    EXPECT_FALSE(s.audible());
    s.audibility_hold = 64;
    auto out = run(s, testing::stereo(256, 1.0f, 1.0f));
    // The hold is tested once per block, so even the last of 256 frames plays although only 64
    // were held.
    EXPECT_NEAR(out[511], 0.70710677f, 1e-6f);
    EXPECT_EQ(s.audibility_hold, 0u);
    out = run(s, testing::stereo(256, 1.0f, 1.0f));
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(s.meter.peak_left, 0.0f);
    EXPECT_EQ(s.meter.rms_right, 0.0f);

    // Solo elsewhere silences the same way; a 0-frame block only drops the key.
    s.muted = 0;
    s.effectively_muted = 1;
    out = run(s, testing::stereo(8, 1.0f, 1.0f));
    EXPECT_EQ(out[0], 0.0f);
    s.key_feed_valid = 1;
    AudioBuffer empty{nullptr, 0, 2};
    s.process(empty, 0);
    EXPECT_EQ(s.key_feed_valid, 0);
}

TEST(ChannelStrip, PeakHoldsForPointThreeSecondsThenDecays) {
    ChannelStrip s;
    s.sample_rate = 48000.0;
    s.set_pan(-1.0f);  // left at unity
    const size_t block = 480;
    std::vector<float> sine(block * 2, 0.0f);
    // 1 kHz at 48 kHz has a 48-frame period, so a block holds ten whole periods. The RMS is then
    // 0.5 / sqrt(2), and frame 12 hits the 0.5 peak.
    for (size_t f = 0; f < block; ++f) sine[2 * f] = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(f) / 48000.0));
    for (int i = 0; i < 10; ++i) run(s, sine);
    EXPECT_FLOAT_EQ(s.meter.peak_left, 0.5f);
    EXPECT_NEAR(s.meter.rms_left, 0.5f / std::sqrt(2.0f), 1e-4f);
    // 0.3 s at 48 kHz is 14400 frames: 30 silent blocks keep the peak.
    for (int i = 0; i < 30; ++i) run(s, testing::stereo(block, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(s.meter.peak_left, 0.5f);
    EXPECT_EQ(s.meter.rms_left, 0.0f);
    run(s, testing::stereo(block, 0.0f, 0.0f));
    // Block 31 is the first past the hold and decays by 0.9999 per frame: 0.5 * 0.9531, about
    // 0.477. The next block brings it to about 0.454.
    EXPECT_FLOAT_EQ(s.meter.peak_left, 0.5f * std::pow(0.9999f, 480.0f));
    run(s, testing::stereo(block, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(s.meter.peak_left, 0.5f * std::pow(0.9999f, 480.0f) * std::pow(0.9999f, 480.0f));
}

// Playback starts at sample 1000, so the gain point at 1010 falls inside the first block. Panning
// hard left gives the left side a pan gain of 1, which makes left() return the automation or
// gesture gain itself.
struct StripWithCurves : ::testing::Test {
    TempoMap map{120.0};
    TrackMixCurves curves;
    HostTransportBlock block = testing::playing_block(1000, &map);
    Transport transport{&map, 48000.0};
    std::atomic<std::uint32_t> generation{7};
    ChannelStrip s;
    void SetUp() override {
        curves.gain = {{0, 0.25f}, {1010, 1.0f}};
        s.set_pan(-1.0f);
        s.transport_block = &block;
        s.curves = &curves;
        transport.position_samples = 1000;
        transport.is_playing = true;
    }
    std::vector<float> left(size_t frames) {
        const auto out = run(s, testing::stereo(frames, 1.0f, 1.0f));
        std::vector<float> l(frames);
        for (size_t f = 0; f < frames; ++f) l[f] = out[2 * f];
        // process() reads the position from the block and mix_gesture() from the transport, so
        // both have to advance.
        block.position_samples += std::int64_t(frames);
        transport.position_samples = block.position_samples;
        return l;
    }
};

TEST_F(StripWithCurves, FollowsAutomationSampleAccurately) {
    const auto l = left(20);
    // Frame 9 is sample 1009, the last before the point; frame 10 is sample 1010 and takes the new
    // value without a glide.
    EXPECT_EQ(l[9], 0.25f);
    EXPECT_EQ(l[10], 1.0f);
    // Stopped: the fader value again.
    block.playing = false;
    s.gain = 0.5f;
    EXPECT_EQ(left(4)[0], 0.5f);
}

TEST_F(StripWithCurves, GestureGlidesFromTheAutomationAndBack) {
    // A single point keeps the automation at 0.25, so any other value comes from the gesture.
    curves.gain = {{0, 0.25f}};
    s.mix_gesture(0, 0.75f, MixGesture::Begin, generation, 7, transport);
    ASSERT_EQ(s.gesture_active, 1);
    auto l = left(64);
    // The glide takes 64 frames: 0.25 + 0.5 * 32 / 64 = 0.5 at frame 31, the 32nd step.
    EXPECT_NEAR(l[31], 0.5f, 1e-6f);  // halfway after 32 frames
    EXPECT_FLOAT_EQ(l[63], 0.75f);
    EXPECT_EQ(left(8)[7], 0.75f);  // held

    // A Set without a Begin on the pan changes nothing.
    s.mix_gesture(1, 1.0f, MixGesture::Set, generation, 7, transport);
    EXPECT_FALSE(s.manual_pan.busy());

    s.mix_gesture(0, 0.75f, MixGesture::End, generation, 7, transport);
    EXPECT_EQ(left(1)[0], 0.25f);  // End at the held value: straight back
    EXPECT_EQ(s.gesture_active, 0);
}

TEST_F(StripWithCurves, OfflineRenderIgnoresButKeepsAHeldGesture) {
    s.mix_gesture(0, 1.2f, MixGesture::Begin, generation, 7, transport);
    left(64);
    const TrackMixManual before = s.manual_gain;
    block.offline = true;
    // The first run moved the position to 1064, past the second point, so it is set back to cross
    // 1010 again.
    block.position_samples = 1000;
    const auto l = left(20);
    EXPECT_EQ(l[0], 0.25f);
    // Sample 1019 has the lane's 1.0, not the gesture's 1.2.
    EXPECT_EQ(l[19], 1.0f);
    EXPECT_EQ(s.manual_gain.value, before.value);
    EXPECT_TRUE(s.manual_gain.held);
    EXPECT_EQ(s.gesture_active, 1);
}

TEST(ChannelStrip, SendPanSnapshotFollowsLaneOrPanGesture) {
    TrackMixCurves curves;
    curves.pan = {{0, 0.5f}};
    HostTransportBlock block = testing::playing_block(0);
    std::atomic<std::uint32_t> generation{1};
    TempoMap map(120.0);
    Transport transport(&map, 48000.0);
    ChannelStrip s;
    s.transport_block = &block;
    SendPan snap;

    EXPECT_FALSE(s.snapshot_send_pan(snap));  // static pan: not active
    s.curves = &curves;
    EXPECT_TRUE(s.snapshot_send_pan(snap));
    EXPECT_EQ(snap.curves, &curves);
    block.playing = false;
    // The lane counts only while playing, and no gesture is active yet.
    EXPECT_FALSE(s.snapshot_send_pan(snap));

    // A pan gesture activates the snapshot while stopped, until the
    // generation moves on.
    s.mix_gesture(1, -1.0f, MixGesture::Begin, generation, 1, transport);
    ASSERT_TRUE(s.snapshot_send_pan(snap));
    EXPECT_EQ(snap.manual_target, -1.0f);
    // No block has run since Begin, so the full 64-frame ramp is still ahead.
    EXPECT_EQ(snap.manual_ramp, 64);
    // The strip keeps a pointer to this counter, so raising it voids the gesture without a call to
    // the strip.
    generation.fetch_add(1);
    EXPECT_FALSE(s.snapshot_send_pan(snap));
    auto out = run(s, testing::stereo(4, 1.0f, 1.0f));
    EXPECT_EQ(s.gesture_active, 0);  // the stale gesture is dropped by the block
    // With the gesture gone and the transport stopped, the static centre pan applies, not the
    // lane's 0.5.
    EXPECT_NEAR(out[0], 0.70710677f, 1e-6f);
}

// A solo-silenced track on key duty: the effect input leaves the mute to the
// strip, which derives a post-fader key from the un-faded signal and still
// outputs silence.
TEST(ChannelStrip, KeyDutyFillsTheKeyWhileSoloSilenced) {
    ChannelFxNode fx;
    ChannelStrip s;
    fx.strip = &s;
    fx.set_key_duty(true, nullptr);
    fx.reserve_key_buffer(64);
    s.reserve_key_buffer(64);
    s.set_key_duty(true, &fx);
    ASSERT_TRUE(s.key_feed_active());
    s.gain = 0.5f;
    s.set_pan(1.0f);
    // Each node has its own solo flag: this one silences the strip's output, while the effect
    // input's makes it keep an un-faded key and defer the mute.
    s.effectively_muted = 1;
    fx.solo_muted = 1;

    auto in = testing::stereo(32, 1.0f, 1.0f);
    AudioBuffer fb{in.data(), 32, 2};
    fx.process(fb, 32);
    EXPECT_EQ(in[0], 0.0f);  // faded output for the other consumers
    ASSERT_NE(fx.key_buffer(), nullptr);
    // The block run feeds the strip the effect input's key.
    std::vector<float> key(fx.key_buffer(), fx.key_buffer() + 64);
    EXPECT_EQ(key[0], 1.0f);
    test::PassNode plain;
    s.set_key_duty(true, &plain);  // only an effect input can partner a strip
    EXPECT_FALSE(s.key_feed_active());
    s.set_key_duty(true, &fx);

    AudioBuffer sb{key.data(), 32, 2};
    {
        // Both key buffers were reserved above, so a block on key duty must run without
        // allocating. The trap encloses process() alone.
        zendri::test::AllocTrap trap;
        s.process(sb, 32);
        EXPECT_EQ(trap.count(), 0u);
    }
    for (float v : key) ASSERT_EQ(v, 0.0f);
    ASSERT_NE(s.key_buffer(), nullptr);
    EXPECT_NEAR(s.key_buffer()[0], 0.0f, 1e-7f);  // hard right, post-fader
    // 1.0 * 0.5 fader * 1.0 for hard right; the key shows the fader and pan but not the mute.
    EXPECT_NEAR(s.key_buffer()[1], 0.5f, 1e-6f);
}

}  // namespace
}  // namespace zendri
