#include "amp/nam/linear.h"

#include <cmath>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using nlohmann::json;

using test::error_of;

// Noise under an exponential decay that keeps the last taps audible, like a
// long room or cabinet response.
std::vector<float> decaying_response(int taps, uint32_t seed) {
  auto h = test::random_floats(static_cast<std::size_t>(taps), seed);
  for (int m = 0; m < taps; ++m) h[m] *= static_cast<float>(std::exp(-2.0 * m / taps));
  return h;
}

std::vector<float> model_weights(int taps, int in, int out, bool bias, uint32_t seed) {
  const int responses = in == out ? 1 : std::max(in, out);
  std::vector<float> w;
  for (int r = 0; r < responses; ++r) {
    const auto h = decaying_response(taps, seed + 100 * r);
    w.insert(w.end(), h.begin(), h.end());
  }
  if (bias)
    for (int b = 0; b < (in == out ? 1 : out); ++b) w.push_back(0.25f * (b + 1));
  return w;
}

std::vector<std::vector<float>> noise(int channels, int frames, uint32_t seed) {
  std::vector<std::vector<float>> x;
  for (int c = 0; c < channels; ++c) x.push_back(test::random_floats(static_cast<std::size_t>(frames), seed + c));
  return x;
}

double rms(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

struct LinearCase {
  int taps;
  LinearImplementation impl;
  int in, out;
  bool bias;
  int frames, max_block;
};

// Every row of the dispatch table on both paths (the direct path on shorter
// signals at the longest lengths), row borders, the channel layouts, and
// block lengths from 1 to odd maxima. The FFT signals run past the last tap.
const LinearCase kCases[] = {
    {1, LinearImplementation::fft, 1, 1, true, 300, 7},
    {100, LinearImplementation::fft, 2, 1, false, 700, 13},
    {512, LinearImplementation::auto_, 1, 1, true, 3000, 1},
    {512, LinearImplementation::fft, 2, 2, true, 3000, 37},
    {1024, LinearImplementation::fft, 1, 3, true, 4000, 64},
    {1025, LinearImplementation::auto_, 3, 1, true, 4000, 129},
    {2048, LinearImplementation::auto_, 1, 1, false, 6000, 511},
    {2048, LinearImplementation::direct, 1, 1, false, 6000, 17},
    {4097, LinearImplementation::fft, 1, 2, false, 9000, 1},
    {8192, LinearImplementation::fft, 1, 1, true, 17000, 300},
    {8193, LinearImplementation::direct, 2, 1, false, 3000, 255},
    {48000, LinearImplementation::auto_, 1, 1, false, 50000, 1023},
    {48001, LinearImplementation::direct, 1, 1, false, 1500, 99},
    {100000, LinearImplementation::fft, 1, 1, false, 101000, 64},
    {240000, LinearImplementation::fft, 1, 1, true, 241000, 2048},
    {240000, LinearImplementation::direct, 1, 1, true, 1200, 333},
    {240001, LinearImplementation::auto_, 1, 1, false, 250000, 127},
};

TEST(LinearTest, BothPathsMatchNumpyAtEveryBlockLength) {
  test::ReferenceJob job;
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    const auto w = model_weights(c.taps, c.in, c.out, c.bias, static_cast<uint32_t>(7 + n));
    Linear model(c.in, c.out, c.taps, c.bias, w, 48000.0, c.impl);
    model.Reset(48000.0, c.max_block);
    const bool fft = c.impl == LinearImplementation::fft || (c.impl == LinearImplementation::auto_ && c.taps > 1024);
    ASSERT_EQ(model.GetImplementation(), fft ? LinearImplementation::fft : LinearImplementation::direct) << n;
    const auto x = noise(c.in, c.frames, static_cast<uint32_t>(50 + n));
    job.add({{"op", "linear"}, {"in", c.in}, {"out", c.out}, {"taps", c.taps}, {"bias", c.bias}}, w, x,
            test::run_blocks(model, x, c.max_block, static_cast<uint32_t>(n)));
  }
  // Single-precision rounding stays near 2e-6 of the signal up to 240k
  // taps; a lost or misplaced partition is far above.
  job.check([](const std::vector<double>& ref) { return 1e-5 * rms(ref); });
}

TEST(LinearTest, DispatchPlanAndTierLayout) {
  struct Row {
    int taps;
    LinearImplementation impl;
    int head, tail;
  };
  for (const Row& r : {Row{1, LinearImplementation::direct, 128, 256}, Row{1024, LinearImplementation::direct, 128, 256},
                       Row{1025, LinearImplementation::fft, 128, 512}, Row{4096, LinearImplementation::fft, 128, 1024},
                       Row{8192, LinearImplementation::fft, 128, 2048}, Row{48000, LinearImplementation::fft, 64, 4096},
                       Row{240000, LinearImplementation::fft, 64, 8192},
                       Row{2147483647, LinearImplementation::fft, 64, 8192}}) {
    EXPECT_EQ(linear::select_implementation(r.taps), r.impl) << r.taps;
    EXPECT_EQ(linear::select_fft_plan(r.taps), std::make_pair(r.head, r.tail)) << r.taps;
  }

  // 2048 taps: a 128-tap head, then 3 x 128, 2 x 256, 2 x 512, each later
  // tier starting at twice its partition size, half a partition out of step.
  Linear m(1, 1, 2048, false, std::vector<float>(2048, 0.0f), -1.0, LinearImplementation::auto_);
  ASSERT_NE(m.GetFFTState(), nullptr);
  const auto& s = *m.GetFFTState();
  EXPECT_EQ(s.head_length, 128);
  ASSERT_EQ(s.tiers.size(), 3u);
  const int expect[3][4] = {{128, 128, 3, 0}, {512, 256, 2, 128}, {1024, 512, 2, 256}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s.tiers[k].w, expect[k][0]);
    EXPECT_EQ(s.tiers[k].u, expect[k][1]);
    EXPECT_EQ(s.tiers[k].partitions, expect[k][2]);
    EXPECT_EQ(s.tiers[k].channels[0].fill, expect[k][3]);
    EXPECT_EQ(s.tiers[k].first, k == 0);
  }
  EXPECT_EQ(s.ring_length, 4 * 512);

  // 100 taps on the forced FFT path: all head, no tier.
  Linear short_fft(1, 1, 100, false, std::vector<float>(100, 0.0f), -1.0, LinearImplementation::fft);
  EXPECT_EQ(short_fft.GetFFTState()->head_length, 100);
  EXPECT_TRUE(short_fft.GetFFTState()->tiers.empty());

  // 240000 taps end in one tier at the tail size that holds the rest.
  Linear long_ir(1, 1, 240000, false, std::vector<float>(240000, 0.0f), -1.0);
  const auto& tiers = long_ir.GetFFTState()->tiers;
  EXPECT_EQ(tiers.back().u, 8192);
  EXPECT_GE(tiers.back().w + static_cast<int64_t>(tiers.back().u) * tiers.back().partitions, 240000);
  EXPECT_LT(tiers.back().w + static_cast<int64_t>(tiers.back().u) * (tiers.back().partitions - 1), 240000);
}

TEST(LinearTest, ProcessingAllocatesNothingOnEitherPath) {
  for (auto impl : {LinearImplementation::direct, LinearImplementation::fft}) {
    Linear m(1, 2, 20000, true, model_weights(20000, 1, 2, true, 3), 48000.0, impl);
    m.Reset(48000.0, 256);
    uint64_t allocations = 1;
    test::run_blocks(m, noise(1, 30000, 9), 256, 4, &allocations);
    EXPECT_EQ(allocations, 0u) << linear::implementation_to_string(impl);
  }
}

// The FFT path's work, counted by the model (no timing): no transform
// larger than the first tier's runs in one call, the busiest sample stays
// under a bound that does not grow with the response (a later tier's whole
// transform, as at 240000 taps, would be 400k units on one sample), and the
// busiest 64-sample block stays near the average one, so the transforms are
// spread over their partitions' samples rather than run in bursts.
TEST(LinearTest, FftWorkPerSampleAndBlockIsBounded) {
  for (int taps : {2048, 48000, 240000}) {
    Linear m(1, 1, taps, false, model_weights(taps, 1, 1, false, 11), 48000.0, LinearImplementation::fft);
    m.Reset(48000.0, 64);
    // Three periods of the largest partition (8192) after its first block.
    test::run_blocks(m, noise(1, 4 * 8192, 12), 64, 5);
    const auto& s = *m.GetFFTState();
    const double mean_window =
        static_cast<double>(s.total_work) * LinearFFTState::kWorkWindow / static_cast<double>(s.sample_counter);
    EXPECT_LE(s.largest_transform, 256) << taps;
    EXPECT_LE(s.worst_sample_work, 16000) << taps;
    EXPECT_LE(static_cast<double>(s.worst_window_work), 1.25 * mean_window + s.worst_sample_work) << taps;
  }
}

TEST(LinearTest, ChannelLayoutsAndWeightCounts) {
  struct Layout {
    int in, out;
    bool bias;
    int64_t weights;  // with 10 taps
  };
  for (const Layout& l : {Layout{2, 2, true, 11}, Layout{1, 3, true, 33}, Layout{3, 1, true, 31},
                          Layout{3, 1, false, 30}, Layout{4, 4, false, 10}}) {
    std::vector<float> w(static_cast<std::size_t>(l.weights), 0.5f);
    EXPECT_NO_THROW(Linear(l.in, l.out, 10, l.bias, w, -1.0)) << l.in << "x" << l.out;
    w.push_back(0.0f);
    EXPECT_EQ(error_of([&] { Linear(l.in, l.out, 10, l.bias, w, -1.0); }),
              "Linear parameter count does not match impulse responses and output biases");
    w.resize(w.size() - 2);
    EXPECT_EQ(error_of([&] { Linear(l.in, l.out, 10, l.bias, w, -1.0); }),
              "Linear parameter count does not match impulse responses and output biases");
  }
  EXPECT_EQ(error_of([] { Linear(2, 3, 10, false, std::vector<float>(30), -1.0); }),
            "Linear requires equal channel counts or one input/output channel");
  for (int taps : {0, -5})
    EXPECT_EQ(error_of([&] { Linear(1, 1, taps, false, {}, -1.0); }), "Linear receptive field must be positive");
  EXPECT_EQ(error_of([] { Linear(0, 1, 4, false, std::vector<float>(4), -1.0); }), "Channel counts must be positive");
  // A huge receptive field with a short weight list is refused before the
  // history is allocated.
  EXPECT_EQ(error_of([] { Linear(1, 1, 1 << 25, false, std::vector<float>(8), -1.0); }),
            "Linear parameter count does not match impulse responses and output biases");
}

TEST(LinearTest, ImplementationNames) {
  const std::pair<const char*, LinearImplementation> names[] = {
      {"auto", LinearImplementation::auto_},          {"AUTO", LinearImplementation::auto_},
      {"direct", LinearImplementation::direct},       {"LEGACY", LinearImplementation::direct},
      {"Old", LinearImplementation::direct},          {"fft", LinearImplementation::fft},
      {"Partitioned_FFT", LinearImplementation::fft}, {"partitioned-fft", LinearImplementation::fft}};
  for (const auto& [name, impl] : names) EXPECT_EQ(linear::parse_implementation(name), impl) << name;
  EXPECT_EQ(error_of([] { linear::parse_implementation("FAST"); }), "Unsupported Linear implementation: FAST");
  EXPECT_EQ(linear::implementation_to_string(LinearImplementation::auto_), "auto");
  EXPECT_EQ(linear::implementation_to_string(LinearImplementation::fft), "fft");
  EXPECT_EQ(error_of([] { linear::implementation_to_string(static_cast<LinearImplementation>(3)); }),
            "Unsupported Linear implementation enum");
}

TEST(LinearTest, ConfigurationFromModelDescriptions) {
  auto model = [](json config, std::size_t weights) {
    return json{{"version", "0.5.4"}, {"architecture", "Linear"}, {"config", config},
                {"weights", std::vector<float>(weights, 0.1f)}, {"sample_rate", 48000}};
  };
  auto m = get_dsp(model({{"receptive_field", 1025}, {"bias", false}}, 1025));
  auto* linear_model = dynamic_cast<Linear*>(m.get());
  ASSERT_NE(linear_model, nullptr);
  EXPECT_EQ(linear_model->NumInputChannels(), 1);
  EXPECT_EQ(linear_model->NumOutputChannels(), 1);
  EXPECT_EQ(linear_model->GetImplementation(), LinearImplementation::fft);
  EXPECT_TRUE(linear_model->SupportsArbitrarySampleRate());
  auto forced = get_dsp(model({{"receptive_field", 1025}, {"bias", true}, {"implementation", "Legacy"},
                               {"in_channels", 2}, {"out_channels", 2}}, 1026));
  EXPECT_EQ(dynamic_cast<Linear*>(forced.get())->GetImplementation(), LinearImplementation::direct);

  EXPECT_EQ(error_of([&] { get_dsp(model({{"bias", false}}, 4)); }), "Linear config is missing \"receptive_field\"");
  EXPECT_EQ(error_of([&] { get_dsp(model({{"receptive_field", 4}}, 4)); }), "Linear config is missing \"bias\"");
  EXPECT_THROW(get_dsp(model({{"receptive_field", "4"}, {"bias", false}}, 4)), json::type_error);
  EXPECT_THROW(get_dsp(model({{"receptive_field", 4}, {"bias", 1}}, 4)), json::type_error);
  EXPECT_THROW(get_dsp(model({{"receptive_field", 4}, {"bias", false}, {"implementation", 2}}, 4)), json::type_error);
  EXPECT_EQ(error_of([&] { get_dsp(model({{"receptive_field", 4.5}, {"bias", false}}, 4)); }),
            "Linear config: \"receptive_field\" must be an integer");
  EXPECT_EQ(error_of([&] { get_dsp(model({{"receptive_field", 4294967300.0}, {"bias", false}}, 4)); }),
            "Linear config: \"receptive_field\" must be an integer");
}

TEST(LinearTest, ResetResamplesFromTheLoadedResponses) {
  const std::vector<float> h = {1.0f, -0.5f, 0.25f, 0.75f, -1.0f};
  Linear m(1, 1, 5, false, h, 48000.0, LinearImplementation::direct);
  m.Reset(48000.0, 64);
  EXPECT_EQ(m.GetImpulseResponses()[0], h);

  m.Reset(96000.0, 64);
  const auto& up = m.GetImpulseResponses()[0];
  ASSERT_EQ(up.size(), 10u);
  for (std::size_t i = 0; i < 10; i += 2) EXPECT_EQ(up[i], h[i / 2] / 2.0f) << i;  // on the old grid: halved
  EXPECT_EQ(m.GetReceptiveField(), 10);
  // Halfway between taps 1 and 2 the cubic is (-p0 + 9 p1 + 9 p2 - p3) / 16; halved.
  EXPECT_NEAR(up[3], (-1.0 + 9 * -0.5 + 9 * 0.25 - 0.75) / 16.0 / 2.0, 1e-7);
  EXPECT_NEAR(up[9], (9 * -1.0 - 0.75) / 16.0 / 2.0, 1e-7);  // past the end the taps are 0

  // 44.1 kHz from 48 kHz: ceil(5 x 0.91875) = 5 taps.
  m.Reset(44100.0, 64);
  EXPECT_EQ(m.GetImpulseResponses()[0].size(), 5u);
  m.Reset(48000.0, 64);
  EXPECT_EQ(m.GetImpulseResponses()[0], h);

  // Refused rates and sizes leave the model as it was.
  m.Reset(96000.0, 16);
  for (double bad : {0.0, -48000.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(error_of([&] { m.Reset(bad, 16); }), "Linear processing sample rate must be finite and positive");
  EXPECT_EQ(error_of([&] { m.Reset(48000.0, -1); }), "Linear maximum buffer size must be non-negative");
  EXPECT_EQ(error_of([&] { m.Reset(48000.0, 1 << 26); }), "Linear input buffer is too large");
  EXPECT_EQ(error_of([&] { m.SetMaxBufferSize(-1); }), "Linear input buffer is too large");
  EXPECT_EQ(m.GetImpulseResponses()[0].size(), 10u);
  EXPECT_EQ(m.GetMaxBufferSize(), 16);
  EXPECT_EQ(m.GetExternalSampleRate(), 96000.0);

  for (double rate : {0.0, -2.0, std::nan("")}) {
    Linear odd(1, 1, 5, false, h, rate);
    EXPECT_FALSE(odd.SupportsArbitrarySampleRate());
    EXPECT_EQ(error_of([&] { odd.Reset(48000.0, 8); }),
              "Linear training sample rate must be finite and positive, or unknown (-1)");
  }
  // A short response trained at a very low rate would resample to more
  // history than one model may hold.
  Linear slow(1, 1, 1500, false, std::vector<float>(1500, 0.01f), 1.0);
  EXPECT_EQ(error_of([&] { slow.Reset(48000.0, 16); }), "Resampled Linear impulse response is too large");
  Linear unknown(1, 1, 5, false, h, -1.0);
  EXPECT_FALSE(unknown.SupportsArbitrarySampleRate());
  unknown.Reset(96000.0, 0);  // a maximum block of 0 is valid
  EXPECT_EQ(unknown.GetImpulseResponses()[0], h);
}

TEST(LinearTest, ResetToAnotherSizeRestartsTheConvolutionCleanly) {
  // After a Reset the output is that of a fresh model: no tail of the
  // earlier signal survives in the rings or the history.
  const auto w = model_weights(3000, 1, 1, false, 5);
  Linear used(1, 1, 3000, false, w, 48000.0);
  used.Reset(48000.0, 128);
  test::run_blocks(used, noise(1, 5000, 1), 128, 2);
  used.Reset(48000.0, 64);
  Linear fresh(1, 1, 3000, false, w, 48000.0);
  fresh.Reset(48000.0, 64);
  const auto x = noise(1, 4000, 3);
  EXPECT_EQ(test::run_blocks(used, x, 64, 8), test::run_blocks(fresh, x, 64, 8));
}

}  // namespace
}  // namespace nam
