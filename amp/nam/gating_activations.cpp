/*
 * Folds an input of 2 x num_channels rows into num_channels rows, one column at a time. Both
 * variants copy the halves of a column into member scratch, run the activations there in place,
 * and only then write the output column. Because that scratch is shared by successive calls, one
 * object must not be applied from two threads at once.
 */
#include "amp/nam/gating_activations.h"

#include <stdexcept>

namespace nam {
namespace gating_activations {

GatingActivation::GatingActivation(activations::Activation::Ptr input_activation,
                                   activations::Activation::Ptr gating_activation, int num_channels)
    : _input_activation(std::move(input_activation)),
      _gating_activation(std::move(gating_activation)),
      num_channels(num_channels) {
  if (num_channels <= 0) throw std::invalid_argument("GatingActivation: number of input channels must be positive");
  // The pointer parameters have been moved from by now, so the members are tested.
  if (!_input_activation || !_gating_activation) throw std::invalid_argument("GatingActivation: missing activation");
  // Sized once here, so the column copies in apply() keep the same size and need no new storage.
  _input_column.setZero(num_channels);
  _gate_column.setZero(num_channels);
}

void GatingActivation::apply(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output) {
  const long c = num_channels;
  for (long j = 0; j < output.cols(); ++j) {
    // Both halves are copied out before the column is written: output may
    // alias the top half of input.
    _input_column = input.col(j).head(c);
    _gate_column = input.col(j).segment(c, c);
    _input_activation->apply(_input_column.data(), c);
    _gating_activation->apply(_gate_column.data(), c);
    output.col(j) = _input_column.cwiseProduct(_gate_column);
  }
}

BlendingActivation::BlendingActivation(activations::Activation::Ptr input_activation,
                                       activations::Activation::Ptr blend_activation, int num_channels)
    : _input_activation(std::move(input_activation)),
      _blend_activation(std::move(blend_activation)),
      num_channels(num_channels) {
  if (num_channels <= 0) throw std::invalid_argument("BlendingActivation: number of input channels must be positive");
  if (!_input_activation || !_blend_activation) throw std::invalid_argument("BlendingActivation: missing activation");
  _raw_column.setZero(num_channels);
  _activated_column.setZero(num_channels);
  _alpha_column.setZero(num_channels);
}

void BlendingActivation::apply(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output) {
  const long c = num_channels;
  for (long j = 0; j < output.cols(); ++j) {
    _raw_column = input.col(j).head(c);
    // The activation overwrites its argument, and the blend still needs the raw values, hence two
    // copies.
    _activated_column = _raw_column;
    _alpha_column = input.col(j).segment(c, c);
    _input_activation->apply(_activated_column.data(), c);
    _blend_activation->apply(_alpha_column.data(), c);
    // With alpha 0.25, activated 1 and raw 2 the result is 0.25 x 1 + 0.75 x 2 = 1.75; alpha 0
    // passes the raw value through.
    output.col(j) = _alpha_column.cwiseProduct(_activated_column) +
                    (1.0f - _alpha_column.array()).matrix().cwiseProduct(_raw_column);
  }
}

}  // namespace gating_activations
}  // namespace nam
