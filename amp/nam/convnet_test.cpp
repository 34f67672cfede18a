/*
 * Loads networks from JSON through get_dsp and checks their output, sizes, refusals and allocation
 * behaviour. A NetCase describes one shape, from which helpers derive the weight count, a usable
 * weight list and the model JSON, so that a test can alter a single property of an otherwise valid
 * model. Forward passes are gathered in one reference job and compared together at the end.
 * Refusals are compared by exact message, which also pins which check comes first.
 */
#include "amp/nam/convnet.h"

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using nlohmann::json;

using test::error_of;

struct NetCase {
  int channels;
  std::vector<int> dilations;
  bool batchnorm;
  const char* activation;
  int groups, in, out;
};

// The head's values plus what each block says it needs. Because the blocks' part comes from the
// code under test, the layout test below compares it with written-out sums.
int64_t net_weights(const NetCase& c) {
  int64_t n = static_cast<int64_t>(c.out) * c.channels + c.out;
  for (std::size_t i = 0; i < c.dilations.size(); ++i)
    n += convnet::ConvNetBlock::num_weights(i == 0 ? c.in : c.channels, c.channels, c.batchnorm, c.groups);
  return n;
}

// Random weights with the normalisation statistics of a trained network:
// positive variances and a small positive epsilon.
std::vector<float> net_weight_list(const NetCase& c, uint32_t seed) {
  auto w = test::random_floats(static_cast<std::size_t>(net_weights(c)), seed, -0.7f, 0.7f);
  // Without normalisation there are no variances, so random values can be used as they are.
  if (!c.batchnorm) return w;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < c.dilations.size(); ++i) {
    // Steps over the convolution taps; a normalised block has no bias after them. With 6 channels,
    // 2 inputs and 2 groups that is 12 values.
    pos += static_cast<std::size_t>(2 * c.channels * (i == 0 ? c.in : c.channels) / c.groups);
    // The variances follow the means. A negative one could put a negative number under the square
    // root and turn the scale into NaN, so they are moved to between 0.2 and 0.9. In the example
    // above they are elements 18 to 23.
    for (int k = 0; k < c.channels; ++k) w[pos + c.channels + k] = 0.2f + std::abs(w[pos + c.channels + k]);
    // Epsilon sits behind the four per-channel lists, at element 36 in the example, and the next
    // block begins at 37.
    w[pos + 4 * c.channels] = 1e-3f;
    pos += 4 * c.channels + 1;
  }
  return w;
}

json net_config(const NetCase& c) {
  return {{"channels", c.channels}, {"dilations", c.dilations}, {"batchnorm", c.batchnorm},
          {"activation", c.activation}, {"groups", c.groups},     {"in_channels", c.in},
          {"out_channels", c.out}};
}

json net_model(json config, std::vector<float> weights) {
  return {{"version", "0.5.4"}, {"architecture", "ConvNet"}, {"config", config}, {"weights", weights},
          {"sample_rate", 48000}};
}

// Besides plain stacks, these include a grouped stereo net, one whose largest dilation comes
// first, and a single depthwise block, where the first block is also the last.
const NetCase kCases[] = {
    {4, {1, 2, 4, 8}, false, "Tanh", 1, 1, 1},      {6, {1, 3, 9, 27}, true, "ReLU", 2, 2, 2},
    {3, {2, 1}, true, "Hardtanh", 1, 1, 3},         {8, {1, 2, 4, 8, 16, 32, 64}, true, "Tanh", 1, 1, 1},
    {4, {5}, false, "Sigmoid", 4, 4, 1},
};

TEST(ConvNetTest, MatchesNumpyForwardPassAcrossBlocks) {
  test::ReferenceJob job;
  const int frames = 1200;
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    const auto w = net_weight_list(c, static_cast<uint32_t>(11 + n));
    auto model = get_dsp(net_model(net_config(c), w));
    ASSERT_EQ(model->NumInputChannels(), c.in);
    ASSERT_EQ(model->NumOutputChannels(), c.out);
    // Prewarming would run frames through the blocks first and could leave them with a history
    // other than zero.
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, 77);
    std::vector<std::vector<float>> x;
    // The seed step of 7 per case exceeds the largest input count of 4, so no two channels in the
    // job share a signal.
    for (int ch = 0; ch < c.in; ++ch) x.push_back(test::random_floats(frames, static_cast<uint32_t>(90 + 7 * n + ch)));
    json fields = net_config(c);
    fields.update(json{{"op", "convnet"}, {"in", c.in}, {"out", c.out}});
    job.add(fields, w, x, test::run_blocks(*model, x, 77, static_cast<uint32_t>(n)));
  }
  // Called once, after all cases are added. The bound is wider than for a single convolution, as
  // rounding builds up through the layers.
  job.check(1e-4);
}

TEST(ConvNetTest, LayoutPrewarmAndWeightCounts) {
  const NetCase plain{4, {1, 2, 4, 8}, false, "Tanh", 1, 1, 1};
  // Per block 2 x out x in / groups, plus the bias or 4 x out + 1
  // normalisation values; then the head.
  EXPECT_EQ(net_weights(plain), (2 * 4 * 1 + 4) + 3 * (2 * 4 * 4 + 4) + 4 + 1);
  // Normalisation swaps 4 biases for 17 values in each of the four blocks, which takes the total
  // from 125 to 177.
  NetCase normed = plain;
  normed.batchnorm = true;
  EXPECT_EQ(net_weights(normed), (2 * 4 * 1 + 17) + 3 * (2 * 4 * 4 + 17) + 4 + 1);

  // Leaves out groups and the channel counts, which must then default to 1.
  json minimal{{"channels", 4}, {"dilations", {1, 2, 4, 8}}, {"batchnorm", false}, {"activation", "Tanh"}};
  auto m = get_dsp(net_model(minimal, net_weight_list(plain, 1)));
  EXPECT_EQ(m->NumInputChannels(), 1);
  EXPECT_EQ(m->NumOutputChannels(), 1);
  // One current frame plus 1 + 2 + 4 + 8.
  EXPECT_EQ(m->GetPrewarmSamples(), 16);
  EXPECT_NE(get_dsp(net_model(net_config(normed), net_weight_list(normed, 2))), nullptr);

  auto w = net_weight_list(plain, 3);
  w.push_back(0.0f);
  EXPECT_EQ(error_of([&] { get_dsp(net_model(minimal, w)); }), "Didn't touch all the weights when initializing ConvNet");
  // The list is one too long at this point, so dropping two leaves it one short.
  w.resize(w.size() - 2);
  EXPECT_EQ(error_of([&] { get_dsp(net_model(minimal, w)); }),
            "ConvNet: the number of weights does not match the configuration");
  EXPECT_EQ(error_of([&] { get_dsp(net_model(minimal, {})); }),
            "ConvNet: the number of weights does not match the configuration");
}

TEST(ConvNetTest, ConfigurationsThatCannotRunAreRefused) {
  const json base{{"channels", 4}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "Tanh"}};
  // A null value removes the key, which is how the missing-key cases are built; other values
  // replace or add it.
  auto with = [&](const char* key, json value) {
    json c = base;
    if (value.is_null())
      c.erase(key);
    else
      c[key] = value;
    return c;
  };
  const std::pair<json, std::string> bad[] = {
      {with("dilations", json::array()), "ConvNet: dilations must not be empty"},
      {with("dilations", {1, 0}), "ConvNet: dilations must be positive"},
      {with("dilations", {-3}), "ConvNet: dilations must be positive"},
      {with("channels", 0), "ConvNet: channels must be positive"},
      {with("groups", 2), "in_channels (1) must be divisible by numGroups (2)"},
      {with("groups", 0), "in_channels (1) must be divisible by numGroups (0)"},
      {with("in_channels", -1), "Channel counts must be positive"},
      {with("channels", nullptr), "ConvNet config is missing \"channels\""},
      {with("dilations", nullptr), "ConvNet config is missing \"dilations\""},
      {with("batchnorm", nullptr), "ConvNet config is missing \"batchnorm\""},
      {with("activation", nullptr), "ConvNet config is missing \"activation\""},
      {with("activation", "Swoosh"), "Unknown activation type: Swoosh"},
  };
  // The 64 weights fit none of these, as the base needs 53, so the expected messages also show
  // that the configuration is judged before the count. The binding is captured by name because a
  // plain reference capture does not cover structured bindings in C++17.
  for (const auto& [config, message] : bad)
    EXPECT_EQ(error_of([&, &config = config] { get_dsp(net_model(config, std::vector<float>(64, 0.1f))); }), message) << config;
  // The list is empty, yet a type error is expected: parsing fails before weights are counted.
  EXPECT_THROW(get_dsp(net_model(with("batchnorm", 1), {})), json::type_error);
  EXPECT_THROW(get_dsp(net_model(with("dilations", 4), {})), json::type_error);
}

// Descriptions whose every block is within its own bounds, but that together
// would hold or prewarm more than one model may, and activations or weights
// that could only fail later on the processing thread, are refused at load.
TEST(ConvNetTest, WholeModelBoundsAndActivationsAreCheckedAtLoad) {
  // The weight list always fits the shape, so a refusal can only come from the property being
  // tested. Replacing the activation does not change the count.
  const auto described = [](int channels, std::vector<int> dilations, json activation) {
    const NetCase c{channels, dilations, false, "Tanh", 1, 1, 1};
    json config = net_config(c);
    config["activation"] = std::move(activation);
    return net_model(config, net_weight_list(c, 5));
  };
  // In the first case 63 look-backs of 2^25 plus the input history add up to 2^31 values, though
  // each is allowed alone. The second needs 4 x 2^21 + 2 = 8388610 prewarm frames, about twice the
  // bound met exactly at the end of this test.
  const std::pair<json, std::string> refused[] = {
      {described(1, std::vector<int>(63, 1 << 25), "Tanh"), "Model needs more memory than one model may hold"},
      {described(1, {1 << 21, 1 << 21, 1 << 21, 1 << 21, 1}, "Tanh"), "Model prewarm is too long"},
      {described(4, {1, 2}, {{"type", "PReLU"}, {"negative_slopes", json::array()}}), "PReLU needs at least one slope"},
      {described(4, {1, 2}, {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}}),
       "PReLU: Received 4 channels, but activation has 3 channels"},
      {described(4, {1, 2}, {{"type", "PReLU"}, {"negative_slope", 1e39}}),
       "Model number is outside the 32-bit float range"},
  };
  for (const auto& [model, message] : refused) EXPECT_EQ(error_of([&, &model = model] { get_dsp(model); }), message);

  json beyond = described(4, {1, 2}, "Tanh");
  // JSON numbers are doubles, so a value above the float maximum of about 3.4028e38 survives until
  // loading narrows it.
  beyond["weights"][3] = 3.5e38;
  EXPECT_EQ(error_of([&] { get_dsp(beyond); }), "Model number is outside the 32-bit float range");
  beyond["weights"][3] = -3.4e38;  // within the range
  EXPECT_NE(get_dsp(beyond), nullptr);

  // Slopes that fit: one for all channels, or one per channel.
  for (json slopes : {json{0.2}, json{0.1, 0.2, 0.3, 0.4}}) {
    // Four channels, so the lists of one and four slopes fit where three were refused above.
    auto model = get_dsp(described(4, {1, 2}, {{"type", "PReLU"}, {"negative_slopes", slopes}}));
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, 16);
    std::vector<float> in(16, -0.5f), out(16);
    float* ip = in.data();
    float* op = out.data();
    EXPECT_NO_THROW(model->process(&ip, &op, 16));
  }
  // At the bound itself a model still loads: 1 + 2^22 - 1 prewarm frames.
  auto widest = get_dsp(described(1, {(1 << 21) - 1, 1 << 21}, "Tanh"));
  EXPECT_EQ(widest->GetPrewarmSamples(), 1 << 22);
}

TEST(ConvNetTest, ProcessingAllocatesNothingUpToTheMaximumBlock) {
  const NetCase c{8, {1, 2, 4, 8, 16}, true, "Tanh", 1, 1, 2};
  auto m = get_dsp(net_model(net_config(c), net_weight_list(c, 4)));
  m->SetPrewarmOnReset(false);
  // Blocks up to 4096 frames, far beyond the receptive field, need a longer
  // history than the model starts with; it is sized before processing.
  m->Reset(48000.0, 4096);
  // Starts at 1, so the check for zero passes only if run_blocks really stores its count.
  uint64_t allocations = 1;
  // The signal is built before the call begins, so its own memory falls outside the count.
  test::run_blocks(*m, {test::random_floats(20000, 6)}, 4096, 5, &allocations);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace nam
