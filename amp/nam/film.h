// Feature-wise modulation: a 1x1 projection of a condition gives a scale
// (and optionally a shift) for every row and frame of a signal.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "amp/nam/dsp.h"

namespace nam {

class FiLM {
 public:
  // Modulates input_dim rows by a projection of condition_dim rows.
  FiLM(int condition_dim, int input_dim, bool shift, int groups = 1);
  // What one such modulator costs (ModelCost).
  static ModelCost cost(int condition_dim, int input_dim, bool shift, int groups = 1);

  void SetMaxBufferSize(int max_buffer_size);
  void set_weights_(std::vector<float>::iterator& weights) { _scale_shift_conv.set_weights_(weights); }
  int64_t get_num_weights() const { return _scale_shift_conv.get_num_weights(); }

  // First num_frames columns of GetOutput() = input x scale (+ shift).
  void Process(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
               int num_frames);
  // The same, written back into the first num_frames columns of io.
  void Process_(Eigen::Ref<Eigen::MatrixXf> io, const Eigen::Ref<const Eigen::MatrixXf>& condition, int num_frames);

  const Eigen::MatrixXf& GetOutput() const { return _output; }
  int get_input_dim() const;
  int get_condition_dim() const { return _scale_shift_conv.get_in_channels(); }

 private:
  Conv1x1 _scale_shift_conv;
  Eigen::MatrixXf _output;
  bool _shift;
};

}  // namespace nam
