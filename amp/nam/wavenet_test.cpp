/*
 * Tests whole WaveNet models, from configuration to output. Most tests write a model file with
 * random weights through a Python script, load it with get_dsp and run noise through it. Outputs
 * are compared with a reference job, or exactly with another run of the same model. The others
 * check prewarm lengths and cached states, the weight count, and the messages for arrays,
 * condition models and heads that do not fit together. The configurations come from one shared
 * list whose entries are picked by position.
 */
#include "amp/nam/wavenet.h"

#include <cmath>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"
#include "amp/nam/wavenet_config.h"

namespace nam {
namespace {

using nlohmann::json;
using test::error_of;

// The dilations add up to 1023, so ten layers of kernel size 3 reach 2 x 1023 = 2046 frames back.
const json kDoubling = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

// The standard capture shape: two arrays of ten layers, 16 and 8 channels.
json standard_config() {
  // The arrays fit because the second one's input_size 16 is the first one's channel count, and
  // the first one's head_size 8 is the second one's channel count.
  return {{"layers",
           {{{"input_size", 1}, {"condition_size", 1}, {"head_size", 8}, {"channels", 16}, {"kernel_size", 3},
             {"dilations", kDoubling}, {"activation", "Tanh"}, {"gated", false}, {"head_bias", false}},
            {{"input_size", 16}, {"condition_size", 1}, {"head_size", 1}, {"channels", 8}, {"kernel_size", 3},
             {"dilations", kDoubling}, {"activation", "Tanh"}, {"gated", false}, {"head_bias", true}}}},
          {"head", nullptr},
          {"head_scale", 0.02}};
}

// Starts from a plain array and applies extra on top. A null value removes the key:
// {"kernel_size", nullptr} drops the default, so that kernel_sizes can stand alone.
json array(int input, int cond, int channels, json dilations, json extra) {
  // head_size follows channels, so two arrays of equal width fit together without further
  // settings.
  json a = {{"input_size", input}, {"condition_size", cond}, {"channels", channels}, {"dilations", dilations},
            {"kernel_size", 3}, {"activation", "Tanh"}, {"head_size", channels}, {"head_bias", true}};
  for (const auto& [k, v] : extra.items()) {
    if (v.is_null())
      a.erase(k);
    else
      a[k] = v;
  }
  return a;
}

struct Case {
  const char* name;
  json config;
};

// Other tests pick entries 0, 1, 2, 4 and 6 by index and the last one through back(), so a new
// case has to leave those positions as they are.
std::vector<Case> cases() {
  // Switches on all eight modulators, some with empty objects and some with shift or groups
  // spelled out. The head 1x1 is active because its post modulator is refused without it.
  const json film_all = {{"conv_pre_film", json::object()},
                         {"conv_post_film", {{"shift", false}}},
                         {"input_mixin_pre_film", json::object()},
                         {"input_mixin_post_film", {{"groups", 1}}},
                         {"activation_pre_film", {{"shift", false}}},
                         {"activation_post_film", json::object()},
                         {"layer1x1_post_film", json::object()},
                         {"head1x1_post_film", {{"shift", true}}},
                         {"head1x1", {{"active", true}, {"out_channels", 3}, {"groups", 1}}},
                         {"head", {{"out_channels", 2}, {"kernel_size", 2}, {"bias", true}}}};
  return {
      {"standard", standard_config()},
      {"gated",
       {{"layers",
         {array(1, 1, 6, {1, 3, 9}, {{"gated", true}, {"head_size", 4}}),
          array(6, 1, 4, {2, 5}, {{"gated", true}, {"head_size", 1}})}},
        {"head_scale", 0.5}}},
      {"blended with head 1x1 and a dilated head",
       {{"layers",
         {array(1, 1, 4, {1, 2, 4, 8},
                {{"gating_mode", "blended"},
                 {"secondary_activation", {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}},
                 {"bottleneck", 6},
                 {"head1x1", {{"active", true}, {"out_channels", 4}, {"groups", 2}}},
                 {"head", {{"out_channels", 2}, {"kernel_size", 3}, {"bias", false}, {"head_dilation", 2}}}})}},
        {"head_scale", 0.3}}},
      {"mixed gating per layer",
       {{"layers",
         {array(1, 1, 4, {1, 2, 5},
                {{"gating_mode", {"none", "gated", "blended"}},
                 {"secondary_activation", {"Tanh", "Hardtanh", "Sigmoid"}},
                 {"kernel_sizes", {2, 3, 4}},
                 {"kernel_size", nullptr},
                 {"activation", {"SiLU", "Softsign", {{"type", "LeakyReLU"}, {"negative_slope", 0.05}}}}})}},
        {"head_scale", 0.7}}},
      {"every modulator",
       {{"layers", {array(1, 1, 4, {1, 2}, film_all)}}, {"head_scale", 0.4}}},
      {"grouped, two input channels, no layer 1x1",
       {{"in_channels", 2},
        {"layers",
         {array(2, 2, 4, {1, 3},
                {{"groups_input", 2}, {"groups_input_mixin", 2}, {"layer1x1", {{"active", false}, {"groups", 1}}},
                 {"activation", "Hardtanh"}})}},
        {"head_scale", 0.6}}},
      {"post-stack head with two outputs",
       {{"layers", {array(1, 1, 3, {1, 2, 4}, {{"head_size", 2}})}},
        {"head", {{"in_channels", 2}, {"channels", 5}, {"out_channels", 2}, {"kernel_sizes", {3, 1}},
                  {"activation", "ReLU"}}},
        {"head_scale", 0.8}}},
      {"condition model",
       {{"layers", {array(1, 2, 4, {1, 2}, {{"gated", true}})}},
        {"condition_dsp", test::linear_condition_dsp()},
        {"head_scale", 0.9}}},
  };
}

// Gives each test a scratch directory for model files, and helpers that make models, inputs and
// runs.
class WaveNetTest : public ::testing::Test {
 protected:
  // A model file with random weights, written by tools/make_nam_model.py.
  std::filesystem::path make(const json& config, int seed, double scale = 0.4) {
    // The counter gives each model its own file, so one test can make several without overwriting
    // an earlier one.
    const auto p = dir / ("m" + std::to_string(files++) + ".nam");
    // The script path is relative, so the tests have to run from the directory that holds tools/.
    // The configuration stands in single quotes for the shell and must not contain one itself.
    const std::string cmd = "/usr/bin/python3 tools/make_nam_model.py -o '" + p.string() +
                            "' --architecture WaveNet --sample-rate 48000 --weight-scale " + std::to_string(scale) +
                            " --seed " + std::to_string(seed) + " --config '" + config.dump() + "'";
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a path.
    EXPECT_EQ(test::run(cmd), 0) << cmd;
    return p;
  }
  static std::vector<std::vector<float>> noise(int channels, int frames, uint32_t seed) {
    std::vector<std::vector<float>> x;
    // Channel c gets seed + c, so no two channels of one input share a seed.
    for (int c = 0; c < channels; ++c) x.push_back(test::random_floats(static_cast<std::size_t>(frames), seed + c));
    return x;
  }
  // The whole input in blocks of exactly `block` frames.
  static std::vector<std::vector<float>> run_fixed(DSP& m, std::vector<std::vector<float>> x, int block) {
    const int frames = static_cast<int>(x[0].size());
    std::vector<std::vector<float>> y(m.NumOutputChannels(), std::vector<float>(frames));
    std::vector<float*> ip(x.size()), op(y.size());
    for (int t = 0; t < frames; t += block) {
      for (std::size_t c = 0; c < x.size(); ++c) ip[c] = x[c].data() + t;
      for (std::size_t c = 0; c < y.size(); ++c) op[c] = y[c].data() + t;
      // The last block may be shorter: 3000 frames in blocks of 37 end with a block of 3.
      m.process(ip.data(), op.data(), std::min(block, frames - t));
    }
    return y;
  }
  // The allowed error grows with the largest reference value but does not drop below 2e-5, because
  // peak starts at 1. A peak of 4 allows 8e-5.
  static test::ReferenceJob::Tolerance tolerance() {
    return [](const std::vector<double>& ref) {
      double peak = 1.0;
      for (double v : ref) peak = std::max(peak, std::abs(v));
      return 2e-5 * peak;
    };
  }
  test::ScratchDir dir;
  int files = 0;
};

// Runs every case and gathers the outputs in one job, which compares them all at the end.
TEST_F(WaveNetTest, MatchesNumpyForwardPassWithoutAllocating) {
  test::ReferenceJob job;
  const auto all = cases();
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE(all[n].name);
    const auto path = make(all[n].config, static_cast<int>(n) + 3);
    dspData record;
    auto model = get_dsp(path, record);
    // Also stops the test if get_dsp returned null, as the cast then gives null too.
    ASSERT_NE(dynamic_cast<wavenet::WaveNet*>(model.get()), nullptr);
    // This job entry names no lead of silence, unlike the one in the prewarm test, so the model
    // must not process any either.
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, 64);
    // The standard case reaches 2 x 2046 = 4092 frames back, which 1500 frames would not cover but
    // 5000 do.
    const auto x = noise(model->NumInputChannels(), n == 0 ? 5000 : 1500, static_cast<uint32_t>(40 + n));
    uint64_t allocations = 0;
    // The model was sized for blocks of 64 by Reset, so processing itself has no reason to
    // allocate.
    auto y = test::run_blocks(*model, x, 64, static_cast<uint32_t>(n), &allocations);
    EXPECT_EQ(allocations, 0u);
    job.add({{"op", "wavenet"}, {"model", path.string()}}, record.weights, x, std::move(y));
  }
  job.check(tolerance());
}

TEST_F(WaveNetTest, OutputDoesNotDependOnTheBlockSplit) {
  // The standard shape, the case with every modulator and the one with a post-stack head.
  for (const auto& c : {cases()[0], cases()[4], cases()[6]}) {
    SCOPED_TRACE(c.name);
    auto model = get_dsp(make(c.config, 5));
    model->SetPrewarmOnReset(false);
    const auto x = noise(model->NumInputChannels(), 3000, 7);
    model->Reset(48000.0, 512);
    // The reference run. The others must equal it exactly, with no tolerance, so the arithmetic
    // for a frame may not depend on where a block starts or ends.
    const auto whole = run_fixed(*model, x, 512);
    for (int block : {1, 7, 37, 255}) {
      // Each run has to begin from the same state, or the history of the run before would leak
      // into its first frames.
      model->Reset(48000.0, 512);
      EXPECT_EQ(run_fixed(*model, x, block), whole) << block;
    }
    // Blocks longer than the model was sized for run in pieces.
    model->Reset(48000.0, 37);
    // The model is sized for 37 frames here and still gets 512 in one call.
    EXPECT_EQ(run_fixed(*model, x, 512), whole);
  }
}

TEST_F(WaveNetTest, PrewarmSettlesCachesAndRestores) {
  const auto path = make(standard_config(), 9);
  dspData record;
  auto model = get_dsp(path, record);
  auto& wn = dynamic_cast<wavenet::WaveNet&>(*model);
  // 1 + per array 2 x (1 + 2 + ... + 512); the heads have kernel size 1.
  EXPECT_EQ(model->GetPrewarmSamples(), 1 + 2 * 2046);
  // Before the first prewarm there is no settled state to go back to.
  EXPECT_FALSE(model->RestorePreparedState());
  EXPECT_FALSE(wn.HasCachedPrewarmState());

  model->SetPrewarmOnReset(true);
  model->Reset(48000.0, 64);
  EXPECT_TRUE(wn.HasCachedPrewarmState());
  const auto x = noise(1, 700, 3);
  // Running the noise moves the model away from its settled state, so an equal second run shows
  // that RestorePreparedState really brought it back.
  const auto first = run_fixed(*model, x, 64);
  EXPECT_TRUE(model->RestorePreparedState());
  EXPECT_EQ(run_fixed(*model, x, 64), first);
  // A second reset restores the cache instead of processing silence again.
  model->Reset(48000.0, 64);
  EXPECT_EQ(run_fixed(*model, x, 64), first);

  // The settled state is that of the silence the prewarm processed.
  test::ReferenceJob job;
  // Rounds the prewarm length up to whole blocks of 64: (4093 + 63) / 64 is 64 in integer
  // division, which gives 4096 frames.
  const int lead = (model->GetPrewarmSamples() + 63) / 64 * 64;
  job.add({{"op", "wavenet"}, {"model", path.string()}, {"prewarm", lead}}, record.weights, x, first);
  job.check(tolerance());
}

// A convolution reaches dilation x (kernel size - 1) frames back, and the reaches along the path
// add up. For the dilated head case this is 1 + 2 x 15 + 2 x 2 = 35.
TEST_F(WaveNetTest, PrewarmLengthCountsEveryConvolutionsReach) {
  // One array of kernel-3 layers at dilations 1, 2, 4: 1 + 2 x 7; a post-stack
  // head of kernel sizes 3 and 1 adds 2.
  EXPECT_EQ(get_dsp(make(cases()[6].config, 1))->GetPrewarmSamples(), 1 + 14 + 2);
  // A dilated array head (kernel 3, dilation 2) adds 4.
  EXPECT_EQ(get_dsp(make(cases()[2].config, 1))->GetPrewarmSamples(), 1 + 2 * 15 + 4);
}

TEST_F(WaveNetTest, WithAConditionModelEveryPrewarmProcesses) {
  auto model = get_dsp(make(cases().back().config, 4));
  auto& wn = dynamic_cast<wavenet::WaveNet&>(*model);
  // The condition model's own prewarm length (a Linear model: 0) replaces the 1.
  EXPECT_EQ(model->GetPrewarmSamples(), 0 + 2 + 4);
  model->ResetAndPrewarm(48000.0, 64);
  // Even a prewarm that has just run leaves nothing to restore, unlike in the model without a
  // condition model.
  EXPECT_FALSE(wn.HasCachedPrewarmState());
  EXPECT_FALSE(model->RestorePreparedState());
}

// Changes the weight list of one valid model in memory: first one value too many, then one too
// few, then the right count again.
TEST_F(WaveNetTest, WeightCountMustMatchExactly) {
  json model = test::read_json(make(cases()[1].config, 2));
  const std::size_t n = model["weights"].size();
  model["weights"].push_back(0.5);
  EXPECT_EQ(error_of([&] { get_dsp(model); }), "Weight mismatch: assigned " + std::to_string(n) + " weights, but " +
                                                   std::to_string(n + 1) + " were provided.");
  // The first erase brings back the right count of n, the second leaves n - 1.
  model["weights"].erase(model["weights"].size() - 1);
  model["weights"].erase(model["weights"].size() - 1);
  EXPECT_EQ(error_of([&] { get_dsp(model); }),
            "Weight mismatch: provided " + std::to_string(n - 1) + " weights, but the model expects more.");
  // The head scale is the last weight, whatever the configuration says.
  model["weights"].push_back(0.125);
  // The configuration of this case says 0.5, so a result of 0.125 can only come from the weights.
  auto m = get_dsp(model);
  EXPECT_EQ(dynamic_cast<wavenet::WaveNet&>(*m).GetHeadScale(), 0.125f);
}

// Arrays that do not fit together are refused when the model is built, before
// processing could read or write past a buffer.
TEST_F(WaveNetTest, MisfittingArraysAreRefused) {
  // Returns the message raised while parsing or creating. The 100000 zeros are more than these
  // small models take, so a shortage of weights cannot be the fault reported.
  auto built = [](json config) {
    return error_of([&] {
      auto c = wavenet::parse_config_json(config, 48000.0);
      c.create(std::vector<float>(100000, 0.0f), 48000.0);
    });
  };
  // Joins two arrays into one configuration, for faults that lie between neighbours.
  auto two = [](json a0, json a1) { return json{{"layers", {a0, a1}}, {"head_scale", 1.0}}; };
  // Each row breaks one rule in an otherwise plain model. The row at index 7 is used again below,
  // so a new row belongs after it. Messages are compared to the last character, including the "!"
  // and newline that end some of them.
  const std::pair<json, std::string> table[] = {
      {{{"layers", {array(2, 1, 4, {1}, {})}}, {"head_scale", 1.0}},
       "input_size of layer 0 (2) doesn't match input channels of WaveNet (1)"},
      {{{"layers", {array(1, 2, 4, {1}, {})}}, {"head_scale", 1.0}},
       "condition_size of layer 0 (2) doesn't match input channels of WaveNet (1)"},
      {two(array(1, 1, 4, {1}, {}), array(3, 1, 4, {1}, {})),
       "input_size of layer 1 (3) doesn't match channels of preceding layer (4)"},
      {two(array(1, 1, 4, {1}, {}), array(4, 1, 4, {1}, {{"bottleneck", 2}})),
       "head input size of layer 1 (2) doesn't match head_size of preceding layer (4)"},
      {two(array(1, 1, 4, {1}, {{"head_size", 3}}), array(4, 1, 4, {1}, {})),
       "channels of layer 1 (4) doesn't match head_size of preceding layer (3!\n"},
      {{{"layers", {array(1, 1, 4, {1}, {{"bottleneck", 2}, {"layer1x1", {{"active", false}, {"groups", 1}}}})}},
        {"head_scale", 1.0}},
       "When layer1x1.active is false, bottleneck (2) must equal channels (4)"},
      {{{"layers", {array(1, 1, 4, {1}, {})}},
        {"head", {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {2, 0}}, {"activation", "Tanh"}}},
        {"head_scale", 1.0}},
       "WaveNet Head: kernel_sizes entries must be >= 1"},
      {{{"layers", {array(1, 1, 4, {1}, {{"groups_input", 3}})}}, {"head_scale", 1.0}},
       "in_channels (4) must be divisible by numGroups (3)"},
  };
  for (const auto& [config, message] : table) EXPECT_EQ(built(config), message) << config.dump();
  // The description is checked before the weights are counted: its own
  // fault is reported before a weight list that is too short for it.
  for (const std::size_t given : {std::size_t{0}, std::size_t{3}}) {
    EXPECT_EQ(error_of([&] {
                auto c = wavenet::parse_config_json(table[7].first, 48000.0);
                c.create(std::vector<float>(given, 0.0f), 48000.0);
              }),
              "in_channels (4) must be divisible by numGroups (3)");
  }

  // The condition model puts out 2 channels, so a condition size of 3 cannot be served.
  json conditioned = cases().back().config;
  conditioned["layers"][0]["condition_size"] = 3;
  EXPECT_EQ(built(conditioned), "condition_size of layer 0 (3) doesn't match output channels of condition DSP (2!\n");
  // Starts again from the valid case. input_size is raised along with in_channels, so that the
  // first array still fits and only the condition model's single input is left to object.
  conditioned = cases().back().config;
  conditioned["in_channels"] = 2;
  conditioned["layers"][0]["input_size"] = 2;
  EXPECT_EQ(built(conditioned), "input channels of WaveNet (2) don't match input channels of condition DSP (1!\n");
}

// Calls the WaveNet constructor directly, since the flag and the head settings can then be made to
// disagree.
TEST_F(WaveNetTest, HeadSettingsMustAgreeWithTheFlag) {
  const auto c = wavenet::parse_config_json(cases()[6].config, -1.0);
  const auto& arrays = c.layer_array_params;
  // The last array has head_size 2, so this head fits as it stands and each copy below spoils a
  // single field.
  const wavenet::HeadParams head = *c.head_params;
  auto build = [&](std::vector<wavenet::LayerArrayParams> a, bool with, std::optional<wavenet::HeadParams> h) {
    return error_of([&] { wavenet::WaveNet(1, a, 1.0f, with, h, {}, nullptr, -1.0); });
  };
  EXPECT_EQ(build({}, false, std::nullopt), "WaveNet requires at least one layer array");
  EXPECT_EQ(build(arrays, true, std::nullopt), "WaveNet: with_head is true but head configuration is missing");
  EXPECT_EQ(build(arrays, false, head), "WaveNet: head configuration provided but with_head is false");
  wavenet::HeadParams wide = head;
  wide.in_channels = 5;
  EXPECT_EQ(build(arrays, true, wide), "WaveNet head in_channels (5) must match last layer array head_size (2)");
  wavenet::HeadParams bad = head;
  // The value 99 is cast in to get an activation type that the head cannot build.
  bad.activation.type = static_cast<activations::ActivationType>(99);
  EXPECT_EQ(build(arrays, true, bad), "WaveNet Head: unsupported activation for post-stack head");
}

}  // namespace
}  // namespace nam
