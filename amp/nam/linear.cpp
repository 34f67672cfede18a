#include "amp/nam/linear.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "amp/nam/config_read.h"
#include "amp/nam/wav_ir.h"

namespace nam {

namespace {

constexpr int64_t kLinearMaxHistory = int64_t{1} << 31;

float dot(const float* a, const float* b, int n) {
  return Eigen::Map<const Eigen::VectorXf>(a, n).dot(Eigen::Map<const Eigen::VectorXf>(b, n));
}

int response_count(int in_channels, int out_channels) {
  return in_channels == out_channels ? 1 : std::max(in_channels, out_channels);
}

int bias_count(int in_channels, int out_channels, bool bias) {
  return bias ? (in_channels == out_channels ? 1 : out_channels) : 0;
}

// Every check on the description runs before anything is allocated.
int checked_receptive_field(int in_channels, int out_channels, int receptive_field, bool bias,
                            const std::vector<float>& weights) {
  if (in_channels < 1 || out_channels < 1) throw std::runtime_error("Channel counts must be positive");
  if (receptive_field < 1) throw std::runtime_error("Linear receptive field must be positive");
  if (!(in_channels == out_channels || in_channels == 1 || out_channels == 1))
    throw std::runtime_error("Linear requires equal channel counts or one input/output channel");
  detail::require_weight_count(
      weights.begin(), weights.end(),
      static_cast<int64_t>(response_count(in_channels, out_channels)) * receptive_field +
          bias_count(in_channels, out_channels, bias),
      "Linear parameter count does not match impulse responses and output biases");
  return receptive_field;
}

// What a Linear model with responses of `taps` costs: the responses kept
// three times over (as loaded, as played, reversed), each channel's
// transform state (spectra, delay lines and frames of complex values: at
// most 16 floats a tap), the input history and the direct path's work.
ModelCost linear_cost(int in_channels, int out_channels, int64_t taps, int64_t weights) {
  const int64_t channels = std::max(in_channels, out_channels);
  ModelCost c;
  c.weights = weights;
  c.work = detail::cost_add(detail::cost_mul(taps, channels), out_channels);
  c.held = detail::cost_add(detail::cost_mul(3 * static_cast<int64_t>(response_count(in_channels, out_channels)), taps),
                            detail::cost_mul(16 * channels, taps));
  c.held = detail::cost_add(c.held, detail::cost_mul(in_channels, detail::cost_add(taps, 32 * int64_t{kMaxModelBlockFrames})));
  c.add_block(out_channels);
  return c;
}

// acc[i] += a[i] * b[i] over n complex values, or acc[i] = a[i] * b[i] when
// the first partition of a job starts the sum (so the accumulator needs no
// clearing pass). Written out on the real and imaginary parts: the library's
// complex product checks for infinities and NaN on every call, which costs
// more than the product itself.
template <bool kAccumulate>
void complex_mac(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b, int n) {
  float* r = reinterpret_cast<float*>(acc);
  const float* x = reinterpret_cast<const float*>(a);
  const float* y = reinterpret_cast<const float*>(b);
  for (int i = 0; i < 2 * n; i += 2) {
    const float xr = x[i], xi = x[i + 1], yr = y[i], yi = y[i + 1];
    r[i] = (kAccumulate ? r[i] : 0.0f) + (xr * yr - xi * yi);
    r[i + 1] = (kAccumulate ? r[i + 1] : 0.0f) + (xr * yi + xi * yr);
  }
}

std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

int log2_of(int n) {
  int k = 0;
  while ((1 << (k + 1)) <= n) ++k;
  return k;
}

// What the work counters charge, in quarters of a complex multiply-add, for
// a butterfly of a radix-2 transform, a multiply-add, a fold of two mirrored
// bins and an output add: rough measured costs, kept apart from the job
// schedule's own prices so the counters check the schedule.
constexpr int64_t kButterflyWork = 8, kMacWork = 4, kFoldWork = 8, kAddWork = 1;

// How far, in work units, a job may fall behind its due point before a call
// catches it up: a few hundred multiply-adds per catch-up instead of a few
// dozen on every call keeps the per-call overhead down.
constexpr int64_t kJobSlack = 2048;

int64_t transform_work(int n) { return kButterflyWork * (n / 2) * log2_of(n); }

// Relative cost of one item of each job step, in quarters of a complex
// multiply-add (as measured on x86-64): a p- or q-point transform with its
// gather and scatter, a fold of two bins, a multiply-add, an output add.
int64_t transform_step_cost(int n) { return static_cast<int64_t>(n) * (5 * log2_of(n) + 6); }

int64_t positive_mod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Catmull-Rom resampling of one response by q = processing / training rate.
std::vector<float> resample(const std::vector<float>& old, double q, int64_t new_length) {
  const int64_t n = static_cast<int64_t>(old.size());
  auto at = [&](int64_t k) -> double { return k >= 0 && k < n ? static_cast<double>(old[k]) : 0.0; };
  std::vector<float> out(static_cast<size_t>(new_length));
  out[0] = static_cast<float>(at(0) / q);
  for (int64_t i = 1; i < new_length; ++i) {
    const double pos = static_cast<double>(i) / q;
    const double kf = std::floor(pos);
    const int64_t k = static_cast<int64_t>(kf);
    const double f = pos - kf;
    const double p0 = at(k - 1), p1 = at(k), p2 = at(k + 1), p3 = at(k + 2);
    const double v = p1 + 0.5 * f * (p2 - p0 + f * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + f * (3.0 * (p1 - p2) + p3 - p0)));
    out[static_cast<size_t>(i)] = static_cast<float>(v / q);
  }
  return out;
}

// Splits a later tier's transform (u complex points: the 2u real samples in
// pairs) into p x q, as square as the power of two allows (partition sizes
// are the head length, 64 or 128, doubled), and prices the job's steps so
// that its calls can share them out evenly.
void plan_split_transform(LinearFFTState::Tier& tier) {
  using Complex = LinearFFTState::Complex;
  const int u = tier.u;
  const int k = log2_of(u);
  tier.p = 1 << ((k + 1) / 2);
  tier.q = u / tier.p;
  const double pi = std::acos(-1.0);
  tier.twiddles.resize(static_cast<size_t>(u));
  for (int j = 0; j < u; ++j) {
    const double a = -2.0 * pi * j / u;
    tier.twiddles[j] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  tier.pack_twiddles.resize(static_cast<size_t>(u / 2 + 1));
  for (int j = 0; j <= u / 2; ++j) {
    const double a = -pi * (static_cast<double>(j) / u + 0.5);
    tier.pack_twiddles[j] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  using S = LinearFFTState;
  const int64_t items[S::kPhaseCount] = {tier.q, tier.p, u / 2 + 1, static_cast<int64_t>(tier.bins) * tier.partitions,
                                         u / 2 + 1, tier.q, tier.p, 2 * static_cast<int64_t>(u) - 1};
  const int64_t costs[S::kPhaseCount] = {transform_step_cost(tier.p), transform_step_cost(tier.q), 8, 4, 8,
                                         transform_step_cost(tier.p), transform_step_cost(tier.q), 1};
  tier.job_cost = 0;
  for (int i = 0; i < S::kPhaseCount; ++i) {
    tier.phase_items[i] = items[i];
    tier.item_cost[i] = costs[i];
    tier.job_cost += items[i] * costs[i];
  }
  tier.due_step = tier.job_cost / u;
  tier.due_step_fraction = tier.job_cost % u;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and configuration

Linear::Linear(int in_channels, int out_channels, int receptive_field, bool bias, const std::vector<float>& weights,
               double expected_sample_rate, LinearImplementation implementation)
    : Buffer(in_channels, out_channels, 0, expected_sample_rate), _requested_implementation(implementation) {
  checked_receptive_field(in_channels, out_channels, receptive_field, bias, weights);
  _set_cost(linear_cost(in_channels, out_channels, receptive_field, static_cast<int64_t>(weights.size())));
  // The history holds the receptive field until SetMaxBufferSize sizes it
  // for the blocks to come: 32 receptive fields of an untrusted file could
  // be gigabytes that are never used.
  _set_receptive_field(receptive_field, receptive_field);
  const int responses = response_count(in_channels, out_channels);
  const int biases = bias_count(in_channels, out_channels, bias);
  _loaded_responses.resize(responses);
  for (int r = 0; r < responses; ++r)
    _loaded_responses[r].assign(weights.begin() + static_cast<int64_t>(r) * receptive_field,
                                weights.begin() + static_cast<int64_t>(r + 1) * receptive_field);
  _active_responses = _loaded_responses;
  _configure_weights();
  _bias.assign(out_channels, 0.0f);
  const auto bias_values = weights.begin() + static_cast<int64_t>(responses) * receptive_field;
  for (int o = 0; o < out_channels && biases > 0; ++o) _bias[o] = biases == 1 ? bias_values[0] : bias_values[o];
  _configure_implementation();
}

Linear::~Linear() = default;

void Linear::_configure_weights() {
  _reversed.resize(_active_responses.size());
  for (size_t r = 0; r < _active_responses.size(); ++r)
    _reversed[r].assign(_active_responses[r].rbegin(), _active_responses[r].rend());
}

void Linear::_configure_implementation() {
  switch (_requested_implementation) {
    case LinearImplementation::fft: _implementation = LinearImplementation::fft; break;
    case LinearImplementation::direct: _implementation = LinearImplementation::direct; break;
    default: _implementation = linear::select_implementation(_receptive_field); break;
  }
  if (_implementation == LinearImplementation::fft) {
    _configure_fft_state();
  } else {
    _fft.reset();
    _reversed_heads.clear();
  }
}

void Linear::_configure_fft_state() {
  using Complex = LinearFFTState::Complex;
  auto state = std::make_unique<LinearFFTState>();
  state->fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  const int taps = _receptive_field;
  const auto [plan_head, tail] = linear::select_fft_plan(taps);
  const int head = std::min(plan_head, taps);
  state->head_length = head;
  state->sample_counter = 0;

  std::vector<std::vector<float>> heads(_active_responses.size());
  for (size_t r = 0; r < _active_responses.size(); ++r)
    heads[r].assign(std::make_reverse_iterator(_active_responses[r].begin() + head), _active_responses[r].rend());

  const int channels = _conv_channels();
  int largest = head;
  std::vector<float> padded;
  int scratch = 0;
  int64_t w = head;
  int u = head;
  bool first = true;
  while (w < taps) {
    const int64_t c = (taps - w + u - 1) / u;
    const int count = static_cast<int>(first ? std::min<int64_t>(c, 3) : (u == tail ? c : std::min<int64_t>(c, 2)));
    LinearFFTState::Tier tier;
    tier.w = static_cast<int>(w);
    tier.u = u;
    tier.fft_size = 2 * u;
    tier.bins = u + 1;
    tier.partitions = count;
    tier.first = first;
    padded.assign(2 * static_cast<size_t>(u), 0.0f);
    tier.spectra.resize(_active_responses.size());
    for (size_t r = 0; r < _active_responses.size(); ++r) {
      tier.spectra[r].assign(static_cast<size_t>(count) * tier.bins, Complex(0.0f, 0.0f));
      for (int i = 0; i < count; ++i) {
        const int64_t start = w + static_cast<int64_t>(i) * u;
        const int64_t len = std::min<int64_t>(u, taps - start);
        std::fill(padded.begin(), padded.end(), 0.0f);
        std::copy(_active_responses[r].begin() + start, _active_responses[r].begin() + start + len, padded.begin());
        state->fft.fwd(tier.spectra[r].data() + static_cast<size_t>(i) * tier.bins, padded.data(), tier.fft_size);
      }
    }
    if (!first) plan_split_transform(tier);
    tier.channels.resize(channels);
    for (auto& cs : tier.channels) {
      cs.input_frame.assign(tier.fft_size, 0.0f);
      if (!first) {
        cs.transform_frame.assign(tier.fft_size, 0.0f);
        cs.work.assign(static_cast<size_t>(u), Complex(0.0f, 0.0f));
      }
      cs.delay_line.assign(static_cast<size_t>(count) * tier.bins, Complex(0.0f, 0.0f));
      cs.accumulator.assign(tier.bins, Complex(0.0f, 0.0f));
      cs.time_result.assign(tier.fft_size, 0.0f);
      cs.fill = first ? 0 : u / 2;
    }
    scratch = std::max({scratch, tier.p, tier.q});
    largest = std::max(largest, u);
    state->tiers.push_back(std::move(tier));
    w += static_cast<int64_t>(u) * count;
    if (u < tail) u = std::min(tail, 2 * u);
    first = false;
  }
  state->ring_length = 4 * largest;
  state->outputs.resize(channels);
  for (auto& o : state->outputs) o.ring.assign(state->ring_length, 0.0f);

  // Run every transform size once, so that the plans, twiddles and scratch
  // buffers exist before audio runs.
  state->scratch_in.assign(static_cast<size_t>(scratch), Complex(0.0f, 0.0f));
  state->scratch_out.assign(static_cast<size_t>(scratch), Complex(0.0f, 0.0f));
  for (auto& tier : state->tiers) {
    auto& cs = tier.channels[0];
    if (tier.first) {
      state->fft.fwd(cs.accumulator.data(), cs.input_frame.data(), tier.fft_size);
      std::fill(cs.accumulator.begin(), cs.accumulator.end(), Complex(0.0f, 0.0f));
      state->fft.inv(cs.time_result.data(), cs.accumulator.data(), tier.fft_size);
      continue;
    }
    for (int n : {tier.p, tier.q}) {
      state->fft.fwd(state->scratch_out.data(), state->scratch_in.data(), n);
      state->fft.inv(state->scratch_out.data(), state->scratch_in.data(), n);
    }
  }
  _reversed_heads = std::move(heads);
  _fft = std::move(state);
}

// ---------------------------------------------------------------------------
// Rates and sizes

bool Linear::SupportsArbitrarySampleRate() {
  return std::isfinite(_expected_sample_rate) && _expected_sample_rate > 0.0;
}

void Linear::Reset(double sample_rate, int max_buffer_size) {
  if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
    throw std::invalid_argument("Linear processing sample rate must be finite and positive");
  const double expected = _expected_sample_rate;
  if (!(expected == -1.0 || (std::isfinite(expected) && expected > 0.0)))
    throw std::invalid_argument("Linear training sample rate must be finite and positive, or unknown (-1)");
  if (max_buffer_size < 0) throw std::invalid_argument("Linear maximum buffer size must be non-negative");

  std::vector<std::vector<float>> responses;
  if (expected == -1.0 || expected == sample_rate) {
    responses = _loaded_responses;
  } else {
    const double q = sample_rate / expected;
    const double length = std::max(1.0, std::ceil(q * static_cast<double>(_loaded_responses[0].size())));
    // Every response is resampled: together they are the model's history.
    if (!std::isfinite(length) || length > 2147483647.0 ||
        length * static_cast<double>(_loaded_responses.size()) > static_cast<double>(kMaxModelHistoryValues))
      throw std::length_error("Resampled Linear impulse response is too large");
    if (static_cast<int64_t>(length) + 32 * static_cast<int64_t>(max_buffer_size) >= kLinearMaxHistory)
      throw std::length_error("Linear input buffer is too large");
    // Resampled, the responses are longer: the model then holds and does more.
    detail::check_model_cost(linear_cost(_in_channels, _out_channels, static_cast<int64_t>(length), _cost.weights));
    responses.reserve(_loaded_responses.size());
    for (const auto& r : _loaded_responses) responses.push_back(resample(r, q, static_cast<int64_t>(length)));
  }
  if (static_cast<int64_t>(responses[0].size()) + 32 * static_cast<int64_t>(max_buffer_size) >= kLinearMaxHistory)
    throw std::length_error("Linear input buffer is too large");

  detail::check_block_frames(max_buffer_size);
  _active_responses = std::move(responses);
  _receptive_field = static_cast<int>(_active_responses[0].size());
  _configure_weights();
  DSP::Reset(sample_rate, max_buffer_size);
}

void Linear::SetMaxBufferSize(int max_buffer_size) {
  if (max_buffer_size < 0 || 32 * static_cast<int64_t>(max_buffer_size) + _receptive_field >= kLinearMaxHistory)
    throw std::length_error("Linear input buffer is too large");
  DSP::SetMaxBufferSize(max_buffer_size);
  _prepare_for_blocks(max_buffer_size);
  _configure_implementation();
}

// ---------------------------------------------------------------------------
// Processing

void Linear::process(float** input, float** output, int num_frames) {
  if (num_frames <= 0) return;
  _update_buffers_(input, num_frames);
  if (_implementation == LinearImplementation::fft && _fft)
    _process_fft(input, output, num_frames);
  else
    _process_direct(input, output, num_frames);
  _advance_input_buffer_(num_frames);
}

void Linear::_process_direct(float**, float** output, int num_frames) {
  for (int o = 0; o < _out_channels; ++o) std::fill(output[o], output[o] + num_frames, _bias[o]);
  const int taps = _receptive_field;
  for (int j = 0; j < _conv_channels(); ++j) {
    // The newest sample of frame t sits at offset + t; the reversed
    // response lines up with the taps samples that end there.
    const float* history = _input_buffers[_input_of(j)].data() + _input_buffer_offset - taps + 1;
    const float* h = _reversed[_response_of(j)].data();
    float* out = output[_output_of(j)];
    for (int t = 0; t < num_frames; ++t) out[t] += dot(h, history + t, taps);
  }
}

void Linear::_process_fft(float**, float** output, int num_frames) {
  LinearFFTState& s = *_fft;
  const int head = s.head_length;
  const int channels = _conv_channels();
  for (int t = 0; t < num_frames; ++t) {
    for (int o = 0; o < _out_channels; ++o) output[o][t] = _bias[o];
    const int64_t slot = s.sample_counter % s.ring_length;
    for (int j = 0; j < channels; ++j) {
      _advance_fft_jobs(j);
      float& ring = s.outputs[j].ring[static_cast<size_t>(slot)];
      const float tail = ring;
      ring = 0.0f;
      const float* history = _input_buffers[_input_of(j)].data() + _input_buffer_offset + t;
      const float direct = dot(_reversed_heads[_response_of(j)].data(), history - head + 1, head);
      output[_output_of(j)][t] += tail + direct;
      const float x = *history;
      for (int k = 0; k < static_cast<int>(s.tiers.size()); ++k) {
        auto& tier = s.tiers[k];
        auto& cs = tier.channels[j];
        cs.input_frame[cs.fill++] = x;
        if (cs.fill == tier.u) {
          cs.fill = 0;
          _start_fft_block(k, j, s.sample_counter - (tier.u - 1));
        }
      }
    }
    ++s.sample_counter;
    s.worst_sample_work = std::max(s.worst_sample_work, s.sample_work);
    s.total_work += s.sample_work;
    s.window_work += s.sample_work;
    s.sample_work = 0;
    if (s.sample_counter % LinearFFTState::kWorkWindow == 0) {
      s.worst_window_work = std::max(s.worst_window_work, s.window_work);
      s.window_work = 0;
    }
  }
}

void Linear::_advance_fft_jobs(int channel) {
  for (int k = 0; k < static_cast<int>(_fft->tiers.size()); ++k) _advance_fft_job(k, channel);
}

void Linear::_start_fft_block(int tier_index, int channel, int64_t origin) {
  auto& tier = _fft->tiers[tier_index];
  auto& cs = tier.channels[channel];
  // The schedule finishes every job before its tier's next block; should it
  // ever not, complete the old job rather than lose it.
  while (cs.job_active) _advance_fft_job(tier_index, channel);
  cs.job_index = cs.write_index;
  cs.progress = 0;
  cs.calls_left = tier.first ? 1 : tier.u;
  cs.origin = origin;
  cs.job_active = true;
  cs.write_index = (cs.write_index + 1) % tier.partitions;
  if (!tier.first) {
    // The whole job, transforms included, is shared out over the u calls
    // to come; the frame fills again meanwhile, so it trades places with the
    // one the job reads. The refilled frame's first u samples are all
    // written before its block completes, and its last u stay zero.
    std::swap(cs.input_frame, cs.transform_frame);
    cs.phase = LinearFFTState::kForwardColumns;
    cs.phase_item = 0;
    cs.due = 0;
    cs.due_fraction = 0;
    return;
  }
  _fft->fft.fwd(cs.delay_line.data() + static_cast<size_t>(cs.job_index) * tier.bins, cs.input_frame.data(),
                tier.fft_size);
  _fft->sample_work += transform_work(tier.u) + kFoldWork * (tier.u / 2);
  _fft->largest_transform = std::max(_fft->largest_transform, tier.fft_size);
  std::fill(cs.accumulator.begin(), cs.accumulator.end(), LinearFFTState::Complex(0.0f, 0.0f));
  std::fill(cs.input_frame.begin(), cs.input_frame.begin() + tier.u, 0.0f);
  _advance_fft_job(tier_index, channel);
}

void Linear::_advance_fft_job(int tier_index, int channel) {
  auto& tier = _fft->tiers[tier_index];
  auto& cs = tier.channels[channel];
  if (!cs.job_active) return;
  if (!tier.first) {
    // After c of its u calls the job is due to have done floor(c x cost / u)
    // units, kept without a division per call. A call runs steps once the
    // job lags by more than the slack, up to the due point; a step is never
    // split, so it may run ahead, and the calls after it then wait until the
    // schedule catches up rather than run ahead again. The last call is due
    // the lot.
    cs.due += tier.due_step;
    cs.due_fraction += tier.due_step_fraction;
    if (cs.due_fraction >= tier.u) {
      cs.due_fraction -= tier.u;
      ++cs.due;
    }
    if (--cs.calls_left <= 0) cs.due = tier.job_cost;
    if (cs.progress + kJobSlack < cs.due || cs.calls_left <= 0) _run_job_steps(tier, cs, channel, cs.due);
    if (cs.phase == LinearFFTState::kPhaseCount) cs.job_active = false;
    return;
  }
  const int64_t bins = tier.bins;
  const int64_t total = bins * tier.partitions;
  const int64_t steps = (total - cs.progress + cs.calls_left - 1) / std::max(cs.calls_left, 1);
  const auto& spectra = tier.spectra[_response_of(channel)];
  int64_t s = cs.progress;
  const int64_t end = std::min(total, s + steps);
  _fft->sample_work += kMacWork * (end - s);
  while (s < end) {
    const int64_t g = s / bins, b = s % bins;
    const int64_t len = std::min(bins - b, end - s);
    const int64_t slot = positive_mod(cs.job_index - g, tier.partitions);
    complex_mac<true>(cs.accumulator.data() + b, cs.delay_line.data() + slot * bins + b, spectra.data() + g * bins + b,
                static_cast<int>(len));
    s += len;
  }
  cs.progress = end;
  --cs.calls_left;
  if (cs.progress >= total) _finish_fft_block(tier_index, channel);
}

void Linear::_finish_fft_block(int tier_index, int channel) {
  auto& tier = _fft->tiers[tier_index];
  auto& cs = tier.channels[channel];
  _fft->fft.inv(cs.time_result.data(), cs.accumulator.data(), tier.fft_size);
  _fft->sample_work += transform_work(tier.u) + kFoldWork * (tier.u / 2) + kAddWork * (tier.fft_size - 1);
  auto& ring = _fft->outputs[channel].ring;
  const int64_t length = _fft->ring_length;
  int64_t pos = positive_mod(cs.origin + tier.w, length);
  for (int k = 0; k < tier.fft_size - 1; ++k) {
    ring[static_cast<size_t>(pos)] += cs.time_result[k];
    if (++pos == length) pos = 0;
  }
  cs.job_active = false;
}

// One step of a split transform. The column pass runs the p-point
// transform of every q-th value starting at `index` and applies the
// twiddles; the row pass runs the q-point transform of row `index` of the
// work matrix and scatters it into natural order. Forward, the source is the
// frame read as u complex values and the result lands in the job's
// delay-line slot; inverse, the folded accumulator becomes the time result.
void Linear::_transform_pass(LinearFFTState::Tier& tier, LinearFFTState::TierChannelState& cs, bool columns,
                             bool inverse, int index) {
  using Complex = LinearFFTState::Complex;
  auto& s = *_fft;
  const int p = tier.p, q = tier.q;
  // A column is gathered into scratch; a row is contiguous in the matrix.
  const Complex* g = cs.work.data() + static_cast<size_t>(index) * q;
  Complex* h = s.scratch_out.data();
  const int n = columns ? p : q;
  if (columns) {
    const Complex* in =
        inverse ? cs.accumulator.data() : reinterpret_cast<const Complex*>(cs.transform_frame.data());
    Complex* column = s.scratch_in.data();
    for (int n1 = 0; n1 < p; ++n1) column[n1] = in[static_cast<size_t>(q) * n1 + index];
    g = column;
  }
  if (inverse)
    s.fft.inv(h, g, n);
  else
    s.fft.fwd(h, g, n);
  s.sample_work += transform_work(n);
  s.largest_transform = std::max(s.largest_transform, n);
  if (columns) {
    const Complex* tw = tier.twiddles.data();
    for (int k1 = 0; k1 < p; ++k1) {
      const Complex t = tw[static_cast<size_t>(index) * k1];
      cs.work[static_cast<size_t>(k1) * q + index] = mul(h[k1], inverse ? std::conj(t) : t);
    }
  } else {
    Complex* out = inverse ? reinterpret_cast<Complex*>(cs.time_result.data())
                           : cs.delay_line.data() + static_cast<size_t>(cs.job_index) * tier.bins;
    for (int k2 = 0; k2 < q; ++k2) out[index + static_cast<size_t>(p) * k2] = h[k2];
  }
}

// Runs the steps of a later tier's job until `target` work units are done
// in all (the last step may run past it).
void Linear::_run_job_steps(LinearFFTState::Tier& tier, LinearFFTState::TierChannelState& cs, int channel,
                            int64_t target) {
  using S = LinearFFTState;
  using Complex = S::Complex;
  const int u = tier.u;
  while (cs.phase < S::kPhaseCount && cs.progress < target) {
    const int phase = cs.phase;
    const int64_t cost = tier.item_cost[phase];
    const int64_t a = cs.phase_item;
    const int64_t b = a + std::min(tier.phase_items[phase] - a, (target - cs.progress + cost - 1) / cost);
    switch (phase) {
      case S::kForwardColumns:
      case S::kInverseColumns:
      case S::kForwardRows:
      case S::kInverseRows: {
        const bool columns = phase == S::kForwardColumns || phase == S::kInverseColumns;
        const bool inverse = phase == S::kInverseColumns || phase == S::kInverseRows;
        for (int64_t i = a; i < b; ++i) _transform_pass(tier, cs, columns, inverse, static_cast<int>(i));
        break;
      }
      case S::kForwardPack: {
        // The transform of the frame's sample pairs becomes the half spectrum
        // of the real frame, two mirrored bins at a time.
        Complex* d = cs.delay_line.data() + static_cast<size_t>(cs.job_index) * tier.bins;
        for (int64_t k = a; k < b; ++k) {
          if (k == 0) {
            const Complex z = d[0];
            d[0] = Complex(z.real() + z.imag(), 0.0f);
            d[u] = Complex(z.real() - z.imag(), 0.0f);
            continue;
          }
          const Complex fpk = d[k], fpnk = std::conj(d[u - k]);
          const Complex f1k = fpk + fpnk;
          const Complex tw = mul(fpk - fpnk, tier.pack_twiddles[k]);
          d[k] = (f1k + tw) * 0.5f;
          d[u - k] = std::conj(f1k - tw) * 0.5f;
        }
        break;
      }
      case S::kMultiply: {
        const int64_t bins = tier.bins;
        const auto& spectra = tier.spectra[_response_of(channel)];
        for (int64_t step = a; step < b;) {
          const int64_t g = step / bins, bin = step % bins;
          const int64_t len = std::min(bins - bin, b - step);
          const int64_t slot = positive_mod(cs.job_index - g, tier.partitions);
          (g == 0 ? complex_mac<false> : complex_mac<true>)(cs.accumulator.data() + bin,
                                                            cs.delay_line.data() + slot * bins + bin,
                                                            spectra.data() + g * bins + bin, static_cast<int>(len));
          step += len;
        }
        break;
      }
      case S::kInverseUnpack: {
        // The reverse fold: the half spectrum becomes the spectrum of the
        // result's sample pairs, halved so that the two scaled passes give
        // the 1 / 2u of the real inverse.
        Complex* x = cs.accumulator.data();
        for (int64_t k = a; k < b; ++k) {
          if (k == 0) {
            const float r0 = x[0].real(), ru = x[u].real();
            x[0] = Complex(r0 + ru, r0 - ru) * 0.5f;
            continue;
          }
          const Complex fk = x[k], fnkc = std::conj(x[u - k]);
          const Complex fek = fk + fnkc;
          const Complex fok = mul(fk - fnkc, std::conj(tier.pack_twiddles[k]));
          x[k] = (fek + fok) * 0.5f;
          x[u - k] = std::conj(fek - fok) * 0.5f;
        }
        break;
      }
      case S::kOverlapAdd: {
        auto& ring = _fft->outputs[channel].ring;
        const int64_t length = _fft->ring_length;
        int64_t pos = positive_mod(cs.origin + tier.w + a, length);
        for (int64_t k = a; k < b; ++k) {
          ring[static_cast<size_t>(pos)] += cs.time_result[static_cast<size_t>(k)];
          if (++pos == length) pos = 0;
        }
        break;
      }
      default: break;
    }
    if (phase == S::kForwardPack || phase == S::kInverseUnpack)
      _fft->sample_work += kFoldWork * (b - a);
    else if (phase == S::kMultiply)
      _fft->sample_work += kMacWork * (b - a);
    else if (phase == S::kOverlapAdd)
      _fft->sample_work += kAddWork * (b - a);
    cs.progress += (b - a) * cost;
    cs.phase_item = b;
    if (b == tier.phase_items[phase]) {
      ++cs.phase;
      cs.phase_item = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Configuration and registration

namespace linear {

const DispatchRow _LINEAR_FFT_DISPATCH[7] = {
    {1024, LinearImplementation::direct, 128, 256},  {2048, LinearImplementation::fft, 128, 512},
    {4096, LinearImplementation::fft, 128, 1024},    {8192, LinearImplementation::fft, 128, 2048},
    {48000, LinearImplementation::fft, 64, 4096},    {240000, LinearImplementation::fft, 64, 8192},
    {2147483647, LinearImplementation::fft, 64, 8192},
};

namespace {
const DispatchRow& dispatch_row(int taps) {
  for (const auto& row : _LINEAR_FFT_DISPATCH)
    if (row.max_taps >= taps) return row;
  return _LINEAR_FFT_DISPATCH[6];
}
}  // namespace

LinearImplementation select_implementation(int taps) { return dispatch_row(taps).implementation; }

std::pair<int, int> select_fft_plan(int taps) {
  const auto& row = dispatch_row(taps);
  return {row.head_length, row.tail};
}

LinearImplementation parse_implementation(const std::string& name) {
  const std::string lower = util::lowercase(name);
  if (lower == "auto") return LinearImplementation::auto_;
  if (lower == "direct" || lower == "legacy" || lower == "old") return LinearImplementation::direct;
  if (lower == "fft" || lower == "partitioned_fft" || lower == "partitioned-fft") return LinearImplementation::fft;
  throw std::runtime_error("Unsupported Linear implementation: " + name);
}

std::string implementation_to_string(LinearImplementation implementation) {
  switch (implementation) {
    case LinearImplementation::auto_: return "auto";
    case LinearImplementation::direct: return "direct";
    case LinearImplementation::fft: return "fft";
  }
  throw std::runtime_error("Unsupported Linear implementation enum");
}

LinearConfig parse_config_json(const nlohmann::json& config) {
  constexpr const char* kName = "Linear";
  LinearConfig c;
  c.receptive_field = detail::required_int(config, "receptive_field", kName);
  c.bias = detail::require_key(config, "bias", kName).get<bool>();
  c.in_channels = detail::config_int(config, "in_channels", 1, kName);
  c.out_channels = detail::config_int(config, "out_channels", 1, kName);
  if (config.contains("implementation"))
    c.implementation = parse_implementation(config.at("implementation").get<std::string>());
  return c;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  return std::make_unique<LinearConfig>(parse_config_json(config));
}

std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, double sample_rate) {
  return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, weights, sample_rate,
                                  implementation);
}

}  // namespace linear

static const ConfigParserHelper _register_Linear("Linear", linear::create_config);

}  // namespace nam
