// One layer of a WaveNet layer array: a dilated causal convolution of the
// layer's input plus a 1x1 projection of the condition, activated (plainly,
// gated or blended), optionally projected back to the residual width and to
// the head width, with up to eight feature-wise modulators along the way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "amp/nam/activations.h"
#include "amp/nam/conv1d.h"
#include "amp/nam/dsp.h"
#include "amp/nam/film.h"
#include "amp/nam/gating_activations.h"
#include "amp/nam/wavenet_params.h"

namespace nam {
namespace wavenet {
namespace detail {

class Layer {
 public:
  explicit Layer(const LayerParams& params);
  // What a layer of these settings costs (ModelCost), from the settings
  // alone; its widths are checked as the constructor checks them.
  static ModelCost cost(const LayerParams& params);
  Layer(Layer&&) = default;
  ~Layer() = default;

  void SetMaxBufferSize(int max_buffer_size);
  // The weights set_weights_ consumes.
  int64_t get_num_weights() const;
  void set_weights_(std::vector<float>::iterator& weights);
  // Input: channels x n; condition: condition size x n. Writes the first n
  // columns of the residual output and of the head output.
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
               int num_frames);
  // The same, writing the residual output into next.
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
               int num_frames, Eigen::Ref<Eigen::MatrixXf> next);
  // Whether the preceding stage may compute this layer's input straight
  // into its convolution's history (InputTarget), saving a copy; then
  // ProcessInPlace runs the layer on it.
  bool TakesInputInPlace() const { return !_conv_pre_film; }
  Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true> InputTarget(int num_frames) {
    return _conv.InputTarget(num_frames);
  }
  void ProcessInPlace(const Eigen::Ref<const Eigen::MatrixXf>& condition, int num_frames,
                      Eigen::Ref<Eigen::MatrixXf> next);

  const Eigen::MatrixXf& GetOutputNextLayer() const { return _next_input; }
  // The matrix whose first n columns are the head output of the last block.
  const Eigen::MatrixXf& GetOutputHead() const { return _head_from_preactivation ? _preactivation : _head_output; }
  // The number of rows of the head output.
  int get_head_output_size() const;
  int get_channels() const { return static_cast<int>(_conv.get_in_channels()); }
  Conv1D& get_conv() { return _conv; }
  const Conv1D& get_conv() const { return _conv; }

  Conv1D _conv;
  Conv1x1 _input_mixin;
  std::unique_ptr<Conv1x1> _layer1x1;
  std::unique_ptr<Conv1x1> _head1x1;
  Eigen::MatrixXf _preactivation;
  Eigen::MatrixXf _next_input;
  Eigen::MatrixXf _head_output;
  activations::Activation::Ptr _activation;
  GatingMode _gating_mode;
  int _bottleneck;
  bool _head_from_preactivation;
  std::unique_ptr<gating_activations::GatingActivation> _gating;
  std::unique_ptr<gating_activations::BlendingActivation> _blending;
  std::unique_ptr<FiLM> _conv_pre_film;
  std::unique_ptr<FiLM> _conv_post_film;
  std::unique_ptr<FiLM> _input_mixin_pre_film;
  std::unique_ptr<FiLM> _input_mixin_post_film;
  std::unique_ptr<FiLM> _activation_pre_film;
  std::unique_ptr<FiLM> _activation_post_film;
  std::unique_ptr<FiLM> _layer1x1_post_film;
  std::unique_ptr<FiLM> _head1x1_post_film;

 private:
  // The modulators in weight order; absent ones are null.
  std::array<FiLM*, 8> _films() const;
  // Everything after the dilated convolution.
  void _finish(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
               int num_frames, Eigen::Ref<Eigen::MatrixXf> next);
};

}  // namespace detail
}  // namespace wavenet
}  // namespace nam
