/*
 * Holds the numeric parts of a compressor: the static curve from level to gain reduction, the
 * envelope's time constants, a peak and RMS detector, and a highpass and lowpass filter for the
 * sidechain. Each prepare() stores the sample rate from which later settings are derived, so a new
 * rate has to go through prepare() again. Setters check all their values before they touch any
 * state and answer 1 on a bad one, leaving the old settings in force. Window and filter changes
 * can fade over five milliseconds instead of jumping.
 */
#include "compressor/dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numbers>

#include "compressor/parameters.h"

namespace zendri::compressor {

using namespace dsp_detail;

namespace {

constexpr double kDefaultRate = 48000;
constexpr double kMaxSample = 1e8;
constexpr double kDenormal = 1e-30;

// Per-sample factor of a one-pole decay: after ms milliseconds a distance has shrunk to 1/e, about
// 37 percent. For 10 ms at 48000 it is exp(-1/480), about 0.9979.
double time_coefficient(double ms, double rate) { return std::exp(-1000.0 / (ms * rate)); }

std::uint32_t window_samples(double rate, double window_ms) {
  return static_cast<std::uint32_t>(std::floor(rate * window_ms / 1000.0 + 0.5));
}

// Rounds 100 ms of samples up to a power of two, the shape sum() needs to climb the tree by
// halving indices. At 48000, 4800 samples become 8192.
std::uint32_t tree_size(double rate) {
  return std::bit_ceil(static_cast<std::uint32_t>(std::ceil(rate * 0.1)));
}

// Snaps tiny values to zero so that decaying filter states do not linger in the denormal range,
// where arithmetic can be very slow.
double flush(double v) { return std::fabs(v) < kDenormal ? 0.0 : v; }

bool valid_envelope(const EnvelopeParameters& p) {
  return valid(param::attack_ms, p.attack_ms) && valid(param::release_ms, p.release_ms) &&
         valid(param::hold_ms, p.hold_ms);
}

}  // namespace

bool supported_sample_rate(double rate) noexcept {
  return rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000 || rate == 176400 || rate == 192000;
}

// Rounds to the nearest sample, halves upward: 44100 gives 220.5 and so 221.
std::uint32_t five_ms_samples(double rate) noexcept {
  return static_cast<std::uint32_t>(std::floor(rate * 0.005 + 0.5));
}

// ---- static curve ----

bool valid_curve(const CurveParameters& c) noexcept {
  return valid(param::threshold_db, c.threshold_db) && valid(param::ratio, c.ratio) &&
         valid(param::knee_db, c.knee_db) && valid(param::range_db, c.range_db);
}

// Returns the reduction as a positive number of dB, at most range_db. A level that is not finite,
// such as minus infinity for silence, gives 0.
double reduction_db(double x, CurveParameters c) noexcept {
  if (!std::isfinite(x) || c.ratio == 1 || c.range_db == 0) return 0;
  const double over = x - c.threshold_db;
  const double half_knee = c.knee_db / 2;
  if (over <= -half_knee) return 0;
  const double slope = 1 - 1 / c.ratio;
  double g;
  // The quadratic knee meets the straight line at its upper edge. With ratio 4 and knee 6 the
  // slope is 0.75: at the threshold the result is 0.5625 dB, and 3 dB above it both branches give
  // 2.25. A knee of 0 must take the other branch, since this one divides by it.
  if (c.knee_db > 0 && over < half_knee)
    g = (slope * (over + half_knee)) * ((over + half_knee) / c.knee_db) * 0.5;
  else
    g = over * slope;
  if (g < 0) return 0;
  return std::min(c.range_db, g);
}

double attenuation_gain(double reduction) noexcept {
  // Written as a negation so that NaN also ends in unity gain. A reduction of 6 dB gives about
  // 0.501.
  if (!(reduction > 0)) return 1;
  return std::pow(10.0, -reduction * 0.05);
}

int GainCurve::configure(const CurveParameters& c) noexcept {
  if (!valid_curve(c)) return 1;
  threshold_db = c.threshold_db;
  ratio = c.ratio;
  knee_db = c.knee_db;
  range_db = c.range_db;
  return 0;
}

// ---- envelope ----

GainEnvelope::GainEnvelope() noexcept : sample_rate_(kDefaultRate) {
  prepare(kDefaultRate, {defaults()[param::attack_ms - 1], defaults()[param::release_ms - 1],
                         defaults()[param::hold_ms - 1]});
}

// Reads sample_rate_, so that must be set first. The fast and slow releases bracket the chosen
// one: 100 ms gives 35 ms and 250 ms.
void GainEnvelope::set_times(const EnvelopeParameters& p) noexcept {
  attack_coefficient_ = time_coefficient(p.attack_ms, sample_rate_);
  release_coefficient_ = time_coefficient(p.release_ms, sample_rate_);
  fast_release_coefficient_ = time_coefficient(p.release_ms * 0.35, sample_rate_);
  slow_release_coefficient_ = time_coefficient(p.release_ms * 2.5, sample_rate_);
  hold_samples_ = static_cast<std::uint32_t>(std::floor(p.hold_ms * sample_rate_ / 1000.0 + 0.5));
}

int GainEnvelope::prepare(double rate, const EnvelopeParameters& p) noexcept {
  if (!supported_sample_rate(rate) || !valid_envelope(p)) return 1;
  sample_rate_ = rate;
  set_times(p);
  // These two depend on the rate alone, which is why configure() does not compute them again.
  average_rise_coefficient_ = std::exp(-1000.0 / (rate * 200));
  average_fall_coefficient_ = std::exp(-1000.0 / (rate * 600));
  reset();
  return 0;
}

int GainEnvelope::configure(const EnvelopeParameters& p) noexcept {
  if (!valid_envelope(p)) return 1;
  set_times(p);
  // The envelope keeps running through a change, but a hold in progress may not outlast the new
  // setting: with 2000 samples left, a new hold of 10 ms at 48000 cuts it to 480.
  hold_remaining_ = std::min(hold_remaining_, hold_samples_);
  return 0;
}

void GainEnvelope::reset() noexcept {
  average_db_ = 0;
  envelope_db_ = 0;
  previous_target_db_ = 0;
  hold_remaining_ = 0;
}


// ---- detector ----

PeakRmsDetector::PeakRmsDetector() noexcept
    : sample_rate_(kDefaultRate),
      size_(tree_size(kDefaultRate)),
      window_(window_samples(kDefaultRate, defaults()[param::rms_window_ms - 1])),
      transition_samples_(five_ms_samples(kDefaultRate)) {}

int PeakRmsDetector::prepare(double rate, double window_ms) noexcept {
  if (!supported_sample_rate(rate) || !valid(param::rms_window_ms, window_ms)) return 1;
  const std::uint32_t n = tree_size(rate);
  std::unique_ptr<float[]> tree;
  try {
    // Allocated before any member changes, so a failure answers 4 with the old detector intact.
    // The array starts zeroed; leaves sit at n to 2n - 1 and their sums below.
    tree = std::make_unique<float[]>(2 * static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return 4;
  }
  tree_ = std::move(tree);
  sample_rate_ = rate;
  size_ = n;
  transition_samples_ = five_ms_samples(rate);
  write_index_ = 0;
  rms_ = rms_start_ = 0;
  transition_remaining_ = 0;
  rms_stale_ = false;
  window_ = window_samples(rate, window_ms);
  return 0;
}

int PeakRmsDetector::set_window(double window_ms, bool fade) noexcept {
  if (!valid(param::rms_window_ms, window_ms)) return 1;
  const std::uint32_t w = window_samples(sample_rate_, window_ms);
  // Without a fade even an unchanged window goes on, because that call must also end a running
  // transition.
  if (w == window_ && fade) return 0;
  resolve_rms();  // with the old window, if a push is unresolved
  // Starts the fade from the present reading, so a change in the middle of another fade does not
  // jump.
  rms_start_ = rms_;
  window_ = w;
  transition_remaining_ = fade ? transition_samples_ : 0;
  return 0;
}

void PeakRmsDetector::reset() noexcept {
  if (tree_) std::fill(tree_.get(), tree_.get() + 2 * static_cast<std::size_t>(size_), 0.0f);
  write_index_ = 0;
  rms_ = rms_start_ = 0;
  transition_remaining_ = 0;
  rms_stale_ = false;
}



// Adds the half-open range from first to last, relying on each inner node holding the sum of its
// two children. With size 8, sum(2, 7) adds only nodes 14, 5 and 6, which cover leaf 6, leaves 2
// and 3, and leaves 4 and 5.
double PeakRmsDetector::sum(std::uint32_t first, std::uint32_t last) const noexcept {
  if (!tree_ || first >= last || last > size_) return 0;
  const float* t = tree_.get();
  double s = 0;
  std::uint32_t l = first + size_;
  std::uint32_t r = last + size_;
  while (l < r) {
    if (l & 1u) s += t[l++];
    if (r & 1u) s += t[--r];
    l >>= 1;
    r >>= 1;
  }
  return s;
}

double PeakRmsDetector::window_mean() const noexcept {
  double s;
  if (window_ <= write_index_) {
    s = sum(write_index_ - window_, write_index_);
  } else {
    // The window wraps around the ring: size 8192, window 480 and write index 100 take 380 samples
    // from 7812 on plus the first 100. The window must not exceed size_, or start would wrap below
    // zero.
    const std::uint32_t start = size_ - (window_ - write_index_);
    s = sum(start, size_) + sum(0, write_index_);
  }
  // Divides by the full window even when it is not yet filled, so after a reset the mean climbs
  // from zero.
  return s / window_;
}

void PeakRmsDetector::resolve_rms() noexcept {
  if (!rms_stale_) return;
  double m = window_mean();
  if (transition_remaining_ > 0) {
    // The share of the fade already done: with 60 of 240 samples remaining it is 0.75, three
    // quarters of the way from rms_start_ to the new mean.
    const double progress =
        static_cast<double>(transition_samples_ - transition_remaining_) / transition_samples_;
    m = rms_start_ + (m - rms_start_) * progress;
  }
  rms_ = std::max(m, 0.0);
  rms_stale_ = false;
}


// All results are powers: rms_ is a mean of squares with no root taken. The push comes before the
// resolve so that the reading includes this sample. Blend 0 gives the peak power, 1 the mean.
PeakRmsDetector::Detection PeakRmsDetector::process_power(double power, double blend) noexcept {
  if (!tree_) return {0, 0, 0};
  const double p = clamp_power(power);
  const double b = clamp_unit(blend);
  push(p);
  resolve_rms();
  return {p, rms_, (1 - b) * p + b * rms_};
}

PeakRmsDetector::Detection PeakRmsDetector::process(double sample, double blend) noexcept {
  const double x = std::isfinite(sample) ? std::clamp(sample, -kMaxSample, kMaxSample) : 0.0;
  return process_power(x * x, blend);
}

// ---- sidechain filter ----

SidechainFilter::SidechainFilter() noexcept
    : sample_rate_(kDefaultRate), ramp_samples_(five_ms_samples(kDefaultRate)) {}

// The tangent corrects for the frequency warping of the bilinear transform. A quarter of the rate
// gives 0.5; the frequency must stay below half the rate, where the tangent runs off to infinity.
double SidechainFilter::coefficient_for(double frequency) const noexcept {
  const double g = std::tan(frequency * std::numbers::pi / sample_rate_);
  return g / (1 + g);
}

int SidechainFilter::prepare(double rate, double highpass_hz, double lowpass_hz) noexcept {
  if (!supported_sample_rate(rate) || !valid(param::highpass_hz, highpass_hz) ||
      !valid(param::lowpass_hz, lowpass_hz))
    return 1;
  sample_rate_ = rate;
  ramp_samples_ = five_ms_samples(rate);
  configure(highpass_hz, lowpass_hz, false);
  reset();
  return 0;
}

// Retargets one filter, with frequency 0 meaning off. first_state is where its pair of states
// begins in each channel: 0 for the highpass, 2 for the lowpass.
void SidechainFilter::set_stage(Stage& s, double frequency, bool glide, unsigned first_state) noexcept {
  if (glide && frequency == s.frequency) return;
  s.frequency = frequency;
  if (frequency > 0) {
    s.coefficient_target = coefficient_for(frequency);
    s.mix_target = 1;
    if (s.mix == 0) {
      // Switched on from off: only the mix fades in, from clean states.
      s.coefficient = s.coefficient_target;
      for (auto& channel : state_) channel[first_state] = channel[first_state + 1] = 0;
    }
  } else {
    // Switching off holds the cutoff where it is and fades only the mix, so the filter does not
    // sweep on its way out.
    s.coefficient_target = s.coefficient;
    s.mix_target = 0;
  }
  if (glide) {
    // Steps are measured from the current values, so a glide begun during another continues
    // without a jump.
    s.coefficient_step = (s.coefficient_target - s.coefficient) / ramp_samples_;
    s.mix_step = (s.mix_target - s.mix) / ramp_samples_;
    s.ramp_remaining = ramp_samples_;
  } else {
    s.coefficient = s.coefficient_target;
    s.mix = s.mix_target;
    s.coefficient_step = s.mix_step = 0;
    s.ramp_remaining = 0;
  }
}

int SidechainFilter::configure(double highpass_hz, double lowpass_hz, bool glide) noexcept {
  if (!valid(param::highpass_hz, highpass_hz) || !valid(param::lowpass_hz, lowpass_hz)) return 1;
  set_stage(highpass_, highpass_hz, glide, 0);
  set_stage(lowpass_, lowpass_hz, glide, 2);
  return 0;
}


double SidechainFilter::process(double x, unsigned channel) noexcept {
  // Returning before the states are touched keeps a NaN from lodging in the feedback and spoiling
  // later samples.
  if (channel > 3 || !std::isfinite(x)) return 0;
  double* st = state_[channel];
  if (highpass_.mix > 0) {
    const double g = highpass_.coefficient;
    // Two equal one-pole sections in a row. In each, the lowpass output moves by a while the
    // stored state moves by twice that, as trapezoidal integration requires; the highpass passes
    // on what the lowpass leaves over.
    const double a = g * (x - st[0]);
    const double l1 = st[0] + a;
    const double h1 = x - l1;
    const double b = g * (h1 - st[1]);
    const double l2 = st[1] + b;
    const double h2 = h1 - l2;
    st[0] = flush(l1 + a);
    st[1] = flush(l2 + b);
    x = highpass_.mix == 1 ? h2 : x + highpass_.mix * (h2 - x);
  }
  if (lowpass_.mix > 0) {
    const double g = lowpass_.coefficient;
    const double a = g * (x - st[2]);
    const double l1 = st[2] + a;
    const double b = g * (l1 - st[3]);
    const double l2 = st[3] + b;
    st[2] = flush(l1 + a);
    st[3] = flush(l2 + b);
    x = lowpass_.mix == 1 ? l2 : x + lowpass_.mix * (l2 - x);
  }
  return x;
}

// Clears the signal memory and also finishes any glide at once by jumping to its targets.
void SidechainFilter::reset() noexcept {
  for (auto& channel : state_)
    for (double& s : channel) s = 0;
  for (Stage* s : {&highpass_, &lowpass_}) {
    s->coefficient = s->coefficient_target;
    s->mix = s->mix_target;
    s->coefficient_step = s->mix_step = 0;
    s->ramp_remaining = 0;
  }
}

std::complex<double> SidechainFilter::response(double f) const noexcept {
  if (!std::isfinite(f) || f < 0 || f > sample_rate_ / 2) return {0, 0};
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * f / sample_rate_);
  // Transfer function of one section as process() runs it, with z1 a delay of one sample. It is 1
  // at frequency 0 and 0 at half the rate.
  auto lowpass_of = [&](double g) { return g * (1.0 + z1) / (1.0 - (1 - 2 * g) * z1); };
  std::complex<double> h{1, 0};
  if (highpass_.mix != 0) {
    const std::complex<double> hp = 1.0 - lowpass_of(highpass_.coefficient);
    // Squared for the two sections and mixed with the dry signal as in process(). It uses the
    // current coefficient and mix, so during a glide the answer is that moment's response.
    h *= (1 - highpass_.mix) + highpass_.mix * hp * hp;
  }
  if (lowpass_.mix != 0) {
    const std::complex<double> lp = lowpass_of(lowpass_.coefficient);
    h *= (1 - lowpass_.mix) + lowpass_.mix * lp * lp;
  }
  return h;
}

}  // namespace zendri::compressor
