// The convolutional amp-model architecture: a stack of kernel-2 dilated
// convolution blocks (each with an optional folded batch normalisation and
// an activation) and a linear head.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "amp/nam/activations.h"
#include "amp/nam/conv1d.h"
#include "amp/nam/dsp.h"
#include "amp/nam/model.h"

namespace nam {
namespace convnet {

class BatchNorm {
 public:
  BatchNorm() = default;
  // Reads the running means, running variances, weights, biases and the
  // epsilon, and folds them into one scale and offset per channel.
  BatchNorm(int dim, std::vector<float>::iterator& weights);
  void process_(Eigen::Ref<Eigen::MatrixXf> x, long i_start, long i_end) const;

  Eigen::VectorXf scale;
  Eigen::VectorXf loc;
};

class ConvNetBlock {
 public:
  static int64_t num_weights(int in_channels, int out_channels, bool batchnorm, int groups);

  void set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                    const activations::ActivationConfig& activation, int groups,
                    std::vector<float>::iterator& weights);
  void SetMaxBufferSize(int max_buffer_size);
  // Convolves, normalises and activates the first num_frames columns; the
  // result is GetOutput(num_frames). Allocates nothing.
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);
  Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true> GetOutput(int num_frames) {
    return output.leftCols(num_frames);
  }
  long get_out_channels() const { return conv.get_out_channels(); }
  // Runs columns [i_start, i_end) of input through the block (advancing its
  // history) into the same columns of output.
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long i_end);

  Conv1D conv;
  BatchNorm batchnorm;
  bool _batchnorm = false;
  activations::Activation::Ptr activation;
  Eigen::MatrixXf output;
};

class _Head {
 public:
  _Head() = default;
  _Head(int in_channels, int out_channels, std::vector<float>::iterator& weights);
  // Writes weight x input columns [i_start, i_end) plus the bias into the
  // first i_end - i_start columns of output, which must have room for them.
  void process_(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output, long i_start,
                long i_end) const;

  Eigen::MatrixXf weight;
  Eigen::VectorXf bias;
};

class ConvNet : public Buffer {
 public:
  ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
          const activations::ActivationConfig& activation, std::vector<float>& weights, double expected_sample_rate,
          int groups = 1);
  ~ConvNet() override = default;

  void process(float** input, float** output, int num_frames) override;
  int GetPrewarmSamples() override { return prewarm_samples; }
  void SetMaxBufferSize(int max_buffer_size) override;

 protected:
  void _update_buffers_(float** input, int num_frames) override;
  void _rewind_buffers_() override { Buffer::_rewind_buffers_(); }
  void _size_for_blocks(int max_buffer_size);
  void _process_block(float** input, float** output, int num_frames);

 private:
  std::vector<ConvNetBlock> blocks;
  std::vector<Eigen::MatrixXf> block_vals;
  Eigen::MatrixXf head_output;
  _Head head;
  int prewarm_samples = 0;
  Eigen::MatrixXf _block_input;  // the current block's frames, in_channels x max block
  std::vector<float*> _piece_inputs, _piece_outputs;  // a longer block's pieces
};

struct ConvNetConfig : public ModelConfig {
  int channels = 0;
  std::vector<int> dilations;
  bool batchnorm = false;
  activations::ActivationConfig activation;
  int groups = 1;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

ConvNetConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

}  // namespace convnet
}  // namespace nam
