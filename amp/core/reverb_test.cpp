#include "amp/core/reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "amp/core/test_support.h"

namespace zendri::amp::reverb_detail {
namespace {

namespace ts = testing_support;

ParameterValues reverb_values(float amount, float predelay_ms = 0.0f) {
  ParameterValues v = default_parameters();
  v[15] = amount;
  v[18] = predelay_ms;
  return v;
}

// Frame index of the first wet sample above `threshold`, for an impulse at
// frame 0 followed by silence.
std::uint32_t onset(std::uint32_t rate, float predelay_ms, float threshold) {
  Reverb r(rate, reverb_values(1.0f, predelay_ms));
  for (std::uint32_t i = 0; i < 3 * rate; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, rr = l;
    EXPECT_TRUE(r.process(l, rr));
    if (i > 0 && (std::abs(l) > threshold || std::abs(rr) > threshold)) return i;
  }
  return 0;
}

TEST(Reverb, AmountZeroIsBitExactAndSilenceDoesNotStartThePlate) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Reverb r(48000, reverb_values(0.0f));
  for (int i = 0; i < 5000; ++i) {
    const float a = u(rng), b = u(rng);
    float l = a, rr = b;
    ASSERT_TRUE(r.process(l, rr));
    ASSERT_EQ(l, a);
    ASSERT_EQ(rr, b);
  }
  EXPECT_FALSE(r.active());

  Reverb on(48000, reverb_values(0.5f));
  for (int i = 0; i < 1000; ++i) {
    float l = 0.0f, rr = 0.0f;
    ASSERT_TRUE(on.process(l, rr));
    ASSERT_EQ(l, 0.0f);
  }
  EXPECT_FALSE(on.active());
  float l = 0.5f, rr = 0.0f;
  ASSERT_TRUE(on.process(l, rr));
  EXPECT_TRUE(on.active());
  // After activation silence keeps a dither-level tail.
  double tail = 0.0;
  for (int i = 0; i < 48000 * 20; ++i) {
    l = rr = 0.0f;
    ASSERT_TRUE(on.process(l, rr));
    if (i > 48000 * 19) tail = std::max(tail, double{std::abs(l)});
  }
  EXPECT_GT(tail, 0.0);
  EXPECT_LT(tail, 1e-6);
  // Returning the amount to 0 clears it: silence stays silent again.
  on.change(0x6001, 0.0f);
  for (int i = 0; i < 960; ++i) {
    l = rr = 0.0f;
    on.process(l, rr);
  }
  EXPECT_FALSE(on.active());
  l = rr = 0.0f;
  on.process(l, rr);
  EXPECT_EQ(l, 0.0f);

  float bad = std::nanf("");
  l = 0.0f;
  EXPECT_FALSE(on.process(bad, l));
}

// The wet share ramps in over rate / 50 frames: against a reverb at full
// amount fed the same signal (whose output is the wet signal itself).
TEST(Reverb, AmountRampsOverTwentyMilliseconds) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  Reverb ramped(48000, reverb_values(0.0f));
  Reverb full(48000, reverb_values(1.0f));
  ramped.change(0x6001, 1.0f);
  for (int i = 0; i < 2000; ++i) {
    const float x = u(rng), y = u(rng);
    float a = x, b = y, wa = x, wb = y;
    ASSERT_TRUE(ramped.process(a, b));
    ASSERT_TRUE(full.process(wa, wb));
    const double share = std::min(1.0, (i + 1) / 960.0);
    ASSERT_NEAR(a, share * wa + (1.0 - share) * x, 1e-6) << i;
    if (i >= 959) {
      ASSERT_EQ(a, wa) << i;
    }
  }
}

TEST(Reverb, PredelayAndTheDelayOfTheConvertedCore) {
  const std::uint32_t base = onset(48000, 0.0f, 1e-4f);
  ASSERT_GT(base, 0u);
  EXPECT_EQ(onset(48000, 100.0f, 1e-4f), base + 4800);
  EXPECT_EQ(onset(48000, 50.0f, 1e-4f), base + 2400);

  // At 96 kHz the core runs at 48 kHz between converters that add 204
  // frames; the converters' filters smear the onset by a few frames.
  Reverb r96(96000, reverb_values(1.0f));
  EXPECT_EQ(r96.latency(), 204u);
  EXPECT_EQ(Reverb(48000, reverb_values(1.0f)).latency(), 0u);
  const std::uint32_t converted = onset(96000, 0.0f, 1e-4f);
  EXPECT_NEAR(static_cast<double>(converted), 2.0 * base + 204.0, 6.0);
}

TEST(Reverb, ProcessDoesNotAllocate) {
  for (std::uint32_t rate : {44100u, 96000u}) {
    Reverb r(rate, reverb_values(0.7f, 30.0f));
    const auto before = ts::heap_counts();
    for (int i = 0; i < 10000; ++i) {
      float l = static_cast<float>(std::sin(i * 0.01)), rr = -l;
      ASSERT_TRUE(r.process(l, rr));
    }
    r.clear();
    EXPECT_EQ(ts::heap_counts(), before);
    EXPECT_GT(r.bytes(), 37000u * 8);
  }
}

}  // namespace
}  // namespace zendri::amp::reverb_detail
