#include "amp/nam/slimmable_wavenet.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"
#include "amp/nam/wavenet.h"
#include "amp/nam/wavenet_config.h"

namespace nam {
namespace {

using nlohmann::json;
using slimmable_wavenet::SlimmableWavenet;
using test::error_of;

json slim(json allowed) {
  return {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", std::move(allowed)}}}};
}

// The standard two-array shape at small widths (c0 then c1 channels), with
// optional gating; array 0's head feeds array 1.
json two_arrays(int c0, int c1, bool gated, json slim0, json slim1) {
  json a0 = {{"input_size", 1}, {"condition_size", 1}, {"head_size", c1}, {"channels", c0}, {"kernel_size", 3},
             {"dilations", {1, 2, 4}}, {"activation", "Tanh"}, {"gated", gated}, {"head_bias", false}};
  json a1 = {{"input_size", c0}, {"condition_size", 1}, {"head_size", 1}, {"channels", c1}, {"kernel_size", 2},
             {"dilations", {1, 3}}, {"activation", "Tanh"}, {"gated", gated}, {"head_bias", true}};
  if (!slim0.is_null()) a0["slimmable"] = slim0;
  if (!slim1.is_null()) a1["slimmable"] = slim1;
  return {{"layers", {a0, a1}}, {"head", nullptr}, {"head_scale", 0.7}};
}

std::unique_ptr<DSP> build(const json& config, const std::vector<float>& w) {
  return wavenet::create_config(config, 48000.0)->create(w, 48000.0);
}

// Full-width weights holding `narrow` (the weights of the same shape at
// widths s0, s1) in the kept rows and columns, zeros elsewhere: a removed
// channel then stays zero through every layer, so the full model computes
// exactly what the narrow one does.
std::vector<float> embed(const std::vector<float>& narrow, int c0, int c1, int s0, int s1, int g) {
  std::vector<float> full;
  std::size_t pos = 0;
  auto block = [&](int out, int in, int taps, int out_kept, int in_kept, bool bias) {
    for (int r = 0; r < out; ++r)
      for (int c = 0; c < in; ++c)
        for (int k = 0; k < taps; ++k) full.push_back(r < out_kept && c < in_kept ? narrow.at(pos++) : 0.0f);
    if (bias)
      for (int r = 0; r < out; ++r) full.push_back(r < out_kept ? narrow.at(pos++) : 0.0f);
  };
  const int c[2] = {c0, c1}, s[2] = {s0, s1}, layers[2] = {3, 2}, taps[2] = {3, 2};
  for (int a = 0; a < 2; ++a) {
    const int in = a == 0 ? 1 : c0, in_kept = a == 0 ? 1 : s0;
    block(c[a], in, 1, s[a], in_kept, false);
    for (int l = 0; l < layers[a]; ++l) {
      block(g * c[a], c[a], taps[a], g * s[a], s[a], true);
      block(g * c[a], 1, 1, g * s[a], 1, false);
      block(c[a], c[a], 1, s[a], s[a], true);
    }
    const int head = a == 0 ? c1 : 1, head_kept = a == 0 ? s1 : 1;
    block(head, c[a], 1, head_kept, s[a], a == 1);
  }
  full.push_back(narrow.at(pos++));
  EXPECT_EQ(pos, narrow.size());
  return full;
}

std::vector<float> run(DSP& m, std::vector<float> x, int block) {
  std::vector<float> y(x.size());
  for (std::size_t t = 0; t < x.size(); t += static_cast<std::size_t>(block)) {
    float* ip = x.data() + t;
    float* op = y.data() + t;
    m.process(&ip, &op, static_cast<int>(std::min<std::size_t>(block, x.size() - t)));
  }
  return y;
}

// The plain WaveNet of the same shape names the count when given too many.
std::size_t weight_count(const json& config) {
  json plain = config;
  for (auto& la : plain["layers"]) la.erase("slimmable");
  const std::string e =
      error_of([&] { wavenet::create_config(plain, 48000.0)->create(std::vector<float>(1 << 20), 48000.0); });
  const auto at = e.find("assigned ");
  EXPECT_NE(at, std::string::npos) << e;
  return static_cast<std::size_t>(std::stoll(e.substr(at + 9)));
}

TEST(SlimmableWavenet, SizesSelectChannelsAndBreakpoints) {
  const json config = two_arrays(16, 6, false, slim({4, 8, 16}), nullptr);
  auto model = build(config, test::random_floats(weight_count(config), 1, -0.1f, 0.1f));
  auto& s = dynamic_cast<SlimmableWavenet&>(*model);
  const std::pair<double, int> cases[] = {{0.0, 4},  {0.33, 4}, {0.34, 8}, {0.66, 8},
                                          {0.67, 16}, {1.0, 16}, {1.5, 16}, {-0.5, 4}, {-1e300, 4}, {1e300, 16}};
  for (auto [size, c] : cases) EXPECT_EQ(s._get_channels_for_slimmable_size(size), (std::vector<int>{c, 6})) << size;
  EXPECT_EQ(s.GetSlimmableSizeBreakpoints(), (std::vector<double>{1.0 / 3.0, 2.0 / 3.0}));
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(error_of([&] { s.SetSlimmableSize(bad); }), "SlimmableWavenet: slimmable size must be finite");

  const json two = two_arrays(16, 16, false, slim({8, 16}), slim({4, 8, 12, 16}));
  auto m2 = build(two, test::random_floats(weight_count(two), 1, -0.1f, 0.1f));
  EXPECT_EQ(dynamic_cast<SlimmableWavenet&>(*m2).GetSlimmableSizeBreakpoints(), (std::vector<double>{0.25, 0.5, 0.75}));
}

// A cut model computes what a model of that width with the same weights
// computes: checked through full-width weights that hold the narrow ones
// and zeros, which the plain WaveNet runs at full width.
TEST(SlimmableWavenet, CutsComputeTheNarrowModel) {
  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated);
    const int g = gated ? 2 : 1;
    const json config = two_arrays(8, 6, gated, slim({2, 5, 8}), slim({3, 6}));
    const json narrow_config = two_arrays(5, 3, gated, nullptr, nullptr);
    const auto narrow = test::random_floats(weight_count(narrow_config), 2, -0.4f, 0.4f);
    const auto full = embed(narrow, 8, 6, 5, 3, g);
    ASSERT_EQ(full.size(), weight_count(config));

    auto reference = build(narrow_config, narrow);
    auto model = build(config, full);
    auto& s = dynamic_cast<SlimmableWavenet&>(*model);
    for (DSP* m : {reference.get(), model.get()}) {
      m->SetPrewarmOnReset(false);
      m->Reset(48000.0, 32);
    }
    const auto x = test::random_floats(2000, 3);
    const auto expected = run(*reference, x, 32);
    const auto at_full = run(*model, x, 32);
    s.SetSlimmableSize(0.4);
    EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{8, 6}));  // taken over by the next block
    model->Reset(48000.0, 32);
    const auto cut = run(*model, x, 32);
    EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{5, 3}));
    for (std::size_t t = 0; t < x.size(); ++t) {
      ASSERT_NEAR(cut[t], expected[t], 1e-6) << t;
      // A gated cut keeps the first rows of the doubled block as they are
      // (gate rows of the narrow model come from activation rows of the full
      // one), so only the ungated full model equals its zero-padded cut.
      if (!gated) {
        ASSERT_NEAR(at_full[t], expected[t], 1e-6) << t;
      }
    }
  }
}

TEST(SlimmableWavenet, StagingTakesOverAtTheNextBlockWithoutAllocating) {
  const json config = two_arrays(8, 6, false, slim({4, 8}), nullptr);
  auto model = build(config, test::random_floats(weight_count(config), 4, -0.3f, 0.3f));
  auto& s = dynamic_cast<SlimmableWavenet&>(*model);
  model->SetPrewarmOnReset(true);
  model->Reset(48000.0, 64);
  std::vector<float> in(64, 0.1f), out(64);
  float* ip = in.data();
  float* op = out.data();

  s.SetSlimmableSize(0.0);
  EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{8, 6}));
  test::AllocationCounter counter;
  model->process(&ip, &op, 64);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{4, 6}));

  // Asking for the current width clears a waiting model.
  s.SetSlimmableSize(1.0);
  s.SetSlimmableSize(0.2);
  model->process(&ip, &op, 64);
  EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{4, 6}));

  // A staged model was reset and prewarmed like the current one: its first
  // block on silence is already the settled value.
  s.SetSlimmableSize(1.0);
  std::fill(in.begin(), in.end(), 0.0f);
  model->process(&ip, &op, 64);
  EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{8, 6}));
  auto fresh = build(config, test::random_floats(weight_count(config), 4, -0.3f, 0.3f));
  fresh->SetPrewarmOnReset(true);
  fresh->Reset(48000.0, 64);
  std::vector<float> expected(64);
  float* ep = expected.data();
  fresh->process(&ip, &ep, 64);
  EXPECT_EQ(out, expected);
}

// Each cut builds its own condition model from the kept description.
TEST(SlimmableWavenet, CutsKeepTheConditionModel) {
  json config = {{"layers",
                  {{{"input_size", 1}, {"condition_size", 2}, {"head_size", 1}, {"channels", 6}, {"kernel_size", 2},
                    {"dilations", {1, 2}}, {"activation", "Tanh"}, {"gated", false}, {"head_bias", true},
                    {"slimmable", slim({3, 6})}}}},
                 {"condition_dsp", test::linear_condition_dsp()},
                 {"head", nullptr},
                 {"head_scale", 0.9}};
  const auto w = test::random_floats(weight_count(config), 7, -0.3f, 0.3f);
  auto model = build(config, w);
  auto& s = dynamic_cast<SlimmableWavenet&>(*model);
  model->SetPrewarmOnReset(false);
  model->Reset(48000.0, 16);
  s.SetSlimmableSize(0.0);
  const auto y = run(*model, test::random_floats(64, 8), 16);
  EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{3}));
  double energy = 0.0;
  for (float v : y) energy += static_cast<double>(v) * v;
  EXPECT_TRUE(std::isfinite(energy));
  EXPECT_GT(energy, 0.0);
}

TEST(SlimmableWavenet, RefusesWhatItCannotBuildOrCut) {
  const json config = two_arrays(8, 6, false, slim({4, 8}), nullptr);
  const auto w = test::random_floats(weight_count(config), 5, -0.3f, 0.3f);
  auto make = [&](json c) { return error_of([&] { build(c, w); }); };
  EXPECT_EQ(make(two_arrays(8, 6, false, slim({8, 4}), nullptr)), "SlimmableWavenet: allowed_channels must be sorted ascending");
  EXPECT_EQ(make(two_arrays(8, 6, false, slim({4, 6}), nullptr)),
            "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
  EXPECT_EQ(make(two_arrays(8, 6, false, slim(json::array()), nullptr)),
            "SlimmableWavenet: at least one layer array must have allowed_channels");
  EXPECT_EQ(make(two_arrays(8, 6, false, slim({4, "8"}), nullptr)), "[json.exception.type_error.302] type must be number, but is string");
  json headed = config;
  headed["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};
  EXPECT_EQ(make(headed), "SlimmableWavenet: post-stack head is not supported");
  EXPECT_EQ(error_of([&] {
              SlimmableWavenet(std::vector<wavenet::LayerArrayParams>{}, {}, 1, 1.0f, false, nullptr, {}, 48000.0);
            }),
            "SlimmableWavenet: at least one layer array is required");

  // Allowed lists from other JSON forms: booleans count as 0 or 1, floats
  // truncate, and without "allowed_channels" every width from 1 up is allowed.
  auto m = build(two_arrays(8, 6, false, slim({true, 2.9, 8}), {{"method", "slice_channels_uniform"}}), w);
  EXPECT_EQ(dynamic_cast<SlimmableWavenet&>(*m)._get_channels_for_slimmable_size(0.5), (std::vector<int>{2, 4}));
  // The configuration may sit under "model".
  auto wrapped = slimmable_wavenet::create_config({{"model", config}}, 48000.0)->create(w, 48000.0);
  EXPECT_EQ(dynamic_cast<SlimmableWavenet&>(*wrapped).GetSlimmableSizeBreakpoints(), (std::vector<double>{0.5}));

  // A head convolution wider than one tap cannot be cut: the model keeps
  // running at its width.
  json wide_head = config;
  wide_head["layers"][0].erase("head_size");
  wide_head["layers"][0].erase("head_bias");
  wide_head["layers"][0]["head"] = {{"out_channels", 6}, {"kernel_size", 2}, {"bias", false}};
  auto wh = build(wide_head, test::random_floats(weight_count(wide_head), 6, -0.3f, 0.3f));
  auto& whs = dynamic_cast<SlimmableWavenet&>(*wh);
  EXPECT_EQ(error_of([&] { whs.SetSlimmableSize(0.0); }),
            "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
            "implemented)");
  EXPECT_EQ(whs.GetCurrentChannels(), (std::vector<int>{8, 6}));
}

}  // namespace
}  // namespace nam
