/*
 * Builds a WaveNet model from checked parameters and a flat weight list, and runs it block by
 * block. In the general path the input also serves as the condition, directly or through a
 * condition model. Each layer array passes its layer outputs and head outputs to the next, and the
 * last head outputs are scaled and go to the output or through a post-stack head. A fused path,
 * when one can be made, replaces the arrays in processing. SetMaxBufferSize must come before
 * process, which otherwise writes zeros. State carried between blocks can be cached once prewarmed
 * and restored later.
 */
#include "amp/nam/wavenet.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "amp/nam/model.h"
#include "amp/nam/wavenet_config.h"

namespace nam {
namespace wavenet {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

// The number of rows in the head sums: each layer contributes its head1x1 output when that is
// active, and otherwise its bottleneck channels.
int head_input_size(const LayerArrayParams& p) { return p.head1x1.active ? p.head1x1.out_channels : p.bottleneck; }

// How far back a convolution of this kernel size and dilation looks.
int64_t reach(int64_t kernel_size, int64_t dilation) { return dilation * std::max<int64_t>(kernel_size - 1, 0); }

// Called while the DSP base is being initialised, so an empty array list is refused here, before
// the constructor body uses params.back().
int output_channels(const std::vector<LayerArrayParams>& arrays, bool with_head,
                    const std::optional<HeadParams>& head) {
  if (arrays.empty()) throw std::runtime_error("WaveNet requires at least one layer array");
  return with_head && head ? head->out_channels : arrays.back().head_size;
}

}  // namespace

namespace detail {

// ---------------------------------------------------------------------------
// Layer array

LayerArray::LayerArray(const LayerArrayParams& p)
    : _rechannel(p.input_size, p.channels, false, 1),
      _head_rechannel(head_input_size(p), p.head_size, p.head_kernel_size, p.head_bias ? 1 : 0, p.head_dilation, 1),
      _head_input_size(head_input_size(p)),
      _condition_size(p.condition_size) {
  _layers.reserve(p.kernel_sizes.size());
  for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) _layers.emplace_back(LayerParams(p, i));
}

// Works from the parameters alone, so a model can be refused before its buffers exist. The
// convolutions counted must match those the constructor builds, or the weight check in WaveNet
// would refuse good lists.
ModelCost LayerArray::cost(const LayerArrayParams& p) {
  ModelCost total = Conv1x1::cost(p.input_size, p.channels, false, 1);
  total += Conv1D::cost(head_input_size(p), p.head_size, p.head_kernel_size, p.head_bias, p.head_dilation, 1);
  // Starts the prewarm count from the head convolution's reach; the loop adds each layer's. Kernel
  // size 3 with dilations 1, 2 and 4 adds 2 + 4 + 8 = 14 frames.
  total.prewarm_frames = reach(p.head_kernel_size, p.head_dilation);
  for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
    const LayerParams layer(p, i);
    total += Layer::cost(layer);
    total.prewarm_frames = nam::detail::cost_add(total.prewarm_frames, reach(layer.kernel_size, layer.dilation));
  }
  total.add_block(p.channels);  // the last layer's output
  return total;
}

int LayerArray::get_condition_size() const { return _condition_size; }

void LayerArray::SetMaxBufferSize(int max_buffer_size) {
  const int m = std::max(max_buffer_size, 0);
  _rechannel.SetMaxBufferSize(m);
  _head_rechannel.SetMaxBufferSize(m);
  for (auto& layer : _layers) layer.SetMaxBufferSize(m);
  _layer_outputs.resize(_get_channels(), m);
}

// The head sums build up in the head convolution's own history, and each
// stage computes its output straight into the next layer's history where
// that layer allows it: no block is copied into a history.
void LayerArray::Process(const Eigen::Ref<const Eigen::MatrixXf>& layer_inputs,
                         const Eigen::Ref<const Eigen::MatrixXf>& condition, int n) {
  // The first array has no earlier head outputs, so its sums start from zero. Without this the +=
  // in ProcessInner would add to whatever the history held.
  _head_rechannel.InputTarget(n).setZero();
  ProcessInner(layer_inputs, condition, n);
}

void LayerArray::Process(const Eigen::Ref<const Eigen::MatrixXf>& layer_inputs,
                         const Eigen::Ref<const Eigen::MatrixXf>& condition,
                         const Eigen::Ref<const Eigen::MatrixXf>& head_inputs, int n) {
  // Later arrays continue the sums from the previous array's head outputs, so the row counts must
  // agree; the WaveNet constructor checks that.
  _head_rechannel.InputTarget(n) = head_inputs.leftCols(n);
  ProcessInner(layer_inputs, condition, n);
}

void LayerArray::ProcessInner(const Eigen::Ref<const Eigen::MatrixXf>& layer_inputs,
                              const Eigen::Ref<const Eigen::MatrixXf>& condition, int n) {
  // The block Process started the head sums in: room for it was made then,
  // so asking again returns the same columns.
  auto heads = _head_rechannel.InputTarget(n);
  // The same test decides in the loop where layer 0 reads, so the block is either already in that
  // layer's history or waiting in the rechannel output.
  if (_layers[0].TakesInputInPlace())
    _rechannel.process_into_(layer_inputs, _layers[0].InputTarget(n), n);
  else
    _rechannel.process_(layer_inputs, n);
  for (std::size_t j = 0; j < _layers.size(); ++j) {
    Layer& layer = _layers[j];
    const bool last = j + 1 == _layers.size();
    // Picks where this layer writes: the array's output for the last layer, the next layer's
    // history if it takes input in place, or else this layer's own _next_input. The next pass
    // makes the same test and so reads from the place chosen here.
    const auto next_target = [&]() -> Eigen::Ref<Eigen::MatrixXf> {
      if (last) return _layer_outputs;
      if (_layers[j + 1].TakesInputInPlace()) return _layers[j + 1].InputTarget(n);
      return layer._next_input;
    };
    Eigen::Ref<Eigen::MatrixXf> next = next_target();
    if (layer.TakesInputInPlace()) {
      layer.ProcessInPlace(condition, n, next);
    } else {
      // Reached only when this layer does not take input in place, so the layer before it wrote to
      // its own _next_input, or the rechannel kept its output for layer 0.
      const Eigen::MatrixXf& in = j == 0 ? _rechannel.GetOutput() : _layers[j - 1]._next_input;
      layer.Process(in, condition, n, next);
    }
    heads += layer.GetOutputHead().leftCols(n);
  }
  // Runs the head convolution only now, when every layer has added its part to the sums in its
  // history.
  _head_rechannel.ProcessWritten(n);
}

// Counts only the past frames, not the current one, so the arrays' values can be added up and the
// current frame counted once by the caller.
int64_t LayerArray::get_receptive_field() const {
  int64_t r = reach(_head_rechannel.get_kernel_size(), _head_rechannel.get_dilation());
  for (const auto& layer : _layers) r += reach(layer.get_conv().get_kernel_size(), layer.get_conv().get_dilation());
  return r;
}

int64_t LayerArray::get_num_weights() const {
  int64_t n = _rechannel.get_num_weights() + _head_rechannel.get_num_weights();
  for (const auto& layer : _layers) n += layer.get_num_weights();
  return n;
}

// The list is positional and the iterator is shared by reference, so this order is part of the
// weight format: input rechannel, layers in order, head rechannel.
void LayerArray::set_weights_(std::vector<float>::iterator& weights) {
  _rechannel.set_weights_(weights);
  for (auto& layer : _layers) layer.set_weights_(weights);
  _head_rechannel.set_weights_(weights);
}

// True only if every convolution has a cached state, since restoring some of them would mix
// prewarmed and old histories.
bool LayerArray::HasCachedPrewarmState() const {
  for (const auto& layer : _layers)
    if (!layer.get_conv().HasCachedPrewarmState()) return false;
  return _head_rechannel.HasCachedPrewarmState();
}

void LayerArray::PrewarmFromCache() {
  for (auto& layer : _layers) layer.get_conv().PrewarmFromCache();
  _head_rechannel.PrewarmFromCache();
}

void LayerArray::CacheStateAsPrewarmed() {
  for (auto& layer : _layers) layer.get_conv().CacheStateAsPrewarmed();
  _head_rechannel.CacheStateAsPrewarmed();
}

// ---------------------------------------------------------------------------
// Post-stack head

Head::Head(const HeadParams& p) : _in_channels(p.in_channels), _out_channels(p.out_channels) {
  if (p.kernel_sizes.empty()) throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  const std::size_t stages = p.kernel_sizes.size();
  _convs.reserve(stages);
  for (std::size_t i = 0; i < stages; ++i) {
    if (p.kernel_sizes[i] < 1) throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    // The activation runs before its convolution, so it is made for that convolution's input
    // channels.
    auto activation = activations::Activation::get_activation(p.activation, i == 0 ? p.in_channels : p.channels);
    if (!activation) throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    _activations.push_back(std::move(activation));
    // Only the ends differ in width: with 8 in, 16 inner and 1 out, three stages go 8 to 16, 16 to
    // 16 and 16 to 1.
    _convs.emplace_back(i == 0 ? p.in_channels : p.channels, i + 1 == stages ? p.out_channels : p.channels,
                        p.kernel_sizes[i], 1, 1, 1);
  }
}

// Repeats the constructor's checks because WaveNet calls this first, before a Head is built.
ModelCost Head::cost(const HeadParams& p) {
  if (p.kernel_sizes.empty()) throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  ModelCost total;
  const std::size_t stages = p.kernel_sizes.size();
  for (std::size_t i = 0; i < stages; ++i) {
    if (p.kernel_sizes[i] < 1) throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    const int in = i == 0 ? p.in_channels : p.channels;
    if (!activations::Activation::get_activation(p.activation, in))
      throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    total += Conv1D::cost(in, i + 1 == stages ? p.out_channels : p.channels, p.kernel_sizes[i], true, 1, 1);
    // Adds the activation's share of the work, one unit for each input channel.
    total.work = nam::detail::cost_add(total.work, in);
    total.prewarm_frames = nam::detail::cost_add(total.prewarm_frames, reach(p.kernel_sizes[i], 1));
  }
  return total;
}

int64_t Head::get_num_weights() const {
  int64_t n = 0;
  for (const auto& c : _convs) n += c.get_num_weights();
  return n;
}

void Head::set_weights_(std::vector<float>::iterator& weights) {
  for (auto& c : _convs) c.set_weights_(weights);
}

void Head::SetMaxBufferSize(int max_buffer_size) {
  for (auto& c : _convs) c.SetMaxBufferSize(std::max(max_buffer_size, 0));
}

// Overwrites its input: each activation is applied in place, to the caller's block first and then
// to each earlier convolution's output. The result stays in the last convolution, where the caller
// fetches it with GetOutput.
void Head::process(Eigen::MatrixXf& input, int n) {
  for (std::size_t i = 0; i < _convs.size(); ++i) {
    Eigen::MatrixXf& x = i == 0 ? input : _convs[i - 1].GetOutput();
    // The first n columns are one contiguous run in column-major storage.
    _activations[i]->apply(x.data(), static_cast<long>(n) * x.rows());
    _convs[i].Process(x, n);
  }
}

// Includes the current frame, unlike LayerArray's count: kernel sizes 3 and 5 give 1 + 2 + 4 = 7.
int64_t Head::receptive_field() const {
  int64_t r = 1;
  for (const auto& c : _convs) r += reach(c.get_kernel_size(), 1);
  return r;
}

bool Head::HasCachedPrewarmState() const {
  for (const auto& c : _convs)
    if (!c.HasCachedPrewarmState()) return false;
  return true;
}

void Head::PrewarmFromCache() {
  for (auto& c : _convs) c.PrewarmFromCache();
}

void Head::CacheStateAsPrewarmed() {
  for (auto& c : _convs) c.CacheStateAsPrewarmed();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Model

WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& params, float head_scale, bool with_head,
                 std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
                 double expected_sample_rate)
    : DSP(in_channels, output_channels(params, with_head, head_params), expected_sample_rate),
      _condition_dsp(std::move(condition_dsp)),
      _head_scale(head_scale) {
  if (_condition_dsp && _condition_dsp->NumInputChannels() != in_channels)
    throw std::runtime_error("input channels of WaveNet (" + str(in_channels) +
                             ") don't match input channels of condition DSP (" +
                             str(_condition_dsp->NumInputChannels()) + "!\n");
  // The flag and the parameters must agree. Both are given separately, and the output channel
  // count passed to DSP already depended on the pair.
  if (with_head) {
    if (!head_params) throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
    if (head_params->in_channels != params.back().head_size)
      throw std::runtime_error("WaveNet head in_channels (" + str(head_params->in_channels) +
                               ") must match last layer array head_size (" + str(params.back().head_size) + ")");
  } else if (head_params) {
    throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
  }

  // The whole description is checked, and what it costs worked out, before
  // any array is built: the weight list must hold exactly what it needs.
  ModelCost cost;
  cost.weights = 1;  // the head scale
  cost.add_block(2 * static_cast<int64_t>(in_channels));  // the input and condition blocks
  if (head_params) {
    cost += detail::Head::cost(*head_params);
    cost.add_block(head_params->in_channels);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const LayerArrayParams& p = params[i];
    const std::string layer = "layer " + str(static_cast<int64_t>(i));
    if (_condition_dsp && p.condition_size != _condition_dsp->NumOutputChannels())
      throw std::runtime_error("condition_size of " + layer + " (" + str(p.condition_size) +
                               ") doesn't match output channels of condition DSP (" +
                               str(_condition_dsp->NumOutputChannels()) + "!\n");
    // With the two checks on input sizes below, this ties neighbours together. After an array with
    // 16 channels and head size 8, the next needs input size 16, 8 channels and a head input of 8.
    if (i >= 1 && p.channels != params[i - 1].head_size)
      throw std::runtime_error("channels of " + layer + " (" + str(p.channels) +
                               ") doesn't match head_size of preceding layer (" + str(params[i - 1].head_size) +
                               "!\n");
    // Each array must take exactly what the one before hands on; a mismatch
    // would make processing read or write past a buffer.
    if (i == 0 && p.input_size != in_channels)
      throw std::runtime_error("input_size of " + layer + " (" + str(p.input_size) +
                               ") doesn't match input channels of WaveNet (" + str(in_channels) + ")");
    if (i >= 1 && p.input_size != params[i - 1].channels)
      throw std::runtime_error("input_size of " + layer + " (" + str(p.input_size) +
                               ") doesn't match channels of preceding layer (" + str(params[i - 1].channels) + ")");
    if (i >= 1 && head_input_size(p) != params[i - 1].head_size)
      throw std::runtime_error("head input size of " + layer + " (" + str(head_input_size(p)) +
                               ") doesn't match head_size of preceding layer (" + str(params[i - 1].head_size) + ")");
    // Without a condition model the condition is the input block itself, so its width is the input
    // channel count.
    if (!_condition_dsp && p.condition_size != in_channels)
      throw std::runtime_error("condition_size of " + layer + " (" + str(p.condition_size) +
                               ") doesn't match input channels of WaveNet (" + str(in_channels) + ")");
    cost += detail::LayerArray::cost(p);
  }
  const int64_t provided = static_cast<int64_t>(weights.size());
  // Compared before the arrays are allocated, so a short list cannot make the model reserve memory
  // for weights it does not have.
  if (cost.weights > provided)
    throw std::runtime_error("Weight mismatch: provided " + str(provided) + " weights, but the model expects more.");
  if (cost.weights < provided)
    throw std::runtime_error("Weight mismatch: assigned " + str(cost.weights) + " weights, but " + str(provided) +
                             " were provided.");
  // The condition model runs every frame too, and prewarms with this one.
  if (_condition_dsp) {
    const ModelCost& condition = _condition_dsp->GetCost();
    // The condition model's weights are left out of the sum, as this model's weight list does not
    // contain them and has already been compared.
    cost.held = nam::detail::cost_add(cost.held, condition.held);
    cost.work = nam::detail::cost_add(cost.work, condition.work);
    cost.add_block(2 * static_cast<int64_t>(_condition_dsp->NumOutputChannels()));
    cost.prewarm_frames = nam::detail::cost_add(cost.prewarm_frames, _condition_dsp->GetPrewarmSamples());
  } else {
    cost.prewarm_frames = nam::detail::cost_add(cost.prewarm_frames, 1);
  }
  _set_cost(cost);

  if (head_params) _post_stack_head = std::make_unique<detail::Head>(*head_params);
  _layer_arrays.reserve(params.size());
  for (const LayerArrayParams& p : params) _layer_arrays.emplace_back(p);
  // Must follow the building of the head and arrays, whose weights it counts and fills, and come
  // before the fused stack is made. It also replaces the head scale given to the constructor with
  // the last weight.
  set_weights_(weights);

  // The initial 1 is the current frame. Two arrays that look back 14 frames each and a head of one
  // size 3 kernel give 1 + 28 + 2 = 31.
  int64_t prewarm = _condition_dsp ? _condition_dsp->GetPrewarmSamples() : 1;
  for (const auto& a : _layer_arrays) prewarm += a.get_receptive_field();
  // The head's count includes the current frame, which is already in the sum, so one is taken off.
  if (_post_stack_head) prewarm += _post_stack_head->receptive_field() - 1;
  // Tested while the sum is still 64-bit, because the cast to int below would otherwise lose the
  // value.
  if (prewarm > INT_MAX) throw std::length_error("WaveNet receptive field is too large");
  nam::detail::check_prewarm(prewarm);
  _prewarm_samples = static_cast<int>(prewarm);
  // Sized here so that process can split a long call without allocating.
  _piece_inputs.resize(static_cast<std::size_t>(_in_channels));
  _piece_outputs.resize(static_cast<std::size_t>(_out_channels));
  // The fused path handles a single input pointer and has no place for a condition model or
  // post-stack head. If make returns null, the layer arrays do the processing.
  if (!_condition_dsp && !_post_stack_head && in_channels == 1)
    _fused = detail::FusedStandardStack::make(_layer_arrays, _head_scale, detail::best_fused_path());
}

// An empty path selects the layer arrays. The return value tells whether a fused path is now in
// use, so false after asking for one means it could not be made.
bool WaveNet::SelectPathForTest(std::optional<detail::FusedPath> path) {
  _fused.reset();
  if (path && !_condition_dsp && !_post_stack_head && _in_channels == 1)
    _fused = detail::FusedStandardStack::make(_layer_arrays, _head_scale, *path);
  // Only the path in use is given buffers, so a change of path needs them sized again before the
  // next block.
  SetMaxBufferSize(GetMaxBufferSize());
  return _fused != nullptr;
}

// Counts the weights from the built objects and requires an exact match, then reads the arrays in
// order, the post-stack head and last the head scale.
void WaveNet::set_weights_(std::vector<float>& weights) {
  int64_t needed = 1 + (_post_stack_head ? _post_stack_head->get_num_weights() : 0);
  for (const auto& a : _layer_arrays) needed += a.get_num_weights();
  const int64_t provided = static_cast<int64_t>(weights.size());
  // Checked before reading, so that no reader runs past the list.
  if (provided < needed)
    throw std::runtime_error("Weight mismatch: provided " + str(provided) + " weights, but the model expects more.");
  if (provided > needed)
    throw std::runtime_error("Weight mismatch: assigned " + str(needed) + " weights, but " + str(provided) +
                             " were provided.");
  auto it = weights.begin();
  for (auto& a : _layer_arrays) a.set_weights_(it);
  if (_post_stack_head) _post_stack_head->set_weights_(it);
  _head_scale = *it++;
}

void WaveNet::SetMaxBufferSize(int max_buffer_size) {
  DSP::SetMaxBufferSize(max_buffer_size);
  const int m = std::max(max_buffer_size, 0);
  const int dim = _get_condition_dim();
  _input_block.resize(dim, m);
  if (_condition_dsp) {
    _condition_dsp->SetMaxBufferSize(m);
    const int out = _condition_dsp->NumOutputChannels();
    _condition_block.resize(out, m);
    _condition_dsp_inputs.resize(static_cast<std::size_t>(dim));
    _condition_dsp_outputs.resize(static_cast<std::size_t>(out));
    // The pointers are rebuilt after the vectors are sized, since assign may move their storage
    // and leave old pointers dangling.
    _condition_dsp_input_pointers.clear();
    _condition_dsp_output_pointers.clear();
    for (auto& v : _condition_dsp_inputs) {
      v.assign(static_cast<std::size_t>(m), 0.0f);
      _condition_dsp_input_pointers.push_back(v.data());
    }
    for (auto& v : _condition_dsp_outputs) {
      v.assign(static_cast<std::size_t>(m), 0.0f);
      _condition_dsp_output_pointers.push_back(v.data());
    }
  } else {
    _condition_block.resize(dim, m);
  }
  if (_fused)
    _fused->SetMaxBufferSize(m);
  else
    for (auto& a : _layer_arrays) a.SetMaxBufferSize(m);
  if (_post_stack_head) {
    _post_stack_head->SetMaxBufferSize(m);
    _head_input_block.resize(_post_stack_head->in_channels(), m);
  }
}

void WaveNet::SetPrewarmOnReset(bool prewarm_on_reset) {
  DSP::SetPrewarmOnReset(prewarm_on_reset);
  if (_condition_dsp) _condition_dsp->SetPrewarmOnReset(prewarm_on_reset);
}

void WaveNet::_set_condition_array(float** input, int n) {
  for (long c = 0; c < _input_block.rows(); ++c)
    for (int k = 0; k < n; ++k) _input_block(c, k) = input[c][k];
}

void WaveNet::_process_condition(int n) {
  if (!_condition_dsp) {
    _condition_block.leftCols(n) = _input_block.leftCols(n);
    return;
  }
  // The condition model takes one contiguous run per channel, while the blocks store the channels
  // of a frame side by side, so samples are copied out and back.
  for (int c = 0; c < _get_condition_dim(); ++c)
    for (int k = 0; k < n; ++k) _condition_dsp_inputs[c][k] = _input_block(c, k);
  _condition_dsp->process(_condition_dsp_input_pointers.data(), _condition_dsp_output_pointers.data(), n);
  for (long c = 0; c < _condition_block.rows(); ++c)
    for (int k = 0; k < n; ++k) _condition_block(c, k) = _condition_dsp_outputs[c][k];
}

void WaveNet::process(float** input, float** output, int num_frames) {
  if (num_frames <= 0) return;
  // The input block's width is the largest piece that the buffers can hold.
  const int capacity = static_cast<int>(_input_block.cols());
  if (capacity <= 0) {
    // Never sized: nothing to run the block through.
    for (int c = 0; c < _out_channels; ++c) std::fill(output[c], output[c] + num_frames, 0.0f);
    return;
  }
  if (num_frames <= capacity) {
    _process_block(input, output, num_frames);
    return;
  }
  // Longer calls run in pieces, and the state carries from one to the next: 1000 frames with a
  // capacity of 256 go through as 256, 256, 256 and 232.
  for (int done = 0; done < num_frames; done += capacity) {
    for (int c = 0; c < _in_channels; ++c) _piece_inputs[c] = input[c] + done;
    for (int c = 0; c < _out_channels; ++c) _piece_outputs[c] = output[c] + done;
    _process_block(_piece_inputs.data(), _piece_outputs.data(), std::min(capacity, num_frames - done));
  }
}

void WaveNet::_process_block(float** input, float** output, int n) {
  // The fused stack does the whole job, head scale included, so the input and condition blocks are
  // not filled on this path.
  if (_fused) {
    _fused->process(input[0], output[0], n);
    return;
  }
  _set_condition_array(input, n);
  _process_condition(n);
  _layer_arrays[0].Process(_input_block, _condition_block, n);
  // Each later array gets the previous one's layer outputs as input and its head outputs as the
  // start of its sums; the condition block is the same for all.
  for (std::size_t i = 1; i < _layer_arrays.size(); ++i)
    _layer_arrays[i].Process(_layer_arrays[i - 1].GetLayerOutputs(), _condition_block,
                             _layer_arrays[i - 1].GetHeadOutputs(), n);
  const Eigen::MatrixXf& final_head = _layer_arrays.back().GetHeadOutputs();
  if (_post_stack_head) {
    // With a post-stack head the scale is applied before it, not to the output. The scaled copy
    // also gives the head a block it may overwrite.
    _head_input_block.leftCols(n) = _head_scale * final_head.leftCols(n);
    _post_stack_head->process(_head_input_block, n);
    const Eigen::MatrixXf& out = _post_stack_head->GetOutput();
    for (int c = 0; c < _out_channels; ++c)
      for (int k = 0; k < n; ++k) output[c][k] = out(c, k);
  } else {
    for (int c = 0; c < _out_channels; ++c)
      for (int k = 0; k < n; ++k) output[c][k] = _head_scale * final_head(c, k);
  }
}

bool WaveNet::HasCachedPrewarmState() const {
  // The cache covers the arrays and the post-stack head but not the condition model, whose own
  // state would stay behind after a restore.
  if (_condition_dsp) return false;
  if (_fused) return _fused->HasCachedPrewarmState();
  for (const auto& a : _layer_arrays)
    if (!a.HasCachedPrewarmState()) return false;
  return !_post_stack_head || _post_stack_head->HasCachedPrewarmState();
}

// Call it only when HasCachedPrewarmState is true; it does not check for itself.
void WaveNet::PrewarmFromCache() {
  if (_fused) {
    _fused->PrewarmFromCache();
    return;
  }
  for (auto& a : _layer_arrays) a.PrewarmFromCache();
  if (_post_stack_head) _post_stack_head->PrewarmFromCache();
}

void WaveNet::CacheStateAsPrewarmed() {
  if (_condition_dsp) return;
  if (_fused) {
    _fused->CacheStateAsPrewarmed();
    return;
  }
  for (auto& a : _layer_arrays) a.CacheStateAsPrewarmed();
  if (_post_stack_head) _post_stack_head->CacheStateAsPrewarmed();
}

// The first call runs the full prewarm and stores the resulting state, and later calls restore it.
// With a condition model the full prewarm runs each time.
void WaveNet::prewarm() {
  if (!_condition_dsp && HasCachedPrewarmState()) {
    PrewarmFromCache();
    return;
  }
  DSP::prewarm();
  if (!_condition_dsp) CacheStateAsPrewarmed();
}

// Restores or reports false with the state unchanged; unlike prewarm, it does not fall back to
// running the model.
bool WaveNet::RestorePreparedState() {
  if (!HasCachedPrewarmState()) return false;
  PrewarmFromCache();
  return true;
}

}  // namespace wavenet

// Constructed during static initialisation, so no explicit call is needed to tie the name to its
// parser.
static const ConfigParserHelper _register_WaveNet("WaveNet", wavenet::create_config);

}  // namespace nam
