/*
 * Checks the capture-layout WaveNet models from three sides: which configurations are recognised,
 * how close the output comes to the general WaveNet and to numpy, and which properties must hold
 * bit for bit. Helpers build a matching JSON configuration and a random weight stream of the right
 * length, then feed a signal through a model block by block. Comparisons with the general WaveNet
 * or numpy allow for rounding, while those across planar paths, block splits and prepared states
 * compare bits. Models carry history from call to call, so two runs are comparable only from the
 * same starting state.
 */
#include "amp/nam/a2_fast.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"
#include "amp/nam/wavenet.h"
#include "amp/nam/wavenet_config.h"

namespace nam {
namespace {

using nlohmann::json;
using test::error_of;
using namespace wavenet::a2_fast;

// The baseline that passes the shape test for 3 or 8 channels; the refusal cases start from it and
// change one thing, so a refusal can be traced to that change.
json a2_config(int channels) {
  json activation = json::array();
  for (int i = 0; i < kNumLayers; ++i) activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  return {{"layers",
           {{{"input_size", 1},
             {"condition_size", 1},
             {"channels", channels},
             {"bottleneck", channels},
             {"kernel_sizes", kKernelSizes},
             {"dilations", kDilations},
             {"activation", activation},
             {"gating_mode", std::vector<std::string>(kNumLayers, "none")},
             {"layer1x1", {{"active", true}, {"groups", 1}}},
             {"head1x1", {{"active", false}, {"out_channels", channels}, {"groups", 1}}},
             {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}}}},
          {"head", nullptr},
          {"head_scale", 0.5}};
}

// Applies a change to the layer array (null removes the key).
json with_layer(json config, const json& change) {
  // A changed member is replaced whole, not merged: a new head1x1 of {"active": true} also drops
  // out_channels and groups. A null erases the key, so this helper cannot store a null at the top
  // level of the layer array.
  for (const auto& [k, v] : change.items()) {
    if (v.is_null())
      config["layers"][0].erase(k);
    else
      config["layers"][0][k] = v;
  }
  return config;
}

// The stream length must match the channel count exactly, since the models reject a stream that is
// one value short or long. The same seed gives the same weights, which the recorded digests depend
// on.
std::vector<float> weights(int channels, uint32_t seed, float scale = 0.3f) {
  return test::random_floats(static_cast<std::size_t>(weight_count(channels)), seed, -scale, scale);
}

// The input in blocks of the given lengths, cycled.
std::vector<float> run(DSP& m, std::vector<float> x, std::vector<int> blocks, uint64_t* allocations = nullptr) {
  // The output is allocated before any counter exists, so it does not show up in the allocation
  // count.
  std::vector<float> y(x.size());
  std::size_t t = 0;
  // The loop ends on t, not b, so the block lengths must be positive. With 12000 samples and
  // lengths 17, 512, 1, 200, sixteen rounds of 730 cover 11680; then come 17 and a final block cut
  // from 512 to 303.
  for (std::size_t b = 0; t < x.size(); ++b) {
    const int n = std::min<int>(blocks[b % blocks.size()], static_cast<int>(x.size() - t));
    float* ip = x.data() + t;
    float* op = y.data() + t;
    // A new counter per block, read straight after process, limits the count to what process
    // itself allocates.
    test::AllocationCounter counter;
    m.process(&ip, &op, n);
    if (allocations) *allocations += counter.count();
    t += static_cast<std::size_t>(n);
  }
  return y;
}

// Stricter than comparing floats: 0.0 and -0.0 differ here, and a NaN equals another with the same
// bits. The size test comes first so that memcmp stays within both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// FNV-1a over a signal's bits.
uint64_t digest(const std::vector<float>& y) {
  uint64_t h = 0xcbf29ce484222325u;
  for (float v : y) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // The bytes are taken from the lowest up by shifting, so the digest does not depend on the
    // machine's byte order.
    for (int i = 0; i < 4; ++i) h = (h ^ ((bits >> (8 * i)) & 0xffu)) * 0x100000001b3u;
  }
  return h;
}

// Unsupported paths are left out because creating a model on one throws. Scalar comes first and is
// supported everywhere, so tests that keep their first result as the yardstick compare the vector
// paths with scalar.
std::vector<PlanarPath> paths() {
  std::vector<PlanarPath> p;
  for (auto path : {PlanarPath::scalar, PlanarPath::avx2, PlanarPath::avx512})
    if (planar_path_supported(path)) p.push_back(path);
  return p;
}

TEST(A2Shape, RecognisesTheCaptureLayoutOnly) {
  // -1 is no valid channel count, so it shows whether the test wrote to the output.
  int c = -1;
  EXPECT_TRUE(is_a2_shape(a2_config(8), &c));
  EXPECT_EQ(c, 8);
  EXPECT_TRUE(is_a2_shape(a2_config(3), &c));
  EXPECT_EQ(c, 3);
  EXPECT_TRUE(is_a2_shape(a2_config(3), nullptr));

  json two = a2_config(8);
  two["layers"].push_back(two["layers"][0]);
  json no_scale = a2_config(8);
  no_scale.erase("head_scale");
  json top_head = a2_config(8);
  top_head["head"] = json::object();
  json kernel_float = a2_config(8);
  // A kernel size must be stored as an integer, whereas a channel count of 8.0 is accepted in the
  // table below.
  kernel_float["layers"][0]["kernel_sizes"][0] = 6.0;
  json leaky_string = a2_config(8);
  leaky_string["layers"][0]["activation"] = "LeakyReLU";
  json short_gating = a2_config(8);
  short_gating["layers"][0]["gating_mode"].erase(0);
  json slope = a2_config(8);
  // One deviating layer out of 23 is enough for a refusal, even with a slope off by only 0.0001.
  slope["layers"][0]["activation"][5]["negative_slope"] = 0.0101;
  json in2 = a2_config(8);
  in2["in_channels"] = 2;
  // The table also pins down the lenient cases. A FiLM entry counts as absent when it is false, an
  // empty object or marked inactive, but the number 1 is refused; "gated" is refused when true,
  // yet a string there is let through.
  struct Case {
    const char* name;
    json config;
    bool a2;
  } cases[] = {
      {"two layer arrays", two, false},
      {"no head scale", no_scale, false},
      {"top-level head", top_head, false},
      {"kernel size as 6.0", kernel_float, false},
      {"activation as one string", leaky_string, false},
      {"22 gating modes", short_gating, false},
      {"another slope", slope, false},
      {"two input channels", in2, false},
      {"slimmable", with_layer(a2_config(8), {{"slimmable", {{"method", "slice_channels_uniform"}}}}), false},
      {"channels 8.0", with_layer(a2_config(8), {{"channels", 8.0}}), true},
      {"4 channels", with_layer(a2_config(8), {{"channels", 4}, {"bottleneck", 4}}), false},
      {"no bottleneck", with_layer(a2_config(8), {{"bottleneck", nullptr}}), false},
      {"gated false", with_layer(a2_config(8), {{"gated", false}}), true},
      {"gated as a string", with_layer(a2_config(8), {{"gated", "yes"}}), true},
      {"gated true", with_layer(a2_config(8), {{"gated", true}}), false},
      {"no gating mode", with_layer(a2_config(8), {{"gating_mode", nullptr}}), true},
      {"FiLM false", with_layer(a2_config(8), {{"conv_pre_film", false}}), true},
      {"FiLM empty object", with_layer(a2_config(8), {{"conv_post_film", json::object()}}), true},
      {"FiLM inactive", with_layer(a2_config(8), {{"activation_pre_film", {{"active", false}}}}), true},
      {"FiLM as 1", with_layer(a2_config(8), {{"head1x1_post_film", 1}}), false},
      {"FiLM active", with_layer(a2_config(8), {{"layer1x1_post_film", {{"active", true}}}}), false},
      {"secondary nulls", with_layer(a2_config(8), {{"secondary_activation", std::vector<json>(23)}}), true},
      {"head 1x1 active", with_layer(a2_config(8), {{"head1x1", {{"active", true}}}}), false},
      {"no layer 1x1", with_layer(a2_config(8), {{"layer1x1", nullptr}}), false},
      {"grouped layer 1x1", with_layer(a2_config(8), {{"layer1x1", {{"active", true}, {"groups", 2}}}}), false},
      {"head without bias", with_layer(a2_config(8), {{"head", {{"out_channels", 1}, {"kernel_size", 16}}}}), false},
      {"head kernel 15", with_layer(a2_config(8), {{"head", {{"out_channels", 1}, {"kernel_size", 15}, {"bias", true}}}}),
       false},
      {"grouped input", with_layer(a2_config(8), {{"groups_input", 2}}), false},
  };
  for (const auto& k : cases) {
    int out = -1;
    EXPECT_EQ(is_a2_shape(k.config, &out), k.a2) << k.name;
    // On a refusal the output must stay untouched, so a caller may keep a default in it.
    if (!k.a2) {
      EXPECT_EQ(out, -1) << k.name;
    }
  }
  // A member of the wrong kind raises an error instead of answering false, so callers of the shape
  // test must be ready for an exception.
  EXPECT_THROW(is_a2_shape(with_layer(a2_config(8), {{"channels", "8"}}), nullptr), json::type_error);
  json not_object = a2_config(8);
  not_object["layers"][0] = json::array();
  EXPECT_THROW(is_a2_shape(not_object, nullptr), json::type_error);
  EXPECT_EQ(error_of([] { create_a2_fast_config(json::object(), 48000.0); }),
            "create_a2_fast_config: config does not match A2 shape");
}

TEST(A2Models, WeightStreamsAreExact) {
  // For 3 channels: 3 input weights; 9 * 156 = 1404 convolution weights, 156 being the sum of the
  // kernel sizes; 23 * 18 = 414 for the biases, mixins and 1x1 parts; 48 head taps and 2 final
  // values. Together 1871.
  EXPECT_EQ(weight_count(3), 1871);
  EXPECT_EQ(weight_count(8), 12146);
  for (int c : {3, 8}) {
    const auto w = weights(c, 1);
    auto reference = create_a2_fast_reference_model(c, w, 48000.0);
    auto planar = create_a2_planar_model(c, w, 48000.0);
    EXPECT_EQ(reference->GetPrewarmSamples(), 6347);
    EXPECT_EQ(planar->GetPrewarmSamples(), 6347);
    // One value too few and one too many are the nearest misses, so a reader that is off by one
    // anywhere in the layout fails here.
    auto shorter = w, longer = w;
    shorter.pop_back();
    longer.push_back(0.0f);
    EXPECT_EQ(error_of([&] { create_a2_fast_reference_model(c, shorter, 48000.0); }),
              "A2FastModel: weight stream exhausted");
    EXPECT_EQ(error_of([&] { create_a2_fast_reference_model(c, longer, 48000.0); }),
              "A2FastModel: weight stream has 1 trailing values");
    EXPECT_EQ(error_of([&] { create_a2_planar_model(c, shorter, 48000.0); }),
              "A2PlanarModel: weight stream exhausted");
    EXPECT_EQ(error_of([&] { create_a2_planar_model(c, longer, 48000.0); }),
              "A2PlanarModel: weight stream has 1 trailing values");
  }
  // The two factories treat an unsupported count differently: the planar one returns null, the
  // reference one throws. The empty stream shows that the count is tested before the weights are
  // read.
  EXPECT_EQ(create_a2_planar_model(4, {}, 48000.0), nullptr);
  EXPECT_EQ(error_of([] { create_a2_fast_reference_model(4, {}, 48000.0); }),
            "create_a2_fast_reference_model: unsupported channel count 4");
}

// The planar and reference models against the general WaveNet built from the
// same description (itself checked against numpy), and the reader's routing.
TEST(A2Models, AgreeWithTheGeneralWaveNet) {
  for (int c : {3, 8}) {
    SCOPED_TRACE(c);
    const auto w = weights(c, 10 + c);
    auto general = wavenet::parse_config_json(a2_config(c), 48000.0).create(w, 48000.0);
    // If the parser ever returned a dedicated model here, the comparison below would no longer
    // have an independent side.
    ASSERT_NE(dynamic_cast<wavenet::WaveNet*>(general.get()), nullptr);
    auto reference = create_a2_fast_reference_model(c, w, 48000.0);
    auto planar = create_a2_planar_model(c, w, 48000.0);
    auto routed = wavenet::create_config(a2_config(c), 48000.0)->create(w, 48000.0);
    EXPECT_EQ(dynamic_cast<wavenet::WaveNet*>(routed.get()), nullptr);
    for (DSP* m : {general.get(), reference.get(), planar.get(), routed.get()}) {
      // Prewarming is switched off before Reset, because Reset would otherwise run it. The outputs
      // then include the start-up from empty history.
      m->SetPrewarmOnReset(false);
      m->Reset(48000.0, 64);
    }
    // 9000 samples exceed the 6347 that the layers and head look back over, so the later outputs
    // depend on the full history, including the longest dilations.
    const auto x = test::random_floats(9000, 3);
    const auto expected = run(*general, x, {64});
    double peak = 0.0;
    for (float v : expected) peak = std::max(peak, static_cast<double>(std::abs(v)));
    // Without this floor, an almost silent output would pass the tolerance below whatever the
    // models computed.
    ASSERT_GT(peak, 1e-3);
    for (DSP* m : {reference.get(), planar.get()}) {
      const auto y = run(*m, x, {64});
      double worst = 0.0;
      for (std::size_t t = 0; t < y.size(); ++t)
        worst = std::max(worst, static_cast<double>(std::abs(y[t] - expected[t])));
      // The limit grows with the signal but not below 2e-5: a peak of 0.5 still allows 2e-5, a
      // peak of 4 allows 8e-5.
      EXPECT_LT(worst, 2e-5 * std::max(1.0, peak));
    }
    // The planar model on the right was never reset; its first block sizes the buffers, which also
    // leaves it with empty history.
    EXPECT_TRUE(same_bits(run(*routed, x, {64}), run(*create_a2_planar_model(c, w, 48000.0), x, {64})));
  }
}

// Every instruction set and every block split give the same bits, ring
// rewinds included, and those are the bits recorded when the kernels' steps
// were last rearranged (each value's operations and their order must stay);
// processing allocates nothing.
TEST(A2Planar, BitsDoNotDependOnPathOrBlockSplit) {
  // Channel count and digest of the expected output. The digests hold for exactly these weight
  // seeds, this input and this order of float operations; changing any of them changes the value.
  const std::pair<int, uint64_t> recorded[] = {{3, 0xc207762c6886e641u}, {8, 0x7a7ced85081a50eeu}};
  for (const auto& [c, bits] : recorded) {
    SCOPED_TRACE(c);
    const auto w = weights(c, 20 + c);
    const auto x = test::random_floats(12000, 4);
    std::vector<float> first;
    for (PlanarPath path : paths()) {
      auto m = create_a2_planar_model_with(path, c, w, 48000.0);
      m->SetPrewarmOnReset(false);
      // The slow scalar path once with whole vectors and tails mixed; the
      // vector paths at every split.
      const std::vector<std::vector<int>> splits =
          path == PlanarPath::scalar ? std::vector<std::vector<int>>{{17, 512, 1, 200}}
                                     : std::vector<std::vector<int>>{{512}, {1}, {3}, {4}, {5}, {8}, {31}, {32}, {33},
                                                                     {17, 512, 1, 200}};
      for (const std::vector<int>& blocks : splits) {
        // The model is reused for all splits, so the reset has to clear the history left by the
        // previous one.
        m->Reset(48000.0, 512);
        uint64_t allocations = 0;
        const auto y = run(*m, x, blocks, &allocations);
        EXPECT_EQ(allocations, 0u);
        if (first.empty()) first = y;
        EXPECT_TRUE(same_bits(y, first)) << static_cast<int>(path) << " block " << blocks[0];
      }
    }
    EXPECT_EQ(digest(first), bits) << std::hex << digest(first);
    // Processing in place reads the whole input first.
    auto m = create_a2_planar_model(c, w, 48000.0);
    m->SetPrewarmOnReset(false);
    m->Reset(48000.0, 512);
    // Input and output share this buffer. The model copies a block's input aside before writing,
    // which this run relies on; 12000 samples make 23 blocks of 512 and one of 224.
    std::vector<float> io = x;
    for (std::size_t t = 0; t < io.size(); t += 512) {
      float* p = io.data() + t;
      m->process(&p, &p, static_cast<int>(std::min<std::size_t>(512, io.size() - t)));
    }
    EXPECT_TRUE(same_bits(io, first));
  }
}

TEST(A2Planar, SpecialValuesPassTheActivationAlikeOnEveryPath) {
  // Zero weights but the biases: a layer's pre-activation is its bias, so a
  // negative zero and a subnormal reach the activation as they are.
  std::vector<float> first;
  for (PlanarPath path : paths()) {
    std::vector<float> w(static_cast<std::size_t>(weight_count(8)), 0.0f);
    // Lets the input into channel 0, but the zero convolution and mixin weights stop it there, so
    // the activations see the biases alone.
    w[0] = 1.0f;
    // The first layer's bias follows the 8 input weights and its 8 * 8 * 6 = 384 convolution
    // weights, so it starts at index 392.
    const std::size_t bias0 = 8 + 8 * 8 * 6;
    // The activation scales only values below zero. Negative zero is not below zero and must keep
    // its sign, -1e-40 is scaled within the subnormal range, 1e-39 passes unchanged and -3 becomes
    // -0.03. A path that flushed subnormals or tested the sign bit could differ here.
    w[bias0] = -0.0f;
    w[bias0 + 1] = -1e-40f;
    w[bias0 + 2] = 1e-39f;
    w[bias0 + 3] = -3.0f;
    w[w.size() - 1] = 1.0f;  // head scale
    // Fills the 128 head taps backwards from the third value from the end, leaving the head bias
    // just before the scale at zero.
    for (int k = 0; k < 16 * 8; ++k) w[w.size() - 3 - k] = 0.25f;
    auto m = create_a2_planar_model_with(path, 8, w, 48000.0);
    m->SetPrewarmOnReset(false);
    // 37 is no multiple of 8 or 16, so the vector paths also have to handle leftover frames.
    m->Reset(48000.0, 37);
    const auto y = run(*m, test::random_floats(200, 5), {37});
    if (first.empty()) first = y;
    EXPECT_TRUE(same_bits(y, first)) << static_cast<int>(path);
  }
}

TEST(A2Models, PrewarmIsTakenOnceAndRestored) {
  for (int c : {3, 8}) {
    SCOPED_TRACE(c);
    const auto w = weights(c, 30 + c);
    auto planar = create_a2_planar_model(c, w, 48000.0);
    auto reference = create_a2_fast_reference_model(c, w, 48000.0);
    for (DSP* m : {planar.get(), reference.get()}) {
      m->SetPrewarmOnReset(false);
      m->Reset(48000.0, 64);
      const auto x = test::random_floats(3000, 6);
      const auto cold = run(*m, x, {64});
      // Never prewarmed: nothing to restore, and the history is left alone.
      EXPECT_FALSE(m->RestorePreparedState());
      // The second run starts with the history of the first, so it must differ from the cold run.
      // Had the failed restore cleared the history, both would be equal.
      EXPECT_FALSE(same_bits(run(*m, x, {64}), cold));

      // From here on Reset prewarms, and this first prewarm is the one that saves the frames
      // restored below.
      m->SetPrewarmOnReset(true);
      m->Reset(48000.0, 64);
      // Silence after a prewarm gives the steady-state value.
      const auto quiet = run(*m, std::vector<float>(256, 0.0f), {64});
      // Exact equality is intended: once the histories hold one repeated frame, each silent sample
      // goes through the same operations on the same values.
      for (float v : quiet) EXPECT_EQ(v, quiet[0]);
      ASSERT_TRUE(m->RestorePreparedState());
      const auto warm = run(*m, x, {64});
      EXPECT_TRUE(m->RestorePreparedState());
      EXPECT_TRUE(same_bits(run(*m, x, {64}), warm));
      // A second prewarm must land on the same state as a restore, bit for bit.
      m->prewarm();
      EXPECT_TRUE(same_bits(run(*m, x, {64}), warm));
      // A later reset with another block size only restores.
      m->Reset(48000.0, 100);
      // The reset resizes the histories, so this also shows that the saved frames outlive the
      // buffers they came from.
      EXPECT_TRUE(same_bits(run(*m, x, {100}), warm));
      // A block of no frames changes nothing.
      ASSERT_TRUE(m->RestorePreparedState());
      float dummy = 7.0f;
      float* p = &dummy;
      m->process(&p, &p, 0);
      EXPECT_EQ(dummy, 7.0f);
      // Equality with the warm run shows that the empty block did not move any history position.
      EXPECT_TRUE(same_bits(run(*m, x, {64}), warm));
    }
  }
}

TEST(A2Models, ALongerBlockStartsFromSilence) {
  const auto w = weights(8, 40);
  auto m = create_a2_planar_model(8, w, 48000.0);
  auto fresh = create_a2_planar_model(8, w, 48000.0);
  m->SetPrewarmOnReset(false);
  // Buffers are sized for 32 frames, so the 300-frame block below forces them to grow.
  m->Reset(48000.0, 32);
  const auto x = test::random_floats(300, 7);
  run(*m, x, {32});
  // Growing discards the history of the run before, so the output equals that of a new model. A
  // caller who needs the history kept must reset with its largest block size beforehand.
  EXPECT_TRUE(same_bits(run(*m, x, {300}), run(*fresh, x, {300})));
}

// A block longer than the largest a model holds buffers for runs in pieces
// of that size, after a Reset to a smaller block or none: its output is
// written and its bits are those of the same input in blocks of that size.
TEST(A2Models, BlocksPastTheLargestRunInPiecesOfIt) {
  using Make = std::unique_ptr<DSP> (*)(int, const std::vector<float>&, double);
  // The factories take the weights by value, so these wrappers are needed to fit both into one
  // function pointer type.
  const Make makes[] = {[](int c, const std::vector<float>& w, double r) -> std::unique_ptr<DSP> {
                          return create_a2_planar_model(c, w, r);
                        },
                        [](int c, const std::vector<float>& w, double r) -> std::unique_ptr<DSP> {
                          return create_a2_fast_reference_model(c, w, r);
                        }};
  for (int c : {3, 8}) {
    const auto w = weights(c, 50 + c);
    for (std::size_t k = 0; k < 2; ++k) {
      auto fresh = makes[k](c, w, 48000.0);
      fresh->SetPrewarmOnReset(false);
      // The length is two blocks of the largest size tried, 8193, so a model has to carry its
      // history from one oversized block into the next.
      const auto x = test::random_floats(2 * 8193, 9);
      const auto expected = run(*fresh, x, {kMaxModelBlockFrames});
      for (int n : {4096, 4097, 5000, 8193}) {
        for (bool reset : {false, true}) {
          SCOPED_TRACE(testing::Message() << "channels " << c << " model " << k << " block " << n << " reset "
                                          << reset);
          // A new model for each combination starts with empty history. The buffers may grow on
          // the first piece, when there is nothing to lose; later pieces are no longer than the
          // first, so they do not grow again.
          auto m = makes[k](c, w, 48000.0);
          m->SetPrewarmOnReset(false);
          if (reset) m->Reset(48000.0, 512);
          std::vector<float> y;
          EXPECT_NO_THROW(y = run(*m, x, {n}));
          EXPECT_TRUE(same_bits(y, expected));
        }
      }
    }
  }
}

// The planar model on a model file against the numpy forward pass.
TEST(A2Models, MatchNumpyThroughTheModelReader) {
  test::ScratchDir dir;
  test::ReferenceJob job;
  for (int c : {3, 8}) {
    const auto path = dir / ("a2_" + std::to_string(c) + ".nam");
    // The script path is relative, so the test must run from the directory that holds tools.
    // Single quotes can enclose the configuration because its JSON contains none.
    const std::string cmd = "/usr/bin/python3 tools/make_nam_model.py -o '" + path.string() +
                            "' --architecture WaveNet --sample-rate 48000 --weight-scale 0.3 --seed " +
                            std::to_string(c) + " --config '" + a2_config(c).dump() + "'";
    // Stops here on failure, since the reader below needs the file that the script writes.
    ASSERT_EQ(test::run(cmd), 0) << cmd;
    dspData record;
    auto model = get_dsp(path, record);
    // Confirms that reading from a file also picks the dedicated model, so the numpy comparison
    // does not test the general one by accident.
    EXPECT_EQ(dynamic_cast<wavenet::WaveNet*>(model.get()), nullptr);
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, 64);
    const std::vector<std::vector<float>> x = {test::random_floats(8000, 8)};
    auto y = test::run_blocks(*model, x, 64, 3);
    // The reference side gets the weights as the reader returned them in the record, together with
    // the same input.
    job.add({{"op", "wavenet"}, {"model", path.string()}}, record.weights, x, std::move(y));
  }
  job.check([](const std::vector<double>& ref) {
    // Starting the peak at 1 keeps the tolerance from dropping below 2e-5 for quiet outputs; a
    // peak of 2.5 gives 5e-5.
    double peak = 1.0;
    for (double v : ref) peak = std::max(peak, std::abs(v));
    return 2e-5 * peak;
  });
}

}  // namespace
}  // namespace nam
