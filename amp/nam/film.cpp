/*
 * Scales, and optionally shifts, a signal by values projected from a condition. One convolution
 * yields both sets of rows, scale above shift, so its output width also encodes the signal's
 * width. Buffers must be sized before processing, and the in-place form goes through the same
 * output buffer.
 */
#include "amp/nam/film.h"

#include <algorithm>

namespace nam {

FiLM::FiLM(int condition_dim, int input_dim, bool shift, int groups)
    : _scale_shift_conv(condition_dim, shift ? 2 * input_dim : input_dim, true, groups), _shift(shift) {}

ModelCost FiLM::cost(int condition_dim, int input_dim, bool shift, int groups) {
  ModelCost c = Conv1x1::cost(condition_dim, shift ? 2 * input_dim : input_dim, true, groups);
  // Two operations per row are charged, with or without a shift.
  c.work = detail::cost_add(c.work, 2 * static_cast<int64_t>(input_dim));
  c.add_block(input_dim);
  return c;
}

int FiLM::get_input_dim() const {
  const int out = _scale_shift_conv.get_out_channels();
  return _shift ? out / 2 : out;
}

void FiLM::SetMaxBufferSize(int max_buffer_size) {
  _scale_shift_conv.SetMaxBufferSize(max_buffer_size);
  _output.resize(get_input_dim(), std::max(max_buffer_size, 0));
}

void FiLM::Process(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                   int num_frames) {
  _scale_shift_conv.process_(condition, num_frames);
  const long d = get_input_dim();
  const auto& ss = _scale_shift_conv.GetOutput();
  auto out = _output.leftCols(num_frames);
  // With d = 3 and a shift, projected rows 0 to 2 scale and rows 3 to 5 are added.
  out = input.leftCols(num_frames).cwiseProduct(ss.topRows(d).leftCols(num_frames));
  if (_shift) out += ss.middleRows(d, d).leftCols(num_frames);
}

void FiLM::Process_(Eigen::Ref<Eigen::MatrixXf> io, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                    int num_frames) {
  Process(io, condition, num_frames);
  io.leftCols(num_frames) = _output.leftCols(num_frames);
}

}  // namespace nam
