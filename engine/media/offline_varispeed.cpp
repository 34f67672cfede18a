/*
 * Resamples a whole interleaved buffer in one pass. The clamped ratio fixes the output length,
 * then each output frame is read, channel by channel, at a fractional source position.
 */
#include "engine/media/offline_varispeed.h"

#include <cmath>
#include <cstdint>

#include "engine/media/resample/sinc_interpolator.h"
#include "engine/media/stretch_ratio.h"

namespace zendri {

std::vector<float> varispeed_buffer_offline(const std::vector<float>& samples, int channels, double ratio) {
    if (channels < 1 || samples.empty()) return {};
    const auto stride = static_cast<std::size_t>(channels);
    const std::size_t frames = samples.size() / stride;
    if (frames == 0) return {};
    ratio = clamp_stretch_ratio(ratio);
    // std::round rounds halves away from zero, as the output length asks.
    const double out_frames = std::round(ratio * static_cast<double>(frames));
    // Written as a negation so that NaN would return empty too; 7 frames at 1/16 give 0.4375,
    // which rounds to 0.
    if (!(out_frames >= 1.0)) return {};
    const auto count = static_cast<std::size_t>(out_frames);

    std::vector<float> out(count * stride, 0.0f);
    const SincInterpolator interpolator;
    const double step = 1.0 / ratio;
    const auto source_frames = static_cast<int64_t>(frames);
    for (std::size_t i = 0; i < count; ++i) {
        // Multiplying by the index, rather than adding step each time, keeps rounding error from
        // building up over a long buffer.
        const double position = step * static_cast<double>(i);
        for (int c = 0; c < channels; ++c)
            out[i * stride + static_cast<std::size_t>(c)] =
                interpolator.read(samples.data(), source_frames, channels, c, position, step);
    }
    return out;
}

}  // namespace zendri
