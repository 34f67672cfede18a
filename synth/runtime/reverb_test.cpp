#include "synth/runtime/reverb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"

using namespace zendri_synth;
using dsp::effects::Plate;
using dsp::effects::Reverb;

namespace {

std::string temporary(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

// Runs the interleaved stereo input through the numpy-free plain-double
// reference of the plate and reverb formulas.
std::vector<float> reference(const std::vector<float>& input, const std::string& arguments) {
  const std::string in = temporary("synth-reverb-in"), out = temporary("synth-reverb-out");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 4));
  }
  const std::string command =
      "/usr/bin/python3 " + zendri::test::shell_source_path("tools/synth_reverb_reference.py") + " " + in + " " + out + " " + arguments;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<float> result(input.size());
  std::ifstream f(out, std::ios::binary);
  f.read(reinterpret_cast<char*>(result.data()), static_cast<std::streamsize>(result.size() * 4));
  EXPECT_TRUE(f.good());
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return result;
}

// An impulse of `height` on both channels (right a little lower) then silence.
std::vector<float> impulse(unsigned frames, float height) {
  std::vector<float> x(2 * frames, 0.0f);
  x[0] = height;
  x[1] = 0.8f * height;
  return x;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  double peak = 0.0;
  for (float v : want) peak = std::max(peak, std::fabs(double(v)));
  ASSERT_GT(peak, 0.0);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tolerance * peak) << "sample " << i / 2 << (i % 2 ? " right" : " left");
}

}  // namespace

// The impulse response of the plate (including the dithered silence before
// its first echoes) against the formulas written out in plain Python.
TEST(Plate, ImpulseResponseMatchesReference) {
  struct Case {
    double rate, decay, tone, predelay;
    float height;
  } cases[] = {{48000.0, 0.5, 1.0, 0.0, 0.5f}, {44100.0, 1.0, 0.0, 480.25, 0.9f}, {48000.0, 0.0, 0.3, 4800.5, 0.2f}};
  for (const Case& c : cases) {
    const unsigned frames = 6000;
    std::vector<float> x = impulse(frames, c.height);
    auto plate = std::make_unique<Plate>(c.rate);
    plate->reset(0x1234567u);
    std::vector<float> y = x;
    for (unsigned i = 0; i < frames; ++i) plate->next(y[2 * i], y[2 * i + 1], c.decay, c.tone, c.predelay);
    char args[256];
    std::snprintf(args, sizeof args, "mode=plate rate=%.17g seed=%u decay=%.17g tone=%.17g predelay=%.17g", c.rate,
                  0x1234567u, c.decay, c.tone, c.predelay);
    expect_close(y, reference(x, args), 1e-6);
  }
}

TEST(Plate, SilenceGivesTinyDistinctNoiseAndSeedsRepeat) {
  auto a = std::make_unique<Plate>(48000.0);
  auto b = std::make_unique<Plate>(48000.0);
  a->reset(7);
  b->reset(7);
  bool differ = false;
  for (int i = 0; i < 3000; ++i) {
    float l = 0.0f, r = 0.0f, l2 = 0.0f, r2 = 0.0f;
    a->next(l, r, 0.5, 1.0, 0.0);
    b->next(l2, r2, 0.5, 1.0, 0.0);
    ASSERT_EQ(l, l2);
    ASSERT_EQ(r, r2);
    ASSERT_LT(std::fabs(l), 1e-7f);
    ASSERT_NE(l, 0.0f);
    differ = differ || l != r;
  }
  EXPECT_TRUE(differ);
}

// The reverb at rest (amount 0.6, output gain 0.5) at 48 kHz and through the
// 96 kHz resampler, against the same reference.
TEST(Reverb, WetMixAndResamplerMatchReference) {
  for (double rate : {48000.0, 96000.0}) {
    const unsigned frames = rate == 96000.0 ? 4000 : 3000;
    Reverb reverb(rate);
    state::Patch patch = state::init_patch();
    state::set_parameter(patch, 1792, 0.6);
    state::set_parameter(patch, 1793, 0.8);
    state::set_parameter(patch, 1794, 0.4);
    state::set_parameter(patch, 1795, 2.0);
    reverb.configure(patch);
    reverb.reset(99);
    EXPECT_EQ(reverb.resampling(), rate == 96000.0);
    std::vector<float> x = impulse(frames, 0.25f);
    std::vector<float> left(frames), right(frames);
    for (unsigned i = 0; i < frames; ++i) {
      left[i] = x[2 * i];
      right[i] = x[2 * i + 1];
    }
    for (unsigned done = 0; done < frames; done += 64) {
      const unsigned n = std::min(64u, frames - done);
      reverb.process(left.data() + done, right.data() + done, n, 5000 + done, 0.5f);
    }
    std::vector<float> y(2 * frames);
    for (unsigned i = 0; i < frames; ++i) {
      y[2 * i] = left[i];
      y[2 * i + 1] = right[i];
    }
    char args[256];
    std::snprintf(args, sizeof args, "mode=reverb rate=%.17g seed=99 decay=0.8 tone=0.4 predelay=2 amount=0.6 gain=0.5",
                  rate);
    expect_close(y, reference(x, args), 1e-6);
  }
}

TEST(Reverb, ResamplerDelaysTheWetPathBy126Frames) {
  // The first frame whose wet part moves past the dither is 126 frames later
  // at 96 kHz than the plate's own path at 48 kHz (doubled in frames).
  auto first_echo = [](double rate) {
    Reverb reverb(rate);
    state::Patch patch = state::init_patch();
    state::set_parameter(patch, 1792, 1.0);
    reverb.configure(patch);
    std::vector<float> l(8000, 0.0f), r(8000, 0.0f);
    l[0] = r[0] = 0.5f;
    reverb.process(l.data(), r.data(), 8000, 0, 1.0f);
    for (unsigned i = 0; i < 8000; ++i)
      if (std::fabs(l[i]) > 1e-4f) return i;
    return 8000u;
  };
  const unsigned at48 = first_echo(48000.0), at96 = first_echo(96000.0);
  ASSERT_LT(at96, 8000u);
  EXPECT_NEAR(double(at96), 2.0 * at48 + 126.0, 2.0);
}

TEST(Reverb, BypassFaultsAndSleep) {
  Reverb reverb(48000.0);
  state::Patch patch = state::init_patch();
  reverb.configure(patch);
  // Amount 0: the block is untouched, bit for bit.
  std::vector<float> l(256), r(256);
  for (unsigned i = 0; i < 256; ++i) l[i] = r[i] = std::sin(0.1f * i);
  l[7] = NAN;
  const std::vector<float> before = l;
  reverb.process(l.data(), r.data(), 256, 0, 1.0f);
  for (unsigned i = 0; i < 256; ++i) EXPECT_TRUE(l[i] == before[i] || (std::isnan(l[i]) && std::isnan(before[i])));

  // Amount 1: a NaN input gives a silent frame, one fault, then dry output.
  state::set_parameter(patch, 1792, 1.0);
  reverb.configure(patch);
  std::vector<float> a(64, 0.0f), b(64, 0.0f);
  a[0] = NAN;
  reverb.process(a.data(), b.data(), 64, 1000, 1.0f);
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(b[0], 0.0f);
  EXPECT_EQ(reverb.faults(), 1u);
  EXPECT_FALSE(reverb.active());
  for (unsigned i = 1; i < 64; ++i) EXPECT_EQ(a[i], 0.0f);

  // An impulse then silence: after 0.5 s of quiet input and 0.1 s of wet
  // output below 1e-5 the wet part fades out over 20 ms and the plate sleeps.
  state::set_parameter(patch, 1793, 0.0);
  state::set_parameter(patch, 1794, 0.0);
  reverb.configure(patch);
  std::vector<float> x(48000 * 3, 0.0f), y(48000 * 3, 0.0f);
  x[0] = y[0] = 0.5f;
  zendri::test::AllocTrap trap;
  uint64_t slept = 0;
  for (unsigned done = 0; done < x.size() && slept == 0; done += 64) {
    reverb.process(x.data() + done, y.data() + done, 64, 2000 + done, 1.0f);
    if (!reverb.active()) slept = done;
  }
  EXPECT_EQ(trap.count(), 0u);
  EXPECT_GT(slept, 48000u * 6 / 10 - 64);
  EXPECT_LT(slept, 48000u * 3 - 64);
  EXPECT_EQ(reverb.quiet_frames(), 0u);

  // The same seed twice gives the same noise states.
  Reverb one(48000.0), two(48000.0);
  one.reset(5);
  two.reset(5);
  EXPECT_EQ(one.plate().noise(0), two.plate().noise(0));
  EXPECT_EQ(one.seed(), two.seed());
}

TEST(Reverb, PredelayChangeGlidesOverTwentyMilliseconds) {
  Reverb reverb(48000.0);
  EXPECT_TRUE(reverb.change(1795, 100.0, 480));
  EXPECT_FALSE(reverb.change(1796, 1.0, 480));
  EXPECT_EQ(reverb.fade_frames(), 960u);
  EXPECT_DOUBLE_EQ(reverb.ramp(Reverb::kPredelay).at(479), 0.0);
  EXPECT_NEAR(reverb.ramp(Reverb::kPredelay).at(480 + 479), 50.0, 1e-9);
  EXPECT_DOUBLE_EQ(reverb.ramp(Reverb::kPredelay).at(480 + 959), 100.0);
}
