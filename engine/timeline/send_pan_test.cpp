/*
 * Checks the pan laws against known gains, then the sums SendPan::add writes, and last a small
 * graph in which a send follows its strip. Sources are constant 1 where add is tested directly, so
 * each output sample shows the applied gain itself. Buffers are interleaved, with frame f at 2f
 * for left and 2f + 1 for right.
 */
#include <gtest/gtest.h>

#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/mixer_test_support.h"
#include "engine/timeline/send_pan.h"

#include <cmath>
#include <limits>

namespace zendri {
namespace {

TEST(PanLaws, ExtremesAndCentre) {
    struct Case {
        float pan, strip_l, strip_r, send_l, send_r;
    };
    // The send columns are the strip columns times the square root of two: at pan 0.5, 0.3827
    // becomes 0.5412 and 0.9239 becomes 1.3066.
    const Case cases[] = {
        {-1.0f, 1.0f, 0.0f, 1.4142135f, 0.0f},
        {0.0f, 0.70710677f, 0.70710677f, 1.0f, 1.0f},
        {1.0f, 0.0f, 1.0f, 0.0f, 1.4142135f},
        {0.5f, 0.38268343f, 0.92387953f, 0.5411961f, 1.3065630f},
    };
    for (const Case& c : cases) {
        float l, r;
        strip_pan_gains(c.pan, l, r);
        EXPECT_NEAR(l, c.strip_l, 1e-6f) << c.pan;
        EXPECT_NEAR(r, c.strip_r, 1e-6f) << c.pan;
        // Equal power everywhere.
        EXPECT_NEAR(l * l + r * r, 1.0f, 1e-6f);
        send_pan_gains(c.pan, l, r);
        EXPECT_NEAR(l, c.send_l, 1e-6f) << c.pan;
        EXPECT_NEAR(r, c.send_r, 1e-6f) << c.pan;
    }
}

// A pan past the range (a C++ caller, a stored session) reaches every law as
// the nearer end: no side turns over or grows, and no number is the centre.
TEST(PanLaws, APanPastTheRangeIsHeldToItsEnd) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float pan, as;
    };
    // Exact equality is fair here, since a held pan feeds the same number into the same formula as
    // the end it is held to. NaN has no nearer end and is expected to act as 0.
    for (const Case& c : {Case{3.0f, 1.0f}, Case{5.0f, 1.0f}, Case{1e30f, 1.0f}, Case{inf, 1.0f},
                          Case{-3.0f, -1.0f}, Case{-1e30f, -1.0f}, Case{-inf, -1.0f},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
        float l, r, want_l, want_r;
        strip_pan_gains(c.pan, l, r);
        strip_pan_gains(c.as, want_l, want_r);
        EXPECT_EQ(l, want_l) << "strip law, pan " << c.pan;
        EXPECT_EQ(r, want_r) << "strip law, pan " << c.pan;
        send_pan_gains(c.pan, l, r);
        send_pan_gains(c.as, want_l, want_r);
        EXPECT_EQ(l, want_l) << "send law, pan " << c.pan;
        EXPECT_EQ(r, want_r) << "send law, pan " << c.pan;
        bus_balance_gains(c.pan, l, r);
        bus_balance_gains(c.as, want_l, want_r);
        EXPECT_EQ(l, want_l) << "bus law, pan " << c.pan;
        EXPECT_EQ(r, want_r) << "bus law, pan " << c.pan;
    }
}

TEST(SendPan, StaticGainsFollowTheEdgeRamp) {
    SendPan p;
    p.left = 0.5f;
    p.right = 2.0f;
    const auto src = testing::stereo(96, 1.0f, 1.0f);
    // Starting from 0.25 and not from silence shows that add sums into the destination and does
    // not overwrite it.
    std::vector<float> dst(96 * 2, 0.25f);
    float g = 1.0f;
    // The ramp is shorter than the block, so both the moving part and the steady part after it are
    // covered.
    unsigned ramp = 64;
    p.add(dst.data(), src.data(), 96, g, 0.0f, ramp);
    for (size_t f = 0; f < 96; ++f) {
        // Frame 0 already has the first step, 63/64, and frame 63 reaches 0; from there the
        // destination keeps its 0.25.
        const float expect = f < 64 ? 1.0f - float(f + 1) / 64.0f : 0.0f;
        ASSERT_NEAR(dst[2 * f], 0.25f + 0.5f * expect, 1e-6f) << f;
        ASSERT_NEAR(dst[2 * f + 1], 0.25f + 2.0f * expect, 1e-6f) << f;
    }
    // An exact comparison, as the end of a ramp stores the target and not the summed-up gain.
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(ramp, 0u);
}

TEST(SendPan, ActiveSendFollowsThePanLaneAndTheGesture) {
    TempoMap map(120.0);
    TrackMixCurves curves;
    // Heard from position 1000, these points fall on frames 0, 10 and 30. The first lies exactly
    // on the start and must already be in force there.
    curves.pan = {{1000, -1.0f}, {1010, 1.0f}, {1030, 0.0f}};
    HostTransportBlock block = testing::playing_block(1005, &map);
    SendPan p;
    p.active = 1;
    p.curves = &curves;
    p.transport_block = &block;
    p.latency = 5;  // hears position 1000
    const auto src = testing::stereo(40, 1.0f, 1.0f);
    std::vector<float> dst(80, 0.0f);
    float g = 1.0f;
    unsigned ramp = 0;
    p.add(dst.data(), src.data(), 40, g, 1.0f, ramp);
    for (size_t f = 0; f < 40; ++f) {
        float l, r;
        send_pan_gains(f < 10 ? -1.0f : f < 30 ? 1.0f : 0.0f, l, r);
        // With source and gain at 1 and a destination of 0, the fused sum returns the pan gain bit
        // for bit, so no tolerance is needed.
        ASSERT_EQ(dst[2 * f], l) << f;
        ASSERT_EQ(dst[2 * f + 1], r) << f;
    }

    // The loop end 20 frames in stops the lane before its last point.
    block.loop_active = true;
    // This is sample 1025 when a beat lasts 24000 samples, as at 120 beats a minute and 48 kHz.
    // The point at 1030 lies beyond it and is left out.
    block.loop_end_ppq = 1025.0 / 24000.0;
    block.position_samples = 1005;
    std::fill(dst.begin(), dst.end(), 0.0f);
    p.add(dst.data(), src.data(), 40, g, 1.0f, ramp);
    // Exactly 0 and not merely close, because the send law cuts off the tiny negative cosine at
    // hard right.
    EXPECT_EQ(dst[2 * 39], 0.0f);  // still hard right at frame 39

    // A held gesture gliding from -1 to +1 over 4 frames overrides the lane.
    p.curves = nullptr;
    // Without curves the lane value would be p.pan, still 0; holding the gesture makes
    // manual_target the goal instead.
    p.manual_held = 1;
    p.manual_value = -1.0f;
    p.manual_target = 1.0f;
    p.manual_ramp = 4;
    std::fill(dst.begin(), dst.end(), 0.0f);
    p.add(dst.data(), src.data(), 8, g, 1.0f, ramp);
    // Four steps of 0.5 from -1, then one more frame to show that the pan stays on the target once
    // the glide is over.
    const float path[] = {-0.5f, 0.0f, 0.5f, 1.0f, 1.0f};
    for (size_t f = 0; f < 5; ++f) {
        float l, r;
        send_pan_gains(path[f], l, r);
        EXPECT_NEAR(dst[2 * f], l, 1e-6f) << f;
        EXPECT_NEAR(dst[2 * f + 1], r, 1e-6f) << f;
    }
}

// A track's effect input feeding a bus both directly (the send) and through
// its strip: the send follows the strip's pan with the unity-centre law.
TEST(SendPan, GraphSendsFollowTheStripPan) {
    // Node 1 feeds the effect input 2500, which goes to the strip 1500 and straight to bus 10.
    // Only the bus is read, so the output is the send alone.
    testing::MixGraph t;
    t.add<test::ConstNode>(1, 0, 1.0f);
    auto& fx = t.add<ChannelFxNode>(2500);
    auto& strip = t.add<ChannelStrip>(1500);
    auto& bus = t.add<test::PassNode>(10);
    fx.strip = &strip;
    bus.pans_sends = true;
    t.g.connect(1, 2500);
    t.g.connect(2500, 1500);
    t.g.connect(2500, 10);
    t.ready({10});

    auto out = t.run(16);  // centred: unity send
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 1.0f);
    // At centre the send is plain unity, and the effect node is expected not to flag it as
    // following the pan.
    EXPECT_EQ(fx.sends_follow_pan, 0);

    strip.set_pan(0.5f);
    out = t.run(16);
    EXPECT_EQ(fx.sends_follow_pan, 1);
    // Samples 30 and 31 are the left and right of frame 15, the last of the block, and match the
    // send gains for pan 0.5 in the table of the first test.
    EXPECT_NEAR(out[30], 0.5411961f, 1e-6f);
    EXPECT_NEAR(out[31], 1.3065630f, 1e-6f);
}

}  // namespace
}  // namespace zendri
