#include "engine/media/device_outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zendri {

void DeviceOutputs::begin(float* device, size_t frames, int channels) noexcept {
    if (device && channels > 0) std::memset(device, 0, frames * static_cast<size_t>(channels) * sizeof(float));
}

void DeviceOutputs::add(float* device, size_t frames, int channels, const float* source, int pair,
                        int channel) noexcept {
    if (!device || !source || pair < 0) return;
    if (2 * pair + 1 >= channels) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto width = static_cast<size_t>(channels);
    const auto first = static_cast<size_t>(2 * pair);
    if (channel == 0 || channel == 1) {
        const size_t target = first + static_cast<size_t>(channel);
        for (size_t f = 0; f < frames; ++f)
            device[f * width + target] += (source[2 * f] + source[2 * f + 1]) * 0.5f;
    } else {
        for (size_t f = 0; f < frames; ++f) {
            device[f * width + first] += source[2 * f];
            device[f * width + first + 1] += source[2 * f + 1];
        }
    }
}

void DeviceOutputs::end(const float* device, size_t frames, int channels) noexcept {
    if (!device || channels <= 0) return;
    const auto width = static_cast<size_t>(channels);
    const int metered = std::min(channels, kMeteredChannels);
    for (int c = 0; c < metered; ++c) {
        float peak = peaks[static_cast<size_t>(c)].load(std::memory_order_relaxed);
        for (size_t f = 0; f < frames; ++f) {
            const float v = std::fabs(device[f * width + static_cast<size_t>(c)]);
            peak = v >= peak ? v : peak * 0.9999f;
        }
        if (peak < 1e-9f) peak = 0.0f;
        peaks[static_cast<size_t>(c)].store(peak, std::memory_order_relaxed);
    }
}

}  // namespace zendri
