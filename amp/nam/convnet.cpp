/*
 * Checks a network description against its weight list, builds the blocks and head from it, and
 * runs audio through them. Weights are read in one pass, block by block and then the head, so the
 * constructors must consume them in exactly that order. While running, a block of samples enters
 * the inherited input history, is gathered into a matrix, passes through the blocks in turn and
 * leaves through the head. Each block's convolution keeps its own past frames. The matrices are
 * sized ahead for the largest block, and a longer one makes the model grow or is split.
 */
#include "amp/nam/convnet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "amp/nam/config_read.h"

namespace nam {
namespace convnet {

namespace {

// Ceiling for the summed weight count, far above the length of a list that memory could hold.
constexpr int64_t kCountLimit = int64_t{1} << 62;

// Checks the whole description, and that the weight list holds exactly what
// it needs, before anything is allocated or read; returns the receptive
// field, the largest dilation, and sets `cost` to what the model costs.
int checked_receptive_field(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                            bool batchnorm, int groups, const std::vector<float>& weights, ModelCost& cost) {
  if (in_channels < 1 || out_channels < 1) throw std::runtime_error("Channel counts must be positive");
  if (dilations.empty()) throw std::runtime_error("ConvNet: dilations must not be empty");
  if (channels < 1) throw std::runtime_error("ConvNet: channels must be positive");
  // The first block maps in_channels to channels and later ones map channels to channels, so both
  // shapes must divide by groups. This comes before num_weights, which divides by groups.
  detail::check_groups(in_channels, channels, groups);
  detail::check_groups(channels, channels, groups);
  // Starts with the head's share: one weight per output and channel, plus one bias per output.
  int64_t total = static_cast<int64_t>(out_channels) * channels + out_channels;
  // The 1 is the current frame, and each kernel-2 block adds its dilation. Dilations 1, 2, 4 and 8
  // reach 16 frames.
  int64_t reach = 1;
  // The blocks' look-back together with the input history of the largest
  // dilation: each block may be within its own bound while the sum is not.
  int64_t history = static_cast<int64_t>(*std::max_element(dilations.begin(), dilations.end())) * in_channels;
  for (std::size_t i = 0; i < dilations.size(); ++i) {
    const int d = dilations[i];
    if (d < 1) throw std::runtime_error("ConvNet: dilations must be positive");
    // Widened before multiplying, because two ints can overflow an int. It also limits the channel
    // counts before num_weights multiplies them.
    if (static_cast<int64_t>(d) * std::max(in_channels, channels) > kMaxLookbackValues)
      throw std::length_error("Convolution is too large");
    total = detail::saturating_add(total, ConvNetBlock::num_weights(i == 0 ? in_channels : channels, channels,
                                                                    batchnorm, groups),
                                   kCountLimit);
    reach = detail::saturating_add(reach, d, INT_MAX);
    history = detail::saturating_add(history, static_cast<int64_t>(d) * (i == 0 ? in_channels : channels),
                                     kMaxModelHistoryValues);
  }
  if (history > kMaxModelHistoryValues) throw std::length_error("Model needs more memory than one model may hold");
  if (reach > INT_MAX) throw std::length_error("ConvNet receptive field is too large");
  detail::check_prewarm(reach);
  // A list that is too long and one that is too short give different messages. Past both checks
  // the size equals total, which the unchecked reads in the constructors rely on.
  if (static_cast<int64_t>(weights.size()) > total)
    throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
  detail::require_weight_count(weights.begin(), weights.end(), total,
                               "ConvNet: the number of weights does not match the configuration");
  // The largest dilation is enough here, not the sum, because each convolution holds its own
  // history. Dilations 1, 2, 4 and 8 give 8, while the prewarm length is 16.
  const int receptive_field = *std::max_element(dilations.begin(), dilations.end());
  cost = ModelCost{};
  for (std::size_t i = 0; i < dilations.size(); ++i) {
    // A normalised block has no convolution bias, since the normalisation adds its own offset.
    cost += Conv1D::cost(i == 0 ? in_channels : channels, channels, 2, !batchnorm, dilations[i], groups);
    cost.add_block(channels);  // the block's output
    cost.work = detail::cost_add(cost.work, 4 * static_cast<int64_t>(channels));
  }
  // Assigned rather than added: total already covers the convolutions along with the normalisation
  // and head values.
  cost.weights = total;
  cost.work = detail::cost_add(cost.work, static_cast<int64_t>(out_channels) * channels + out_channels);
  // The input history and the last block's values over it hold the
  // receptive field and 32 blocks (Buffer::_prepare_for_blocks).
  const int64_t history_frames = receptive_field + 32 * static_cast<int64_t>(kMaxModelBlockFrames);
  cost.held = detail::cost_add(cost.held, detail::cost_mul(history_frames, static_cast<int64_t>(in_channels) + channels));
  cost.add_block(static_cast<int64_t>(in_channels) + 2 * static_cast<int64_t>(out_channels));
  cost.prewarm_frames = reach;
  return receptive_field;
}

}  // namespace

// ---------------------------------------------------------------------------
// Batch normalisation, blocks and head

BatchNorm::BatchNorm(int dim, std::vector<float>::iterator& weights) {
  // Normalisation computes weight x (x - mean) / sqrt(eps + var) + bias, which is a line in x and
  // folds into scale and loc. With mean 2, eps + var = 4, weight 6 and bias 1, scale is 3 and loc
  // is 1 - 3 x 2 = -5. An input of 4 then gives 7 either way.
  Eigen::VectorXf mean(dim), var(dim), weight(dim), bias(dim);
  // The list is grouped by statistic, not by channel: all means, all variances, all weights, all
  // biases, then a single epsilon. That makes 4 x dim + 1 values, as num_weights counts them.
  for (auto* v : {&mean, &var, &weight, &bias})
    for (int c = 0; c < dim; ++c) (*v)(c) = *(weights++);
  const float eps = *(weights++);
  scale.resize(dim);
  loc.resize(dim);
  for (int c = 0; c < dim; ++c) {
    scale(c) = weight(c) / std::sqrt(eps + var(c));
    loc(c) = bias(c) - scale(c) * mean(c);
  }
}

void BatchNorm::process_(Eigen::Ref<Eigen::MatrixXf> x, long i_start, long i_end) const {
  auto cols = x.middleCols(i_start, i_end - i_start).array();
  // Scale has to come first, because loc already contains the scaled mean.
  cols.colwise() *= scale.array();
  cols.colwise() += loc.array();
}

// Two taps of out x in / groups weights, then the normalisation values or the bias. With 4
// channels in and out and one group that is 32 + 17 = 49 or 32 + 4 = 36. The groups must be
// non-zero and already checked to divide the channels.
int64_t ConvNetBlock::num_weights(int in_channels, int out_channels, bool batchnorm, int groups) {
  return 2 * static_cast<int64_t>(out_channels) * in_channels / groups +
         (batchnorm ? 4 * static_cast<int64_t>(out_channels) + 1 : out_channels);
}

void ConvNetBlock::set_weights_(int in_channels, int out_channels, int dilation, bool use_batchnorm,
                                const activations::ActivationConfig& activation_config, int groups,
                                std::vector<float>::iterator& weights) {
  _batchnorm = use_batchnorm;
  // The convolution's weights precede the normalisation's in the list, so these two reads cannot
  // be swapped.
  conv.set_size_and_weights_(in_channels, out_channels, 2, dilation, !use_batchnorm, groups, weights);
  if (use_batchnorm) batchnorm = BatchNorm(out_channels, weights);
  activation = activations::Activation::get_activation(activation_config, out_channels);
  // Fails at load, because Process calls the activation without testing the pointer.
  if (!activation) throw std::runtime_error("ConvNet: unsupported activation");
}

void ConvNetBlock::SetMaxBufferSize(int max_buffer_size) {
  conv.SetMaxBufferSize(max_buffer_size);
  // Sizes the result and clears it; a negative size counts as zero.
  output.setZero(conv.get_out_channels(), std::max(max_buffer_size, 0));
}

void ConvNetBlock::Process(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames) {
  conv.Process(input, num_frames);
  // A view into output, not a copy. The convolution result is copied in here, then normalised and
  // activated in place, and columns past num_frames keep their old values.
  auto out = output.leftCols(num_frames);
  out = conv.GetOutput().leftCols(num_frames);
  if (_batchnorm) batchnorm.process_(output, 0, num_frames);
  activation->apply(out);
}

void ConvNetBlock::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& out, long i_start, long i_end) {
  const int n = static_cast<int>(i_end - i_start);
  // Copies the columns, so this form allocates, unlike Process. Calls must follow time order
  // because the convolution history moves on with each one, and the range must fit the size given
  // to SetMaxBufferSize.
  const Eigen::MatrixXf frames = input.middleCols(i_start, n);
  Process(frames, n);
  out.middleCols(i_start, n) = output.leftCols(n);
}

_Head::_Head(int in_channels, int out_channels, std::vector<float>::iterator& weights)
    : weight(out_channels, in_channels), bias(out_channels) {
  // Row by row, so the weights of one output lie together in the list; the biases follow.
  for (int r = 0; r < out_channels; ++r)
    for (int k = 0; k < in_channels; ++k) weight(r, k) = *(weights++);
  for (int r = 0; r < out_channels; ++r) bias(r) = *(weights++);
}

void _Head::process_(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> out, long i_start,
                     long i_end) const {
  auto dst = out.leftCols(i_end - i_start);
  // The product is written straight to its destination without a temporary, so out must not
  // overlap input.
  dst.noalias() = weight * input.middleCols(i_start, i_end - i_start);
  dst.colwise() += bias;
}

// ---------------------------------------------------------------------------
// Model

ConvNet::ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::ActivationConfig& activation, std::vector<float>& weights,
                 double expected_sample_rate, int groups)
    : Buffer(in_channels, out_channels, 0, expected_sample_rate) {
  // The history holds the receptive field until SetMaxBufferSize sizes it
  // for the blocks to come: 32 receptive fields of an untrusted file could
  // be gigabytes that are never used.
  ModelCost cost;
  // Comes before the blocks are built, since the reads below advance the iterator without looking
  // for the end.
  const int receptive_field =
      checked_receptive_field(in_channels, out_channels, channels, dilations, batchnorm, groups, weights, cost);
  _set_cost(cost);
  _set_receptive_field(receptive_field, receptive_field);
  auto it = weights.begin();
  blocks.resize(dilations.size());
  for (std::size_t i = 0; i < dilations.size(); ++i)
    blocks[i].set_weights_(i == 0 ? in_channels : channels, channels, dilations[i], batchnorm, activation, groups, it);
  // One matrix is enough: it holds the last block's values, while earlier results stay in their
  // own blocks.
  block_vals.resize(1);
  head = _Head(channels, out_channels, it);
  // With the size already checked, this can only fire if num_weights and the actual reads
  // disagree.
  if (it != weights.end()) throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
  // The same sum that check_prewarm accepted as reach, so it fits the int it is stored in.
  int64_t sum = 1;
  for (int d : dilations) sum += d;
  prewarm_samples = static_cast<int>(sum);
}

void ConvNet::SetMaxBufferSize(int max_buffer_size) {
  DSP::SetMaxBufferSize(max_buffer_size);
  _size_for_blocks(max_buffer_size);
}

void ConvNet::_size_for_blocks(int max_buffer_size) {
  const int n = std::max(max_buffer_size, 0);
  // Everything processing touches is sized here, the input history
  // included, so that blocks up to this size allocate nothing.
  _prepare_for_blocks(n);
  for (auto& b : blocks) b.SetMaxBufferSize(n);
  _block_input.setZero(_in_channels, n);
  head_output.setZero(_out_channels, n);
  // Takes its column count from the input history, so it must come after _prepare_for_blocks. The
  // two share one offset.
  block_vals[0].setZero(blocks.back().get_out_channels(), static_cast<long>(_input_buffers[0].size()));
}

void ConvNet::_update_buffers_(float** input, int num_frames) {
  Buffer::_update_buffers_(input, num_frames);
  const long rows = blocks.back().get_out_channels();
  const long cols = static_cast<long>(_input_buffers[0].size());
  // The base class may have changed the history length. The values must keep the same number of
  // columns, or the shared offset would run past their end.
  if (block_vals[0].rows() != rows || block_vals[0].cols() != cols) block_vals[0].setZero(rows, cols);
}

void ConvNet::process(float** input, float** output, int num_frames) {
  if (num_frames <= 0) return;
  // A block longer than the model was prepared for breaks the caller's
  // contract; grow (and start from silence) rather than overrun, but no
  // further than the largest block, and run a longer one in pieces.
  if (num_frames > _block_input.cols() && _block_input.cols() < kMaxModelBlockFrames)
    _size_for_blocks(std::min(num_frames, kMaxModelBlockFrames));
  // Never zero here: an unprepared model has just grown to at least one frame, so the loop below
  // always advances.
  const int capacity = static_cast<int>(_block_input.cols());
  if (num_frames <= capacity) {
    _process_block(input, output, num_frames);
    return;
  }
  _piece_inputs.resize(static_cast<std::size_t>(_in_channels));
  _piece_outputs.resize(static_cast<std::size_t>(_out_channels));
  // With capacity C, a call of 2C + 5 frames runs as C, C and 5. The offsets go into the member
  // pointer arrays, so the caller's own arrays stay as they were.
  for (int done = 0; done < num_frames; done += capacity) {
    for (int c = 0; c < _in_channels; ++c) _piece_inputs[c] = input[c] + done;
    for (int c = 0; c < _out_channels; ++c) _piece_outputs[c] = output[c] + done;
    _process_block(_piece_inputs.data(), _piece_outputs.data(), std::min(capacity, num_frames - done));
  }
}

void ConvNet::_process_block(float** input, float** output, int num_frames) {
  _update_buffers_(input, num_frames);
  // Read after the update, so that it points at the samples just stored.
  const long offset = static_cast<long>(_input_buffer_offset);
  for (int c = 0; c < _in_channels; ++c)
    _block_input.row(c).head(num_frames) =
        Eigen::Map<const Eigen::RowVectorXf>(_input_buffers[c].data() + offset, num_frames);
  blocks[0].Process(_block_input.leftCols(num_frames), num_frames);
  for (std::size_t i = 1; i < blocks.size(); ++i) blocks[i].Process(blocks[i - 1].GetOutput(num_frames), num_frames);
  // Stored at the offset of the matching input frames, where the head reads them; the head's own
  // output starts at column 0.
  block_vals[0].middleCols(offset, num_frames) = blocks.back().GetOutput(num_frames);
  head.process_(block_vals[0], head_output, offset, offset + num_frames);
  for (int c = 0; c < _out_channels; ++c)
    for (int t = 0; t < num_frames; ++t) output[c][t] = head_output(c, t);
  // Comes last, because everything above still works at this block's offset.
  _advance_input_buffer_(num_frames);
}

// ---------------------------------------------------------------------------
// Configuration and registration

ConvNetConfig parse_config_json(const nlohmann::json& config) {
  constexpr const char* kName = "ConvNet";
  ConvNetConfig c;
  c.channels = detail::required_int(config, "channels", kName);
  const nlohmann::json& dilations = detail::require_key(config, "dilations", kName);
  // The library iterates a plain number as a single element, so without this check a dilation list
  // of 4 would pass as one layer.
  if (!dilations.is_array())
    throw nlohmann::json::type_error::create(302, "type must be array, but is " + std::string(dilations.type_name()),
                                             &dilations);
  detail::check_layer_count(static_cast<int64_t>(dilations.size()));
  for (const auto& d : dilations) c.dilations.push_back(detail::config_int(d, "dilations", kName));
  // Strict about type: a number such as 1 throws instead of counting as true.
  c.batchnorm = detail::require_key(config, "batchnorm", kName).get<bool>();
  c.activation = activations::ActivationConfig::from_json(detail::require_key(config, "activation", kName));
  // Optional keys default to 1. Their ranges are checked later, together with the weights, when
  // the model is constructed.
  c.groups = detail::config_int(config, "groups", 1, kName);
  c.in_channels = detail::config_int(config, "in_channels", 1, kName);
  c.out_channels = detail::config_int(config, "out_channels", 1, kName);
  return c;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  return std::make_unique<ConvNetConfig>(parse_config_json(config));
}

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation, weights,
                                   expected_sample_rate, groups);
}

}  // namespace convnet

// The constructor runs during static initialisation and ties the name to the parser. Nothing here
// refers to the object by name, so a static-library link that drops this object file would lose
// the architecture.
static const ConfigParserHelper _register_ConvNet("ConvNet", convnet::create_config);

}  // namespace nam
