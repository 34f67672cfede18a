#include <gtest/gtest.h>

#include "engine/timeline/master_strip.h"
#include "engine/timeline/mixer_test_support.h"

#include "tests/support/alloc_trap.h"

#include <cmath>
#include <utility>

namespace zendri {
namespace {

void run(MasterStrip& m, std::vector<float>& v) {
    AudioBuffer b{v.data(), v.size() / 2, 2};
    m.process(b, b.frames);
}

std::vector<float> width_run(WidthProcessor& w, std::vector<float> v) {
    AudioBuffer b{v.data(), v.size() / 2, 2};
    w.process(b, b.frames);
    return v;
}

TEST(WidthProcessor, WidthExtremesAndCentre) {
    WidthProcessor w;
    w.prepare(48000.0);
    w.set_state(true, 1.0f, 0.0f, 0.0f, 0.0f);
    auto out = width_run(w, testing::stereo(64, 0.75f, -0.25f));
    EXPECT_NEAR(out[126], 0.75f, 1e-6f);
    EXPECT_NEAR(out[127], -0.25f, 1e-6f);

    w.set_width_value(0.0f);  // mono after the 10 ms glide
    width_run(w, testing::stereo(48000, 0.75f, -0.25f));
    out = width_run(w, testing::stereo(8, 0.75f, -0.25f));
    EXPECT_NEAR(out[14], 0.25f, 1e-6f);
    EXPECT_NEAR(out[15], 0.25f, 1e-6f);

    w.set_width_value(5.0f);  // clamped to 2: the side doubled
    EXPECT_EQ(w.width, 2.0f);
    width_run(w, testing::stereo(48000, 0.75f, -0.25f));
    out = width_run(w, testing::stereo(8, 0.75f, -0.25f));
    EXPECT_NEAR(out[14], 0.25f + 1.0f, 1e-5f);
    EXPECT_NEAR(out[15], 0.25f - 1.0f, 1e-5f);

    // Disabled: untouched; re-enabled: starts again from unit gains.
    w.enabled = 0;
    out = width_run(w, testing::stereo(8, 0.75f, -0.25f));
    EXPECT_EQ(out[0], 0.75f);
    w.enabled = 1;
    width_run(w, testing::stereo(1, 0.75f, -0.25f));
    EXPECT_NEAR(w.side_current, 1.0f + (2.0f - 1.0f) * w.smoothing, 1e-6f);
}

TEST(WidthProcessor, MonoMakerLimitsAndResponse) {
    WidthProcessor w;
    w.prepare(48000.0);
    w.set_mono_maker_hz(500.0f);
    EXPECT_EQ(w.mono_maker_hz, 300.0f);
    w.prepare(400.0);
    w.set_mono_maker_hz(500.0f);
    EXPECT_EQ(w.mono_maker_hz, 180.0f);
    w.set_mono_maker_hz(0.0f);
    EXPECT_FALSE(w.mono_active);

    // A pure side signal at 50 Hz through the 300 Hz Butterworth high-pass:
    // gain 1 / sqrt(1 + (300/50)^4).
    w.prepare(48000.0);
    w.set_state(true, 1.0f, 0.0f, 0.0f, 300.0f);
    std::vector<float> v(2 * 48000);
    for (size_t f = 0; f < 48000; ++f) {
        const float s = float(std::sin(2.0 * M_PI * 50.0 * double(f) / 48000.0));
        v[2 * f] = s;
        v[2 * f + 1] = -s;
    }
    v = width_run(w, v);
    float peak = 0.0f;
    for (size_t f = 24000; f < 48000; ++f) {
        peak = std::max(peak, std::fabs(v[2 * f]));
        ASSERT_NEAR(v[2 * f], -v[2 * f + 1], 1e-6f);  // no mid leaks in
    }
    EXPECT_NEAR(peak, 1.0 / std::sqrt(1.0 + std::pow(6.0, 4.0)), 2e-4);
}

// A frequency set at one rate stays stable after the rate is lowered below
// it: the filter is built for the rate it runs at.
TEST(WidthProcessor, MonoMakerStaysStableWhenTheRateDrops) {
    for (const double rate : {1.0, 400.0, 500.0, 660.0}) {
        SCOPED_TRACE(rate);
        WidthProcessor w;
        w.prepare(48000.0);
        w.set_state(true, 1.0f, 0.0f, 0.0f, 300.0f);
        w.prepare(rate);
        std::vector<float> v(2 * 4000);
        for (size_t f = 0; f < 4000; ++f) {
            v[2 * f] = float(0.5 * std::sin(0.3 * double(f)));
            v[2 * f + 1] = float(0.3 * std::sin(0.7 * double(f)));
        }
        v = width_run(w, v);
        float peak = 0.0f;
        for (const float s : v) peak = std::max(peak, std::fabs(s));
        EXPECT_LT(peak, 2.0f);
    }
}

// Pass-through insert that remembers the first left sample it saw.
struct Probe : AudioNode {
    void process(AudioBuffer& b, size_t) override { seen = b.data[0]; }
    float seen = 0.0f;
};

TEST(MasterStrip, WidthStageRunsAtItsAnchorAmongTheInserts) {
    Probe probes[3];
    std::vector<PluginSlot> chain{{0, false}, {1, false}, {2, false}};
    MasterStrip m;
    m.set_sample_rate(48000.0);
    m.master_inserts = &chain;
    m.insert_lookup = [&](std::uint32_t id) -> AudioNode* { return &probes[id]; };
    m.width_stage.set_state(true, 0.0f, 0.0f, 0.0f, 0.0f);
    // The width glide has moved one step at the first frame.
    const float after_width = 0.5f + 0.5f * (1.0f + (0.0f - 1.0f) * m.width_stage.smoothing);

    m.width_anchor_slot = 1;
    auto v = testing::stereo(4, 1.0f, 0.0f);
    run(m, v);
    EXPECT_EQ(probes[0].seen, 1.0f);
    EXPECT_FLOAT_EQ(probes[1].seen, after_width);
    EXPECT_FLOAT_EQ(probes[2].seen, after_width);

    m.width_stage.arm_render_start();
    m.width_anchor_slot = MasterStrip::kWidthAfterInserts;
    chain[1].bypass = true;
    probes[1].seen = -1.0f;
    v = testing::stereo(4, 1.0f, 0.0f);
    run(m, v);
    EXPECT_EQ(probes[0].seen, 1.0f);
    EXPECT_EQ(probes[1].seen, -1.0f);
    EXPECT_EQ(probes[2].seen, 1.0f);
    EXPECT_EQ(MasterStrip::resolve_width_anchor(7, 3), 3u);
}

// One block whose sources overflowed (an inf, a NaN) costs that block alone:
// the master guards its input before the mono maker's filter keeps state, and
// a filter whose state went non-finite anyway (from an insert) starts again.
TEST(MasterStrip, ANonFiniteBlockCostsOnlyItselfWithTheMonoMakerOn) {
    MasterStrip m;
    m.set_sample_rate(48000.0);
    m.width_stage.set_state(true, 1.0f, 0.0f, 0.0f, 120.0f);
    for (const float bad : {INFINITY, -INFINITY, NAN}) {
        auto v = testing::stereo(256, 0.5f, 0.0f);
        v[10] = bad;
        const auto before = m.guarded_samples.load();
        run(m, v);
        EXPECT_EQ(m.guarded_samples.load() - before, 1u) << bad;
        for (float x : v) ASSERT_TRUE(std::isfinite(x)) << bad;
        v = testing::stereo(256, 0.5f, 0.0f);
        run(m, v);
        EXPECT_EQ(m.guarded_samples.load() - before, 1u) << "the next block plays: " << bad;
        EXPECT_GT(std::fabs(v[510]), 0.01f) << bad;
    }
    // A state gone non-finite inside the stage (not from its input) resets.
    m.width_stage.state1 = NAN;
    auto v = testing::stereo(256, 0.5f, 0.0f);
    run(m, v);
    v = testing::stereo(256, 0.5f, 0.0f);
    const auto before = m.guarded_samples.load();
    run(m, v);
    EXPECT_EQ(m.guarded_samples.load(), before);
    EXPECT_GT(std::fabs(v[510]), 0.01f);
}

// Finite program at full scale passes a neutral width stage as it passes
// the master without one: mid and side are halves of finite samples, never
// a sum past float range silenced by the output guard.
TEST(MasterStrip, FullScaleProgramPassesANeutralWidthStage) {
    constexpr float big = 3.0e38f;
    for (const float mono_hz : {0.0f, 120.0f})
        for (const auto& [l, r] : {std::pair{big, big}, std::pair{big, -big}, std::pair{-big, -big}}) {
            SCOPED_TRACE(::testing::Message() << mono_hz << " " << l << " " << r);
            MasterStrip m;
            m.set_sample_rate(48000.0);
            m.width_stage.set_state(true, 1.0f, 0.0f, 0.0f, mono_hz);
            auto v = testing::stereo(256, l, r);
            run(m, v);
            EXPECT_EQ(m.guarded_samples.load(), 0u);
            if (mono_hz == 0.0f) {
                EXPECT_FLOAT_EQ(v[0], l);
                EXPECT_FLOAT_EQ(v[1], r);
            } else {
                // The mono maker takes the side's lows; the mid stays whole.
                EXPECT_FLOAT_EQ(0.5f * v[510] + 0.5f * v[511], 0.5f * l + 0.5f * r);
            }
        }
}

TEST(MasterStrip, GainGlidesAndMetersHold) {
    MasterStrip m;
    m.set_sample_rate(48000.0);
    m.gain = 0.0f;
    auto v = testing::stereo(96000, 1.0f, -0.5f);
    run(m, v);
    EXPECT_FLOAT_EQ(v[0], 1.0f - m.gain_smoothing);
    EXPECT_EQ(m.current_gain, 0.0f);  // snapped once the glide stalls
    EXPECT_EQ(v.back(), 0.0f);
    EXPECT_FLOAT_EQ(m.meter.peak_left, v[0]);
    EXPECT_FLOAT_EQ(m.meter.peak_right, 0.5f * v[0]);
    m.gain = 2.0f;
    m.snap_gain();
    v = testing::stereo(8, 0.25f, 0.25f);
    run(m, v);
    EXPECT_EQ(v[0], 0.5f);
}

TEST(MasterStrip, LoudnessPublishesFromTheEnableEdge) {
    MasterStrip m;
    m.set_sample_rate(48000.0);
    std::vector<float> block(2 * 480);
    size_t n = 0;
    auto feed = [&](double seconds) {
        for (size_t b = 0; b < size_t(seconds * 100.0); ++b) {
            for (size_t f = 0; f < 480; ++f, ++n)
                block[2 * f] = block[2 * f + 1] = float(std::sin(2.0 * M_PI * 997.0 * double(n) / 48000.0));
            run(m, block);
        }
    };
    feed(1.0);  // not measured while off
    EXPECT_EQ(m.momentary_lufs, -120.0f);
    m.set_loudness_enabled(true);
    feed(0.3);
    EXPECT_EQ(m.momentary_lufs, -120.0f);
    {
        zendri::test::AllocTrap trap;
        feed(0.2);
        EXPECT_EQ(trap.count(), 0u);
    }
    EXPECT_NEAR(m.momentary_lufs, 0.0f, 0.1f);
    EXPECT_NEAR(m.true_peak, 1.0f, 0.03f);

    m.loudness_suspended = 1;
    const float before = m.integrated_lufs;
    feed(1.0);
    EXPECT_EQ(m.integrated_lufs, before);
    m.loudness_suspended = 0;
    m.request_loudness_reset();
    feed(0.01);
    EXPECT_EQ(m.momentary_lufs, -120.0f);
    EXPECT_EQ(m.true_peak, m.loudness.true_peak);
}

}  // namespace
}  // namespace zendri
