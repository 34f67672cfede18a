#include "amp/nam/wavenet_fused.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/source_dir.h"

#include "amp/nam/activations.h"
#include "amp/nam/model.h"
#include "amp/nam/model_test_support.h"
#include "amp/nam/wavenet.h"

namespace nam {
namespace {

using wavenet::GatingMode;
using wavenet::LayerArrayParams;
using wavenet::detail::FusedPath;

const std::vector<int> kDoublingDilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

LayerArrayParams plain_array(int input, int channels, int head, bool head_bias, std::vector<int> dilations) {
  using activations::ActivationConfig;
  const std::size_t n = dilations.size();
  const auto tanh = ActivationConfig::simple(activations::ActivationType::Tanh);
  return LayerArrayParams(input, 1, head, 1, 1, channels, channels, std::vector<int>(n, 3), dilations,
                          std::vector<ActivationConfig>(n, tanh), std::vector<GatingMode>(n, GatingMode::NONE),
                          head_bias, 1, 1, wavenet::Layer1x1Params{true, 1}, wavenet::Head1x1Params{false, channels, 1},
                          std::vector<ActivationConfig>(n), {}, {}, {}, {}, {}, {}, {}, {});
}

// The standard capture layout: 16 channels with a head of 8, then 8 with a head of 1.
std::vector<LayerArrayParams> standard(const std::vector<int>& dilations = kDoublingDilations) {
  return {plain_array(1, 16, 8, false, dilations), plain_array(16, 8, 1, true, dilations)};
}

// Weights large enough to drive the activations into their clamped and
// tiny ranges, with exact zeros of both signs among them.
std::unique_ptr<wavenet::WaveNet> build(const std::vector<LayerArrayParams>& arrays, int in_channels = 1) {
  int64_t count = 1;
  for (const auto& p : arrays) count += wavenet::detail::LayerArray(p).get_num_weights();
  std::vector<float> w = test::random_floats(static_cast<std::size_t>(count), 11, -0.6f, 0.6f);
  for (std::size_t i = 0; i < w.size(); i += 97) w[i] = i % 2 ? -0.0f : 0.0f;
  return std::make_unique<wavenet::WaveNet>(in_channels, arrays, 1.0f, false, std::nullopt, w, nullptr, 48000.0);
}

// Noise, loud stretches, silence and values too small for the activation's
// polynomial, so that every branch of the layer's arithmetic is reached.
std::vector<float> signal(std::size_t frames) {
  std::vector<float> x = test::random_floats(frames, 5);
  for (std::size_t i = 0; i < frames; ++i) {
    if (i % 1000 < 150) x[i] *= 40.0f;
    else if (i % 1000 < 300) x[i] = 0.0f;
    else if (i % 1000 < 400) x[i] *= 1e-6f;
  }
  return x;
}

using test::run_mono;
using test::same_bits;

std::vector<FusedPath> available_paths() {
  std::vector<FusedPath> paths;
  for (FusedPath p : {FusedPath::scalar, FusedPath::avx2, FusedPath::avx512})
    if (wavenet::detail::fused_path_supported(p)) paths.push_back(p);
  return paths;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = a.size() == b.size() ? 0.0 : INFINITY;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    d = std::max(d, std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
  return d;
}

double peak(const std::vector<float>& a) {
  double p = 0.0;
  for (float v : a) p = std::max(p, std::abs(static_cast<double>(v)));
  return p;
}

// The fused kernel against the general layer arrays on the same model: the
// scalar path bit for bit, the vector paths (fused multiply-adds) within
// rounding of it, where a wrong weight, tap or frame would be off by the
// signal's own size, and bit for bit with each other. Every path gives its
// own bits whatever the block lengths (lanes filled, tails, blocks past the
// size run in pieces) and for the prewarmed state, computed and restored.
TEST(WaveNetFused, EveryPathComputesTheGeneralPathsFunction) {
  auto model = build(standard());
  ASSERT_TRUE(model->RunsFusedKernel());
  const std::vector<float> x = signal(6000);
  model->SetPrewarmOnReset(false);
  model->Reset(48000.0, 64);
  ASSERT_FALSE(model->SelectPathForTest(std::nullopt));
  const std::vector<float> general = run_mono(*model, x, 64);
  model->SetPrewarmOnReset(true);
  model->Reset(48000.0, 64);
  const std::vector<float> general_prewarmed = run_mono(*model, x, 64);
  ASSERT_GT(peak(general), 1.0);

  std::vector<float> vector_output;
  for (FusedPath path : available_paths()) {
    SCOPED_TRACE(static_cast<int>(path));
    const bool exact = path == FusedPath::scalar;
    const double tolerance = exact ? 0.0 : 1e-5 * peak(general);
    auto fused = build(standard());
    fused->SetPrewarmOnReset(false);
    fused->Reset(48000.0, 64);
    ASSERT_TRUE(fused->SelectPathForTest(path));
    const std::vector<float> whole = run_mono(*fused, x, 64);
    EXPECT_LE(max_abs_diff(whole, general), tolerance);
    if (exact) {
      EXPECT_TRUE(same_bits(whole, general));
    } else if (vector_output.empty()) {
      vector_output = whole;
    } else {
      EXPECT_TRUE(same_bits(whole, vector_output));
    }
    for (int block : {1, 7, 16, 37, 200}) {
      fused->Reset(48000.0, 64);
      EXPECT_TRUE(same_bits(run_mono(*fused, x, block), whole)) << block;
    }
    EXPECT_FALSE(fused->RestorePreparedState());
    fused->SetPrewarmOnReset(true);
    fused->Reset(48000.0, 64);
    const std::vector<float> prewarmed = run_mono(*fused, x, 64);
    EXPECT_LE(max_abs_diff(prewarmed, general_prewarmed), tolerance);
    if (exact) {
      EXPECT_TRUE(same_bits(prewarmed, general_prewarmed));
    }
    ASSERT_TRUE(fused->RestorePreparedState());
    EXPECT_TRUE(same_bits(run_mono(*fused, x, 29), prewarmed));
  }
}

// A factory sound's model (the standard layout) through the model reader on
// the widest path this processor runs: against the numpy forward pass with
// the tolerance every WaveNet meets, and against the general path within
// rounding, on a guitar-level input (the largest difference is recorded).
TEST(WaveNetFused, AFactoryModelOnTheWidestPathMatchesNumpyAndTheGeneralPath) {
  const std::filesystem::path path = zendri::test::source_path("tools/amp_factory/model01.nam");
  dspData record;
  auto model = get_dsp(path, record);
  auto* wavenet = dynamic_cast<wavenet::WaveNet*>(model.get());
  ASSERT_NE(wavenet, nullptr);
  ASSERT_TRUE(wavenet->RunsFusedKernel());
  std::vector<float> x = test::random_floats(12000, 3, -0.3f, 0.3f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] *= static_cast<float>(std::exp(-static_cast<double>(i % 4000) / 1500.0));
  model->SetPrewarmOnReset(false);
  model->Reset(48000.0, 128);
  ASSERT_TRUE(wavenet->SelectPathForTest(wavenet::detail::best_fused_path()));
  const std::vector<float> fused = run_mono(*model, x, 128);
  ASSERT_FALSE(wavenet->SelectPathForTest(std::nullopt));
  const std::vector<float> general = run_mono(*model, x, 128);
  ASSERT_GT(peak(general), 0.05);
  const double diff = max_abs_diff(fused, general);
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.3g of peak %.3g", diff, peak(general));
  ::testing::Test::RecordProperty("max_abs_diff", figure);
  EXPECT_LE(diff, 1e-5 * peak(general));

  test::ReferenceJob job;
  job.add({{"op", "wavenet"}, {"model", path.string()}}, record.weights, {x}, {fused});
  job.check([](const std::vector<double>& ref) {
    double p = 1.0;
    for (double v : ref) p = std::max(p, std::abs(v));
    return 2e-5 * p;
  });
}

// Anything but the exact layout keeps the general path; so does the layout
// when the shared tanh has been swapped for an approximation, whose bits the
// kernel does not compute.
TEST(WaveNetFused, OnlyTheStandardLayoutTakesIt) {
  struct Case {
    const char* name;
    std::function<void(std::vector<LayerArrayParams>&)> change;
    bool fused;
  };
  const Case cases[] = {
      {"standard", [](auto&) {}, true},
      {"other dilations, fewer layers", [](auto& a) { a = standard({1, 3, 0, 9}); }, true},
      {"gated", [](auto& a) { a[1].gating_modes.assign(10, GatingMode::GATED); }, false},
      {"kernel size 2", [](auto& a) { a[0].kernel_sizes.assign(10, 2); }, false},
      {"relu", [](auto& a) { a[1].activation_configs[3] = activations::ActivationConfig::simple(
                                 activations::ActivationType::ReLU); }, false},
      {"head 1x1", [](auto& a) { a[0].head1x1 = {true, 16, 1}; }, false},
      {"modulated", [](auto& a) { a[1].activation_post_film.active = true; }, false},
      {"head kernel 2", [](auto& a) { a[0].head_kernel_size = 2; }, false},
      {"one array", [](auto& a) { a.pop_back(); }, false},
      {"12 channels", [](auto& a) { a = {plain_array(1, 12, 8, false, kDoublingDilations), plain_array(12, 8, 1, true, kDoublingDilations)}; },
       false},
  };
  for (const Case& c : cases) {
    std::vector<LayerArrayParams> arrays = standard();
    c.change(arrays);
    EXPECT_EQ(build(arrays)->RunsFusedKernel(), c.fused) << c.name;
  }
  activations::Activation::enable_fast_tanh();
  const bool with_fast_tanh = build(standard())->RunsFusedKernel();
  activations::Activation::disable_fast_tanh();
  EXPECT_FALSE(with_fast_tanh);
}

}  // namespace
}  // namespace nam
