// Causal, dilated, optionally grouped or depthwise 1-D convolution over
// multi-channel frames, with its own input history.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "amp/nam/dsp.h"
#include "amp/nam/ring_buffer.h"

namespace nam {

class Conv1D {
 public:
  Conv1D() = default;
  Conv1D(int in_channels, int out_channels, int kernel_size, int bias, int dilation, int groups = 1);

  void set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups = 1);
  // What one such convolution costs (ModelCost): its taps, its history ring
  // and its output at the largest block. The shape is checked as set_size_
  // checks it.
  static ModelCost cost(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation,
                        int groups = 1);
  // Consumes get_num_weights() values: per group, output row, input column,
  // the taps (oldest first); then the bias. The caller checks beforehand that
  // that many remain (detail::require_weight_count).
  void set_weights_(std::vector<float>::iterator& weights);
  void set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                             int groups, std::vector<float>::iterator& weights);

  // Clears the history and sizes the output for blocks of up to max_buffer_size frames.
  void SetMaxBufferSize(int max_buffer_size);
  // Convolves the first num_frames columns of input with the history; the
  // result is in the first num_frames columns of GetOutput(). No allocation.
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);
  // The same in two steps, for a caller that computes the input straight
  // into the history: fill InputTarget(n), then ProcessWritten(n).
  // WrittenInput(n) views the filled block until the next InputTarget.
  Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true> InputTarget(int num_frames) {
    return _input_buffer.WriteTarget(num_frames);
  }
  RingBuffer::ReadBlock WrittenInput(int num_frames) const { return _input_buffer.Read(num_frames, 0); }
  void ProcessWritten(int num_frames);
  // Stateless form: taps read input columns before i_start as history.
  void process_(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output, long i_start,
                long ncols, long j_start) const;

  const Eigen::MatrixXf& GetOutput() const { return _output; }
  Eigen::MatrixXf& GetOutput() { return _output; }

  long get_kernel_size() const;
  long get_in_channels() const;
  long get_out_channels() const;
  int get_dilation() const { return _dilation; }
  int get_num_groups() const { return _num_groups; }
  bool is_depthwise() const { return _is_depthwise; }
  bool has_bias() const { return _bias.size() > 0; }
  // Tap k's out x in matrix (dense and grouped forms) and the bias, for
  // kernels that keep the weights in their own layout.
  const Eigen::MatrixXf& weight(int k) const { return _weight[k]; }
  const Eigen::VectorXf& bias() const { return _bias; }
  int64_t get_num_weights() const;

  void CacheStateAsPrewarmed();
  void PrewarmFromCache();
  bool HasCachedPrewarmState() const { return _has_cached_state; }

 private:
  std::vector<Eigen::MatrixXf> _weight;
  std::vector<Eigen::VectorXf> _weight_depthwise;
  bool _is_depthwise = false;
  int _channels = 0;
  Eigen::VectorXf _bias;
  int _dilation = 1;
  int _num_groups = 1;
  RingBuffer _input_buffer;
  Eigen::VectorXf _cached_sample;
  bool _has_cached_state = false;
  Eigen::MatrixXf _output;
  int _max_buffer_size = 0;
  int _in_channels = 0;
  int _out_channels = 0;

  template <typename In, typename Out>
  void _add_tap(int k, const In& in, Out&& out) const;
};

}  // namespace nam
