#include "amp/nam/lstm.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "amp/nam/activations.h"
#include "amp/nam/config_read.h"
#include "amp/nam/vector_tanh.h"

namespace nam {
namespace lstm {

namespace {

// Sizes above this cannot match any weight list a model file may hold.
constexpr int64_t kMaxDimension = int64_t{1} << 25;
constexpr int64_t kCountLimit = int64_t{1} << 62;

int64_t expected_weights(int out_channels, int num_layers, int input_size, int hidden_size) {
  if (input_size > kMaxDimension || hidden_size > kMaxDimension || out_channels > kMaxDimension)
    throw std::length_error("LSTM is too large");
  int64_t total = static_cast<int64_t>(out_channels) * hidden_size + out_channels;
  for (int l = 0; l < num_layers && total <= kCountLimit; ++l)
    total = detail::saturating_add(total, LSTMCell::num_weights(l == 0 ? input_size : hidden_size, hidden_size),
                                   kCountLimit);
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cell

int64_t LSTMCell::num_weights(int64_t input_size, int64_t hidden_size) {
  return 4 * hidden_size * (input_size + hidden_size) + 4 * hidden_size + 2 * hidden_size;
}

LSTMCell::LSTMCell(int input_size, int hidden_size, std::vector<float>::iterator& weights)
    : w(4 * hidden_size, input_size + hidden_size),
      b(4 * hidden_size),
      xh(Eigen::VectorXf::Zero(input_size + hidden_size)),
      ifgo(Eigen::VectorXf::Zero(4 * hidden_size)),
      act(Eigen::VectorXf::Zero(4 * hidden_size)),
      c(hidden_size),
      _input_size(input_size),
      _hidden_size(hidden_size),
      // Asked here, off the audio thread: with no vector set, nothing is done.
      _vector_gates(detail::vector_tanh(nullptr, 0)) {
  for (int r = 0; r < w.rows(); ++r)
    for (int k = 0; k < w.cols(); ++k) w(r, k) = *(weights++);
  for (int r = 0; r < b.size(); ++r) b(r) = *(weights++);
  for (int k = 0; k < hidden_size; ++k) xh(input_size + k) = *(weights++);
  for (int k = 0; k < hidden_size; ++k) c(k) = *(weights++);
}

void LSTMCell::process_(const Eigen::Ref<const Eigen::VectorXf>& x) {
  const int I = _input_size, H = _hidden_size;
  xh.head(I) = x;
  ifgo.noalias() = w * xh;
  ifgo += b;
  const float* i = ifgo.data();
  const float* f = i + H;
  const float* g = f + H;
  const float* o = g + H;
  float* h = xh.data() + I;
  if (activations::Activation::using_fast_tanh) {
    using activations::fast_tanh;
    auto sig = [](float v) { return (fast_tanh(0.5f * v) + 1.0f) * 0.5f; };
    for (int k = 0; k < H; ++k) c(k) = c(k) * sig(f[k]) + fast_tanh(g[k]) * sig(i[k]);
    for (int k = 0; k < H; ++k) h[k] = sig(o[k]) * fast_tanh(c(k));
  } else if (_vector_gates) {
    // The gates' tanh and sigmoid (half of one more than the tanh of half
    // the sum) in vectors of the library's tanh: the scalar functions cost
    // most of a small cell's time. act holds the activations, then the
    // new cell state, whose tanh it takes in place.
    float* a = act.data();
    const auto half = [](float t) { return 0.5f * t + 0.5f; };
    for (int k = 0; k < 4 * H; ++k) a[k] = k >= 2 * H && k < 3 * H ? ifgo(k) : 0.5f * ifgo(k);
    detail::vector_tanh(a, 4 * H);
    for (int k = 0; k < H; ++k) {
      c(k) = c(k) * half(a[H + k]) + a[2 * H + k] * half(a[k]);
      a[k] = c(k);
    }
    detail::vector_tanh(a, H);
    for (int k = 0; k < H; ++k) h[k] = half(a[3 * H + k]) * a[k];
  } else {
    using activations::sigmoid;
    for (int k = 0; k < H; ++k) c(k) = c(k) * sigmoid(f[k]) + std::tanh(g[k]) * sigmoid(i[k]);
    for (int k = 0; k < H; ++k) h[k] = sigmoid(o[k]) * std::tanh(c(k));
  }
}

// ---------------------------------------------------------------------------
// Model

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           std::vector<float>& weights, double expected_sample_rate)
    : DSP(in_channels, out_channels, expected_sample_rate) {
  if (num_layers < 0) throw std::runtime_error("LSTM: num_layers must not be negative");
  detail::check_layer_count(num_layers);
  if (input_size < 1 || hidden_size < 1) throw std::runtime_error("LSTM: input_size and hidden_size must be positive");
  if (in_channels > input_size) throw std::runtime_error("LSTM: in_channels must not exceed input_size");
  // The whole list is checked before any of it is read, so that a short
  // list is refused instead of being read past its end.
  detail::require_weight_count(weights.begin(), weights.end(),
                               expected_weights(out_channels, num_layers, input_size, hidden_size),
                               "LSTM: the number of weights does not match the configuration");
  // Every weight is used once a frame, besides each cell's element work;
  // the cells hold their state and no block.
  ModelCost cost;
  cost.weights = static_cast<int64_t>(weights.size());
  cost.work = detail::cost_add(cost.weights, detail::cost_mul(16 * static_cast<int64_t>(hidden_size), num_layers));
  cost.held = detail::cost_add(detail::cost_mul(7 * static_cast<int64_t>(hidden_size) + input_size, num_layers),
                               static_cast<int64_t>(input_size) + out_channels);
  cost.prewarm_frames = GetPrewarmSamples();
  _set_cost(cost);
  input = Eigen::VectorXf::Zero(input_size);
  output = Eigen::VectorXf::Zero(out_channels);
  auto it = weights.begin();
  layers.reserve(num_layers);
  for (int l = 0; l < num_layers; ++l) layers.emplace_back(l == 0 ? input_size : hidden_size, hidden_size, it);
  head_weight.resize(out_channels, hidden_size);
  for (int r = 0; r < out_channels; ++r)
    for (int k = 0; k < hidden_size; ++k) head_weight(r, k) = *(it++);
  head_bias.resize(out_channels);
  for (int r = 0; r < out_channels; ++r) head_bias(r) = *(it++);
}

void LSTM::process(float** in, float** out, int num_frames) {
  for (int t = 0; t < num_frames; ++t) {
    for (int ch = 0; ch < _in_channels; ++ch) input(ch) = in[ch][t];
    _process_sample();
    for (int ch = 0; ch < _out_channels; ++ch) out[ch][t] = output(ch);
  }
}

void LSTM::_process_sample() {
  if (layers.empty()) {
    const int common = std::min(_in_channels, _out_channels);
    for (int k = 0; k < _out_channels; ++k) output(k) = k < common ? input(k) : 0.0f;
    return;
  }
  layers[0].process_(input);
  for (std::size_t l = 1; l < layers.size(); ++l) layers[l].process_(layers[l - 1].get_hidden_state());
  output.noalias() = head_weight * layers.back().get_hidden_state();
  output += head_bias;
}

int LSTM::GetPrewarmSamples() {
  // Half a second of the training rate, worked out in floating point so
  // that no rate can overflow it.
  const double half = 0.5 * _expected_sample_rate;
  if (!(half >= 2.0)) return 1;
  if (half >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(half);
}

// ---------------------------------------------------------------------------
// Configuration and registration

LSTMConfig parse_config_json(const nlohmann::json& config) {
  constexpr const char* kName = "LSTM";
  LSTMConfig c;
  c.num_layers = detail::required_int(config, "num_layers", kName);
  c.input_size = detail::required_int(config, "input_size", kName);
  c.hidden_size = detail::required_int(config, "hidden_size", kName);
  c.in_channels = detail::config_int(config, "in_channels", 1, kName);
  c.out_channels = detail::config_int(config, "out_channels", 1, kName);
  return c;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  return std::make_unique<LSTMConfig>(parse_config_json(config));
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double expected_sample_rate) {
  return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights,
                                expected_sample_rate);
}

}  // namespace lstm

static const ConfigParserHelper _register_LSTM("LSTM", lstm::create_config);

}  // namespace nam
