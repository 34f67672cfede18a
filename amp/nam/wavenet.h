// The WaveNet amp model: layer arrays of dilated causal convolutions, each
// summing its layers' head outputs into a head convolution, optionally
// conditioned by a separate condition model and followed by a post-stack
// head. All buffers are sized by SetMaxBufferSize; processing a block works
// on their first n columns and allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "amp/nam/activations.h"
#include "amp/nam/conv1d.h"
#include "amp/nam/dsp.h"
#include "amp/nam/wavenet_fused.h"
#include "amp/nam/wavenet_layer.h"
#include "amp/nam/wavenet_params.h"

namespace nam {
namespace wavenet {
namespace detail {

class LayerArray {
 public:
  explicit LayerArray(const LayerArrayParams& params);
  // What an array of these settings costs (ModelCost), its look-back as
  // prewarm frames included, from the settings alone.
  static ModelCost cost(const LayerArrayParams& params);

  void SetMaxBufferSize(int max_buffer_size);
  // The head accumulator starts from zero.
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& layer_inputs, const Eigen::Ref<const Eigen::MatrixXf>& condition,
               int num_frames);
  // The head accumulator starts from the preceding array's head outputs.
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& layer_inputs, const Eigen::Ref<const Eigen::MatrixXf>& condition,
               const Eigen::Ref<const Eigen::MatrixXf>& head_inputs, int num_frames);
  void ProcessInner(const Eigen::Ref<const Eigen::MatrixXf>& layer_inputs,
                    const Eigen::Ref<const Eigen::MatrixXf>& condition, int num_frames);

  const Eigen::MatrixXf& GetHeadOutputs() const { return _head_rechannel.GetOutput(); }
  Eigen::MatrixXf& GetHeadOutputs() { return _head_rechannel.GetOutput(); }
  const Eigen::MatrixXf& GetLayerOutputs() const { return _layer_outputs; }
  int64_t get_receptive_field() const;
  int _get_channels() const { return _layers.empty() ? 0 : _layers[0].get_channels(); }
  int get_input_size() const { return _rechannel.get_in_channels(); }
  int get_head_input_size() const { return _head_input_size; }
  int get_head_size() const { return static_cast<int>(_head_rechannel.get_out_channels()); }
  int get_condition_size() const;
  int64_t get_num_weights() const;
  const Conv1x1& rechannel() const { return _rechannel; }
  const std::vector<Layer>& layers() const { return _layers; }
  const Conv1D& head_rechannel() const { return _head_rechannel; }
  void set_weights_(std::vector<float>::iterator& weights);

  bool HasCachedPrewarmState() const;
  void PrewarmFromCache();
  void CacheStateAsPrewarmed();

 private:
  Conv1x1 _rechannel;
  std::vector<Layer> _layers;
  Eigen::MatrixXf _layer_outputs;
  Conv1D _head_rechannel;
  int _head_input_size;
  int _condition_size;
};

// The post-stack head: activation, then convolution, stage after stage.
class Head {
 public:
  explicit Head(const HeadParams& params);
  // What a head of these settings costs (ModelCost), from the settings alone.
  static ModelCost cost(const HeadParams& params);

  int64_t get_num_weights() const;
  void set_weights_(std::vector<float>::iterator& weights);
  void SetMaxBufferSize(int max_buffer_size);
  // Activates the first n columns of input in place, then runs the stages.
  void process(Eigen::MatrixXf& input, int num_frames);
  const Eigen::MatrixXf& GetOutput() const { return _convs.back().GetOutput(); }
  int64_t receptive_field() const;
  int in_channels() const { return _in_channels; }
  int out_channels() const { return _out_channels; }

  bool HasCachedPrewarmState() const;
  void PrewarmFromCache();
  void CacheStateAsPrewarmed();

 private:
  std::vector<Conv1D> _convs;
  std::vector<activations::Activation::Ptr> _activations;
  int _in_channels;
  int _out_channels;
};

}  // namespace detail

class WaveNet : public DSP {
 public:
  // head_scale is a placeholder: the model's own comes from the weights.
  WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
          std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
          double expected_sample_rate);
  ~WaveNet() override = default;

  void prewarm() override;
  bool RestorePreparedState() override;
  // Blocks longer than the buffers were sized for run in pieces.
  void process(float** input, float** output, int num_frames) override;
  int GetPrewarmSamples() override { return _prewarm_samples; }
  void SetPrewarmOnReset(bool prewarm_on_reset) override;
  void SetMaxBufferSize(int max_buffer_size) override;

  bool HasCachedPrewarmState() const;
  void PrewarmFromCache();
  void CacheStateAsPrewarmed();
  float GetHeadScale() const { return _head_scale; }
  const std::vector<detail::LayerArray>& GetLayerArrays() const { return _layer_arrays; }
  // Whether blocks run through the fused kernel of the standard layout.
  bool RunsFusedKernel() const { return _fused != nullptr; }
  // Test seam: run the general path (no path) or the fused kernel on the
  // given instruction set, where the layout allows it; the model is sized
  // afresh (its state cleared). Answers whether the fused kernel runs.
  bool SelectPathForTest(std::optional<detail::FusedPath> path);

 protected:
  virtual void _process_condition(int num_frames);
  virtual void _set_condition_array(float** input, int num_frames);
  virtual int _get_condition_dim() const { return _in_channels; }

  void set_weights_(std::vector<float>& weights);

 private:
  void _process_block(float** input, float** output, int num_frames);

  Eigen::MatrixXf _input_block;
  Eigen::MatrixXf _condition_block;
  std::unique_ptr<DSP> _condition_dsp;
  std::vector<std::vector<float>> _condition_dsp_inputs;
  std::vector<std::vector<float>> _condition_dsp_outputs;
  std::vector<float*> _condition_dsp_input_pointers;
  std::vector<float*> _condition_dsp_output_pointers;
  std::vector<detail::LayerArray> _layer_arrays;
  float _head_scale;
  std::unique_ptr<detail::Head> _post_stack_head;
  Eigen::MatrixXf _head_input_block;
  int _prewarm_samples = 0;
  // Channel pointers advanced into an oversized block, one per channel.
  std::vector<float*> _piece_inputs;
  std::vector<float*> _piece_outputs;
  // Set when the layer arrays have the standard layout; then it holds the
  // state and the layer arrays' own buffers stay unsized.
  std::unique_ptr<detail::FusedStandardStack> _fused;
};

}  // namespace wavenet
}  // namespace nam
