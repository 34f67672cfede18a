/*
 * Turns one runtime observation into four filter banks and evaluates them frequency by frequency
 * as 2x2 complex matrices. Response::update has to come first: it fills the banks, the rate, the
 * selected band and the equal-gain flags, which sample then only reads. sample multiplies the band
 * matrices in ascending order and uses the flags to avoid evaluating the same band twice. Plot
 * converts between frequency/gain and view coordinates, clamping in both directions, and needs
 * nothing from Response.
 */
#include "eq/editor/response.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zendri::eq::editor {

namespace {

constexpr double kLowest = 10, kHighest = 20000, kSpan = 2000;

// The band's matrix on the left, so that bands act in ascending order.
dsp::Matrix multiply(const dsp::Matrix& b, const dsp::Matrix& t) noexcept {
    // Row-major: the first two entries feed the left output from left and right, the last two the
    // right output.
    return dsp::Matrix{b[0] * t[0] + b[1] * t[2], b[0] * t[1] + b[1] * t[3], b[2] * t[0] + b[3] * t[2],
                       b[2] * t[1] + b[3] * t[3]};
}

Sound sound_of(const double* values) noexcept {
    Sound s;
    std::memcpy(s.values.data(), values, sizeof s.values);
    return s;
}

}  // namespace

Point Plot::point(double frequency, double gain) const noexcept {
    const double f = std::clamp(frequency, kLowest, kHighest);
    const double g = std::clamp(gain, -24.0, 24.0);
    // At 1000 Hz the fraction is log(100) / log(2000) = 0.606; +24 dB gives -0.5 + 0.5 = 0, the
    // top edge.
    return {left + std::log(f / kLowest) / std::log(kSpan) * width, top + (g / -48.0 + 0.5) * height};
}

Point Plot::values(Point p) const noexcept {
    const double t = std::clamp((p.x - left) / std::max(width, 1.0), 0.0, 1.0);
    const double gain = std::clamp((0.5 - (p.y - top) / std::max(height, 1.0)) * 48.0, -24.0, 24.0);
    return {kLowest * std::pow(kSpan, t), gain};
}

void Response::update(const ZEQ_Observation& o, uint32_t selected) noexcept {
    selected_ = selected;
    rate_ = o.sample_rate >= 44100 ? o.sample_rate : 48000;  // also a NaN rate
    const uint32_t channels = o.main_channels == 1 ? 1 : 2;
    transitioning = o.topology_frames != 0;

    // heard folds the momentary dynamic gain into the band gain, e.g. 3 - 2 = 1 dB; authored keeps
    // the gain as set.
    Sound heard = sound_of(o.applied);
    Sound authored = heard;
    for (uint32_t b = 0; b < kBandCount; ++b) {
        heard.band(b, kGain) = std::clamp(heard.band(b, kGain) + o.dynamic_gain[b], -24.0, 24.0);
        heard.band(b, kDynamicEnabled) = 0;
        authored.band(b, kDynamicEnabled) = 0;
    }
    actual_.configure(heard, channels, rate_);
    base_.configure(authored, channels, rate_);

    Sound single = heard;
    single.output_db() = 0;
    single.bypass() = 0;
    for (uint32_t b = 0; b < kBandCount; ++b)
        if (b != selected) single.band(b, kEnabled) = 0;
    single_.configure(single, channels, rate_);

    Sound reach = authored;
    // The switch is read from o.applied because authored has had it cleared above.
    if (selected < kBandCount && o.applied[2 + selected * kBandFieldCount + kDynamicEnabled] != 0) {
        const double range = o.applied[2 + selected * kBandFieldCount + kRange];
        reach.band(selected, kGain) = std::clamp(authored.band(selected, kGain) + range, -24.0, 24.0);
    }
    limit_.configure(reach, channels, rate_);

    // Comparing gain alone is enough: heard, authored and reach are copies of one set of values
    // and differ in nothing else.
    for (uint32_t b = 0; b < kBandCount; ++b) {
        same_base_[b] = heard.band(b, kGain) == authored.band(b, kGain);
        same_limit_[b] = reach.band(b, kGain) == authored.band(b, kGain);
    }
}

Response::Samples Response::sample(double f) const noexcept {
    Samples out{dsp::kIdentityMatrix, dsp::kIdentityMatrix, dsp::kIdentityMatrix, dsp::kIdentityMatrix};
    Matrix& combined = out[0];
    Matrix& authored = out[1];
    Matrix& individual = out[2];
    Matrix& reach = out[3];
    const uint32_t channels = actual_.channels;
    if (actual_.bypass) {
        if (selected_ < kBandCount) individual = actual_.bands[selected_].response(channels, f, rate_);
        return out;
    }
    for (uint32_t b = 0; b < kBandCount; ++b) {
        if (actual_.bands[b].count == 0 && base_.bands[b].count == 0 && limit_.bands[b].count == 0) continue;
        const Matrix r = actual_.bands[b].response(channels, f, rate_);
        const Matrix a = same_base_[b] ? r : base_.bands[b].response(channels, f, rate_);
        const Matrix m = same_limit_[b] ? a : limit_.bands[b].response(channels, f, rate_);
        combined = multiply(r, combined);
        authored = multiply(a, authored);
        reach = multiply(m, reach);
        if (b == selected_) individual = r;
    }
    // The three banks share one output level, so a single trim serves their curves; the individual
    // curve stays untrimmed.
    const double trim = actual_.trim;
    for (Matrix* m : {&combined, &authored, &reach}) {
        (*m)[0] *= trim;
        (*m)[1] *= trim;
        if (channels == 2) {
            (*m)[2] *= trim;
            (*m)[3] *= trim;
        }
    }
    return out;
}

Response::Matrix Response::mid_side(const Matrix& m) noexcept {
    const auto a = m[0], b = m[1], c = m[2], d = m[3];
    return Matrix{(a + b + c + d) / 2.0, (a - b + c - d) / 2.0, (a + b - c - d) / 2.0, (a - b - c + d) / 2.0};
}

double Response::db(std::complex<double> z) noexcept {
    // hypot avoids the overflow of squaring large parts; the floor of 1e-9 gives -180 dB and keeps
    // log10 away from zero.
    const double magnitude = std::hypot(z.real(), z.imag());
    return std::max(20.0 * std::log10(std::max(magnitude, 1e-9)), -180.0);
}

}  // namespace zendri::eq::editor
