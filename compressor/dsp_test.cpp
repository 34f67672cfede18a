#include "compressor/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compressor/test_reference.h"

namespace zendri::compressor {
namespace {

std::vector<double> noise(std::size_t n, unsigned seed, double amplitude = 0.5) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-amplitude, amplitude);
  std::vector<double> x(n);
  for (double& v : x) v = u(rng);
  return x;
}

TEST(GainCurve, EdgeValues) {
  struct Case {
    double level, threshold, ratio, knee, range, reduction;
  } cases[] = {
      {-20, -20, 4, 0, 60, 0},       {-10, -20, 4, 0, 60, 7.5},     {100, -20, 4, 0, 60, 60},
      {-26, -20, 4, 12, 60, 0},      {-20, -20, 4, 12, 60, 1.125},  {-14, -20, 4, 12, 60, 4.5},
      {0, -20, 1, 0, 60, 0},         {0, -20, 4, 0, 0, 0},          {NAN, -20, 4, 0, 60, 0},
      {-INFINITY, -20, 4, 0, 60, 0}, {INFINITY, -20, 4, 0, 60, 0},  {-20.0001, -20, 4, 0, 60, 0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(reduction_db(c.level, {c.threshold, c.ratio, c.knee, c.range}), c.reduction)
        << c.level << " " << c.knee;
  EXPECT_NEAR(attenuation_gain(6), 0.501187, 1e-6);
  EXPECT_EQ(attenuation_gain(-3), 1);
  EXPECT_EQ(attenuation_gain(0), 1);
  EXPECT_EQ(attenuation_gain(NAN), 1);

  GainCurve curve;
  EXPECT_EQ(curve.configure({-20, 0.5, 0, 60}), 1);
  EXPECT_EQ(curve.ratio, 2);
  EXPECT_EQ(curve.configure({-20, 4, 6, 30}), 0);
  EXPECT_DOUBLE_EQ(curve.reduction(-10), 7.5);
  EXPECT_FALSE(valid_curve({1, 4, 0, 60}));
}

TEST(GainCurve, MatchesPublishedSoftKneeFormula) {
  // Grid of levels and settings evaluated by an independent Python
  // implementation of the quadratic soft knee (output-level form).
  std::istringstream lines(testing::reference("curve"));
  double x, t, r, k, g, expected;
  std::size_t n = 0;
  while (lines >> x >> t >> r >> k >> g >> expected) {
    ASSERT_NEAR(reduction_db(x, {t, r, k, g}), expected, 1e-9) << x << " " << t << " " << r << " " << k << " " << g;
    ++n;
  }
  EXPECT_GT(n, 40000u);
}

TEST(GainEnvelope, AttackAndReleaseTimeConstants) {
  GainEnvelope env;
  ASSERT_EQ(env.prepare(48000, {10, 100, 0}), 0);
  // After one attack time a step has covered 1 - 1/e of the way.
  for (int i = 0; i < 480; ++i) env.process(12, 60, 0);
  EXPECT_NEAR(env.envelope_db(), 12 * (1 - std::exp(-1.0)), 1e-9);
  for (int i = 0; i < 48000; ++i) env.process(12, 60, 0);
  EXPECT_NEAR(env.envelope_db(), 12, 1e-9);
  for (int i = 0; i < 4800; ++i) env.process(0, 60, 0);
  EXPECT_NEAR(env.envelope_db(), 12 * std::exp(-1.0), 1e-9);
  // The range caps both the target and the held state.
  EXPECT_LE(env.process(40, 3, 0), 3);

  EXPECT_EQ(env.prepare(22050, {10, 100, 0}), 1);
  EXPECT_EQ(env.prepare(48000, {0.05, 100, 0}), 1);
  EXPECT_EQ(env.configure({10, 100, 300}), 1);
}

TEST(GainEnvelope, HoldDelaysReleaseAndRestarts) {
  GainEnvelope env;
  ASSERT_EQ(env.prepare(48000, {0.1, 5, 10}), 0);
  EXPECT_EQ(env.hold_samples(), 480u);
  for (int i = 0; i < 4800; ++i) env.process(10, 60, 0);
  const double held = env.envelope_db();
  for (int i = 0; i < 480; ++i) ASSERT_EQ(env.process(0, 60, 0), held) << i;
  EXPECT_LT(env.process(0, 60, 0), held);

  // A target that rises again during hold (still below the envelope)
  // restarts the hold.
  for (int i = 0; i < 4800; ++i) env.process(10, 60, 0);
  for (int i = 0; i < 300; ++i) env.process(0, 60, 0);
  env.process(5, 60, 0);
  for (int i = 0; i < 479; ++i) env.process(4, 60, 0);
  EXPECT_EQ(env.envelope_db(), held);
  EXPECT_LT(env.process(4, 60, 0), held);

  // Shortening the hold cuts a running hold.
  for (int i = 0; i < 4800; ++i) env.process(10, 60, 0);
  env.process(0, 60, 0);
  ASSERT_EQ(env.configure({0.1, 5, 1}), 0);
  EXPECT_EQ(env.hold_remaining(), 48u);
}

TEST(GainEnvelope, AutoReleaseFollowsSustainedReduction) {
  // Measured release time constant, in samples, of a fall from 12 dB.
  auto release_samples = [](GainEnvelope& env, double auto_amount) {
    int n = 0;
    const double start = env.envelope_db();
    while (env.process(0, 60, auto_amount) > start * std::exp(-1.0)) ++n;
    return n + 1;
  };
  GainEnvelope env;
  ASSERT_EQ(env.prepare(48000, {0.1, 100, 0}), 0);
  // Short burst: the slow average stays near 0, release runs at 0.35 x.
  for (int i = 0; i < 5; ++i) env.process(12, 60, 1);
  const int fast = release_samples(env, 1);
  EXPECT_NEAR(fast, 0.35 * 4800, 0.35 * 4800 * 0.12);

  // Seconds of steady 12 dB: the average passes 6 dB, release runs at 2.5 x.
  for (int i = 0; i < 5 * 48000; ++i) env.process(12, 60, 1);
  EXPECT_NEAR(env.average_db(), 12, 1e-3);
  const int slow = release_samples(env, 1);
  EXPECT_NEAR(slow, 2.5 * 4800, 2.5 * 4800 * 0.12);

  // Without auto release the manual time holds either way.
  for (int i = 0; i < 5 * 48000; ++i) env.process(12, 60, 0);
  EXPECT_NEAR(release_samples(env, 0), 4800, 2);
}

TEST(PeakRmsDetector, SizesAndRefusals) {
  PeakRmsDetector d;
  const struct {
    double rate;
    std::uint32_t size;
  } sizes[] = {{44100, 8192}, {48000, 8192}, {96000, 16384}, {192000, 32768}};
  for (const auto& s : sizes) {
    ASSERT_EQ(d.prepare(s.rate, 20), 0);
    EXPECT_EQ(d.size(), s.size);
  }
  EXPECT_EQ(d.prepare(32000, 20), 1);
  EXPECT_EQ(d.prepare(48000, 0.5), 1);
  EXPECT_EQ(d.set_window(101, true), 1);
  PeakRmsDetector unprepared;
  EXPECT_EQ(unprepared.detect_power(1, 1), 0);
  EXPECT_EQ(unprepared.window(), 960u);
}

TEST(PeakRmsDetector, WindowMeanMatchesNumpy) {
  // Three windows across the ring's wrap, against numpy's moving mean of the
  // squared samples.
  const double rate = 44100;
  const std::vector<double> x = noise(30000, 7);
  for (double window_ms : {1.0, 37.3, 100.0}) {
    PeakRmsDetector d;
    ASSERT_EQ(d.prepare(rate, window_ms), 0);
    testing::TempDir dir;
    testing::write_f64(dir.file("x"), x);
    testing::reference("rms " + dir.file("x") + " " + dir.file("m") + " " + std::to_string(d.window()));
    const std::vector<double> mean = testing::read_f64(dir.file("m"));
    ASSERT_EQ(mean.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const PeakRmsDetector::Detection r = d.process(x[i], 1);
      ASSERT_NEAR(r.rms, mean[i], 1e-6 * mean[i] + 1e-12) << window_ms << " " << i;
      ASSERT_EQ(r.peak, x[i] * x[i]);
      ASSERT_DOUBLE_EQ(r.blended, r.rms);
    }
  }
}

TEST(PeakRmsDetector, BlendZeroKeepsTreeCurrent) {
  PeakRmsDetector lazy, eager;
  ASSERT_EQ(lazy.prepare(48000, 20), 0);
  ASSERT_EQ(eager.prepare(48000, 20), 0);
  const std::vector<double> x = noise(20000, 3);
  for (double v : x) {
    EXPECT_EQ(lazy.detect_power(v * v, 0), v * v);
    eager.detect_power(v * v, 1);
  }
  EXPECT_TRUE(lazy.rms_stale());
  const double later = lazy.detect_power(0.25, 1);
  EXPECT_DOUBLE_EQ(later, eager.detect_power(0.25, 1));
  // Blend in between mixes peak and mean.
  const double mean = lazy.rms();
  const double blended = lazy.detect_power(1.0, 0.25);
  EXPECT_NEAR(blended, 0.75 * 1.0 + 0.25 * lazy.rms(), 1e-12);
  EXPECT_NE(mean, 0);
  // Out-of-range inputs are clamped, not propagated.
  EXPECT_EQ(lazy.detect_power(NAN, 0), 0);
  EXPECT_EQ(lazy.detect_power(-1, 0), 0);
  EXPECT_EQ(lazy.detect_power(1e30, 0), 1e24);
  EXPECT_EQ(lazy.detect_power(1e-25, 0), 0);
  EXPECT_EQ(lazy.process(1e9, 0).peak, 1e16);
}

TEST(PeakRmsDetector, WindowChangeFadesOverFiveMilliseconds) {
  PeakRmsDetector d;
  ASSERT_EQ(d.prepare(48000, 10), 0);
  // Half a window-length of silence after a loud stretch: the 10 ms and
  // 20 ms means differ.
  for (int i = 0; i < 2000; ++i) d.process(1, 1);
  for (int i = 0; i < 240; ++i) d.process(0, 1);
  const double old_mean = d.rms();
  EXPECT_NEAR(old_mean, 0.5, 1e-6);
  ASSERT_EQ(d.set_window(20, true), 0);
  EXPECT_EQ(d.window(), 960u);
  double last = old_mean;
  for (std::uint32_t k = 1; k <= 240; ++k) {
    const double r = d.process(0, 1).rms;
    const double new_mean = (960.0 - 240 - k) / 960.0;
    const double expected = old_mean + (new_mean - old_mean) * (k / 240.0);
    ASSERT_NEAR(r, expected, 1e-6) << k;
    last = r;
  }
  EXPECT_NEAR(last, (960.0 - 480) / 960.0, 1e-6);
  // Same window with fade: nothing happens; without fade it jumps.
  ASSERT_EQ(d.set_window(20, true), 0);
  EXPECT_NEAR(d.process(0, 1).rms, 479.0 / 960.0, 1e-6);
}

TEST(SidechainFilter, MatchesButterworthCascade) {
  // Steady stages against scipy's bilinear first-order Butterworth sections,
  // each applied twice.
  const double rate = 96000;
  const std::vector<double> x = noise(20000, 11);
  const struct {
    double hp, lp;
  } settings[] = {{80, 0}, {0, 3000}, {1000, 1000}, {20, 20000}};
  const double freqs[] = {0, 10, 100, 1000, 10000, 47999, 48000};
  // One reference run filters for every setting.
  testing::TempDir dir;
  testing::write_f64(dir.file("x"), x);
  std::ostringstream args;
  args << "filter";
  for (std::size_t k = 0; k < std::size(settings); ++k) {
    args << (k ? " --" : "") << " " << dir.file("x") << " " << dir.file("y" + std::to_string(k)) << " 96000 "
         << settings[k].hp << " " << settings[k].lp;
    for (double fr : freqs) args << " " << fr;
  }
  std::istringstream lines(testing::reference(args.str()));
  for (std::size_t k = 0; k < std::size(settings); ++k) {
    const auto& s = settings[k];
    SidechainFilter f;
    ASSERT_EQ(f.prepare(rate, s.hp, s.lp), 0);
    EXPECT_EQ(f.active(), true);
    const std::vector<double> y = testing::read_f64(dir.file("y" + std::to_string(k)));
    ASSERT_EQ(y.size(), x.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      worst = std::max(worst, std::fabs(f.process(x[i], 2) - y[i]));
      f.step();
    }
    EXPECT_LT(worst, 1e-9) << s.hp << " " << s.lp;

    // The display response equals scipy's frequency response.
    for (double fr : freqs) {
      double re, im;
      ASSERT_TRUE(lines >> re >> im);
      const std::complex<double> h = f.response(fr);
      EXPECT_NEAR(h.real(), re, 1e-9) << fr;
      EXPECT_NEAR(h.imag(), im, 1e-9) << fr;
    }
    EXPECT_EQ(f.response(48000.001), std::complex<double>(0, 0));
    EXPECT_EQ(f.response(-1), std::complex<double>(0, 0));
  }
}

TEST(SidechainFilter, StagesFadeInAndOut) {
  SidechainFilter f;
  ASSERT_EQ(f.prepare(48000, 0, 0), 0);
  EXPECT_FALSE(f.active());
  EXPECT_EQ(f.process(0.3, 0), 0.3);
  EXPECT_EQ(f.process(NAN, 0), 0);
  EXPECT_EQ(f.process(1, 4), 0);

  // Switched on from off: coefficient at its final value, mix fades in.
  ASSERT_EQ(f.configure(200, 0, true), 0);
  const double g = std::tan(200 * M_PI / 48000) / (1 + std::tan(200 * M_PI / 48000));
  EXPECT_DOUBLE_EQ(f.highpass().coefficient, g);
  EXPECT_EQ(f.highpass().mix, 0);
  for (int i = 0; i < 239; ++i) f.step();
  EXPECT_NEAR(f.highpass().mix, 239.0 / 240, 1e-12);
  f.step();
  EXPECT_EQ(f.highpass().mix, 1);
  EXPECT_EQ(f.highpass().ramp_remaining, 0u);

  // A new frequency glides the coefficient.
  ASSERT_EQ(f.configure(400, 0, true), 0);
  f.step();
  EXPECT_GT(f.highpass().coefficient, g);
  EXPECT_LT(f.highpass().coefficient, f.highpass().coefficient_target);

  // Switched off: it fades out over 5 ms and then stops filtering.
  for (int i = 0; i < 240; ++i) f.step();
  ASSERT_EQ(f.configure(0, 0, true), 0);
  for (int i = 0; i < 120; ++i) f.step();
  EXPECT_TRUE(f.active());
  EXPECT_NEAR(f.highpass().mix, 0.5, 1e-12);
  for (int i = 0; i < 120; ++i) f.step();
  EXPECT_FALSE(f.active());
  EXPECT_EQ(f.process(0.7, 1), 0.7);

  EXPECT_EQ(f.configure(10, 0, true), 1);
  EXPECT_EQ(f.configure(0, 999, true), 1);
  EXPECT_EQ(f.prepare(50000, 0, 0), 1);
}

}  // namespace
}  // namespace zendri::compressor
