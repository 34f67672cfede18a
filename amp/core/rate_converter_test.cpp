#include "amp/core/rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "amp/core/dsp_test_support.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;

struct Design {
  std::uint32_t in, out, phases, step, half, taps;
};
constexpr Design kDesigns[] = {
    {44100, 48000, 160, 147, 88, 180}, {44100, 96000, 320, 147, 88, 180}, {48000, 44100, 147, 160, 96, 196},
    {48000, 96000, 2, 1, 52, 108},     {96000, 44100, 147, 320, 188, 380}, {96000, 48000, 1, 2, 100, 204},
};

std::string pair_name(const Design& d) { return std::to_string(d.in) + "_" + std::to_string(d.out); }

TEST(RateConverter, DesignsMatchNumpyKaiserSinc) {
  ts::TempDir dir;
  std::string jobs;
  for (const Design& d : kDesigns)
    jobs += " " + std::to_string(d.in) + " " + std::to_string(d.out) + " 0 " + (dir / pair_name(d)).string();
  ts::reference("converter" + jobs);
  for (const Design& d : kDesigns) {
    SCOPED_TRACE(std::to_string(d.in) + " -> " + std::to_string(d.out));
    RateConverter c;
    ASSERT_TRUE(c.prepare(d.in, d.out, 0.0));
    EXPECT_EQ(c.phases(), d.phases);
    EXPECT_EQ(c.taps(), d.taps);
    EXPECT_EQ(c.delay(), d.half);
    const std::vector<float> expected = ts::read_array<float>(dir / pair_name(d));
    ASSERT_EQ(expected.size(), std::size_t{d.phases} * d.taps);
    double worst = 0.0;
    for (std::uint32_t p = 0; p < d.phases; ++p) {
      const auto taps = c.coefficients(p);
      ASSERT_EQ(taps.size(), d.taps);
      double sum = 0.0;
      for (std::uint32_t k = 0; k < d.taps; ++k) {
        worst = std::max(worst, std::abs(double{taps[k]} - expected[std::size_t{p} * d.taps + k]));
        sum += taps[k];
      }
      EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    EXPECT_LT(worst, 2e-8);
    EXPECT_TRUE(c.coefficients(d.phases).empty());
  }
}

TEST(RateConverter, RefusesBadPreparationAndKeepsTheDesign) {
  RateConverter c;
  ASSERT_TRUE(c.prepare(48000, 96000, 0.0));
  for (auto [a, b, x] : {std::tuple{48000u, 48000u, 0.5}, {48000u, 96000u, 2.5}, {22050u, 48000u, 0.0},
                         {48000u, 96000u, -0.1}, {48000u, 96000u, std::nan("")}})
    EXPECT_FALSE(c.prepare(a, b, x)) << a << " " << b << " " << x;
  EXPECT_EQ(c.taps(), 108u);
  EXPECT_TRUE(c.prepare(48000, 96000, 2.0));
  EXPECT_DOUBLE_EQ(c.delay(), 54.0);
  RateConverter unprepared;
  float out[3];
  EXPECT_EQ(unprepared.push(1.0f, out), 0u);
  ASSERT_TRUE(unprepared.prepare(44100, 44100, 0.0));
  EXPECT_EQ(unprepared.push(0.25f, out), 1u);
  EXPECT_EQ(out[0], 0.25f);
}

TEST(RateConverter, OutputCountsFollowTheRatio) {
  struct Case {
    std::uint32_t in, out, inputs, outputs, most;
  };
  for (const Case& k : {Case{48000, 96000, 100, 200, 2}, Case{96000, 48000, 100, 50, 1},
                        Case{44100, 48000, 147 * 3, 160 * 3, 2}, Case{44100, 96000, 147, 320, 3},
                        Case{96000, 44100, 320, 147, 1}}) {
    RateConverter c;
    ASSERT_TRUE(c.prepare(k.in, k.out, 0.0));
    std::uint32_t total = 0, most = 0;
    float out[3];
    for (std::uint32_t i = 0; i < k.inputs; ++i) {
      const std::uint32_t n = c.push(0.5f, out);
      total += n;
      most = std::max(most, n);
    }
    EXPECT_EQ(total, k.outputs) << k.in << " -> " << k.out;
    EXPECT_EQ(most, k.most) << k.in << " -> " << k.out;
  }
}

// Streams noise through every pair and compares each output with numpy's
// evaluation of the same polyphase filter; a 1 kHz sine must come out as the
// same sine delayed by the reported delay, and a constant as itself.
TEST(RateConverter, ResponseMatchesNumpyAndDelayIsAsReported) {
  ts::TempDir dir;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> input(1500);
  for (float& x : input) x = noise(rng);
  ts::write_array(dir / "in.f32", input);
  auto extra_delay = [](const Design& d) { return d.in == 48000 && d.out == 44100 ? 0.87 : 0.0; };
  std::string jobs;
  for (const Design& d : kDesigns)
    jobs += " " + std::to_string(d.in) + " " + std::to_string(d.out) + " " + std::to_string(extra_delay(d)) + " " +
            (dir / "in.f32").string() + " " + (dir / pair_name(d)).string();
  ts::reference("convert" + jobs);
  for (const Design& d : kDesigns) {
    SCOPED_TRACE(std::to_string(d.in) + " -> " + std::to_string(d.out));
    const double extra = extra_delay(d);
    RateConverter c;
    ASSERT_TRUE(c.prepare(d.in, d.out, extra));
    std::vector<float> got;
    float out[3];
    for (float x : input) {
      const std::uint32_t n = c.push(x, out);
      got.insert(got.end(), out, out + n);
    }
    const std::vector<double> expected = ts::read_array<double>(dir / pair_name(d));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 2e-6) << i;

    c.reset();
    const double w = 2.0 * std::numbers::pi * 1000.0;
    double worst = 0.0;
    std::uint64_t produced = 0;
    for (std::uint32_t n = 0; n < 4000; ++n) {
      const std::uint32_t count = c.push(static_cast<float>(std::sin(w * n / d.in)), out);
      for (std::uint32_t i = 0; i < count; ++i, ++produced) {
        if (n < 1000) continue;
        const double t = static_cast<double>(produced) / d.out - c.delay() / d.in;
        worst = std::max(worst, std::abs(out[i] - std::sin(w * t)));
      }
    }
    EXPECT_LT(worst, 1e-4);

    c.reset();
    float last = 0.0f;
    for (std::uint32_t n = 0; n < 1000; ++n)
      if (c.push(0.75f, out) > 0) last = out[0];
    EXPECT_NEAR(last, 0.75f, 1e-6);
  }
}

TEST(RateConverter, PushDoesNotAllocate) {
  RateConverter c;
  ASSERT_TRUE(c.prepare(44100, 96000, 0.0));
  float out[3];
  const zendri::test::AllocTrap heap;
  for (int i = 0; i < 1000; ++i) c.push(static_cast<float>(i % 7), out);
  c.reset();
  EXPECT_EQ(heap.count(), 0u);
  EXPECT_EQ(heap.releases(), 0u);
}

}  // namespace
}  // namespace zendri::amp
