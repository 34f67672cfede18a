// The compressor's signal blocks: sidechain filter, peak/RMS detector, static
// gain curve and reduction envelope. Each is a small value class; the
// processor owns one filter and one detector and envelope per channel.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

namespace zendri::compressor {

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

}  // namespace zendri::compressor
