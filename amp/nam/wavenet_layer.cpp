/*
 * Builds, prices, loads and runs one layer, whose optional stages are null pointers when switched
 * off. The settings pass the same checks in the cost estimate and in the constructor. Weights are
 * then read in one fixed order, and SetMaxBufferSize has to size the matrices before a block is
 * run. Process and ProcessInPlace differ only in how the input reaches the dilated convolution;
 * both then hand over to _finish. There the block lives in _preactivation, is activated in place,
 * and feeds first the head output and then the residual output.
 */
#include "amp/nam/wavenet_layer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nam {
namespace wavenet {
namespace detail {

namespace {

// These two modes need twice the bottleneck in rows, because the bottom half of the pre-activation
// steers the top half.
bool is_gated_or_blended(GatingMode mode) { return mode == GatingMode::GATED || mode == GatingMode::BLENDED; }

// An inactive modulator becomes a null pointer, and the processing code tests that pointer instead
// of the settings.
std::unique_ptr<FiLM> make_film(const _FiLMParams& p, int condition_dim, int input_dim) {
  if (!p.active) return nullptr;
  return std::make_unique<FiLM>(condition_dim, input_dim, p.shift, p.groups);
}

// Turns a null result into an exception, so a constructed layer always has an activation it can
// call.
activations::Activation::Ptr activation_for(const activations::ActivationConfig& config, int channels) {
  auto a = activations::Activation::get_activation(config, channels);
  if (!a) throw std::invalid_argument("WaveNet layer: unsupported activation");
  return a;
}

// Returns the row count shared by the convolution and mixin outputs. The constructor calls it
// while forming the arguments of its first member, so these refusals come before any convolution
// exists.
int checked_gated_width(const LayerParams& p) {
  // Widths come from model files: refuse what no layer can have before any
  // convolution is sized from them.
  if (p.channels < 1 || p.bottleneck < 1 || p.condition_size < 1 || (p.head1x1.active && p.head1x1.out_channels < 1))
    throw std::invalid_argument("WaveNet layer: channel counts must be at least 1");
  // A convolution without taps has no input to size the layer from.
  if (p.kernel_size < 1 || p.dilation < 0)
    throw std::invalid_argument("WaveNet layer: kernel size must be at least 1 and dilation not negative");
  // Widened to 64 bits before doubling, since a bottleneck above 1073741823 would overflow an int.
  // A bottleneck of 6 gives 12 rows when gated or blended and 6 when plain.
  const int64_t width = (is_gated_or_blended(p.gating_mode) ? 2 : 1) * static_cast<int64_t>(p.bottleneck);
  if (width > kMaxLayerWeights) throw std::length_error("Convolution is too large");
  return static_cast<int>(width);
}

// The settings' own faults that the sizes do not show.
void check_shape(const LayerParams& p) {
  const int c = p.channels, b = p.bottleneck;
  if (!p.layer1x1.active) {
    if (b != c)
      throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(b) +
                                  ") must equal channels (" + std::to_string(c) + ")");
    // The constructor builds this modulator only together with its 1x1, so the setting would
    // otherwise be dropped without notice. The same holds for the head check below.
    if (p.layer1x1_post_film.active)
      throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
  }
  if (!p.head1x1.active && p.head1x1_post_film.active)
    throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
}

}  // namespace

// Follows the constructor stage by stage without building anything. A stage added there needs its
// term here too, or the estimate falls short.
ModelCost Layer::cost(const LayerParams& p) {
  const int gb = checked_gated_width(p);
  check_shape(p);
  // Called only for the exception it may throw; the activation itself is discarded.
  activation_for(p.activation, p.bottleneck);
  if (p.gating_mode != GatingMode::NONE) activation_for(p.secondary_activation, p.bottleneck);
  const int c = p.channels, b = p.bottleneck, k = p.condition_size;
  const int head = p.head1x1.active ? p.head1x1.out_channels : b;
  ModelCost total = Conv1D::cost(c, gb, p.kernel_size, true, p.dilation, p.groups_input);
  total += Conv1x1::cost(k, gb, false, p.groups_input_mixin);
  if (p.layer1x1.active) total += Conv1x1::cost(b, c, true, p.layer1x1.groups);
  if (p.head1x1.active) total += Conv1x1::cost(b, p.head1x1.out_channels, true, p.head1x1.groups);
  // Pairs each modulator with its condition width and the width of the signal it acts on. These
  // pairs have to agree with the make_film calls in the constructor.
  const std::pair<const _FiLMParams*, std::array<int, 2>> films[] = {
      {&p.conv_pre_film, {k, c}},          {&p.conv_post_film, {k, gb}},      {&p.input_mixin_pre_film, {k, k}},
      {&p.input_mixin_post_film, {k, gb}}, {&p.activation_pre_film, {k, gb}}, {&p.activation_post_film, {k, b}},
      {&p.layer1x1_post_film, {k, c}},     {&p.head1x1_post_film, {k, head}}};
  for (const auto& [film, dims] : films)
    if (film->active) total += FiLM::cost(dims[0], dims[1], film->shift, film->groups);
  // The pre-activation, the next layer's input and the head output, and
  // the activation's and the sums' element work.
  total.add_block(static_cast<int64_t>(gb) + c + head);
  // For example, gb 12, 4 channels and a head of 4 add 4 x 20 = 80 to the work.
  total.work = nam::detail::cost_add(total.work, 4 * (static_cast<int64_t>(gb) + c + head));
  return total;
}

// Members are initialized in the order the class declares them: _conv comes first, and _activation
// is ready before the body passes it to the gating or blending object.
Layer::Layer(const LayerParams& p)
    : _conv(p.channels, checked_gated_width(p), p.kernel_size, 1, p.dilation, p.groups_input),
      _input_mixin(p.condition_size, checked_gated_width(p), false, p.groups_input_mixin),
      _activation(activation_for(p.activation, p.bottleneck)),
      _gating_mode(p.gating_mode),
      _bottleneck(p.bottleneck) {
  const int c = p.channels, b = p.bottleneck, k = p.condition_size;
  // Runs after the member convolutions are built, so a fault that their constructors raise is
  // reported before one found here.
  check_shape(p);
  if (p.layer1x1.active) _layer1x1 = std::make_unique<Conv1x1>(b, c, true, p.layer1x1.groups);
  if (p.head1x1.active) _head1x1 = std::make_unique<Conv1x1>(b, p.head1x1.out_channels, true, p.head1x1.groups);
  // In this case the activated _preactivation already is the head output, so GetOutputHead returns
  // it directly and _finish makes no copy.
  _head_from_preactivation = p.gating_mode == GatingMode::NONE && !p.head1x1.active;
  // At most one of _blending and _gating gets set, and _finish tells the two modes apart by
  // testing _gating.
  if (p.gating_mode == GatingMode::BLENDED)
    _blending = std::make_unique<gating_activations::BlendingActivation>(
        _activation, activation_for(p.secondary_activation, b), b);
  else if (p.gating_mode == GatingMode::GATED)
    _gating = std::make_unique<gating_activations::GatingActivation>(_activation,
                                                                      activation_for(p.secondary_activation, b), b);
  const int gb = checked_gated_width(p);
  _conv_pre_film = make_film(p.conv_pre_film, k, c);
  _conv_post_film = make_film(p.conv_post_film, k, gb);
  _input_mixin_pre_film = make_film(p.input_mixin_pre_film, k, k);
  _input_mixin_post_film = make_film(p.input_mixin_post_film, k, gb);
  _activation_pre_film = make_film(p.activation_pre_film, k, gb);
  // The bottom half is spent once the activation has run, so this modulator is b rows wide and not
  // gb.
  _activation_post_film = make_film(p.activation_post_film, k, b);
  if (p.layer1x1.active) _layer1x1_post_film = make_film(p.layer1x1_post_film, k, c);
  if (p.head1x1.active) _head1x1_post_film = make_film(p.head1x1_post_film, k, p.head1x1.out_channels);
}

// Reordering these entries would make set_weights_ load existing weight lists into the wrong
// modulators. An entry left out would also go uncounted and unsized, as get_num_weights and
// SetMaxBufferSize walk the same list.
std::array<FiLM*, 8> Layer::_films() const {
  return {_conv_pre_film.get(),       _conv_post_film.get(),       _input_mixin_pre_film.get(),
          _input_mixin_post_film.get(), _activation_pre_film.get(), _activation_post_film.get(),
          _layer1x1_post_film.get(),   _head1x1_post_film.get()};
}

int Layer::get_head_output_size() const { return _head1x1 ? _head1x1->get_out_channels() : _bottleneck; }

int64_t Layer::get_num_weights() const {
  int64_t n = _conv.get_num_weights() + _input_mixin.get_num_weights();
  if (_layer1x1) n += _layer1x1->get_num_weights();
  if (_head1x1) n += _head1x1->get_num_weights();
  for (const FiLM* f : _films())
    if (f) n += f->get_num_weights();
  return n;
}

// Advances the caller's iterator past what it reads. The iterator carries no end, so at least
// get_num_weights values must remain from its current position.
void Layer::set_weights_(std::vector<float>::iterator& weights) {
  _conv.set_weights_(weights);
  _input_mixin.set_weights_(weights);
  if (_layer1x1) _layer1x1->set_weights_(weights);
  if (_head1x1) _head1x1->set_weights_(weights);
  for (FiLM* f : _films())
    if (f) f->set_weights_(weights);
}

// Sets the largest n a later block may have, because _finish writes the first n columns without
// growing a matrix. A negative size counts as 0.
void Layer::SetMaxBufferSize(int max_buffer_size) {
  const int m = std::max(max_buffer_size, 0);
  _conv.SetMaxBufferSize(m);
  _input_mixin.SetMaxBufferSize(m);
  _preactivation.resize(_conv.get_out_channels(), m);
  if (_layer1x1) _layer1x1->SetMaxBufferSize(m);
  _next_input.resize(_conv.get_in_channels(), m);
  _head_output.resize(get_head_output_size(), m);
  if (_head1x1) _head1x1->SetMaxBufferSize(m);
  for (FiLM* f : _films())
    if (f) f->SetMaxBufferSize(m);
}

void Layer::Process(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                    int n) {
  // Leaves the residual output where GetOutputNextLayer finds it. The overload below does not
  // update _next_input when it is given another matrix.
  Process(input, condition, n, _next_input);
}

void Layer::Process(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                    int n, Eigen::Ref<Eigen::MatrixXf> next) {
  // Only the convolution sees the modulated input; _finish still gets the raw one for the residual
  // sum.
  if (_conv_pre_film) {
    _conv_pre_film->Process(input, condition, n);
    _conv.Process(_conv_pre_film->GetOutput(), n);
  } else {
    _conv.Process(input, n);
  }
  _finish(input, condition, n, next);
}

// The caller must first have filled InputTarget with the same n frames. A conv-pre modulator rules
// this path out, because the history would then have to hold the modulator's output instead of the
// raw input.
void Layer::ProcessInPlace(const Eigen::Ref<const Eigen::MatrixXf>& condition, int n, Eigen::Ref<Eigen::MatrixXf> next) {
  eigen_assert(TakesInputInPlace());
  // The block stays a view of the history's columns after the write position moves on.
  const RingBuffer::ReadBlock input = _conv.WrittenInput(n);
  _conv.ProcessWritten(n);
  _finish(input, condition, n, next);
}

void Layer::_finish(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& condition,
                    int n, Eigen::Ref<Eigen::MatrixXf> next) {
  if (_conv_post_film) _conv_post_film->Process_(_conv.GetOutput(), condition, n);

  if (_input_mixin_pre_film) _input_mixin_pre_film->Process(condition, condition, n);
  // Binding to a const reference keeps the temporary view alive for the mixin calls below.
  const auto& mixed = _input_mixin_pre_film ? Eigen::Ref<const Eigen::MatrixXf>(_input_mixin_pre_film->GetOutput())
                                            : condition;
  // The modulator must act on the mixin's output alone, so that output is kept apart and summed
  // afterwards.
  if (_input_mixin_post_film) {
    _input_mixin.process_(mixed, n);
    _input_mixin_post_film->Process_(_input_mixin.GetOutput(), condition, n);
    _preactivation.leftCols(n) = _conv.GetOutput().leftCols(n) + _input_mixin.GetOutput().leftCols(n);
  } else {
    // The mixin's sum is added to the convolution as it is stored.
    _input_mixin.process_add_(mixed, _conv.GetOutput(), _preactivation, n);
  }
  if (_activation_pre_film) _activation_pre_film->Process_(_preactivation, condition, n);

  const long b = _bottleneck;
  if (_gating_mode == GatingMode::NONE) {
    _activation->apply(_preactivation.leftCols(n));
  } else if (_gating) {
    // Writes over the top half of its own input. With b = 6, rows 0 to 5 are replaced and rows 6
    // to 11 are not read again.
    _gating->apply(_preactivation.leftCols(n), _preactivation.topRows(b).leftCols(n));
  } else {
    _blending->apply(_preactivation.leftCols(n), _preactivation.topRows(b).leftCols(n));
  }
  // From here on the activation output is the top b rows.
  auto activated = _preactivation.topRows(b).leftCols(n);
  // Works in place, so both 1x1 stages and a head read straight from _preactivation get the
  // modulated values.
  if (_activation_post_film) _activation_post_film->Process_(activated, condition, n);
  // This modulator exists only along with _layer1x1, so that pointer needs no test of its own. The
  // 1x1 output has to be modulated before the input is added at the end.
  if (_layer1x1_post_film) {
    _layer1x1->process_(activated, n);
    _layer1x1_post_film->Process_(_layer1x1->GetOutput(), condition, n);
  }

  if (_head1x1) {
    _head1x1->process_(activated, n);
    if (_head1x1_post_film) _head1x1_post_film->Process_(_head1x1->GetOutput(), condition, n);
    _head_output.leftCols(n) = _head1x1->GetOutput().leftCols(n);
  } else if (_gating_mode != GatingMode::NONE) {
    // _preactivation has 2 x b rows here, so the activated half is copied out to give a head
    // matrix of b rows.
    _head_output.leftCols(n) = activated;
  }

  // Summing during the 1x1 pass is possible only when no modulator sits between product and sum.
  // Without a layer 1x1 the input goes on unchanged, and the activation reaches only the head.
  if (_layer1x1 && !_layer1x1_post_film)
    _layer1x1->process_add_(activated, input, next, n);
  else if (_layer1x1)
    next.leftCols(n) = input.leftCols(n) + _layer1x1->GetOutput().leftCols(n);
  else
    next.leftCols(n) = input.leftCols(n);
}

}  // namespace detail
}  // namespace wavenet
}  // namespace nam
