/*
 * Checks what happens to a host-rate signal that is converted to 48 kHz, run through a model and
 * converted back. FakeModel makes the model predictable, so delay, level and model sample counts
 * can be compared with plain numbers. Audio passes through RatePath::process together with a
 * ModelSleep, and both carry state from block to block, so the tests reset the path or build fresh
 * objects between signals. The last test drives ModelSleep without any conversion and follows it
 * into sleep and out again.
 */
#include "amp/core/rate_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

#include "amp/core/asset_test_support.h"
#include "amp/nam/dsp.h"

namespace zendri::amp::nam_detail {
namespace {

namespace ts = testing_support;

// A 48 kHz model that returns gain x input + bias, counts what it ran, and
// can be told to emit NaN at one model sample.
class FakeModel : public nam::DSP {
 public:
  explicit FakeModel(float gain = 1.0f, float bias = 0.0f) : nam::DSP(1, 1, 48000.0), gain_(gain), bias_(bias) {}
  void process(float** input, float** output, int frames) override {
    ++calls;
    // The counter runs on across calls and is compared before it advances, so nan_at is a
    // zero-based index over the model's whole life, not a position in the block.
    for (int i = 0; i < frames; ++i, ++samples)
      output[0][i] = samples == nan_at ? std::numeric_limits<float>::quiet_NaN() : gain_ * input[0][i] + bias_;
  }
  std::uint64_t calls = 0;
  std::uint64_t samples = 0;
  // The counter cannot reach the largest 64-bit value in practice, so no NaN appears until a test
  // sets an index.
  std::uint64_t nan_at = ~std::uint64_t{0};

 private:
  float gain_, bias_;
};

// Latency is the lead plus the delay of both converters in host frames. The up delay is already in
// host frames; the down delay is in model samples and is scaled by host rate / 48000. That gives
// 177 + 15 = 192 at 44100 and 204 + 32 = 236 at 96000.
TEST(RatePath, LatencyFiguresAndRefusal) {
  const RatePath p44(44100);
  EXPECT_EQ(p44.up().delay(), 88.0);
  EXPECT_EQ(p44.lead(), 15u);
  EXPECT_EQ(p44.latency(), 192u);
  EXPECT_NEAR(p44.up().delay() + p44.down().delay() * 44100.0 / 48000.0, 177.0, 1e-9);
  const RatePath p96(96000);
  EXPECT_EQ(p96.lead(), 32u);
  EXPECT_EQ(p96.latency(), 236u);
  EXPECT_NEAR(p96.up().delay() + p96.down().delay() * 2.0, 204.0, 1e-9);
  // 48000 must be refused too, although it is the model's own rate.
  for (std::uint32_t rate : {48000u, 22050u}) {
    try {
      RatePath p(rate);
      ADD_FAILURE() << rate;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unsupported converted host rate");
    }
  }
}

// With an identity model the path is a pure delay of exactly its latency:
// an impulse peaks there, a sine comes out delayed by it, and how the host
// cuts its blocks changes nothing.
TEST(RatePath, ImpulseAndSineMeasureTheLatencyForAnyBlockSize) {
  for (std::uint32_t rate : {44100u, 96000u}) {
    SCOPED_TRACE(rate);
    const std::uint32_t frames = rate / 2;
    std::vector<float> impulse(frames, 0.0f), sine(frames);
    impulse[100] = 1.0f;
    for (std::uint32_t n = 0; n < frames; ++n)
      sine[n] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / rate));
    std::vector<float> reference;
    // The first size, 512, supplies the reference that the other three must match exactly, not
    // within a tolerance.
    for (std::uint32_t block : {512u, 1u, 17u, 333u}) {
      RatePath path(rate);
      FakeModel model;
      ModelSleep sleep;
      sleep.configure(false, 0, 0.0f);
      auto stream = [&](const std::vector<float>& in) {
        // The fill value lies far outside both signals, so a frame left unwritten would stand out.
        std::vector<float> out(in.size(), -9.0f);
        for (std::uint32_t at = 0; at < in.size(); at += block) {
          // The last block may be short: 22050 frames in blocks of 512 leave 34.
          const std::uint32_t n = std::min<std::uint32_t>(block, static_cast<std::uint32_t>(in.size()) - at);
          EXPECT_EQ(path.process(model, sleep, in.data() + at, out.data() + at, n), n);
        }
        return out;
      };
      const std::vector<float> response = stream(impulse);
      for (std::uint32_t i = 0; i < path.lead(); ++i) ASSERT_EQ(response[i], 0.0f);
      const auto peak = std::max_element(response.begin(), response.end(),
                                         [](float a, float b) { return std::abs(a) < std::abs(b); });
      // Frame 292 at 44100 and frame 336 at 96000.
      EXPECT_EQ(peak - response.begin(), 100 + path.latency());
      // A band limit of fc gives an impulse peak of 2 fc / rate.
      EXPECT_NEAR(*peak, 2.0 * (rate == 44100 ? 21025.0 : 22000.0) / rate, 0.02);
      if (reference.empty()) {
        reference = response;
      } else {
        EXPECT_EQ(response, reference) << "block " << block;
      }
      // The sine needs a path without the impulse run's state, so that its delay counts from frame
      // 0 again.
      path.reset();
      const std::vector<float> delayed = stream(sine);
      double worst = 0.0;
      // Starting at 2000 skips the onset of the sine and keeps n - latency from wrapping below
      // zero; the smallest index is 2000 - 236 = 1764.
      for (std::uint32_t n = 2000; n < frames; ++n)
        worst = std::max(worst, std::abs(double{delayed[n]} - sine[n - path.latency()]));
      EXPECT_LT(worst, 1e-4);
    }
  }
}

TEST(RatePath, AlignedDryDelaysByTheLatency) {
  RatePath path(96000);
  // The second round fails if reset leaves old samples in the delay, since the first 236 outputs
  // must be zero again.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < 1000; ++i) {
      // The ramp starts at 1, so the first delayed sample differs from the initial zeros, and the
      // negated right side exposes swapped channels.
      const auto [l, r] = path.aligned_dry(static_cast<float>(i + 1), -static_cast<float>(i + 1));
      const float expected = i < path.latency() ? 0.0f : static_cast<float>(i + 1 - path.latency());
      ASSERT_EQ(l, expected) << i;
      ASSERT_EQ(r, -expected) << i;
    }
    path.reset();
  }
}

TEST(RatePath, NonFiniteModelOutputCutsTheValidFramesAndProcessDoesNotAllocate) {
  RatePath path(44100);
  FakeModel model;
  ModelSleep sleep;
  sleep.configure(true, 100, 0.0f);
  std::vector<float> in(512, 0.1f), out(512);
  {
    // The vectors are allocated before the trap is set, so it counts only what the 50 blocks do.
    const zendri::test::AllocTrap heap;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(path.process(model, sleep, in.data(), out.data(), 512), 512u);
    EXPECT_EQ(heap.count(), 0u);
    EXPECT_EQ(heap.releases(), 0u);
  }
  model.nan_at = model.samples + 100;  // inside the next block's first 256 model samples
  // Model sample 100 corresponds to about host frame 100 x 44100 / 48000 = 91.9; the tolerance of
  // 20 frames leaves room for the model running in groups.
  const std::uint32_t valid = path.process(model, sleep, in.data(), out.data(), 512);
  EXPECT_LT(valid, 512u);
  // The failing model sample belongs to the group that host frame `valid` completed.
  EXPECT_NEAR(valid, 100.0 * 44100 / 48000, 20.0);
  in[7] = std::numeric_limits<float>::infinity();
  path.reset();
  // Frame 7 holds the infinity, so at most the seven frames before it may count as valid.
  EXPECT_LE(path.process(model, sleep, in.data(), out.data(), 512), 7u);
}

TEST(ModelSleep, SleepsOnlyAfterGuardedSilenceAndSettledOutput) {
  FakeModel model(1.0f, 0.25f);  // settles to 0.25 for silence
  ModelSleep sleep;
  sleep.configure(true, 1000, 0.25f);
  EXPECT_EQ(sleep.zero_guard, 3024u);
  EXPECT_EQ(sleep.flat_needed, 8192u);
  std::vector<float> zeros(256, 0.0f), negative(256, -0.0f), out(256);
  // 51200 frames, far more than the 3024 + 8192 that put the model to sleep on positive zeros.
  for (int i = 0; i < 200; ++i) sleep.process(model, negative.data(), out.data(), 256);
  EXPECT_FALSE(sleep.asleep);  // negative zero is not silence
  EXPECT_EQ(out[0], -0.0f + 0.25f - 0.25f);

  // 3024 zeros of guard, then 8192 identical outputs.
  std::uint32_t blocks = 0;
  while (!sleep.asleep && blocks < 1000) {
    sleep.process(model, zeros.data(), out.data(), 256);
    ++blocks;
  }
  // 12 blocks cover the guard and 32 more give the flat outputs, 44 in all. The output is already
  // flat during the guard, so counting it from the first zero would end after 32.
  EXPECT_EQ(blocks, (3024 + 255) / 256 + 8192 / 256);
  EXPECT_EQ(out[255], 0.0f);
  const std::uint64_t ran = model.samples;
  for (int i = 0; i < 10; ++i) sleep.process(model, zeros.data(), out.data(), 256);
  EXPECT_EQ(model.samples, ran);
  EXPECT_EQ(sleep.silent_frames, 2560u);
  EXPECT_EQ(out[17], 0.25f - 0.25f);
  zeros[200] = 1e-20f;
  sleep.process(model, zeros.data(), out.data(), 256);
  EXPECT_FALSE(sleep.asleep);
  EXPECT_EQ(model.samples, ran + 256);
  // Sample 200 broke the silence, which leaves samples 201 to 255 as the new run of zeros.
  EXPECT_EQ(sleep.zero_run, 55u);

  ModelSleep off;
  off.configure(false, 0, 0.5f);
  zeros[200] = 0.0f;
  for (int i = 0; i < 100; ++i) off.process(model, zeros.data(), out.data(), 256);
  EXPECT_FALSE(off.asleep);
  // The third argument of configure is subtracted from the model's output, whether or not sleeping
  // is enabled.
  EXPECT_EQ(out[0], 0.25f - 0.5f);
  ModelSleep plain;
  plain.configure(true, 0, 0.0f);
  plain.process(model, zeros.data(), out.data(), 256);
  EXPECT_EQ(out[0], 0.25f);
}

}  // namespace
}  // namespace zendri::amp::nam_detail
