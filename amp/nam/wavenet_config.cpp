/*
 * Reads a JSON model description into WaveNet settings records and builds the model from them. The
 * registry entry bounds the layer count, then picks the channel-slimmable, fixed-shape or general
 * builder. The general path reads the condition model first, then each layer array, then the
 * post-stack head, and leaves the results in a WaveNetConfig, whose create hands them over to the
 * model. The small readers at the top differ in how they treat absent, null and mistyped members,
 * and the order of the checks decides which error a faulty description reports.
 */
#include "amp/nam/wavenet_config.h"

#include <charconv>
#include <stdexcept>
#include <string>

#include "amp/nam/a2_fast.h"
#include "amp/nam/config_read.h"
#include "amp/nam/slimmable_wavenet.h"
#include "amp/nam/wavenet.h"

namespace nam {
namespace wavenet {

using nlohmann::json;
using activations::ActivationConfig;

namespace {

// Passed to the number reader, whose errors then begin as in: WaveNet config: "channels" is out of
// range.
constexpr const char* kName = "WaveNet";

// Answers false for anything but an object, so a layer array given as the number 1 passes the
// optional members and fails at the first required one, "channels", through member().
bool has(const json& object, const char* key) { return object.is_object() && object.contains(key); }

// The member, or null when it is absent; a value that is not an object
// fails with the JSON library's own lookup error.
const json& member(const json& object, const char* key) {
  // Static because a reference to it is returned. An absent "channels" therefore arrives at
  // read_int as null and is refused there.
  static const json null_value;
  if (!object.is_object()) return object.at(key);
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Treats an explicit null as absent, where has() counts it as present. "head": null thus means no
// head, while "secondary_activation": null is still handed to the activation reader and fails.
bool has_value(const json& object, const char* key) { return has(object, key) && !object.at(key).is_null(); }

// Drops the fraction, so 4.9 reads as 4; booleans read as 0 or 1, and a number beyond the range of
// int, such as 1e12, throws.
int read_int(const json& value, const char* key) { return nam::detail::truncating_int(value, key, kName); }

std::vector<int> read_ints(const json& value, const char* key) {
  // Iterating a JSON object visits its values, so without this check {"a": 1, "b": 2} would pass
  // for the list 1, 2.
  if (!value.is_array())
    throw json::type_error::create(302, "type must be array, but is " + std::string(value.type_name()), &value);
  std::vector<int> v;
  v.reserve(value.size());
  for (const auto& e : value) v.push_back(read_int(e, key));
  return v;
}

// A double as the standard stream writes it by default (six significant
// digits, 48000 as "48000"), whatever the locale.
std::string format_rate(double v) {
  // Six significant digits with sign, point and exponent fit easily, so the error code is not
  // looked at. to_chars writes no terminating zero, hence the string is built from the pointer
  // range: 44100.5 gives "44100.5", -1.0 gives "-1".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

// Absent or false means inactive, but an object switches the film on unless it says otherwise: {}
// gives active, with shift, in one group.
_FiLMParams read_film(const json& la, const char* key) {
  if (!has(la, key) || la.at(key) == json(false)) return {false, false, 1};
  const json& f = la.at(key);
  // value() refuses what is not an object (true, a number) itself.
  _FiLMParams p;
  p.active = f.value("active", true);
  p.shift = f.value("shift", true);
  p.groups = f.contains("groups") ? read_int(f.at("groups"), "groups") : 1;
  return p;
}

// Two parallel lists with one entry per layer. A layer whose mode is NONE still holds a place in
// secondary, filled with the default configuration, so that both lists share one index.
struct Gating {
  std::vector<GatingMode> modes;
  std::vector<ActivationConfig> secondary;
};

// Accepts three spellings: a gating_mode array with one mode per layer, a single gating_mode
// string for all n layers, or the older boolean "gated", which is looked at only when gating_mode
// is absent.
Gating read_gating(const json& la, std::size_t n, const std::string& prefix) {
  const ActivationConfig sigmoid = ActivationConfig::simple(activations::ActivationType::Sigmoid);
  const ActivationConfig empty{};
  const bool has_secondary = has(la, "secondary_activation");
  const json& s = member(la, "secondary_activation");
  Gating g;
  if (has(la, "gating_mode") && la.at("gating_mode").is_array()) {
    const json& modes = la.at("gating_mode");
    // Walks the modes as given and compares their count with n only afterwards, so a secondary
    // list that is too short fails at the layer needing it. Modes none, blended, none with one
    // secondary entry stop at k = 1, asking for at least 2.
    for (std::size_t k = 0; k < modes.size(); ++k) {
      const GatingMode mode = gating_mode_from_string(modes.at(k).get<std::string>());
      g.modes.push_back(mode);
      // The secondary entry of an ungated layer is never parsed, so a null in that place is
      // accepted.
      if (mode == GatingMode::NONE) {
        g.secondary.push_back(empty);
      } else if (!has_secondary) {
        g.secondary.push_back(sigmoid);
      } else if (s.is_array()) {
        if (s.size() < k + 1)
          throw std::runtime_error(prefix + "secondary_activation array size must be at least " + std::to_string(k + 1));
        g.secondary.push_back(ActivationConfig::from_json(s.at(k)));
      } else {
        g.secondary.push_back(ActivationConfig::from_json(s));
      }
    }
    if (g.modes.size() != n)
      throw std::runtime_error(prefix + "gating_mode array size (" + std::to_string(g.modes.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
    // Catches what the loop lets through: a short list whose missing entries belong to ungated
    // layers, or a list longer than the layer count.
    if (has_secondary && s.is_array() && s.size() != n)
      throw std::runtime_error(prefix + "secondary_activation array size (" + std::to_string(s.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
    return g;
  }
  GatingMode mode = GatingMode::NONE;
  ActivationConfig secondary = empty;
  if (has(la, "gating_mode")) {
    mode = gating_mode_from_string(la.at("gating_mode").get<std::string>());
    // With mode NONE a secondary activation is left unread, even a malformed one.
    if (mode != GatingMode::NONE) secondary = has_secondary ? ActivationConfig::from_json(s) : sigmoid;
  } else if (has(la, "gated")) {
    // This spelling always pairs with a sigmoid; a secondary_activation beside it is ignored.
    if (la.at("gated").get<bool>()) {
      mode = GatingMode::GATED;
      secondary = sigmoid;
    }
  }
  g.modes.assign(n, mode);
  g.secondary.assign(n, secondary);
  return g;
}

// Reads one element of "layers"; i serves only the error prefix. Settings given once are spread
// over the n layers, while settings given as arrays must have exactly n entries.
LayerArrayParams read_layer_array(const json& la, std::size_t i) {
  const std::string prefix = "Layer array " + std::to_string(i) + ": ";
  const int groups_input = has(la, "groups_input") ? read_int(la.at("groups_input"), "groups_input") : 1;
  const int groups_input_mixin =
      has(la, "groups_input_mixin") ? read_int(la.at("groups_input_mixin"), "groups_input_mixin") : 1;
  const int channels = read_int(member(la, "channels"), "channels");
  // Falls back to the channel count as already converted, so "channels": 4.9 gives a bottleneck of
  // 4.
  const int bottleneck = has(la, "bottleneck") ? read_int(la.at("bottleneck"), "bottleneck") : channels;
  // Active in one group when not described. Once the object is there, both of its members are
  // required.
  Layer1x1Params layer1x1{true, 1};
  if (has(la, "layer1x1")) {
    const json& l = la.at("layer1x1");
    layer1x1 = {l.at("active").get<bool>(), read_int(l.at("groups"), "groups")};
  }
  const int input_size = read_int(member(la, "input_size"), "input_size");
  const int condition_size = read_int(member(la, "condition_size"), "condition_size");

  int head_size = 0, head_dilation = 1, head_kernel_size = 1;
  bool head_bias = false;
  // A null "head" falls through to head_size and head_bias, which leave kernel size and dilation
  // at 1.
  if (has_value(la, "head")) {
    const json& h = la.at("head");
    if (!h.is_object()) throw std::runtime_error(prefix + "'head' must be a JSON object");
    head_size = read_int(h.at("out_channels"), "out_channels");
    head_dilation = h.contains("head_dilation") ? read_int(h.at("head_dilation"), "head_dilation") : 1;
    head_kernel_size = read_int(h.at("kernel_size"), "kernel_size");
    head_bias = h.at("bias").get<bool>();
    // LayerArrayParams makes the same check, but its message cannot say which array is at fault.
    if (head_kernel_size < 1) throw std::runtime_error(prefix + "head.kernel_size must be >= 1");
  } else {
    if (!has(la, "head_size"))
      throw std::runtime_error(prefix +
                               "expected 'head' object with out_channels, kernel_size, and bias, or legacy "
                               "'head_size' and 'head_bias'");
    head_size = read_int(la.at("head_size"), "head_size");
    head_bias = la.at("head_bias").get<bool>();
  }

  // The layer count; a "dilations" that is not an array fails below, once
  // the checks that use the count have run.
  const std::size_t n = has(la, "dilations") ? la.at("dilations").size() : 0;

  std::vector<int> kernel_sizes;
  const bool has_kernel_size = has(la, "kernel_size"), has_kernel_sizes = has(la, "kernel_sizes");
  // Presence alone counts here, so a null kernel_size beside kernel_sizes is a conflict too.
  if (has_kernel_size && has_kernel_sizes)
    throw std::runtime_error(prefix + "only one of kernel_size (int) or kernel_sizes (array) may be provided");
  if (has_kernel_sizes) {
    const json& ks = la.at("kernel_sizes");
    if (!ks.is_array()) throw std::runtime_error(prefix + "kernel_sizes must be an array");
    kernel_sizes = read_ints(ks, "kernel_sizes");
    if (kernel_sizes.size() != n)
      throw std::runtime_error(prefix + "kernel_sizes array size (" + std::to_string(kernel_sizes.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
  } else if (has_kernel_size) {
    kernel_sizes.assign(n, read_int(la.at("kernel_size"), "kernel_size"));
  } else {
    throw std::runtime_error(prefix + "either kernel_size (int) or kernel_sizes (array) must be provided");
  }

  std::vector<ActivationConfig> activation_configs;
  const json& activation = member(la, "activation");
  // An absent activation comes back from member() as null and takes the else branch, where
  // from_json refuses it.
  if (activation.is_array()) {
    for (const auto& a : activation) activation_configs.push_back(ActivationConfig::from_json(a));
    if (activation_configs.size() != n)
      throw std::runtime_error(prefix + "activation array size (" + std::to_string(activation_configs.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
  } else {
    activation_configs.assign(n, ActivationConfig::from_json(activation));
  }

  Gating gating = read_gating(la, n, prefix);

  // The output width follows the channel count even though the convolution is off by default.
  Head1x1Params head1x1{false, channels, 1};
  if (has(la, "head1x1")) {
    const json& h = la.at("head1x1");
    head1x1 = {h.at("active").get<bool>(), read_int(h.at("out_channels"), "out_channels"),
               read_int(h.at("groups"), "groups")};
  }

  const _FiLMParams conv_pre = read_film(la, "conv_pre_film"), conv_post = read_film(la, "conv_post_film"),
                    mixin_pre = read_film(la, "input_mixin_pre_film"),
                    mixin_post = read_film(la, "input_mixin_post_film"),
                    act_pre = read_film(la, "activation_pre_film"), act_post = read_film(la, "activation_post_film"),
                    layer1x1_post = read_film(la, "layer1x1_post_film"),
                    head1x1_post = read_film(la, "head1x1_post_film");
  // The film acts on the output of the layer1x1 convolution, so it needs that convolution to be
  // active.
  if (!layer1x1.active && layer1x1_post.active)
    throw std::runtime_error(prefix + "layer1x1_post_film cannot be active when layer1x1.active is false");

  // Read last: an absent "dilations" counted as n = 0 above and throws here, and an object, which
  // has a size as well, is refused by read_ints. An empty array passes and is stopped by the
  // LayerArrayParams constructor.
  const std::vector<int> dilations = read_ints(la.at("dilations"), "dilations");
  return LayerArrayParams(input_size, condition_size, head_size, head_dilation, head_kernel_size, channels, bottleneck,
                          kernel_sizes, dilations, activation_configs, gating.modes, head_bias, groups_input,
                          groups_input_mixin, layer1x1, head1x1, gating.secondary, conv_pre, conv_post, mixin_pre,
                          mixin_post, act_pre, act_post, layer1x1_post, head1x1_post);
}

}  // namespace

WaveNetConfig parse_config_json(const json& config, double expected_sample_rate) {
  WaveNetConfig wc;
  if (has_value(config, "condition_dsp")) {
    // The condition model is a full model description of its own and is built at once, before any
    // layer array is read.
    wc.condition_dsp = get_dsp(config.at("condition_dsp"));
    const double rate = wc.condition_dsp->GetExpectedSampleRate();
    // An exact comparison. A condition model that states no rate reports -1, which matches only
    // when this model's expected rate is -1 too.
    if (rate != expected_sample_rate)
      throw std::runtime_error("Condition DSP expected sample rate (" + format_rate(rate) +
                               ") doesn't match WaveNet expected sample rate (" + format_rate(expected_sample_rate) +
                               "!\n");
  }

  const json& layers = config.at("layers");
  for (std::size_t i = 0; i < layers.size(); ++i)
    wc.layer_array_params.push_back(read_layer_array(layers.at(i), i));

  wc.with_head = has_value(config, "head");
  wc.head_scale = nam::detail::float_value(config.at("head_scale"));
  wc.in_channels = has(config, "in_channels") ? read_int(config.at("in_channels"), "in_channels") : 1;
  if (wc.layer_array_params.empty()) throw std::runtime_error("WaveNet config requires at least one layer array");

  if (wc.with_head) {
    const json& head = config.at("head");
    // The post-stack head is fed by the last array's head outputs, so its input width is fixed by
    // that array; head.in_channels may only confirm it.
    const int h = wc.layer_array_params.back().head_size;
    if (has_value(head, "in_channels")) {
      const int given = read_int(head.at("in_channels"), "in_channels");
      if (given != h)
        throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(given) +
                                 ") must equal last layer's head_size (" + std::to_string(h) + ")");
    }
    const int channels = read_int(head.at("channels"), "channels");
    const int out_channels = read_int(head.at("out_channels"), "out_channels");
    std::vector<int> kernel_sizes = read_ints(head.at("kernel_sizes"), "kernel_sizes");
    const ActivationConfig activation = ActivationConfig::from_json(head.at("activation"));
    // Head::GetOutput returns the last convolution's output, so a head needs at least one stage.
    if (kernel_sizes.empty()) throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
    wc.head_params = HeadParams{h, channels, out_channels, std::move(kernel_sizes), activation};
  }
  return wc;
}

std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  // Moving from an optional leaves it engaged with a moved-from value; the reset makes the record
  // plainly empty. The layer array settings are copied and stay.
  std::optional<HeadParams> head = std::move(head_params);
  head_params.reset();
  return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head, std::move(head),
                                   std::move(weights), std::move(condition_dsp), expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate) {
  if (has(config, "layers") && config.at("layers").is_array()) {
    // Before any array is read: reading builds per layer far more than the
    // description's text holds.
    int64_t layers = static_cast<int64_t>(config.at("layers").size());
    // Counts each array plus its dilations: two arrays of ten dilations make 2 + 20 = 22.
    // Malformed arrays add only themselves and are left for the reader to refuse.
    for (const auto& la : config.at("layers"))
      if (la.is_object() && la.contains("dilations") && la.at("dilations").is_array())
        layers += static_cast<int64_t>(la.at("dilations").size());
    nam::detail::check_layer_count(layers);
    for (const auto& la : config.at("layers")) {
      // The first array that names a method decides for the whole configuration. A null slimmable,
      // or an object without a method, is passed over.
      if (!has(la, "slimmable") || !la.at("slimmable").is_object()) continue;
      const json& slimmable = la.at("slimmable");
      const std::string method = slimmable.contains("method") ? slimmable.at("method").get<std::string>() : "";
      if (method.empty()) continue;
      if (method == "slice_channels_uniform") return slimmable_wavenet::create_config(config, expected_sample_rate);
      throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
    }
  }
  // The capture layout runs on its own fixed-shape models.
  if (a2_fast::is_a2_shape(config, nullptr)) return a2_fast::create_a2_fast_config(config, expected_sample_rate);
  return std::make_unique<WaveNetConfig>(parse_config_json(config, expected_sample_rate));
}

}  // namespace wavenet
}  // namespace nam
