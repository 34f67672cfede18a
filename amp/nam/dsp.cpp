/*
 * Gives models a shared reset sequence: the host rate is stored, buffers are sized, then silence
 * is optionally run through the virtual process call. The history model builds on this by copying
 * each block into a long per-channel buffer at a moving offset, and carries the recent past back
 * to the front when space runs out. The 1x1 convolution sends its processing forms through
 * depthwise, dense or grouped arithmetic chosen at construction. Size checks use saturating 64-bit
 * costs and a per-thread history total, which connects separate constructors during one load.
 */
#include "amp/nam/dsp.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "amp/nam/block_product.h"

namespace nam {

namespace {
// Thread-local, so a scope that changes the default on a loading thread leaves models constructed
// on other threads alone.
thread_local bool gPrewarmOnResetDefault = true;
}  // namespace

bool GetPrewarmOnResetDefault() { return gPrewarmOnResetDefault; }

// The old value is saved in the initializer, before the body overwrites it. Nested scopes
// therefore unwind correctly when destroyed in reverse order, on the thread that created them.
ScopedPrewarmOnResetDefault::ScopedPrewarmOnResetDefault(bool value) : _previous(gPrewarmOnResetDefault) {
  gPrewarmOnResetDefault = value;
}

ScopedPrewarmOnResetDefault::~ScopedPrewarmOnResetDefault() { gPrewarmOnResetDefault = _previous; }

// ---------------------------------------------------------------------------
// DSP

DSP::DSP(int in_channels, int out_channels, double expected_sample_rate)
    : _expected_sample_rate(expected_sample_rate),
      _prewarm_on_reset(gPrewarmOnResetDefault),
      _in_channels(in_channels),
      _out_channels(out_channels) {
  // Runs before any derived constructor body, so those can count on at least one channel each way.
  if (in_channels < 1 || out_channels < 1) throw std::runtime_error("Channel counts must be positive");
}

void DSP::prewarm() {
  // A model that was never sized, or was reset with a block of 0, gets the largest accepted block
  // here. This happens before the sample count is asked for, so it applies even when there is
  // nothing to prewarm.
  if (_max_buffer_size == 0) SetMaxBufferSize(4096);
  const int n = GetPrewarmSamples();
  if (n <= 0) return;
  // At least 1, because the loop below advances by this amount and a step of zero would not end.
  const int block = std::max(1, _max_buffer_size);
  std::vector<std::vector<float>> in(_in_channels, std::vector<float>(block, 0.0f));
  std::vector<std::vector<float>> out(_out_channels, std::vector<float>(block, 0.0f));
  std::vector<float*> in_ptrs(_in_channels), out_ptrs(_out_channels);
  for (int c = 0; c < _in_channels; ++c) in_ptrs[c] = in[c].data();
  for (int c = 0; c < _out_channels; ++c) out_ptrs[c] = out[c].data();
  // Only whole blocks are run, so the count rounds up: 5000 samples with a block of 4096 take two
  // calls, 8192 frames. The 64-bit counter cannot overflow when the last step passes n.
  for (int64_t done = 0; done < n; done += block) {
    // A model may write into its input arrays; keep feeding silence.
    for (auto& ch : in) std::fill(ch.begin(), ch.end(), 0.0f);
    process(in_ptrs.data(), out_ptrs.data(), block);
  }
}

// The base class keeps no snapshot; false reports that nothing was restored.
bool DSP::RestorePreparedState() { return false; }

// Default behaviour is a pass-through. With one input and two outputs, output 0 gets the input and
// output 1 gets silence. Equal pointers are skipped, so a channel can be processed in place.
void DSP::process(float** input, float** output, int num_frames) {
  if (num_frames <= 0) return;
  const int common = std::min(_in_channels, _out_channels);
  for (int c = 0; c < common; ++c)
    if (output[c] != input[c]) std::copy(input[c], input[c] + num_frames, output[c]);
  for (int c = common; c < _out_channels; ++c) std::fill(output[c], output[c] + num_frames, 0.0f);
}

bool DSP::SupportsArbitrarySampleRate() { return false; }

int DSP::GetPrewarmSamples() { return 0; }

// The order matters: the rate is stored before the virtual sizing call so an override can read it,
// and prewarming comes last because it runs blocks through the buffers just sized.
void DSP::Reset(double sample_rate, int max_buffer_size) {
  // No model can size its buffers for a negative block, and prewarming
  // such a model would run it on buffers never sized.
  detail::check_block_frames(max_buffer_size);
  _external_sample_rate = sample_rate;
  _have_external_sample_rate = true;
  SetMaxBufferSize(max_buffer_size);
  if (_prewarm_on_reset.load(std::memory_order_acquire)) prewarm();
}

void DSP::SetPrewarmOnReset(bool prewarm_on_reset) {
  _prewarm_on_reset.store(prewarm_on_reset, std::memory_order_release);
}

void DSP::SetMaxBufferSize(int max_buffer_size) {
  // What a model holds was bounded for blocks up to this size.
  if (max_buffer_size > kMaxModelBlockFrames)
    throw std::length_error("Maximum buffer size is larger than a model accepts");
  _max_buffer_size = max_buffer_size;
}

// Checked before it is stored, so a refused cost leaves the previous one in place.
void DSP::_set_cost(const ModelCost& cost) {
  detail::check_model_cost(cost);
  _cost = cost;
}

// ---------------------------------------------------------------------------
// Model cost

namespace {
// Two values below 2^62 add up to less than 2^63, so the sum in cost_add can be formed and
// compared without overflowing int64_t.
constexpr int64_t kCostCap = int64_t{1} << 62;
}  // namespace

namespace detail {

// Negative input counts as overflow and gives the cap. A capped value stays capped through further
// sums, so an excess cannot be lost on the way to the limit check.
int64_t cost_add(int64_t a, int64_t b) {
  if (a < 0 || b < 0 || a >= kCostCap || b >= kCostCap || a + b >= kCostCap) return kCostCap;
  return a + b;
}

int64_t cost_mul(int64_t a, int64_t b) {
  if (a < 0 || b < 0 || a >= kCostCap || b >= kCostCap) return kCostCap;
  // Dividing first avoids forming a product that overflows. For a = 2^40 the quotient is 2^22, so
  // b = 2^23 returns the cap. Zero is excluded to avoid dividing by it.
  if (a != 0 && b > kCostCap / a) return kCostCap;
  return a * b;
}

// A cost exactly at a limit passes. The weight count is not limited here.
void check_model_cost(const ModelCost& cost) {
  if (cost.held > kMaxModelHeldValues) throw std::length_error("Model needs more memory than one model may hold");
  if (cost.work > kMaxModelFrameWork)
    throw std::length_error("Model needs more work per sample than one model may do");
  if (cost.prewarm_frames > kMaxPrewarmFrames || cost.prewarm_work() > kMaxModelPrewarmWork)
    throw std::length_error("Model prewarm is too long");
}

void check_block_frames(int max_buffer_size) {
  if (max_buffer_size < 0) throw std::invalid_argument("Maximum buffer size must not be negative");
  if (max_buffer_size > kMaxModelBlockFrames)
    throw std::length_error("Maximum buffer size is larger than a model accepts");
}

}  // namespace detail

ModelCost& ModelCost::operator+=(const ModelCost& other) {
  weights = detail::cost_add(weights, other.weights);
  held = detail::cost_add(held, other.held);
  work = detail::cost_add(work, other.work);
  prewarm_frames = detail::cost_add(prewarm_frames, other.prewarm_frames);
  return *this;
}

// 16 rows add 16 x 4096 = 65536 floats.
void ModelCost::add_block(int64_t rows) { held = detail::cost_add(held, detail::cost_mul(rows, kMaxModelBlockFrames)); }

int64_t ModelCost::prewarm_work() const {
  if (prewarm_frames <= 0) return 0;
  // Adding one full block bounds the rounding up for any block size: 5000 prewarm frames are
  // charged as 9096, while blocks of 4096 actually run 8192.
  return detail::cost_mul(detail::cost_add(prewarm_frames, kMaxModelBlockFrames), work);
}

// Works by switching the setting on around an ordinary Reset, so overrides of Reset take part. The
// catch branch puts the setting back when sizing or prewarming throws, then passes the same
// exception on.
void DSP::ResetAndPrewarm(double sample_rate, int max_buffer_size) {
  const bool previous = GetPrewarmOnReset();
  SetPrewarmOnReset(true);
  try {
    Reset(sample_rate, max_buffer_size);
  } catch (...) {
    SetPrewarmOnReset(previous);
    throw;
  }
  SetPrewarmOnReset(previous);
}

// Throws instead of returning the initial 0.0, which could pass for a real loudness. Ask
// HasLoudness first.
double DSP::GetLoudness() const {
  if (!_has_loudness) throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
  return _loudness;
}

void DSP::SetLoudness(double loudness) {
  _loudness = loudness;
  _has_loudness = true;
}

// Stored as float, so the getter may return a slightly rounded value.
void DSP::SetInputLevel(double level) {
  _input_level = static_cast<float>(level);
  _has_input_level = true;
}

void DSP::SetOutputLevel(double level) {
  _output_level = static_cast<float>(level);
  _has_output_level = true;
}

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate)
    : DSP(in_channels, out_channels, expected_sample_rate) {
  _set_receptive_field(receptive_field);
}

// Room for 32 receptive fields makes rewinds rare: a field of 1000 gives 32000 samples, 31000 of
// them free after the initial offset. A field of 0 gives an empty history, which grows on the
// first non-empty block.
void Buffer::_set_receptive_field(int receptive_field) {
  _set_receptive_field(receptive_field, 32 * static_cast<int64_t>(receptive_field));
}

// Discards any past input: the histories are zeroed and the offset returns to its start.
void Buffer::_set_receptive_field(int receptive_field, int64_t input_buffer_size) {
  // The history must hold the receptive field before the offset; both sizes
  // come from model files and are bounded before anything is allocated.
  if (receptive_field < 0 || input_buffer_size < 0 || input_buffer_size >= kMaxHistoryFrames ||
      receptive_field > input_buffer_size)
    throw std::length_error("Model input buffer is too large");
  // Charged across channels and before the resize, so a refusal allocates nothing. The product
  // fits, since both factors are below 2^31.
  detail::charge_history(input_buffer_size * std::max(_in_channels, 1));
  _receptive_field = receptive_field;
  _input_buffers.resize(_in_channels);
  // resize keeps existing elements, hence the separate fill.
  for (auto& h : _input_buffers) {
    h.resize(static_cast<size_t>(input_buffer_size));
    std::fill(h.begin(), h.end(), 0.0f);
  }
  _output_buffers.resize(_out_channels);
  _reset_input_buffer();
}

// Starting at the receptive field leaves that many samples readable before the first block. Only
// the offset changes; the samples are not cleared here.
void Buffer::_reset_input_buffer() { _input_buffer_offset = _receptive_field; }

void Buffer::_prepare_for_blocks(int max_buffer_size) {
  const int n = std::max(max_buffer_size, 0);
  // The same formula as the minimum in _update_buffers_, so blocks up to n do not trigger growth
  // there. A field of 1000 with n = 64 gives 3048 samples, enough for 32 full blocks between
  // rewinds.
  _set_receptive_field(_receptive_field, _receptive_field + 32 * static_cast<int64_t>(n));
  for (auto& o : _output_buffers) {
    o.reserve(static_cast<size_t>(n));
    o.assign(static_cast<size_t>(n), 0.0f);
  }
}

// Call once per block before reading the history, and _advance_input_buffer_ after it. Growth must
// come before the rewind test, and the rewind before the copy, so that the block lands inside the
// buffer.
void Buffer::_update_buffers_(float** input, int num_frames) {
  const int64_t minimum = _receptive_field + 32 * static_cast<int64_t>(num_frames);
  if (minimum >= kMaxHistoryFrames) throw std::length_error("Model input buffer is too large");
  for (auto& h : _input_buffers) {
    if (static_cast<int64_t>(h.size()) < minimum) {
      // Grows to a power of two, so 3048 needed samples become 4096. assign zeroes the whole
      // buffer, so growth does not carry earlier input over.
      int64_t size = 2;
      while (size < minimum) size *= 2;
      h.assign(static_cast<size_t>(size), 0.0f);
    }
  }
  // The channels share one size, so the first stands for them all. After a rewind the block fits,
  // because the buffer holds at least the receptive field plus 32 blocks.
  if (!_input_buffers.empty() && _input_buffer_offset + num_frames > static_cast<int64_t>(_input_buffers[0].size()))
    _rewind_buffers_();
  for (int c = 0; c < _in_channels && num_frames > 0; ++c)
    std::copy(input[c], input[c] + num_frames, _input_buffers[c].begin() + _input_buffer_offset);
  for (auto& o : _output_buffers) {
    // A negative count is clamped before the cast, which would otherwise turn it into a huge size.
    // Within reserved capacity this does not allocate.
    o.resize(static_cast<size_t>(std::max(num_frames, 0)));
    std::fill(o.begin(), o.end(), 0.0f);
  }
}

void Buffer::_rewind_buffers_() {
  if (!_input_buffers.empty() && _receptive_field > 0) {
    // Keeps just the samples the next block can look back on. With a field of 1000 and an offset
    // of 3048, samples 2048 to 3047 move to 0 to 999. The offset is changed only afterwards, since
    // the copy reads the old one.
    for (auto& h : _input_buffers)
      std::copy(h.begin() + (_input_buffer_offset - _receptive_field), h.begin() + _input_buffer_offset, h.begin());
  }
  _input_buffer_offset = _receptive_field;
}

// Without this step the next update would overwrite the block just written instead of placing new
// input after it.
void Buffer::_advance_input_buffer_(int num_frames) { _input_buffer_offset += num_frames; }

// ---------------------------------------------------------------------------
// Conv1x1

namespace detail {

void check_groups(int in_channels, int out_channels, int groups) {
  // The test for groups below 1 comes first, which keeps the remainder from dividing by zero.
  if (groups < 1 || in_channels % groups != 0)
    throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                             std::to_string(groups) + ")");
  if (out_channels % groups != 0)
    throw std::runtime_error("out_channels (" + std::to_string(out_channels) + ") must be divisible by numGroups (" +
                             std::to_string(groups) + ")");
  // Needed separately because a negative count can divide evenly: -4 % 2 is 0.
  if (in_channels < 0 || out_channels < 0) throw std::runtime_error("Channel counts must not be negative");
}

void require_weight_count(std::vector<float>::const_iterator it, std::vector<float>::const_iterator end,
                          int64_t expected, const char* message) {
  // Surplus values are refused as well as missing ones.
  if (expected < 0 || end - it != expected) throw std::runtime_error(message);
}

namespace {
// Points at the counter inside the outermost live budget; null means no load is being counted on
// this thread.
thread_local int64_t* gModelHistory = nullptr;
}  // namespace

// A nested budget leaves the pointer alone, so its own counter stays unused. The outermost one
// must outlive the nested ones and be destroyed on the same thread.
ModelBudget::ModelBudget() : _outermost(gModelHistory == nullptr) {
  if (_outermost) gModelHistory = &_values;
}

ModelBudget::~ModelBudget() {
  if (_outermost) gModelHistory = nullptr;
}

void charge_history(int64_t values) {
  if (gModelHistory == nullptr) return;
  // Compares with what is left, so the sum cannot overflow. With 60000000 of 67108864 used, a
  // charge of 8000000 throws and leaves the total unchanged.
  if (values < 0 || values > kMaxModelHistoryValues - *gModelHistory)
    throw std::length_error("Model needs more memory than one model may hold");
  *gModelHistory += values;
}

void check_prewarm(int64_t frames) {
  if (frames > kMaxPrewarmFrames) throw std::length_error("Model prewarm is too long");
}

void check_layer_count(int64_t layers) {
  if (layers < 0 || layers > kMaxModelLayers) throw std::length_error("Model has more layers than one model may hold");
}

void check_child_count(int64_t children) {
  if (children < 0 || children > kMaxContainerChildren)
    throw std::length_error("Model container holds more models than one model may hold");
}

}  // namespace detail

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias, int groups) {
  detail::check_groups(in_channels, out_channels, groups);
  // Tests the full matrix, since the grouped form stores its zeros too. Depthwise shapes meet the
  // same test: 8192 channels give 2^26 and are refused, though they would hold only 8192 weights.
  if (static_cast<int64_t>(in_channels) * out_channels > kMaxLayerWeights)
    throw std::length_error("Convolution is too large");
  _num_groups = groups;
  _do_bias = bias;
  _in_channels = in_channels;
  _out_channels = out_channels;
  // A single channel in and out with one group also counts as depthwise, so is_dense() is false
  // for it and weight() stays empty.
  _is_depthwise = in_channels == out_channels && in_channels == groups;
  if (_is_depthwise) {
    _channels = in_channels;
    _depthwise_weight = Eigen::VectorXf::Zero(in_channels);
  } else {
    _weight = Eigen::MatrixXf::Zero(out_channels, in_channels);
  }
  if (bias) _bias = Eigen::VectorXf::Zero(out_channels);
}

// Keep the checks and the depthwise test in step with the constructor, and the count with
// get_num_weights, or a description would be costed as a different layer.
ModelCost Conv1x1::cost(int in_channels, int out_channels, bool bias, int groups) {
  detail::check_groups(in_channels, out_channels, groups);
  if (static_cast<int64_t>(in_channels) * out_channels > kMaxLayerWeights)
    throw std::length_error("Convolution is too large");
  const bool depthwise = in_channels == out_channels && in_channels == groups;
  ModelCost c;
  // For 8 inputs, 16 outputs, 4 groups and a bias: 16 x 2 + 16 = 48 weights. Zeros outside the
  // group blocks are not counted.
  c.weights = (depthwise ? in_channels : static_cast<int64_t>(out_channels) * (in_channels / groups)) +
              (bias ? out_channels : 0);
  c.work = c.weights;
  c.add_block(out_channels);
  return c;
}

int64_t Conv1x1::get_num_weights() const {
  const int64_t w = _is_depthwise ? _channels
                                  : static_cast<int64_t>(_out_channels) * _in_channels / _num_groups;
  return w + (_do_bias ? _out_channels : 0);
}

// Values are read group by group, each block row by row, with the bias last. With 4 channels each
// way and 2 groups, the first four values fill rows and columns 0-1 and the next four rows and
// columns 2-3. The iterator is left just past the last value used.
void Conv1x1::set_weights_(std::vector<float>::iterator& weights) {
  if (_is_depthwise) {
    for (int c = 0; c < _channels; ++c) _depthwise_weight(c) = *(weights++);
  } else {
    const int out_per = _out_channels / _num_groups, in_per = _in_channels / _num_groups;
    for (int g = 0; g < _num_groups; ++g)
      for (int r = 0; r < out_per; ++r)
        for (int k = 0; k < in_per; ++k) _weight(g * out_per + r, g * in_per + k) = *(weights++);
  }
  if (_do_bias)
    for (int c = 0; c < _out_channels; ++c) _bias(c) = *(weights++);
}

// Needed before process_, and before process_add_ on grouped or depthwise shapes, since these
// write to _output. The other forms do not use it.
void Conv1x1::SetMaxBufferSize(int max_buffer_size) {
  // conservativeResize would copy; the contents need not survive.
  _output.resize(_out_channels, std::max(max_buffer_size, 0));
}

int Conv1x1::get_in_channels() const { return _in_channels; }
int Conv1x1::get_out_channels() const { return _out_channels; }

// Out is a forwarding reference, so a temporary column view can be passed as well as a whole
// matrix.
template <typename In, typename Out>
void Conv1x1::_compute(const In& input, Out&& out) const {
  if (_is_depthwise) {
    out.noalias() = _depthwise_weight.asDiagonal() * input;
  } else if (_num_groups == 1) {
    // The bias goes into the kernel, null when there is none; the early return keeps it from being
    // added a second time below.
    detail::block_product(_weight, input, out, false, _do_bias ? _bias.data() : nullptr);
    return;
  } else {
    // Only the diagonal blocks are non-zero; skip the zeros (coefficient-wise,
    // which sums in input order like block_product).
    const int out_per = _out_channels / _num_groups, in_per = _in_channels / _num_groups;
    for (int g = 0; g < _num_groups; ++g)
      out.middleRows(g * out_per, out_per).noalias() =
          _weight.block(g * out_per, g * in_per, out_per, in_per).lazyProduct(input.middleRows(g * in_per, in_per));
  }
  // Adds the bias to every column, that is, to every frame.
  if (_do_bias) out.colwise() += _bias;
}

Eigen::MatrixXf Conv1x1::process(const Eigen::MatrixXf& input, int num_frames) const {
  Eigen::MatrixXf result(_out_channels, num_frames);
  _compute(input.leftCols(num_frames), result);
  return result;
}

void Conv1x1::process_(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames) {
  // eigen_assert is normally compiled out of release builds, so callers must keep to the prepared
  // size themselves.
  eigen_assert(num_frames <= _output.cols() && "num_frames <= _output.cols()");
  _compute(input.leftCols(num_frames), _output.leftCols(num_frames));
}

void Conv1x1::process_into_(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> out,
                            int num_frames) {
  _compute(input.leftCols(num_frames), out.leftCols(num_frames));
}

void Conv1x1::process_add_(const Eigen::Ref<const Eigen::MatrixXf>& input,
                           const Eigen::Ref<const Eigen::MatrixXf>& addend, Eigen::Ref<Eigen::MatrixXf> out,
                           int num_frames) {
  if (!_is_depthwise && _num_groups == 1) {
    // Strides are passed because each argument may be a view into a taller matrix, whose columns
    // are not contiguous.
    detail::block_product_add(_weight, input.data(), input.outerStride(), addend.data(), addend.outerStride(),
                              out.data(), out.outerStride(), num_frames, _do_bias ? _bias.data() : nullptr);
    return;
  }
  // The convolution finishes in _output before out is written, so out may share storage with
  // addend.
  process_(input, num_frames);
  out.leftCols(num_frames) = addend.leftCols(num_frames) + _output.leftCols(num_frames);
}

}  // namespace nam
