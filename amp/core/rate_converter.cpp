#include "amp/core/rate_converter.h"

#include <cmath>
#include <numbers>
#include <numeric>

namespace zendri::amp {

namespace dsp_detail {
double bessel_i0(double x) {
  const double q = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int j = 1; j < 63; ++j) {
    term *= q / (static_cast<double>(j) * j);
    sum += term;
    if (term < 1e-16 * sum) break;
  }
  return sum;
}
}  // namespace dsp_detail

namespace {
constexpr double kConverterBeta = 12.26526;
}

bool RateConverter::supported(std::uint32_t rate) {
  return rate == 44100 || rate == 48000 || rate == 96000;
}

bool RateConverter::prepare(std::uint32_t a, std::uint32_t b, double extra) {
  if (!supported(a) || !supported(b) || !std::isfinite(extra) || extra < 0.0 || extra > 2.0) return false;
  if (a == b && extra != 0.0) return false;
  RateConverter next;
  next.input_rate_ = a;
  next.output_rate_ = b;
  if (a == b) {
    next.interpolation_ = next.decimation_ = next.phase_count_ = next.taps_ = 1;
    next.coefficients_.assign(1, 1.0f);
    *this = std::move(next);
    return true;
  }
  const std::uint32_t g = std::gcd(a, b);
  const std::uint32_t L = b / g;
  const std::uint32_t M = a / g;
  const double lo = std::min(a, b);
  const double dw = (lo / 2.0 - 20000.0) * 2.285 * 2.0 * std::numbers::pi / a;
  const double f = static_cast<double>((static_cast<std::int64_t>(std::ceil(112.0 / dw * 0.5)) + 7) / 4 * 4);
  const double D = f + extra;
  const std::int64_t T = static_cast<std::int64_t>(std::ceil(D + f)) / 4 * 4 + 4;
  if (T > kMaxTaps) return false;
  const double fc = (lo / 2.0 + 20000.0) / 2.0 / a;
  const double i0_beta = dsp_detail::bessel_i0(kConverterBeta);
  next.interpolation_ = next.phase_count_ = L;
  next.decimation_ = M;
  next.taps_ = static_cast<std::uint32_t>(T);
  next.delay_ = D;
  next.coefficients_.resize(static_cast<std::size_t>(L) * T);
  for (std::uint32_t p = 0; p < L; ++p) {
    float* c = next.coefficients_.data() + static_cast<std::size_t>(p) * T;
    double sum = 0.0;
    for (std::int64_t k = 0; k < T; ++k) {
      const double d = static_cast<double>(p) / L + static_cast<double>(k) - D;
      const double r = d / f;
      const double w = std::abs(r) <= 1.0
                           ? dsp_detail::bessel_i0(kConverterBeta * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0_beta
                           : 0.0;
      const double s = d == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * d) / (std::numbers::pi * d);
      c[k] = static_cast<float>(w * s);
      sum += c[k];
    }
    for (std::int64_t k = 0; k < T; ++k) c[k] = static_cast<float>(c[k] / sum);
  }
  *this = std::move(next);
  return true;
}

std::uint32_t RateConverter::push(float x, float* out) {
  if (interpolation_ == 0) return 0;
  if (input_rate_ == output_rate_) {
    out[0] = x;
    return 1;
  }
  index_ = (index_ + kMaxTaps - 1) % kMaxTaps;
  history_[index_] = x;
  history_[index_ + kMaxTaps] = x;
  if (skip_ > 0) {
    --skip_;
    return 0;
  }
  const float* h = history_.data() + index_;
  std::uint32_t produced = 0;
  for (;;) {
    const float* c = coefficients_.data() + static_cast<std::size_t>(phase_) * taps_;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint32_t k = 0; k < taps_; k += 4) {
      lane[0] += c[k] * h[k];
      lane[1] += c[k + 1] * h[k + 1];
      lane[2] += c[k + 2] * h[k + 2];
      lane[3] += c[k + 3] * h[k + 3];
    }
    out[produced++] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    const std::uint32_t e = phase_ + decimation_;
    phase_ = e % interpolation_;
    if (e >= interpolation_) {
      skip_ = e / interpolation_ - 1;
      return produced;
    }
  }
}

void RateConverter::reset() {
  phase_ = 0;
  skip_ = 0;
  index_ = 0;
  history_.fill(0.0f);
}

std::span<const float> RateConverter::coefficients(std::uint32_t phase) const {
  if (phase >= interpolation_) return {};
  return {coefficients_.data() + static_cast<std::size_t>(phase) * taps_, taps_};
}

}  // namespace zendri::amp
