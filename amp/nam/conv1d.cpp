/*
 * Runs a dilated, optionally grouped 1-D convolution over blocks of frames, with channels as rows
 * and frames as columns. A layer is sized, given its weights from a flat list, and then given its
 * block size, which prepares the input ring and the output matrix; only then can it process
 * blocks. Each block is written to the ring, every tap reads it at its own delay, and the ring
 * then advances. A second path works on a caller's matrix that already holds the history and
 * leaves the ring alone.
 */
#include "amp/nam/conv1d.h"

#include <algorithm>
#include <stdexcept>

#include "amp/nam/block_product.h"
#include "amp/nam/dsp.h"

namespace nam {

Conv1D::Conv1D(int in_channels, int out_channels, int kernel_size, int bias, int dilation, int groups) {
  set_size_(in_channels, out_channels, kernel_size, bias != 0, dilation, groups);
}

namespace {

// Sizes come from model files: the storage and the history are bounded
// before any of it is allocated. Returns the look-back in frames.
int64_t checked_lookback(int in_channels, int out_channels, int kernel_size, int dilation, int groups) {
  detail::check_groups(in_channels, out_channels, groups);
  if (kernel_size < 0 || dilation < 0) throw std::runtime_error("Convolution kernel size and dilation must not be negative");
  // One group per channel needs a single weight per channel and tap. A layer with 1 input, 1
  // output and 1 group also counts as depthwise.
  const bool depthwise = in_channels == out_channels && in_channels == groups;
  // Grouped layers are charged for the full matrix, since they are stored that way with zeros
  // outside their blocks.
  const int64_t matrix = depthwise ? in_channels : static_cast<int64_t>(in_channels) * out_channels;
  const int64_t lookback = static_cast<int64_t>(dilation) * std::max(kernel_size - 1, 0);
  if (matrix * kernel_size > kMaxLayerWeights || lookback * std::max(in_channels, 1) > kMaxLookbackValues)
    throw std::length_error("Convolution is too large");
  return lookback;
}

}  // namespace

ModelCost Conv1D::cost(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups) {
  const int64_t lookback = checked_lookback(in_channels, out_channels, kernel_size, dilation, groups);
  const bool depthwise = in_channels == out_channels && in_channels == groups;
  ModelCost c;
  // Counts the weights in use, not the stored ones: 4 inputs, 8 outputs, 3 taps, 2 groups and a
  // bias give 3 * 8 * 2 + 8 = 56, while storage takes 3 * 32 matrix entries plus the bias.
  c.weights = int64_t{kernel_size} * (depthwise ? in_channels : static_cast<int64_t>(out_channels) * (in_channels / groups)) +
              (do_bias ? out_channels : 0);
  c.work = c.weights + out_channels;
  // The ring holds twice the look-back besides a block (RingBuffer::Reset).
  c.held = 2 * lookback * in_channels + in_channels;
  c.add_block(in_channels + static_cast<int64_t>(out_channels));
  return c;
}

// Both limits are applied before any member changes, so a refusal leaves the layer as it was. All
// weights start at zero. The ring and the output are not resized here, so SetMaxBufferSize has to
// follow before the next block.
void Conv1D::set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups) {
  const int64_t lookback = checked_lookback(in_channels, out_channels, kernel_size, dilation, groups);
  detail::charge_history(lookback * std::max(in_channels, 1));
  const bool depthwise = in_channels == out_channels && in_channels == groups;

  _dilation = dilation;
  _num_groups = groups;
  _is_depthwise = depthwise;
  _in_channels = in_channels;
  _out_channels = out_channels;
  if (depthwise) {
    _channels = in_channels;
    // Just one of the two weight lists is filled and the other is cleared; the kernel size is read
    // from the list that the mode selects.
    _weight_depthwise.assign(kernel_size, Eigen::VectorXf::Zero(in_channels));
    _weight.clear();
  } else {
    _weight.assign(kernel_size, Eigen::MatrixXf::Zero(out_channels, in_channels));
    _weight_depthwise.clear();
    _channels = 0;
  }
  if (do_bias)
    _bias = Eigen::VectorXf::Zero(out_channels);
  else
    _bias.resize(0);
  _cached_sample = Eigen::VectorXf::Zero(in_channels);
  _has_cached_state = false;
}

// Takes get_num_weights() values, which the caller must have available, and leaves the iterator
// after them for the next layer. The tap index runs fastest, then input, output and group, with
// the bias last: for 2 inputs, 1 output and 3 taps, the first three values belong to input 0 and
// the next three to input 1.
void Conv1D::set_weights_(std::vector<float>::iterator& weights) {
  // A sample cached under the old weights no longer stands for a prewarmed state.
  _has_cached_state = false;
  const int taps = static_cast<int>(get_kernel_size());
  if (_is_depthwise) {
    for (int c = 0; c < _channels; ++c)
      for (int k = 0; k < taps; ++k) _weight_depthwise[k](c) = *(weights++);
  } else if (taps > 0) {
    const int out_per = _out_channels / _num_groups, in_per = _in_channels / _num_groups;
    for (int g = 0; g < _num_groups; ++g)
      for (int j = 0; j < out_per; ++j)
        for (int i = 0; i < in_per; ++i)
          for (int k = 0; k < taps; ++k) _weight[k](g * out_per + j, g * in_per + i) = *(weights++);
  }
  for (int c = 0; c < _bias.size(); ++c) _bias(c) = *(weights++);
}

void Conv1D::set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                                   int groups, std::vector<float>::iterator& weights) {
  set_size_(in_channels, out_channels, kernel_size, do_bias, dilation, groups);
  set_weights_(weights);
}

long Conv1D::get_kernel_size() const {
  return _is_depthwise ? static_cast<long>(_weight_depthwise.size()) : static_cast<long>(_weight.size());
}

// Without taps there is no matrix to ask, so a layer that is not depthwise reports 0 here whatever
// it was configured with; the buffers are therefore sized from _in_channels.
long Conv1D::get_in_channels() const {
  if (_is_depthwise) return _channels;
  return _weight.empty() ? 0 : _weight[0].cols();
}

long Conv1D::get_out_channels() const {
  if (_is_depthwise) return _channels;
  return _weight.empty() ? 0 : _weight[0].rows();
}

int64_t Conv1D::get_num_weights() const {
  const int64_t taps = get_kernel_size();
  // Dividing by the groups leaves out the zeros between the blocks, which keeps this count equal
  // to what set_weights_ consumes.
  const int64_t w = _is_depthwise ? static_cast<int64_t>(_channels) * taps
                                  : taps * get_out_channels() * get_in_channels() / _num_groups;
  return _bias.size() + w;
}

void Conv1D::SetMaxBufferSize(int max_buffer_size) {
  _max_buffer_size = max_buffer_size;
  const long taps = get_kernel_size();
  // The look-back is set first because Reset sizes the ring from it. Three taps with dilation 4
  // reach back 8 frames.
  _input_buffer.SetMaxLookback(taps > 0 ? (taps - 1) * static_cast<int64_t>(_dilation) : 0);
  _input_buffer.Reset(_is_depthwise ? _channels : _in_channels, max_buffer_size);
  _output.setZero(_out_channels, max_buffer_size);
}

// Adds one tap's share to out, which must already hold a starting value.
template <typename In, typename Out>
void Conv1D::_add_tap(int k, const In& in, Out&& out) const {
  if (_is_depthwise) {
    out.array() += in.array().colwise() * _weight_depthwise[k].array();
  } else if (_num_groups == 1) {
    detail::block_product(_weight[k], in, out, true);
  } else {
    // The matrices are block-diagonal; multiply only the blocks
    // (coefficient-wise, which sums in input order like block_product).
    const int out_per = _out_channels / _num_groups, in_per = _in_channels / _num_groups;
    // With 4 inputs, 8 outputs and 2 groups, group 1 reads input rows 2 and 3 and adds to output
    // rows 4 to 7.
    for (int g = 0; g < _num_groups; ++g)
      out.middleRows(g * out_per, out_per).noalias() +=
          _weight[k].block(g * out_per, g * in_per, out_per, in_per).lazyProduct(in.middleRows(g * in_per, in_per));
  }
}

void Conv1D::Process(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames) {
  _input_buffer.Write(input, num_frames);
  ProcessWritten(num_frames);
}

// Expects the block to be in the ring already. num_frames may not exceed the size given to
// SetMaxBufferSize, as the result goes into the first columns of _output.
void Conv1D::ProcessWritten(int num_frames) {
  auto out = _output.leftCols(num_frames);
  const int taps = static_cast<int>(get_kernel_size());
  const bool dense = !_is_depthwise && _num_groups == 1;
  // The first dense tap writes the output instead of adding to zeros.
  if (!dense || taps == 0) out.setZero();
  for (int k = 0; k < taps; ++k) {
    // Tap 0 is the oldest: with 3 taps and dilation 4 the delays are 8, 4 and 0 frames.
    const long lookback = static_cast<long>(_dilation) * (taps - 1 - k);
    if (dense)
      detail::block_product(_weight[k], _input_buffer.Read(num_frames, lookback), out, k > 0,
                            k == 0 && _bias.size() > 0 ? _bias.data() : nullptr);
    else
      _add_tap(k, _input_buffer.Read(num_frames, lookback), out);
  }
  // The dense taps started from the bias.
  if (_bias.size() > 0 && (!dense || taps == 0)) out.colwise() += _bias;
  // Comes last, since the reads above are relative to the block just written.
  _input_buffer.Advance(num_frames);
}

// Overwrites ncols columns of output from j_start on. The caller must supply the history: the
// oldest tap reads from i_start - dilation * (taps - 1), so with 3 taps and dilation 4, i_start
// must be at least 8.
void Conv1D::process_(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> output,
                      long i_start, long ncols, long j_start) const {
  auto out = output.middleCols(j_start, ncols);
  out.setZero();
  const int taps = static_cast<int>(get_kernel_size());
  for (int k = 0; k < taps; ++k) {
    const long offset = static_cast<long>(_dilation) * (k - (taps - 1));
    _add_tap(k, input.middleCols(i_start + offset, ncols), out);
  }
  if (_bias.size() > 0) out.colwise() += _bias;
}

// One sample can stand for the whole history only if the input has been constant for the full
// look-back, so this belongs after a prewarm that has settled.
void Conv1D::CacheStateAsPrewarmed() {
  _input_buffer.CacheLastWrittenSample(_cached_sample);
  _has_cached_state = true;
}

void Conv1D::PrewarmFromCache() {
  // eigen_assert is compiled out when NDEBUG is defined, so callers must themselves cache a state
  // after the last change of size or weights.
  eigen_assert(_has_cached_state && "PrewarmFromCache requires a cached prewarm state");
  _input_buffer.FillWithSample(_cached_sample);
}

}  // namespace nam
