// The two activations that combine the two halves of a gated or blended
// layer's pre-activation into one. They work column by column on scratch
// columns, so the output may be the top half of the input itself.
#pragma once

#include <Eigen/Dense>

#include "amp/nam/activations.h"

namespace nam {
namespace gating_activations {

// output = act(top half) x gate(bottom half)
class GatingActivation {
 public:
  GatingActivation(activations::Activation::Ptr input_activation, activations::Activation::Ptr gating_activation,
                   int num_channels);
  // input: 2 x num_channels rows; output: num_channels rows, same columns.
  void apply(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output);

 private:
  activations::Activation::Ptr _input_activation;
  activations::Activation::Ptr _gating_activation;
  int num_channels;
  Eigen::VectorXf _input_column;
  Eigen::VectorXf _gate_column;
};

// output = alpha x act(top half) + (1 - alpha) x top half, alpha = blend(bottom half)
class BlendingActivation {
 public:
  BlendingActivation(activations::Activation::Ptr input_activation, activations::Activation::Ptr blend_activation,
                     int num_channels);
  void apply(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output);

 private:
  activations::Activation::Ptr _input_activation;
  activations::Activation::Ptr _blend_activation;
  int num_channels;
  Eigen::VectorXf _raw_column;
  Eigen::VectorXf _activated_column;
  Eigen::VectorXf _alpha_column;
};

}  // namespace gating_activations
}  // namespace nam
