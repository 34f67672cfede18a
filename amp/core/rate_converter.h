// Sample-by-sample conversion between the amp's three processing rates with a
// Kaiser-windowed sinc polyphase filter. Runs on the audio thread: push()
// neither allocates nor locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zendri::amp {

namespace dsp_detail {
// Modified Bessel function of the first kind, order 0, by its power series
// (stops when a term falls below 1e-16 of the sum, at most 63 terms).
double bessel_i0(double x);
}  // namespace dsp_detail

class RateConverter {
 public:
  static constexpr std::uint32_t kMaxTaps = 512;

  static bool supported(std::uint32_t rate);

  // Designs the filter for input_rate -> output_rate with `delay` extra input
  // samples of delay (0..2, 0 for equal rates). On success the converter is
  // replaced whole, with fresh state; on failure it is left as it was.
  bool prepare(std::uint32_t input_rate, std::uint32_t output_rate, double delay);
  // One input sample in; returns how many outputs (0..3) were written.
  std::uint32_t push(float x, float* out);
  void reset();
  // The taps of one phase; empty outside 0..phases-1.
  std::span<const float> coefficients(std::uint32_t phase) const;

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }
  std::uint32_t phases() const { return interpolation_; }
  std::uint32_t taps() const { return taps_; }
  // The filter's delay in input samples (the output at phase p stands for
  // input time n - delay + p / phases).
  double delay() const { return delay_; }

 private:
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  std::uint32_t phase_count_ = 0;
  std::uint32_t taps_ = 0;
  double delay_ = 0.0;
  std::uint32_t interpolation_ = 0;  // L: 0 until prepared
  std::uint32_t decimation_ = 0;     // M
  std::uint32_t phase_ = 0;
  std::uint32_t skip_ = 0;
  std::uint32_t index_ = 0;
  std::vector<float> coefficients_;
  std::array<float, 2 * kMaxTaps> history_{};
};

}  // namespace zendri::amp
