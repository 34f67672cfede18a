// The settings from which a WaveNet model and its layers are built: one
// record per layer array, per layer, for the post-stack head, for the
// optional 1x1 convolutions and for the feature-wise modulators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "amp/nam/activations.h"

namespace nam {
namespace wavenet {

// How a layer turns its pre-activation into its activation output.
enum class GatingMode : int32_t {
  NONE = 0,     // plain activation
  GATED = 1,    // activated top half times the gate activation of the bottom half
  BLENDED = 2,  // activated and raw top half, blended by the bottom half's activation
};

// "none", "gated" or "blended"; any other text throws "Invalid gating_mode: <text>".
GatingMode gating_mode_from_string(const std::string& text);

struct _FiLMParams {
  bool active = false;
  bool shift = false;
  int groups = 1;
};

struct Layer1x1Params {
  bool active = true;
  int groups = 1;
};

struct Head1x1Params {
  bool active = false;
  int out_channels = 0;
  int groups = 1;
};

// Checks its own shape on construction (std::invalid_argument), whichever
// builder made it.
struct LayerArrayParams {
  LayerArrayParams(int input_size, int condition_size, int head_size, int head_dilation, int head_kernel_size,
                   int channels, int bottleneck, const std::vector<int>& kernel_sizes, const std::vector<int>& dilations,
                   const std::vector<activations::ActivationConfig>& activation_configs,
                   const std::vector<GatingMode>& gating_modes, bool head_bias, int groups_input,
                   int groups_input_mixin, const Layer1x1Params& layer1x1, const Head1x1Params& head1x1,
                   const std::vector<activations::ActivationConfig>& secondary_activation_configs,
                   const _FiLMParams& conv_pre_film, const _FiLMParams& conv_post_film,
                   const _FiLMParams& input_mixin_pre_film, const _FiLMParams& input_mixin_post_film,
                   const _FiLMParams& activation_pre_film, const _FiLMParams& activation_post_film,
                   const _FiLMParams& layer1x1_post_film, const _FiLMParams& head1x1_post_film);

  int input_size;
  int condition_size;
  int head_size;
  int head_dilation;
  int head_kernel_size;
  int channels;
  int bottleneck;
  std::vector<int> kernel_sizes;
  std::vector<int> dilations;
  std::vector<activations::ActivationConfig> activation_configs;
  std::vector<GatingMode> gating_modes;
  bool head_bias;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  std::vector<activations::ActivationConfig> secondary_activation_configs;
  _FiLMParams conv_pre_film;
  _FiLMParams conv_post_film;
  _FiLMParams input_mixin_pre_film;
  _FiLMParams input_mixin_post_film;
  _FiLMParams activation_pre_film;
  _FiLMParams activation_post_film;
  _FiLMParams layer1x1_post_film;
  _FiLMParams head1x1_post_film;
};

// The settings of layer i of a layer array.
struct LayerParams {
  LayerParams(int condition_size, int channels, int bottleneck, int kernel_size, int dilation,
              const activations::ActivationConfig& activation, GatingMode gating_mode, int groups_input,
              int groups_input_mixin, const Layer1x1Params& layer1x1, const Head1x1Params& head1x1,
              const activations::ActivationConfig& secondary_activation, const _FiLMParams& conv_pre_film,
              const _FiLMParams& conv_post_film, const _FiLMParams& input_mixin_pre_film,
              const _FiLMParams& input_mixin_post_film, const _FiLMParams& activation_pre_film,
              const _FiLMParams& activation_post_film, const _FiLMParams& layer1x1_post_film,
              const _FiLMParams& head1x1_post_film);
  // Layer i of the array.
  LayerParams(const LayerArrayParams& array, std::size_t i);

  int condition_size;
  int channels;
  int bottleneck;
  int kernel_size;
  int dilation;
  activations::ActivationConfig activation;
  GatingMode gating_mode;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  activations::ActivationConfig secondary_activation;
  _FiLMParams conv_pre_film;
  _FiLMParams conv_post_film;
  _FiLMParams input_mixin_pre_film;
  _FiLMParams input_mixin_post_film;
  _FiLMParams activation_pre_film;
  _FiLMParams activation_post_film;
  _FiLMParams layer1x1_post_film;
  _FiLMParams head1x1_post_film;
};

struct HeadParams {
  int in_channels;
  int channels;
  int out_channels;
  std::vector<int> kernel_sizes;
  activations::ActivationConfig activation;
};

}  // namespace wavenet
}  // namespace nam
