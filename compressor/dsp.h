// The compressor's signal blocks: sidechain filter, peak/RMS detector, static
// gain curve and reduction envelope. Each is a small value class; the
// processor owns one filter and one detector and envelope per channel.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>

namespace zendri::compressor {

namespace dsp_detail {
inline constexpr double kMaxPower = 1e24;
inline constexpr double kMinPower = 1e-24;
inline constexpr double kEnvelopeFloor = 1e-12;
inline constexpr double kMaxRange = 60;
// [0, 1]; NaN, infinite and negative amounts count as 0.
inline double clamp_unit(double v) { return (std::isfinite(v) && v > 0) ? std::min(v, 1.0) : 0.0; }
}  // namespace dsp_detail

// The six sample rates every block (and the processor) accepts.
bool supported_sample_rate(double rate) noexcept;

// floor(rate x 0.005 + 0.5): every 5 ms glide and fade.
std::uint32_t five_ms_samples(double rate) noexcept;

struct CurveParameters {
  double threshold_db;
  double ratio;
  double knee_db;
  double range_db;
};

struct EnvelopeParameters {
  double attack_ms;
  double release_ms;
  double hold_ms;
};

bool valid_curve(const CurveParameters& c) noexcept;

// Static reduction (positive dB) for a detector level; makes no validity
// checks so that the editor can draw any curve.
double reduction_db(double level_db, CurveParameters c) noexcept;

double attenuation_gain(double reduction_db) noexcept;

struct GainCurve {
  double threshold_db = 0;
  double ratio = 2;
  double knee_db = 0;
  double range_db = 60;

  int configure(const CurveParameters& c) noexcept;
  double reduction(double level_db) const noexcept {
    return reduction_db(level_db, {threshold_db, ratio, knee_db, range_db});
  }
};

class GainEnvelope {
 public:
  GainEnvelope() noexcept;

  int prepare(double rate, const EnvelopeParameters& p) noexcept;
  int configure(const EnvelopeParameters& p) noexcept;
  // Clears the signal state; the coefficients stay.
  void reset() noexcept;
  double process(double target_db, double range_db, double auto_amount) noexcept;
  // At rest: no reduction and none averaged or asked for, so a target of 0
  // keeps every value where it is.
  bool at_rest() const noexcept { return envelope_db_ == 0 && average_db_ == 0 && previous_target_db_ == 0; }
  // What `frames` calls of process(0, ...) leave at rest, without the calls.
  void rest(std::uint32_t frames) noexcept {
    if (frames > 0) hold_remaining_ = hold_samples_;
  }

  double sample_rate() const noexcept { return sample_rate_; }
  double envelope_db() const noexcept { return envelope_db_; }
  double average_db() const noexcept { return average_db_; }
  double attack_coefficient() const noexcept { return attack_coefficient_; }
  double release_coefficient() const noexcept { return release_coefficient_; }
  double fast_release_coefficient() const noexcept { return fast_release_coefficient_; }
  double slow_release_coefficient() const noexcept { return slow_release_coefficient_; }
  std::uint32_t hold_samples() const noexcept { return hold_samples_; }
  std::uint32_t hold_remaining() const noexcept { return hold_remaining_; }

 private:
  void set_times(const EnvelopeParameters& p) noexcept;

  double sample_rate_;
  double attack_coefficient_ = 0;
  double release_coefficient_ = 0;
  double fast_release_coefficient_ = 0;
  double slow_release_coefficient_ = 0;
  double average_rise_coefficient_ = 0;
  double average_fall_coefficient_ = 0;
  double average_db_ = 0;
  double envelope_db_ = 0;
  double previous_target_db_ = 0;
  std::uint32_t hold_samples_ = 0;
  std::uint32_t hold_remaining_ = 0;
};

class PeakRmsDetector {
 public:
  struct Detection {
    double peak;
    double rms;
    double blended;
  };

  PeakRmsDetector() noexcept;

  int prepare(double rate, double window_ms) noexcept;
  int set_window(double window_ms, bool fade) noexcept;
  void reset() noexcept;
  double detect_power(double power, double blend) noexcept;
  Detection process(double sample, double blend) noexcept;
  Detection process_power(double power, double blend) noexcept;
  void resolve_rms() noexcept;
  // Sum of the ring positions [first, last) read through the tree.
  double sum(std::uint32_t first, std::uint32_t last) const noexcept;

  double sample_rate() const noexcept { return sample_rate_; }
  double rms() const noexcept { return rms_; }
  std::uint32_t size() const noexcept { return size_; }
  std::uint32_t window() const noexcept { return window_; }
  std::uint32_t transition_samples() const noexcept { return transition_samples_; }
  bool rms_stale() const noexcept { return rms_stale_; }
  bool allocated() const noexcept { return tree_ != nullptr; }
  std::size_t tree_bytes() const noexcept { return tree_ ? 2u * size_ * sizeof(float) : 0; }

 private:
  double clamp_power(double power) const noexcept;
  void push(double power) noexcept;
  double window_mean() const noexcept;

  std::unique_ptr<float[]> tree_;
  double sample_rate_;
  double rms_ = 0;
  double rms_start_ = 0;
  std::uint32_t size_;
  std::uint32_t write_index_ = 0;
  std::uint32_t window_;
  std::uint32_t transition_samples_;
  std::uint32_t transition_remaining_ = 0;
  bool rms_stale_ = false;
};

class SidechainFilter {
 public:
  struct Stage {
    double coefficient = 0;
    double coefficient_target = 0;
    double coefficient_step = 0;
    double mix = 0;
    double mix_target = 0;
    double mix_step = 0;
    double frequency = 0;
    std::uint32_t ramp_remaining = 0;
  };

  SidechainFilter() noexcept;

  int prepare(double rate, double highpass_hz, double lowpass_hz) noexcept;
  int configure(double highpass_hz, double lowpass_hz, bool glide) noexcept;
  void step() noexcept;
  double process(double x, unsigned channel) noexcept;
  void reset() noexcept;
  std::complex<double> response(double frequency) const noexcept;

  // True while either stage filters at all.
  bool active() const noexcept { return highpass_.mix > 0 || lowpass_.mix > 0; }
  const Stage& highpass() const noexcept { return highpass_; }
  const Stage& lowpass() const noexcept { return lowpass_; }
  double sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t ramp_samples() const noexcept { return ramp_samples_; }

 private:
  double coefficient_for(double frequency) const noexcept;
  void set_stage(Stage& stage, double frequency, bool glide, unsigned first_state) noexcept;

  double sample_rate_;
  std::uint32_t ramp_samples_;
  Stage highpass_;
  Stage lowpass_;
  double state_[4][4] = {};  // per channel: HP s1, s2, LP s3, s4
};

// The steps every sample takes, here so that the processor's loop compiles
// them in place.

inline double GainEnvelope::process(double t, double range, double a) noexcept {
  const double limit = std::isfinite(range) ? std::clamp(range, 0.0, dsp_detail::kMaxRange) : dsp_detail::kMaxRange;
  const double target = std::isfinite(t) ? std::clamp(t, 0.0, limit) : 0.0;
  const double amount = dsp_detail::clamp_unit(a);
  envelope_db_ = std::min(envelope_db_, limit);
  average_db_ = std::min(average_db_, limit);

  const double c = target > average_db_ ? average_rise_coefficient_ : average_fall_coefficient_;
  average_db_ = target + c * (average_db_ - target);
  if (average_db_ < dsp_detail::kEnvelopeFloor) average_db_ = 0;

  if (target >= envelope_db_) {
    envelope_db_ = target + attack_coefficient_ * (envelope_db_ - target);
    hold_remaining_ = hold_samples_;
  } else {
    if (target > previous_target_db_) hold_remaining_ = hold_samples_;
    if (hold_remaining_ > 0) {
      --hold_remaining_;
    } else {
      double r = release_coefficient_;
      if (amount > 0) {
        const double f = std::min(average_db_ / 6, 1.0);
        const double p = fast_release_coefficient_ + f * (slow_release_coefficient_ - fast_release_coefficient_);
        r = r + amount * (p - r);
      }
      envelope_db_ = target + r * (envelope_db_ - target);
    }
  }
  previous_target_db_ = target;
  if (envelope_db_ < dsp_detail::kEnvelopeFloor) envelope_db_ = 0;
  return envelope_db_;
}

inline double PeakRmsDetector::clamp_power(double p) const noexcept {
  if (!std::isfinite(p) || p < 0) return 0;
  if (p > dsp_detail::kMaxPower) return dsp_detail::kMaxPower;
  if (p < dsp_detail::kMinPower) return 0;
  return p;
}

inline void PeakRmsDetector::push(double p) noexcept {
  float* t = tree_.get();
  std::uint32_t node = size_ + write_index_;
  t[node] = static_cast<float>(p);
  // A node is rebuilt when the rightmost leaf under it is written, so every
  // node a window query reads is complete without a running sum.
  while ((node & 1u) && node > 1) {
    node >>= 1;
    t[node] = t[2 * node] + t[2 * node + 1];
  }
  write_index_ = (write_index_ + 1) & (size_ - 1);
  if (transition_remaining_ > 0) --transition_remaining_;
  rms_stale_ = true;
}

inline double PeakRmsDetector::detect_power(double power, double blend) noexcept {
  if (!tree_) return 0;
  const double p = clamp_power(power);
  const double b = dsp_detail::clamp_unit(blend);
  push(p);
  if (b == 0) return p;
  resolve_rms();
  return (1 - b) * p + b * rms_;
}

inline void SidechainFilter::step() noexcept {
  for (Stage* s : {&highpass_, &lowpass_}) {
    if (s->ramp_remaining == 0) continue;
    if (--s->ramp_remaining == 0) {
      s->coefficient = s->coefficient_target;
      s->mix = s->mix_target;
    } else {
      s->coefficient += s->coefficient_step;
      s->mix += s->mix_step;
    }
  }
}

}  // namespace zendri::compressor
