/*
 * Turns gating names into modes and fills the settings records for a layer array and for a single
 * layer. The array constructor checks that its per-layer lists have equal lengths, which lets a
 * layer's settings be picked out by one index. Values within a layer, such as widths and kernel
 * sizes, are stored here as given and checked when a layer is built or priced.
 */
#include "amp/nam/wavenet_params.h"

#include <stdexcept>

namespace nam {
namespace wavenet {

// The comparison is exact and case-sensitive, so "Gated" throws just as an empty text does.
GatingMode gating_mode_from_string(const std::string& text) {
  if (text == "none") return GatingMode::NONE;
  if (text == "gated") return GatingMode::GATED;
  if (text == "blended") return GatingMode::BLENDED;
  throw std::runtime_error("Invalid gating_mode: " + text);
}

// Parameters carry the members' names: in the initializer list the outer name is the member and
// the inner one the parameter, and in the body a plain name means the parameter. Both hold the
// same value by then, so the checks read the same either way.
LayerArrayParams::LayerArrayParams(
    int input_size, int condition_size, int head_size, int head_dilation, int head_kernel_size, int channels,
    int bottleneck, const std::vector<int>& kernel_sizes, const std::vector<int>& dilations,
    const std::vector<activations::ActivationConfig>& activation_configs, const std::vector<GatingMode>& gating_modes,
    bool head_bias, int groups_input, int groups_input_mixin, const Layer1x1Params& layer1x1,
    const Head1x1Params& head1x1, const std::vector<activations::ActivationConfig>& secondary_activation_configs,
    const _FiLMParams& conv_pre_film, const _FiLMParams& conv_post_film, const _FiLMParams& input_mixin_pre_film,
    const _FiLMParams& input_mixin_post_film, const _FiLMParams& activation_pre_film,
    const _FiLMParams& activation_post_film, const _FiLMParams& layer1x1_post_film,
    const _FiLMParams& head1x1_post_film)
    : input_size(input_size),
      condition_size(condition_size),
      head_size(head_size),
      head_dilation(head_dilation),
      head_kernel_size(head_kernel_size),
      channels(channels),
      bottleneck(bottleneck),
      kernel_sizes(kernel_sizes),
      dilations(dilations),
      activation_configs(activation_configs),
      gating_modes(gating_modes),
      head_bias(head_bias),
      groups_input(groups_input),
      groups_input_mixin(groups_input_mixin),
      layer1x1(layer1x1),
      head1x1(head1x1),
      secondary_activation_configs(secondary_activation_configs),
      conv_pre_film(conv_pre_film),
      conv_post_film(conv_post_film),
      input_mixin_pre_film(input_mixin_pre_film),
      input_mixin_post_film(input_mixin_post_film),
      activation_pre_film(activation_pre_film),
      activation_post_film(activation_post_film),
      layer1x1_post_film(layer1x1_post_film),
      head1x1_post_film(head1x1_post_film) {
  const std::string d = std::to_string(dilations.size());
  // Builds the exception and leaves the throw to the caller. Two dilations against three kernel
  // sizes give "LayerArrayParams: dilations size (2) must match kernel_sizes size (3)".
  auto mismatch = [&](const char* field, std::size_t size) {
    return std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match " + field + " size (" +
                                 std::to_string(size) + ")");
  };
  // Concerns the array's own head; the kernel sizes of the layers are not looked at here.
  if (head_kernel_size <= 0) throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
  // Together with the comparisons below, this ensures that an array has at least one layer. It
  // comes first, so an empty kernel_sizes gets this message even when the dilations are not empty.
  if (kernel_sizes.empty()) throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
  if (dilations.size() != kernel_sizes.size()) throw mismatch("kernel_sizes", kernel_sizes.size());
  if (dilations.size() != activation_configs.size()) throw mismatch("activation_configs", activation_configs.size());
  if (dilations.size() != gating_modes.size()) throw mismatch("gating_modes", gating_modes.size());
  // Needed even when no layer is gated or blended, because LayerParams reads entry i of this list
  // whatever the mode.
  if (dilations.size() != secondary_activation_configs.size())
    throw mismatch("secondary_activation_configs", secondary_activation_configs.size());
}

// Stores the values without checking them. Layer's constructor and Layer::cost do the checking, so
// a record with impossible widths can exist until one of them sees it.
LayerParams::LayerParams(int condition_size, int channels, int bottleneck, int kernel_size, int dilation,
                         const activations::ActivationConfig& activation, GatingMode gating_mode, int groups_input,
                         int groups_input_mixin, const Layer1x1Params& layer1x1, const Head1x1Params& head1x1,
                         const activations::ActivationConfig& secondary_activation, const _FiLMParams& conv_pre_film,
                         const _FiLMParams& conv_post_film, const _FiLMParams& input_mixin_pre_film,
                         const _FiLMParams& input_mixin_post_film, const _FiLMParams& activation_pre_film,
                         const _FiLMParams& activation_post_film, const _FiLMParams& layer1x1_post_film,
                         const _FiLMParams& head1x1_post_film)
    : condition_size(condition_size),
      channels(channels),
      bottleneck(bottleneck),
      kernel_size(kernel_size),
      dilation(dilation),
      activation(activation),
      gating_mode(gating_mode),
      groups_input(groups_input),
      groups_input_mixin(groups_input_mixin),
      layer1x1(layer1x1),
      head1x1(head1x1),
      secondary_activation(secondary_activation),
      conv_pre_film(conv_pre_film),
      conv_post_film(conv_post_film),
      input_mixin_pre_film(input_mixin_pre_film),
      input_mixin_post_film(input_mixin_post_film),
      activation_pre_film(activation_pre_film),
      activation_post_film(activation_post_film),
      layer1x1_post_film(layer1x1_post_film),
      head1x1_post_film(head1x1_post_film) {}

// Takes entry i from the per-layer lists and copies everything else from the array, so all its
// layers share widths, groups, 1x1 settings and modulators. With kernel sizes {2, 3, 4} and
// dilations {1, 2, 5}, i = 1 gives kernel size 3 and dilation 2. An i past the last layer throws
// std::out_of_range from at().
LayerParams::LayerParams(const LayerArrayParams& a, std::size_t i)
    : LayerParams(a.condition_size, a.channels, a.bottleneck, a.kernel_sizes.at(i), a.dilations.at(i),
                  a.activation_configs.at(i), a.gating_modes.at(i), a.groups_input, a.groups_input_mixin, a.layer1x1,
                  a.head1x1, a.secondary_activation_configs.at(i), a.conv_pre_film, a.conv_post_film,
                  a.input_mixin_pre_film, a.input_mixin_post_film, a.activation_pre_film, a.activation_post_film,
                  a.layer1x1_post_film, a.head1x1_post_film) {}

}  // namespace wavenet
}  // namespace nam
