/*
 * Tabulates one side of a symmetric Kaiser-windowed sinc at construction, then reads between
 * frames by weighting the neighbours with it. A read scales frame distances before the table
 * lookup, so the same table serves every ratio. Reads leave the table unchanged.
 */
#include "engine/media/resample/sinc_interpolator.h"

#include "engine/media/stretch_ratio.h"

#include <algorithm>
#include <cmath>

#include "engine/media/resample/bessel.h"

namespace zendri {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBeta = 6.0;
constexpr double kSeriesTolerance = 1e-12;
constexpr int kSeriesTerms = 24;

}  // namespace

SincInterpolator::SincInterpolator() : table_(kTableSize) {
    const double norm = bessel_i0_series(kBeta, kSeriesTolerance, kSeriesTerms);
    for (int i = 0; i < kTableSize; ++i) {
        const double x = static_cast<double>(i) / kEntriesPerUnit;
        // Entry 0 would divide 0 by 0, so it takes the sinc's limit, 1.
        const double sinc = x < 1e-9 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        const double u = std::min(x / kZeroCrossings, 1.0);
        const double w = bessel_i0_series(kBeta * std::sqrt(std::max(0.0, 1.0 - u * u)), kSeriesTolerance,
                                          kSeriesTerms) /
                         norm;
        table_[static_cast<std::size_t>(i)] = static_cast<float>(sinc * w);
    }
}

float SincInterpolator::read(const float* data, int64_t frames, int stride, int channel, double position,
                             double ratio) const noexcept {
    if (data == nullptr || frames < 1 || stride < 1 || channel < 0 || channel >= stride) return 0.0f;
    ratio = clamp_stretch_ratio(ratio);
    // Ratio 2 gives cutoff 0.5 and a reach of 32 frames on either side.
    const double cutoff = ratio > 1.0 ? 1.0 / ratio : 1.0;
    const double half_width = kZeroCrossings / cutoff;

    // Bounds are found in double so that a position far outside the buffer
    // (or not finite) never reaches an integer conversion.
    const double lo = std::max(0.0, std::ceil(position - half_width));
    const double hi = std::min(std::floor(position + half_width), static_cast<double>(frames - 1));
    // Negated so that a NaN position, which makes hi NaN, also returns before the integer casts.
    if (!(lo <= hi)) return 0.0f;
    const int64_t first = static_cast<int64_t>(lo);
    const int64_t last = static_cast<int64_t>(hi);

    const float* k = table_.data();
    const float* p = data + channel;
    double s = 0.0;
    double g = 0.0;
    for (int64_t f = first; f <= last; ++f) {
        const double x = cutoff * std::fabs(position - static_cast<double>(f));
        const double scaled = kEntriesPerUnit * x;
        const int j = static_cast<int>(scaled);
        // Keeps j + 1 within the table: at ratio 2 a frame exactly 32 away gives j = 1024 and is
        // dropped.
        if (j > kZeroCrossings * kEntriesPerUnit - 1) continue;
        const float step = k[j + 1] - k[j];
        const double w = static_cast<double>(k[j]) + static_cast<double>(step) * (scaled - j);
        s += static_cast<double>(p[f * stride]) * w;
        g += w;
    }
    // The weights carry no cutoff factor and sum to about 2 at ratio 2; dividing by g restores the
    // level.
    return g <= 1e-9 ? 0.0f : static_cast<float>(s / g);
}

}  // namespace zendri
