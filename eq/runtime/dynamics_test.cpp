#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "eq/runtime/dsp.h"
#include "eq/runtime/test_support.h"

namespace zendri::eq::dsp {
namespace {

constexpr double kRate = 48000;

Sound dynamic_band(FilterType type, double gain, double range, double threshold = -24, double knee = 6,
                   uint32_t placement = 0) {
    Sound s = test::one_band(type, 1000, gain, kDefaultQ, 0, placement);
    s.band(0, kDynamicEnabled) = 1;
    s.band(0, kRange) = range;
    s.band(0, kThreshold) = threshold;
    s.band(0, kKnee) = knee;
    return s;
}

TEST(EqDynamics, DetectorSettlesAtTheSineRmsAndDecaysWithTenMilliseconds) {
    Detector d;
    ASSERT_EQ(d.configure(kRate, 1000, kDefaultQ), 0u);
    EXPECT_EQ(d.configure(22050, 1000, 1), 2u);
    EXPECT_EQ(d.configure(kRate, 5, 1), 2u);
    EXPECT_EQ(d.configure(kRate, 1000, std::numeric_limits<double>::quiet_NaN()), 2u);
    uint64_t faults = 0;
    double level = 0;
    for (int i = 0; i < 48000; ++i) {
        const double x = std::sin(2 * std::numbers::pi * 1000 * i / kRate);
        level = d.tick(x, x, 2, 0, faults);
    }
    EXPECT_NEAR(level, std::sqrt(0.5), 0.01);
    EXPECT_NEAR(d.level_dbfs(), -3.01, 0.1);
    EXPECT_TRUE(d.available());
    // With no input the mean square decays by e per 10 ms (once the band-pass
    // itself has rung out).
    for (int i = 0; i < 480; ++i) d.tick(0, 0, 2, 0, faults);
    const double ms_before = d.rms() * d.rms();
    for (int i = 0; i < 480; ++i) d.tick(0, 0, 2, 0, faults);
    EXPECT_NEAR(d.rms() * d.rms() / ms_before, std::exp(-1.0), 0.02);
    for (int i = 0; i < 48000 && d.rms() != 0; ++i) d.tick(0, 0, 2, 0, faults);
    EXPECT_EQ(d.level_dbfs(), -300);
    EXPECT_EQ(faults, 0u);

    // A non-finite sample restarts the detector and counts once.
    d.tick(0.5, 0.5, 2, 0, faults);
    d.tick(std::numeric_limits<double>::infinity(), 0.5, 2, 0, faults);
    EXPECT_EQ(faults, 1u);
    // No usable channels: no level at all.
    EXPECT_EQ(d.tick(1, 1, 0, 0, faults), 0.0);
    EXPECT_FALSE(d.available());
}

TEST(EqDynamics, SoftKneeTargets) {
    Dynamics dyn;
    Sound s = dynamic_band(FilterType::Bell, 0, -6);
    dyn.configure(s.band_values(0), 2, kRate);
    EXPECT_DOUBLE_EQ(dyn.knee_low(), std::pow(10, -27 / 20.0));
    EXPECT_DOUBLE_EQ(dyn.knee_high(), std::pow(10, -21 / 20.0));
    auto at = [&](double dbfs) { return dyn.target_for(std::pow(10, dbfs / 20)); };
    EXPECT_NEAR(at(-24), 0.5, 1e-12);
    EXPECT_EQ(at(-27), 0.0);
    EXPECT_EQ(at(-40), 0.0);
    EXPECT_EQ(at(-21), 1.0);
    EXPECT_EQ(at(0), 1.0);
    const double t = 0.75;  // a quarter knee above the middle
    EXPECT_NEAR(at(-24 + 1.5), t * t * (3 - 2 * t), 1e-12);

    s.band(0, kKnee) = 0;
    dyn.configure(s.band_values(0), 2, kRate);
    const double threshold = std::pow(10, -24 / 20.0);
    EXPECT_EQ(dyn.target_for(threshold), 0.0);
    EXPECT_EQ(dyn.target_for(std::nextafter(threshold, 1.0)), 1.0);
}

// Runs a band's dynamics on a steady sine at its frequency.
double drive(Dynamics& dyn, int samples, double amplitude, uint64_t& faults, uint32_t sidechain_channels = 0) {
    for (int i = 0; i < samples; ++i) {
        const double x = amplitude * std::sin(2 * std::numbers::pi * 1000 * i / kRate);
        dyn.tick(sidechain_channels, faults, x, x, x, x);
    }
    return dyn.offset();
}

TEST(EqDynamics, OffsetFollowsTheLevelWithinTheGainLimits) {
    uint64_t faults = 0;
    Dynamics cut;
    Sound s = dynamic_band(FilterType::Bell, 3, -6);
    cut.configure(s.band_values(0), 2, kRate);
    EXPECT_NEAR(drive(cut, 48000, 1.0, faults), -6, 1e-6);  // far above threshold: the full range
    EXPECT_NEAR(drive(cut, 96000, 0.001, faults), 0, 1e-6);  // far below: released

    // Base +20 dB with range +12: base plus offset never exceeds 24 dB.
    Dynamics boost;
    Sound b = dynamic_band(FilterType::HighShelf, 20, 12);
    boost.configure(b.band_values(0), 2, kRate);
    EXPECT_NEAR(drive(boost, 48000, 1.0, faults), 4, 1e-9);

    // The section is redesigned only when the total gain changes.
    Section section;
    boost.update_section(section);
    const Section expected = design_gain_section(FilterType::HighShelf, std::tan(std::numbers::pi * 1000 / kRate),
                                                 1 / kDefaultQ, 24);
    EXPECT_EQ(std::memcmp(&section, &expected, sizeof section), 0);
    const uint64_t updates = boost.updates();
    boost.update_section(section);
    EXPECT_EQ(boost.updates(), updates);

    // An external detector without a sidechain hears nothing and releases.
    Dynamics external;
    Sound e = dynamic_band(FilterType::Bell, 0, -12);
    e.band(0, kDetectorSource) = 1;
    external.configure(e.band_values(0), 2, kRate);
    EXPECT_NEAR(drive(external, 24000, 1.0, faults, 2), -12, 1e-6);
    drive(external, 100, 1.0, faults, 0);
    EXPECT_FALSE(external.available());
    EXPECT_GT(external.offset(), -12);
    EXPECT_NEAR(drive(external, 96000, 1.0, faults, 0), 0, 1e-6);
    EXPECT_EQ(faults, 0u);
}

TEST(EqDynamics, SwitchingOffGlidesBackAndSwitchingOnResumes) {
    uint64_t faults = 0;
    Dynamics dyn;
    Sound s = dynamic_band(FilterType::Bell, 0, -6);
    dyn.configure(s.band_values(0), 2, kRate);
    ASSERT_NEAR(drive(dyn, 48000, 1.0, faults), -6, 1e-6);
    const double start = dyn.offset();
    s.band(0, kDynamicEnabled) = 0;
    dyn.configure(s.band_values(0), 2, kRate);
    EXPECT_EQ(dyn.returning(), 480u);
    for (uint32_t i = 1; i <= 240; ++i) {
        dyn.tick(0, faults, 1, 1, 0, 0);
        EXPECT_DOUBLE_EQ(dyn.offset(), start * (480 - i) / 480.0);
    }
    // Back on midway: the envelope resumes at the offset reached over the range.
    s.band(0, kDynamicEnabled) = 1;
    dyn.configure(s.band_values(0), 2, kRate);
    EXPECT_EQ(dyn.returning(), 0u);
    EXPECT_NEAR(dyn.envelope().value(), (start / 2) / -6, 1e-12);
    // Off again and left to finish: 0 after exactly 10 ms, detector reset.
    s.band(0, kDynamicEnabled) = 0;
    dyn.configure(s.band_values(0), 2, kRate);
    for (int i = 0; i < 480; ++i) dyn.tick(0, faults, 1, 1, 0, 0);
    EXPECT_EQ(dyn.offset(), 0.0);
    EXPECT_EQ(dyn.returning(), 0u);
    EXPECT_FALSE(dyn.running());
}

TEST(EqDynamics, EnvelopeTimeConstants) {
    Envelope env;
    ASSERT_EQ(env.configure(kRate, 10, 100), 0u);
    EXPECT_EQ(env.configure(kRate, 0.05, 100), 2u);
    EXPECT_EQ(env.configure(kRate, 10, 2001), 2u);
    for (int i = 0; i < 480; ++i) env.tick(1);  // one attack time constant
    EXPECT_NEAR(env.value(), 1 - std::exp(-1.0), 1e-9);
    const double top = env.value();
    for (int i = 0; i < 4800; ++i) env.tick(0);  // one release time constant
    EXPECT_NEAR(env.value(), top * std::exp(-1.0), 1e-9);
    const double ticked = env.tick(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(ticked, env.value());
    EXPECT_LT(env.value(), top * std::exp(-1.0));
    Envelope snap;
    snap.configure(kRate, 0.1, 5);
    for (int i = 0; i < 2000; ++i) snap.tick(7);  // above 1 counts as 1 and snaps
    EXPECT_EQ(snap.value(), 1.0);
}

TEST(EqAudition, RequestsOwnersAndFades) {
    AuditionControl a;
    EXPECT_EQ(a.request(1, 1, 1, 5, 0, 100), 2u);  // fade 0
    EXPECT_EQ(a.request(24, 1, 1, 5, 10, 100), 2u);
    EXPECT_EQ(a.request(1, 3, 1, 5, 10, 100), 2u);
    EXPECT_EQ(a.request(1, 1, 0, 5, 10, 100), 2u);  // automation may not audition
    EXPECT_EQ(a.request(1, 1, 1, 0, 10, 100), 2u);
    EXPECT_EQ(a.request(1, 0, 1, 5, 10, 100), 0u);  // stop with nothing held: no change
    EXPECT_EQ(a.mode, 0u);

    ASSERT_EQ(a.request(1, 1, 1, 5, 10, 1000), 0u);
    EXPECT_EQ(a.mode, 1u);  // audible at once, fading in
    a.advance(5);
    EXPECT_DOUBLE_EQ(a.level, 0.5);
    a.advance(5);
    EXPECT_EQ(a.level, 1.0);
    EXPECT_EQ(a.request(1, 1, 1, 7, 10, 1000), 5u);  // another owner
    EXPECT_EQ(a.request(1, 1, 2, 5, 10, 1000), 5u);  // another origin
    a.advance(100);
    EXPECT_EQ(a.request(1, 1, 1, 5, 10, 1000), 0u);  // renewal restarts the hold
    EXPECT_EQ(a.remaining, 1000u);

    // Switching to band 3 fades band 1 out first, then band 3 in.
    ASSERT_EQ(a.request(3, 1, 1, 5, 10, 1000), 0u);
    EXPECT_EQ(a.band, 1u);
    a.advance(4);
    EXPECT_EQ(a.request(5, 1, 1, 5, 10, 1000), 5u);  // a different request during the fade
    EXPECT_EQ(a.request(3, 1, 1, 5, 10, 1000), 0u);  // the same one only renews
    a.advance(6);
    EXPECT_EQ(a.band, 3u);
    EXPECT_EQ(a.level, 0.0);
    a.advance(10);
    EXPECT_EQ(a.level, 1.0);

    // Without renewal it ends by itself, fading out.
    a.advance(983);
    EXPECT_EQ(a.owner, 5u);
    a.advance(1);
    EXPECT_EQ(a.owner, 0u);
    EXPECT_EQ(a.mode, 1u);  // still fading out
    a.advance(10);
    EXPECT_EQ(a.mode, 0u);
    EXPECT_EQ(a.level, 0.0);
    EXPECT_TRUE(a.idle());

    // Stop by the owner fades out; the next owner may then take it.
    ASSERT_EQ(a.request(2, 2, 2, 9, 4, 50), 0u);
    a.advance(4);
    EXPECT_EQ(a.request(2, 0, 2, 9, 4, 50), 0u);
    EXPECT_EQ(a.owner, 0u);
    a.advance(2);
    EXPECT_DOUBLE_EQ(a.level, 0.5);
    a.advance(2);
    EXPECT_TRUE(a.idle());
}

TEST(EqAudition, MonitorPlaysTheBandPassedInput) {
    Sound s = test::one_band(FilterType::Bell, 2000, 6, 3, 4, 4);  // band 4, Side
    AuditionMonitor monitor;
    ASSERT_EQ(monitor.control.request(4, 1, 1, 11, 48, 48000), 0u);
    Detector reference;
    reference.configure(kRate, 2000, 3);
    uint64_t faults = 0;
    const auto noise = test::noise(2000, 9);
    for (int i = 0; i < 1000; ++i) {
        const Pair in{noise[i], noise[i + 1000]};
        const Pair out{0.25, -0.25};
        const Pair heard = monitor.tick(out, in, {0, 0}, 2, 0, s, kRate, faults);
        reference.tick(in.first, in.second, 2, 4, faults);
        const double level = std::min(1.0, (i + 1) / 48.0);
        EXPECT_NEAR(heard.first, reference.filtered().first * level + 0.25 * (1 - level), 1e-12) << i;
        EXPECT_NEAR(heard.second, reference.filtered().second * level - 0.25 * (1 - level), 1e-12) << i;
    }
    // Side placement: the auditioned pair is anti-phase.
    EXPECT_EQ(reference.filtered().first, -reference.filtered().second);
}

}  // namespace
}  // namespace zendri::eq::dsp
