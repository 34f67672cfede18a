// The capture layout's weight stream parsed into per-layer records, as its
// models read it: per tap a column-major C x C matrix (element (out i, in j)
// at C * C * k + i + C * j), the layer 1x1 column-major, the head tap by tap
// (tap k, channel j at C * k + j).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "amp/nam/a2_fast.h"

namespace nam {
namespace wavenet {
namespace a2_fast {

template <int C>
struct A2Weights {
  struct Layer {
    int32_t kernel_size = 0, dilation = 0, span = 0;
    std::vector<float> conv;
    std::array<float, C> bias{}, mixin{};
    std::array<float, C * C> w1{};
    std::array<float, C> b1{};
  };
  std::array<float, C> rechannel{};
  std::array<Layer, kNumLayers> layers;
  std::array<float, kHeadTaps * C> head{};
  float head_bias = 0.0f;
  float head_scale = 1.0f;

  // owner names the model in the errors: "<owner>: weight stream exhausted",
  // "<owner>: weight stream has N trailing values".
  A2Weights(const std::vector<float>& w, const char* owner) {
    std::size_t pos = 0;
    const auto next = [&] {
      if (pos >= w.size()) throw std::runtime_error(std::string(owner) + ": weight stream exhausted");
      return w[pos++];
    };
    for (auto& x : rechannel) x = next();
    for (int l = 0; l < kNumLayers; ++l) {
      Layer& layer = layers[l];
      layer.kernel_size = kKernelSizes[l];
      layer.dilation = kDilations[l];
      layer.span = layer.dilation * (layer.kernel_size - 1);
      layer.conv.assign(static_cast<std::size_t>(layer.kernel_size) * C * C, 0.0f);
      for (int i = 0; i < C; ++i)
        for (int j = 0; j < C; ++j)
          for (int k = 0; k < layer.kernel_size; ++k) layer.conv[C * C * k + i + C * j] = next();
      for (auto& x : layer.bias) x = next();
      for (auto& x : layer.mixin) x = next();
      for (int i = 0; i < C; ++i)
        for (int j = 0; j < C; ++j) layer.w1[i + C * j] = next();
      for (auto& x : layer.b1) x = next();
    }
    for (int j = 0; j < C; ++j)
      for (int k = 0; k < kHeadTaps; ++k) head[C * k + j] = next();
    head_bias = next();
    head_scale = next();
    if (pos < w.size())
      throw std::runtime_error(std::string(owner) + ": weight stream has " + std::to_string(w.size() - pos) +
                               " trailing values");
  }
};

}  // namespace a2_fast
}  // namespace wavenet
}  // namespace nam
