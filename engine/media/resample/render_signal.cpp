#include "engine/media/resample/render_signal.h"

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "engine/graph/mix_kernels.h"
#include "engine/media/resample/bessel.h"

namespace zendri {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kSilenceDb = -100.0f;
constexpr double kBeta = 6.0;
constexpr double kSeriesTolerance = 1e-12;
constexpr int kSeriesTerms = 24;
constexpr int kFirstTap = -15;
constexpr int kTapCount = 32;  // offsets -15 .. 16 from the centre frame
constexpr double kHalfWidth = 16.0;

// The pieces both converters share: the frame counts, and whether the call
// is a plain copy.
struct RatePlan {
    bool copy = true;
    std::size_t frames = 0;
    std::size_t out_frames = 0;
    double step = 1.0;
};

RatePlan plan_rates(std::size_t samples, int channels, double source_rate, double target_rate) {
    RatePlan p;
    // NaN and infinite rates are as meaningless as non-positive ones.
    if (!(source_rate > 0.0) || !(target_rate > 0.0) || !std::isfinite(source_rate) ||
        !std::isfinite(target_rate) || channels < 1)
        return p;
    p.copy = false;
    p.frames = samples / static_cast<std::size_t>(channels);
    p.out_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(p.frames) * target_rate / source_rate));
    p.step = source_rate / target_rate;
    return p;
}

}  // namespace

float RenderSignalProcessing::compute_peak_db(const std::vector<float>& samples) {
    float peak = 0.0f;
    // Measured as the file will hold it: a non-finite sample is written as
    // silence, so neither an infinity nor a NaN is the peak.
    for (float s : samples) {
        const float a = std::fabs(s);
        if (a > peak && a <= std::numeric_limits<float>::max()) peak = a;
    }
    if (!(peak > 0.0f)) return kSilenceDb;
    return 20.0f * std::log10(peak);
}

float RenderSignalProcessing::apply_peak_normalize(std::vector<float>& samples, float peak_db, float target_db) {
    if (!(peak_db > kSilenceDb)) return 1.0f;
    const float gain = std::pow(10.0f, (target_db - peak_db) / 20.0f);
    for (float& s : samples) s *= gain;
    return gain;
}

void RenderSignalProcessing::apply_mono_downmix(std::vector<float>& samples, int channels) {
    if (channels < 2) return;
    const auto ch = static_cast<std::size_t>(channels);
    const std::size_t frames = samples.size() / ch;
    // Frame i reads from ch * i on before writing i, so in place is safe.
    if (ch == 2) {
        for (std::size_t i = 0; i < frames; ++i) samples[i] = half_sum(samples[2 * i], samples[2 * i + 1]);
    } else {
        // A mono file is declared with one channel whatever the render's
        // count, so wider buffers are folded too: the mean of the channels.
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < ch; ++c) sum += samples[i * ch + c] * scale;
            samples[i] = sum;
        }
    }
    samples.resize(frames);
}

std::vector<float> RenderSignalProcessing::resample(const std::vector<float>& samples, int channels,
                                                    double source_rate, double target_rate) {
    const RatePlan p = plan_rates(samples.size(), channels, source_rate, target_rate);
    if (p.copy) return samples;
    if (p.frames == 0) return {};
    const std::size_t ch = static_cast<std::size_t>(channels);
    std::vector<float> out(p.out_frames * ch);
    for (std::size_t i = 0; i < p.out_frames; ++i) {
        const double position = p.step * static_cast<double>(i);
        // The frame count is rounded up from a product that can itself round
        // up, so the last position may land on the end: hold it on the last
        // frame rather than read past the buffer.
        const std::size_t g = std::min(static_cast<std::size_t>(position), p.frames - 1);
        const double fraction = position - static_cast<double>(g);
        const std::size_t next = std::min(g + 1, p.frames - 1);
        for (std::size_t c = 0; c < ch; ++c) {
            const float a = samples[g * ch + c];
            const float d = samples[next * ch + c] - a;
            out[i * ch + c] = static_cast<float>(static_cast<double>(a) + static_cast<double>(d) * fraction);
        }
    }
    return out;
}

std::vector<float> RenderSignalProcessing::resample_sinc(const std::vector<float>& samples, int channels,
                                                         double source_rate, double target_rate) {
    const RatePlan p = plan_rates(samples.size(), channels, source_rate, target_rate);
    if (p.copy) return samples;
    if (p.frames == 0) return {};
    const std::size_t ch = static_cast<std::size_t>(channels);
    std::vector<float> out(p.out_frames * ch, 0.0f);
    const double cutoff = target_rate < source_rate ? target_rate / source_rate : 1.0;

    // The window depends only on the integer tap offset, so its 32 values
    // are computed once here with the same series rather than per tap of
    // every output frame; the results are the same bits.
    const double norm = bessel_i0_series(kBeta, kSeriesTolerance, kSeriesTerms);
    std::array<double, kTapCount> window{};
    for (int n = 0; n < kTapCount; ++n) {
        const double u = static_cast<double>(kFirstTap + n) / kHalfWidth;
        window[static_cast<std::size_t>(n)] =
            bessel_i0_series(kBeta * std::sqrt(std::max(1.0 - u * u, 0.0)), kSeriesTolerance, kSeriesTerms) / norm;
    }

    // The weights do not depend on the channel: one set per output frame.
    std::array<double, kTapCount> weight{};
    std::vector<double> acc(ch);
    const auto frames = static_cast<int64_t>(p.frames);
    for (std::size_t i = 0; i < p.out_frames; ++i) {
        const double position = p.step * static_cast<double>(i);
        const auto centre = static_cast<int64_t>(std::floor(position));
        double weight_sum = 0.0;
        int lo = kTapCount, hi = -1;
        for (int n = 0; n < kTapCount; ++n) {
            const int64_t h = centre + kFirstTap + n;
            if (h < 0 || h >= frames) continue;
            if (lo == kTapCount) lo = n;
            hi = n;
            const double x = cutoff * (position - static_cast<double>(h));
            const double sinc = std::fabs(x) < 1e-9 ? cutoff : cutoff * std::sin(kPi * x) / (kPi * x);
            weight[static_cast<std::size_t>(n)] = sinc * window[static_cast<std::size_t>(n)];
            weight_sum += weight[static_cast<std::size_t>(n)];
        }
        if (!(weight_sum > 0.0)) continue;
        std::fill(acc.begin(), acc.end(), 0.0);
        // Taps in range are contiguous, so [lo, hi] covers exactly them.
        for (int n = lo; n <= hi; ++n) {
            const double w = weight[static_cast<std::size_t>(n)];
            const float* frame = samples.data() + static_cast<std::size_t>(centre + kFirstTap + n) * ch;
            for (std::size_t c = 0; c < ch; ++c) acc[c] += static_cast<double>(frame[c]) * w;
        }
        for (std::size_t c = 0; c < ch; ++c) out[i * ch + c] = static_cast<float>(acc[c] / weight_sum);
    }
    return out;
}

void RenderSignalProcessing::apply_dither(std::vector<float>& samples, RenderBitDepth bit_depth) {
    const int bits = static_cast<int>(bit_depth);
    if (bits < 1 || bits > 31) return;
    const auto lsb = static_cast<float>(1.0 / std::ldexp(1.0, bits - 1));
    std::mt19937 generator(42);
    constexpr float kScale = 0x1p-32f;
    for (float& s : samples) {
        const auto a = static_cast<float>(generator());
        const auto b = static_cast<float>(generator());
        const float noise = (a * kScale - 0.5f) + (b * kScale - 0.5f);
        s += noise * lsb;
    }
}

}  // namespace zendri
