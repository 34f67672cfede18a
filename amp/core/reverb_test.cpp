#include "amp/core/reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "amp/core/dsp_test_support.h"
#include "amp/core/asset_test_support.h"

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

// The shortest text that reads back as the same double.
std::string shortest(double v) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, v).ptr};
}

// Interleaved stereo: a noise burst (the same on both sides or not), then
// silence, whose zeros the input stage replaces by the generator's tiny values.
std::vector<float> burst(std::size_t frames, std::uint32_t seed, bool mono, std::size_t noise_frames = 480) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> x(2 * frames, 0.0f);
  for (std::size_t i = 0; i < noise_frames; ++i) {
    x[2 * i] = u(rng);
    x[2 * i + 1] = mono ? x[2 * i] : u(rng);
  }
  return x;
}

// Interleaved stereo: a square wave of +-1.6 flipping every 1000 frames with
// a little noise on each side. Each step drives the conditioned input near 1,
// past pi / 4, where the input gain rider turns the gain down from 1.
std::vector<float> loud_square(std::size_t frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  std::vector<float> x(2 * frames);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = ((i / 2) / 1000 % 2 == 0 ? 1.6f : -1.6f) + u(rng);
  return x;
}

std::vector<float> run_plate(std::uint32_t rate, double decay, double tone, double predelay,
                             const std::vector<float>& in) {
  Plate plate(rate);
  std::vector<float> out(in);
  for (std::size_t i = 0; i < out.size(); i += 2) plate.next(out[i], out[i + 1], decay, tone, predelay);
  return out;
}

double energy(const std::vector<float>& x, std::size_t from_frame, int side) {
  double e = 0.0;
  for (std::size_t i = 2 * from_frame + side; i < x.size(); i += 2) e += double{x[i]} * x[i];
  return e;
}

// The whole network (input stage, diffuser, predelay, mesh and junctions,
// biquads, gain riders, output shaping and dither) against an independent
// numpy rendering of the same formulas, over settings that reach every term:
// the same operations in the same order give the same bits.
TEST(Plate, MatchesTheReferenceNetwork) {
  struct Case {
    std::uint32_t rate;
    double decay, tone, predelay;
    bool mono;
    bool loud = false;  // the input gain leaves 1 and rides back
  };
  const Case cases[] = {
      {48000, 0.0, 1.0, 0.0, false},
      {48000, 1.0, 0.25, 37.5, true},
      {44100, 0.5, 0.0, 2205.75, false},
      {48000, 0.5, 0.5, 3.0, false, true},
  };
  ts::TempDir dir;
  std::string arguments = "plate";
  std::vector<std::vector<float>> ours;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    const std::vector<float> in = k.loud ? loud_square(8000, 20 + c) : burst(8000, 20 + c, k.mono);
    ts::write_array(dir / ("in" + std::to_string(c)), in);
    ours.push_back(run_plate(k.rate, k.decay, k.tone, k.predelay, in));
    arguments += " " + std::to_string(k.rate) + " " + shortest(k.decay) + " " + shortest(k.tone) + " " +
                 shortest(k.predelay) + " " + (dir / ("in" + std::to_string(c))).string() + " " +
                 (dir / ("out" + std::to_string(c))).string();
  }
  ts::reference(arguments);
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const std::vector<float> expected = ts::read_array<float>(dir / ("out" + std::to_string(c)));
    ASSERT_EQ(expected.size(), ours[c].size());
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, double{std::abs(expected[i] - ours[c][i])});
    EXPECT_EQ(worst, 0.0) << "case " << c;
    EXPECT_GT(energy(ours[c], 4000, 0), 1e-3) << "case " << c;
  }
}

// The output gain rider skips its sine where the gain can only stay 1; around
// that edge (|4 level| = pi), and away from a gain of 1, it is the formula's
// bits, NaN included.
TEST(Plate, GainRiderGivesTheFormulasBits) {
  const auto formula = [](double gain, double level) {
    return std::clamp(gain + level * level * level * level * std::sin(std::min(std::abs(4.0 * level), 4.0)),
                      1.0 / 128.0, 1.0);
  };
  const double edge = std::numbers::pi / 4.0;
  const double levels[] = {0.0, -0.0, 1e-3, -0.3, std::nextafter(edge, 0.0), edge, -edge,
                           std::nextafter(edge, 1.0), -std::nextafter(edge, 1.0), 0.9, 1.0, -1.0, 1.5, 40.0,
                           std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (double gain : {1.0, std::nextafter(1.0, 0.0), 0.5, 1.0 / 128.0})
    for (double level : levels) {
      const double want = formula(gain, level), got = ride_gain(gain, level);
      EXPECT_TRUE(std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(got))
          << "gain " << gain << " level " << level << ": " << got << " vs " << want;
    }
}

// What the three controls do to the sound: decay lengthens the tail, tone
// (the input high-pass) thins the low end, and the two sides' different
// networks spread a mono input into decorrelated channels.
TEST(Plate, DecayToneAndStereoSpread) {
  const std::vector<float> mono = burst(12000, 7, true);
  double previous = 0.0;
  for (double decay : {0.0, 0.5, 1.0}) {
    const std::vector<float> y = run_plate(48000, decay, 1.0, 0.0, mono);
    const double tail = energy(y, 6000, 0) + energy(y, 6000, 1);
    EXPECT_GT(tail, previous * 1.2) << decay;
    previous = tail;
  }

  // Share of the energy below about 40 Hz: two one-pole low-passes.
  auto low_share = [](const std::vector<float>& y) {
    const double k = 1.0 - std::exp(-2.0 * std::numbers::pi * 40.0 / 48000.0);
    double a = 0.0, b = 0.0, low = 0.0, all = 0.0;
    for (std::size_t i = 0; i < y.size(); i += 2) {
      a += k * (y[i] - a);
      b += k * (a - b);
      low += b * b;
      all += double{y[i]} * y[i];
    }
    return low / all;
  };
  const std::vector<float> noise = burst(12000, 7, true, 12000);
  const double dark = low_share(run_plate(48000, 0.5, 0.0, 0.0, noise));
  const double bright = low_share(run_plate(48000, 0.5, 1.0, 0.0, noise));
  EXPECT_GT(dark, 3.0 * bright);

  const std::vector<float> y = run_plate(48000, 0.5, 0.5, 0.0, mono);
  double lr = 0.0;
  for (std::size_t i = 0; i < y.size(); i += 2) lr += double{y[i]} * y[i + 1];
  const double correlation = lr / std::sqrt(energy(y, 0, 0) * energy(y, 0, 1));
  EXPECT_LT(std::abs(correlation), 0.3);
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

// A block gives the bits of the same frames one call each: blocks of every
// length from 1 to 200 and back (so the runs start at every phase of the
// plate's clock), loud input (the input gain rider at work), silence before
// the plate starts, controls ramping inside blocks, the amount reaching 0
// inside a block (the plate cleared and restarted), and at 96 kHz.
TEST(Reverb, BlockFormGivesThePerFrameBits) {
  struct Case {
    std::uint32_t rate;
    bool loud;
  };
  for (const Case k : {Case{48000, false}, Case{48000, true}, Case{44100, false}, Case{96000, false}}) {
    std::vector<float> in = k.loud ? loud_square(44000, 3) : burst(44000, 3, false, 30000);
    std::fill(in.begin(), in.begin() + 2 * 333, 0.0f);  // silence first: the plate starts at frame 333
    Reverb frames(k.rate, reverb_values(0.5f, 0.0f)), blocks(k.rate, reverb_values(0.5f, 0.0f));
    // Changes at the block starts of frame 5000 and 9000, inside the block
    // that holds frame 14000, and so on: (frame, id, value).
    struct Change {
      std::uint32_t frame, id;
      float value;
    };
    const Change changes[] = {{5000, 0x6004, 61.3f}, {9000, 0x6002, 0.95f}, {14000, 0x6003, 0.2f},
                              {20000, 0x6001, 0.0f}, {21000, 0x6001, 0.8f}, {26000, 0x6004, 2.5f}};
    std::vector<float> want(in), got(in);
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < want.size() / 2; ++i) {
      for (const Change& c : changes)
        if (c.frame == i) frames.change(c.id, c.value);
      ASSERT_TRUE(frames.process(want[2 * i], want[2 * i + 1])) << i;
    }
    std::uint32_t at = 0, length = 1, step = 1;
    while (at < got.size() / 2) {
      const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(got.size() / 2) - at);
      // A change inside this block splits it where it lands.
      std::uint32_t end = at + n;
      if (next < std::size(changes) && changes[next].frame < end) end = std::max(at, changes[next].frame);
      if (end == at) {
        blocks.change(changes[next].id, changes[next].value);
        ++next;
        continue;
      }
      ASSERT_EQ(blocks.process(got.data() + 2 * at, end - at), end - at) << at;
      at = end;
      if (length == 200) step = -1u;
      if (length == 1 && step == -1u) step = 1;
      length += step;
    }
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
          << "rate " << k.rate << " loud " << k.loud << " frame " << i / 2;
    EXPECT_GT(energy(got, 40000, 0), 1e-4);
  }

  // A frame that cannot be produced ends the block there, the frames before
  // it done as one call each would do them.
  const std::vector<float> in = burst(300, 4, false, 300);
  Reverb frames(48000, reverb_values(0.5f)), blocks(48000, reverb_values(0.5f));
  std::vector<float> want(in), got(in);
  got[2 * 150 + 1] = std::numeric_limits<float>::infinity();
  for (std::uint32_t i = 0; i < 150; ++i) ASSERT_TRUE(frames.process(want[2 * i], want[2 * i + 1]));
  EXPECT_EQ(blocks.process(got.data(), 300), 150u);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 300, got.begin()));
}

TEST(Reverb, ProcessDoesNotAllocate) {
  for (std::uint32_t rate : {44100u, 96000u}) {
    Reverb r(rate, reverb_values(0.7f, 30.0f));
    std::vector<float> block(2 * 512, 0.25f);
    const zendri::test::AllocTrap heap;
    for (int i = 0; i < 10000; ++i) {
      float l = static_cast<float>(std::sin(i * 0.01)), rr = -l;
      ASSERT_TRUE(r.process(l, rr));
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(r.process(block.data(), 512), 512u);
    r.clear();
    EXPECT_EQ(heap.count(), 0u);
    EXPECT_EQ(heap.releases(), 0u);
    EXPECT_GT(r.bytes(), 37000u * 8);
  }
}

}  // namespace
}  // namespace zendri::amp::reverb_detail
