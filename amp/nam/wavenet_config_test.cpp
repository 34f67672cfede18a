/*
 * Exercises the configuration reader on small JSON descriptions, mostly a valid three-layer array
 * with a few members patched, so that a changed result or error comes from the patch. Error texts
 * are compared in full, which pins both their wording and the order in which the reader makes its
 * checks. Further tests call the LayerArrayParams constructor directly and follow create_config to
 * the builder it picks.
 */
#include "amp/nam/wavenet_config.h"

#include <gtest/gtest.h>

#include "amp/nam/slimmable_wavenet.h"
#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using activations::ActivationConfig;
using activations::ActivationType;
using nlohmann::json;
using test::error_of;
using wavenet::GatingMode;

// Holds only what the reader requires, so that defaults show. The head size of 2 differs from the
// 4 channels, which reveals a mix-up of the two.
json base_array() {
  return {{"input_size", 1}, {"condition_size", 1}, {"channels", 4},     {"dilations", {1, 2, 4}},
          {"kernel_size", 3}, {"activation", "Tanh"}, {"head_size", 2}, {"head_bias", false}};
}

// A configuration of one layer array, with `changes` applied to the array
// (a null value removes the member).
json with(const json& changes) {
  json a = base_array();
  for (const auto& [k, v] : changes.items()) {
    // Only a top-level null removes a member; nulls inside a list or nested object stay. A test
    // that needs a real null member sets it on the finished configuration instead.
    if (v.is_null())
      a.erase(k);
    else
      a[k] = v;
  }
  // The braces around the array make a list of one element, so errors speak of "Layer array 0".
  return {{"layers", {a}}, {"head_scale", 0.5}};
}

// The rate of -1 has no effect here, since it is only compared when a condition model is present.
wavenet::LayerArrayParams parsed(const json& changes) {
  return wavenet::parse_config_json(with(changes), -1.0).layer_array_params.at(0);
}

TEST(WaveNetConfigTest, DefaultsAndCopiesPerLayer) {
  const auto p = parsed(json::object());
  // The single kernel_size of 3 is repeated for each of the three dilations.
  EXPECT_EQ(p.kernel_sizes, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(p.bottleneck, 4);
  EXPECT_EQ(p.activation_configs.size(), 3u);
  EXPECT_EQ(p.gating_modes, std::vector<GatingMode>(3, GatingMode::NONE));
  EXPECT_EQ(p.secondary_activation_configs[2].type, ActivationType::Tanh);  // the empty configuration
  EXPECT_TRUE(p.layer1x1.active);
  EXPECT_FALSE(p.head1x1.active);
  // The default width comes from the 4 channels, although the head1x1 convolution is inactive.
  EXPECT_EQ(p.head1x1.out_channels, 4);
  EXPECT_EQ(p.head_kernel_size, 1);
  EXPECT_EQ(p.head_dilation, 1);
  EXPECT_FALSE(p.conv_pre_film.active);
  EXPECT_EQ(p.groups_input, 1);

  const auto gated = parsed({{"gating_mode", "gated"}});
  EXPECT_EQ(gated.gating_modes, std::vector<GatingMode>(3, GatingMode::GATED));
  // Without a secondary activation, a gated layer gets a sigmoid.
  EXPECT_EQ(gated.secondary_activation_configs[1].type, ActivationType::Sigmoid);
  // Only the gating_mode spelling reads secondary_activation, so the ReLU given here must not
  // appear.
  const auto legacy = parsed({{"gated", true}, {"secondary_activation", "ReLU"}});
  EXPECT_EQ(legacy.gating_modes[0], GatingMode::GATED);
  EXPECT_EQ(legacy.secondary_activation_configs[0].type, ActivationType::Sigmoid);  // ignored

  // The null in first place is accepted because the first layer's mode is none and its secondary
  // entry is not parsed. The activation list mixes plain names with an object carrying a
  // parameter.
  const auto mixed = parsed({{"gating_mode", {"none", "blended", "gated"}},
                             {"secondary_activation", {nullptr, "Tanh", "ReLU"}},
                             {"activation", {"ReLU", "SiLU", {{"type", "LeakyReLU"}, {"negative_slope", 0.1}}}}});
  EXPECT_EQ(mixed.gating_modes[1], GatingMode::BLENDED);
  EXPECT_EQ(mixed.secondary_activation_configs[2].type, ActivationType::ReLU);
  EXPECT_EQ(mixed.activation_configs[2].negative_slope, 0.1f);

  // Covers the spellings of a film: false is off, an empty object is on with defaults, an explicit
  // active member wins, and groups alone still switches it on. In the third case shift keeps its
  // default of true while the film is off.
  const auto films = parsed({{"conv_pre_film", false}, {"conv_post_film", json::object()},
                             {"activation_pre_film", {{"active", false}}}, {"head1x1_post_film", {{"groups", 2}}}});
  EXPECT_FALSE(films.conv_pre_film.active);
  EXPECT_TRUE(films.conv_post_film.active && films.conv_post_film.shift);
  EXPECT_FALSE(films.activation_pre_film.active);
  EXPECT_TRUE(films.activation_pre_film.shift);
  EXPECT_EQ(films.head1x1_post_film.groups, 2);

  // An array's own head object may leave out head_dilation, which then is 1.
  const auto head = parsed({{"head", {{"out_channels", 3}, {"kernel_size", 2}, {"bias", true}}}});
  EXPECT_EQ(head.head_size, 3);
  EXPECT_EQ(head.head_kernel_size, 2);
  EXPECT_EQ(head.head_dilation, 1);
  EXPECT_TRUE(head.head_bias);
  const auto legacy_head = parsed({{"head", nullptr}, {"head_size", 8}});
  EXPECT_EQ(legacy_head.head_size, 8);
  EXPECT_FALSE(legacy_head.head_bias);

  // Numbers convert as the JSON library converts them; booleans count 0 or 1.
  EXPECT_EQ(parsed({{"channels", 4.9}, {"bottleneck", true}}).bottleneck, 1);
  EXPECT_EQ(parsed({{"channels", 4.9}}).channels, 4);

  // A top-level head takes the last array's head size when it gives none.
  json top = with(json::object());
  // A null in_channels counts as not given, so the width has to come out as the base array's
  // head_size of 2.
  top["head"] = {{"in_channels", nullptr}, {"channels", 3}, {"out_channels", 1}, {"kernel_sizes", {1}},
                 {"activation", "Tanh"}};
  top["in_channels"] = 1;
  const auto c = wavenet::parse_config_json(top, -1.0);
  EXPECT_TRUE(c.with_head);
  EXPECT_EQ(c.head_params->in_channels, 2);
  EXPECT_EQ(c.head_scale, 0.5f);
}

// Covers errors with fixed texts. Those from per-layer counts and from the array's own head name
// the array, while errors from the activation and gating parsers come without that prefix.
TEST(WaveNetConfigTest, ErrorsNameTheArrayAndTheSizes) {
  const std::string p = "Layer array 0: ";
  // The secondary_activation rows reach different checks. With modes none, blended, none the
  // single entry runs out at the second layer, giving "at least 2"; with three times none no entry
  // is needed, so the final size comparison reports 1 against 3. The empty dilations row passes
  // the reader's own count checks, as every list has length 0, and fails in the LayerArrayParams
  // constructor.
  const std::pair<json, std::string> table[] = {
      {with({{"kernel_sizes", {3, 3}}, {"kernel_size", nullptr}}),
       p + "kernel_sizes array size (2) must match dilations size (3)"},
      {with({{"kernel_sizes", {3, 3, 3}}}), p + "only one of kernel_size (int) or kernel_sizes (array) may be provided"},
      {with({{"kernel_sizes", 3}, {"kernel_size", nullptr}}), p + "kernel_sizes must be an array"},
      {with({{"kernel_size", nullptr}}), p + "either kernel_size (int) or kernel_sizes (array) must be provided"},
      {with({{"activation", {"Tanh"}}}), p + "activation array size (1) must match dilations size (3)"},
      {with({{"activation", nullptr}}), "Invalid activation config: expected string or object"},
      {with({{"activation", "Swish"}}), "Unknown activation type: Swish"},
      {with({{"gating_mode", "GATED"}}), "Invalid gating_mode: GATED"},
      {with({{"gating_mode", {"none", "blended", "none"}}, {"secondary_activation", {"Tanh"}}}),
       p + "secondary_activation array size must be at least 2"},
      {with({{"gating_mode", {"none", "none"}}}), p + "gating_mode array size (2) must match dilations size (3)"},
      {with({{"gating_mode", {"none", "none", "none"}}, {"secondary_activation", {nullptr}}}),
       p + "secondary_activation array size (1) must match dilations size (3)"},
      {with({{"layer1x1", {{"active", false}, {"groups", 1}}}, {"layer1x1_post_film", json::object()}}),
       p + "layer1x1_post_film cannot be active when layer1x1.active is false"},
      {with({{"head", 4}}), p + "'head' must be a JSON object"},
      {with({{"head", {{"out_channels", 3}, {"kernel_size", 0}, {"bias", true}}}}), p + "head.kernel_size must be >= 1"},
      {with({{"head_size", nullptr}}),
       p + "expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and 'head_bias'"},
      {with({{"dilations", json::array()}}), "LayerArrayParams: kernel_sizes must not be empty"},
      {with({{"channels", 1e12}}), "WaveNet config: \"channels\" is out of range"},
      {{{"layers", json::array()}, {"head_scale", 1.0}}, "WaveNet config requires at least one layer array"},
  };
  for (const auto& [config, message] : table) {
    const json copy = config;
    // C++17 does not let a lambda capture a structured binding directly, so config is bound again
    // by name in the capture list.
    EXPECT_EQ(error_of([&, &config = config] { wavenet::parse_config_json(config, -1.0); }), message) << config.dump();
    EXPECT_EQ(config, copy);  // the caller's JSON is left as it was
  }

  // Set after with(), which would have erased the null. Present but null is an error here, whereas
  // an absent member would give the sigmoid.
  json null_secondary = with({{"gating_mode", "gated"}});
  null_secondary["layers"][0]["secondary_activation"] = nullptr;
  EXPECT_EQ(error_of([&] { wavenet::parse_config_json(null_secondary, -1.0); }),
            "Invalid activation config: expected string or object");

  json top = with(json::object());
  // The head asks for 4 channels, the array's channel count, but the array's head delivers 2.
  top["head"] = {{"in_channels", 4}, {"channels", 3}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};
  EXPECT_EQ(error_of([&] { wavenet::parse_config_json(top, -1.0); }),
            "WaveNet config: head.in_channels (4) must equal last layer's head_size (2)");
  // The width has to be put right first, because it is checked before the kernel sizes.
  top["head"]["in_channels"] = 2;
  top["head"]["kernel_sizes"] = json::array();
  EXPECT_EQ(error_of([&] { wavenet::parse_config_json(top, -1.0); }),
            "WaveNet config: head.kernel_sizes must be non-empty");
}

// These failures surface as json::exception, which the reader's own std::runtime_error checks
// would not satisfy.
TEST(WaveNetConfigTest, MissingOrMistypedMembersFailThroughTheJsonLibrary) {
  json no_layers = with(json::object());
  no_layers.erase("layers");
  json no_scale = with(json::object());
  no_scale.erase("head_scale");
  // The dilations object has three members, so it passes the count checks as if it were three
  // layers and is refused only when its values are read. A "layers" object likewise has a size but
  // cannot be indexed by number, and a layer array that is the number 1 fails at its first
  // required member.
  const json cases[] = {
      no_layers,
      no_scale,
      with({{"layer1x1", {{"active", true}}}}),
      with({{"head1x1", {{"active", true}, {"groups", 1}}}}),
      with({{"channels", nullptr}}),
      with({{"conv_pre_film", true}}),
      with({{"dilations", {{"a", 1}, {"b", 2}, {"c", 3}}}}),
      with({{"head", {{"out_channels", 3}, {"kernel_size", 2}}}}),
      with({{"head_bias", nullptr}}),
      {{"layers", {{"a", 1}}}, {"head_scale", 1.0}},
      {{"layers", {1}}, {"head_scale", 1.0}},
  };
  // The dump in the message tells which case failed, as the cases carry no names.
  for (const auto& c : cases)
    EXPECT_THROW(wavenet::parse_config_json(c, -1.0), json::exception) << c.dump();
}

// Calls the constructor directly, since the reader's own checks would stop most of these
// mismatches before it.
TEST(WaveNetConfigTest, LayerArraySettingsCheckTheirShape) {
  const std::vector<ActivationConfig> acts(3), two(2);
  const std::vector<GatingMode> modes(3, GatingMode::NONE);
  // Varies only the four arguments whose checks are under test; everything else stays valid for
  // three layers.
  auto make = [&](int head_kernel, std::vector<int> kernels, std::vector<int> dilations,
                  const std::vector<ActivationConfig>& a) {
    return error_of([&] {
      wavenet::LayerArrayParams(1, 1, 1, 1, head_kernel, 4, 4, kernels, dilations, a, modes, false, 1, 1, {}, {}, acts,
                                {}, {}, {}, {}, {}, {}, {}, {});
    });
  };
  // Every list but the activations is empty here too, so this also pins that the head kernel size
  // is checked first.
  EXPECT_EQ(make(0, {}, {}, acts), "LayerArrayParams: head_kernel_size must be >= 1");
  EXPECT_EQ(make(1, {}, {}, acts), "LayerArrayParams: kernel_sizes must not be empty");
  EXPECT_EQ(make(1, {3, 3}, {1, 2, 4}, acts), "LayerArrayParams: dilations size (3) must match kernel_sizes size (2)");
  EXPECT_EQ(make(1, {3, 3, 3}, {1, 2, 4}, two),
            "LayerArrayParams: dilations size (3) must match activation_configs size (2)");
  // The matching case shows that the failures above come from the sizes and not from the fixed
  // arguments.
  EXPECT_EQ(make(1, {3, 3, 3}, {1, 2, 4}, acts), "(no error)");
}

TEST(WaveNetConfigTest, RoutingAndTheConditionModelsRate) {
  json slim = with(json::object());
  slim["layers"].push_back(base_array());
  // An empty slimmable object names no method, so the search has to go on to the second array,
  // which decides the route.
  slim["layers"][0]["slimmable"] = json::object();
  slim["layers"][1]["slimmable"] = {{"method", "slice_channels_uniform"}};
  auto routed = wavenet::create_config(slim, 48000.0);
  // The builders share the ModelConfig base, so the route taken shows only in the dynamic type.
  EXPECT_NE(dynamic_cast<slimmable_wavenet::SlimmableWavenetConfig*>(routed.get()), nullptr);
  slim["layers"][1]["slimmable"] = {{"method", "other"}};
  EXPECT_EQ(error_of([&] { wavenet::create_config(slim, 48000.0); }),
            "SlimmableWavenet: unsupported slimmable method 'other'");
  // A null slimmable is skipped like an absent one, which leads back to the general reader.
  slim["layers"][1]["slimmable"] = nullptr;
  EXPECT_NE(dynamic_cast<wavenet::WaveNetConfig*>(wavenet::create_config(slim, 48000.0).get()), nullptr);

  json conditioned = with(json::object());
  conditioned["condition_dsp"] = {{"version", "0.5.4"},
                                  {"architecture", "Linear"},
                                  {"config", {{"receptive_field", 1}, {"bias", false}}},
                                  {"weights", {1.0}}};
  // The description states no sample rate, which the condition model reports as -1.
  EXPECT_EQ(error_of([&] { wavenet::parse_config_json(conditioned, 48000.0); }),
            "Condition DSP expected sample rate (-1) doesn't match WaveNet expected sample rate (48000!\n");
  // 44100.5 has exactly six significant digits, the most the message prints, so the half survives.
  conditioned["condition_dsp"]["sample_rate"] = 44100.5;
  EXPECT_EQ(error_of([&] { wavenet::parse_config_json(conditioned, 48000.0); }),
            "Condition DSP expected sample rate (44100.5) doesn't match WaveNet expected sample rate (48000!\n");
  // Given as an integer, the rate still compares equal to 48000.0, and the built condition model
  // is kept in the record.
  conditioned["condition_dsp"]["sample_rate"] = 48000;
  EXPECT_NE(wavenet::parse_config_json(conditioned, 48000.0).condition_dsp, nullptr);

  // Registered once, under "WaveNet".
  EXPECT_TRUE(ConfigParserRegistry::instance().has("WaveNet"));
}

}  // namespace
}  // namespace nam
