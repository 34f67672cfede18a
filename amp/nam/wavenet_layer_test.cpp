/*
 * Checks single layers and the activation and modulator parts they are built from, without loading
 * a model file. The layer tests cover refused settings and the plain layer, whose head output is
 * its pre-activation matrix itself. The other two check properties that the layer's in-place
 * processing relies on: combining activations may overwrite their input, and a modulator with unit
 * scale changes nothing.
 */
#include "amp/nam/wavenet_layer.h"

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using activations::ActivationConfig;
using activations::ActivationType;
using test::error_of;
using wavenet::GatingMode;
using wavenet::LayerParams;
using wavenet::_FiLMParams;

// Inactive by default; kOn below is active with a shift and one group.
const _FiLMParams kOff{};
const _FiLMParams kOn{true, true, 1};

// Fixes what the tests do not vary: condition size 1, kernel size 3, dilation 2, Tanh with Sigmoid
// as the secondary activation, and 2 channels for a head 1x1.
LayerParams params(int channels, int bottleneck, GatingMode mode, bool layer1x1, bool head1x1,
                   const _FiLMParams& layer1x1_post = kOff, const _FiLMParams& head1x1_post = kOff) {
  return LayerParams(1, channels, bottleneck, 3, 2, ActivationConfig::simple(ActivationType::Tanh), mode, 1, 1,
                     {layer1x1, 1}, {head1x1, 2, 1}, ActivationConfig::simple(ActivationType::Sigmoid), kOff, kOff,
                     kOff, kOff, kOff, kOff, layer1x1_post, head1x1_post);
}

TEST(WaveNetLayerTest, ConstructionRefusesLayersThatCannotRun) {
  const std::pair<LayerParams, std::string> table[] = {
      {params(4, 2, GatingMode::NONE, false, false),
       "When layer1x1.active is false, bottleneck (2) must equal channels (4)"},
      {params(4, 4, GatingMode::NONE, false, false, kOn),
       "layer1x1_post_film cannot be active when layer1x1 is not active"},
      {params(4, 4, GatingMode::NONE, true, false, kOff, kOn), "Do not use post-head 1x1 FiLM if there is no head 1x1"},
      {params(4, 0, GatingMode::GATED, true, false), "WaveNet layer: channel counts must be at least 1"},
      {params(4, 0, GatingMode::BLENDED, true, false), "WaveNet layer: channel counts must be at least 1"},
      {params(-4, 2, GatingMode::NONE, true, false), "WaveNet layer: channel counts must be at least 1"},
      {params(0, 2, GatingMode::NONE, true, false), "WaveNet layer: channel counts must be at least 1"},
  };
  // The init-capture makes p an ordinary reference, because C++17 does not let a lambda capture a
  // structured binding by name.
  for (const auto& [p, message] : table) EXPECT_EQ(error_of([&, &p = p] { wavenet::detail::Layer layer(p); }), message);
  // The post-1x1 modulators are built only with their 1x1.
  EXPECT_NE(wavenet::detail::Layer(params(4, 4, GatingMode::NONE, true, true, kOn, kOn))._head1x1_post_film, nullptr);
}

TEST(WaveNetLayerTest, PlainLayerPassesItsInputOnAndHeadsItsActivation) {
  wavenet::detail::Layer layer(params(2, 2, GatingMode::NONE, false, false));
  std::vector<float> w(static_cast<std::size_t>(layer.get_num_weights()));
  // Cycles through seven values from -0.3 to 0.3, so neighbouring weights differ.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
  auto it = w.begin();
  layer.set_weights_(it);
  // Holds only if set_weights_ consumes exactly as many values as get_num_weights counted.
  EXPECT_EQ(it, w.end());
  layer.SetMaxBufferSize(8);
  Eigen::MatrixXf x = Eigen::MatrixXf::Random(2, 8), cond = Eigen::MatrixXf::Random(1, 8);
  // Runs 5 of the 8 columns, so the checks below look at the first 5 only.
  layer.Process(x, cond, 5);
  EXPECT_EQ(layer.GetOutputNextLayer().leftCols(5), x.leftCols(5));
  EXPECT_TRUE(layer._head_from_preactivation);
  EXPECT_EQ(&layer.GetOutputHead(), &layer._preactivation);
  // The convolution's output still holds its raw values, since the sum was stored and activated in
  // _preactivation. The expected head can therefore be rebuilt from the two parts.
  const Eigen::MatrixXf expected = (layer._conv.GetOutput().leftCols(5) + layer._input_mixin.process(cond, 5))
                                       .array()
                                       .tanh()
                                       .matrix();
  EXPECT_TRUE(layer.GetOutputHead().leftCols(5).isApprox(expected, 1e-6f));
}

// Layer::_finish passes the top half of the input as the output, so each result must come out the
// same as with separate matrices.
TEST(WaveNetLayerTest, CombiningActivationsMayWriteOverTheirInput) {
  auto tanh = activations::Activation::get_activation(ActivationConfig::simple(ActivationType::Tanh));
  auto sigmoid = activations::Activation::get_activation(ActivationConfig::simple(ActivationType::Sigmoid));
  auto hardtanh = activations::Activation::get_activation(ActivationConfig::simple(ActivationType::Hardtanh));
  Eigen::MatrixXf in(4, 3);
  in << 0.5f, -1.0f, 2.0f,  //
      -0.25f, 0.75f, 0.1f,  // top half: what is activated
      1.0f, 0.0f, 5.0f,     //
      -3.0f, 1.0f, 0.0f;    // bottom half: gate or blend
  Eigen::MatrixXf separate(2, 3), aliased = in;
  gating_activations::GatingActivation gate(tanh, sigmoid, 2);
  gate.apply(in, separate);
  gate.apply(aliased, aliased.topRows(2));
  EXPECT_EQ(aliased.topRows(2), separate);
  // Takes x by value, so the activation changes a copy and the expected values come from single
  // numbers.
  auto act = [](const activations::Activation::Ptr& a, float x) {
    a->apply(&x, 1);
    return x;
  };
  // Row r + 2 is the bottom-half partner of row r: the gate for in(0, 2) = 2 is in(2, 2) = 5.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(separate(r, c), act(tanh, in(r, c)) * act(sigmoid, in(r + 2, c)));

  // A blend of 1 (clipped at 1) gives the activated value, of 0 the raw one;
  // hardtanh clips -3 to -1, which blends -1 x activated + 2 x raw.
  gating_activations::BlendingActivation blend(tanh, hardtanh, 2);
  // The gate has overwritten the top half, so the input is restored before the blend.
  aliased = in;
  blend.apply(aliased, aliased.topRows(2));
  EXPECT_FLOAT_EQ(aliased(0, 0), act(tanh, 0.5f));
  // The blend value in(2, 1) is 0, so the raw -1 comes through.
  EXPECT_FLOAT_EQ(aliased(0, 1), -1.0f);
  EXPECT_FLOAT_EQ(aliased(0, 2), act(tanh, 2.0f));
  EXPECT_FLOAT_EQ(aliased(1, 0), -act(tanh, -0.25f) + 2.0f * -0.25f);
  EXPECT_FLOAT_EQ(aliased(1, 1), act(tanh, 0.75f));
  EXPECT_FLOAT_EQ(aliased(1, 2), 0.1f);
}

TEST(WaveNetLayerTest, FiLMWithUnitScaleAndNoShiftLeavesItsInput) {
  for (bool shift : {false, true}) {
    FiLM film(2, 3, shift);
    EXPECT_EQ(film.get_input_dim(), 3);
    EXPECT_EQ(film.get_condition_dim(), 2);
    // Zero projection weights; the bias gives scale 1 (and shift 0).
    std::vector<float> w(static_cast<std::size_t>(film.get_num_weights()), 0.0f);
    // The biases come last in the weights. With a shift there are 6, three scales and then three
    // shifts, so the ones go in the first three; without it the last 3 are the scales.
    std::fill(w.end() - (shift ? 6 : 3), w.end() - (shift ? 3 : 0), 1.0f);
    auto it = w.begin();
    film.set_weights_(it);
    film.SetMaxBufferSize(4);
    Eigen::MatrixXf x = Eigen::MatrixXf::Random(3, 4);
    const Eigen::MatrixXf before = x;
    // The condition may be random, because zero projection weights cancel it.
    film.Process_(x, Eigen::MatrixXf::Random(2, 4), 4);
    EXPECT_EQ(x, before);
  }
}

}  // namespace
}  // namespace nam
