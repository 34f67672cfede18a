/*
 * Sums stereo sources into an interleaved multichannel block and meters the result. A block runs
 * begin, then add for each source, then end, because add accumulates onto what begin cleared and
 * end measures the finished sum. The meter state lives in held, while atomic copies in peaks serve
 * readers on other threads.
 */
#include "engine/media/device_outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/mix_kernels.h"

namespace zendri {

OutputRoute output_route_for_channel(std::int32_t channel) noexcept {
    if (channel < 0) return {};
    const std::int32_t c = std::min(channel, 63);
    // Channel 70 clamps to 63, giving pair 31. Its side can't come from 70 % 2, which is 0, so
    // anything above 62 is forced to side 1.
    return {c / 2, (channel % 2 == 1 || channel > 62) ? 1 : 0};
}

std::int32_t output_channel_of(std::int32_t pair, std::int32_t side) noexcept {
    if (pair < 0 || side < 0) return -1;
    return pair * 2 + side;
}

void DeviceOutputs::begin(float* device, std::size_t frames, int channels) noexcept {
    if (device && channels > 0 && frames) std::memset(device, 0, frames * static_cast<std::size_t>(channels) * sizeof(float));
}

void DeviceOutputs::add(float* device, std::size_t frames, int channels, const float* source, int pair,
                        int side) noexcept {
    if (!device || !source || pair < 0) return;
    // Computed in 64 bits, since doubling a large pair would overflow an int. Both channels must
    // exist even when one side is used: on 3 channels, pair 1 is refused.
    const std::int64_t right = 2 * static_cast<std::int64_t>(pair) + 1;
    if (right >= channels) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto width = static_cast<std::size_t>(channels);
    const auto first = static_cast<std::size_t>(right - 1);
    if (side == 0 || side == 1) {
        const std::size_t target = first + static_cast<std::size_t>(side);
        for (std::size_t f = 0; f < frames; ++f)
            device[f * width + target] += half_sum(source[2 * f], source[2 * f + 1]);
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        device[f * width + first] += source[2 * f];
        device[f * width + first + 1] += source[2 * f + 1];
    }
}

float DeviceOutputs::end(const float* device, std::size_t frames, int channels) noexcept {
    const auto decay = static_cast<float>(std::pow(kMeterDecayPerFrame, static_cast<double>(frames)));
    if (channels <= 0) return decay;
    const auto width = static_cast<std::size_t>(channels);
    const int metered = std::min(channels, kMeteredChannels);
    for (int c = 0; c < metered; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        float value = decay * held[ch];
        if (device)
            for (std::size_t f = 0; f < frames; ++f) value = std::max(value, std::fabs(device[f * width + ch]));
        // Ends the decay at exactly zero instead of letting it shrink through ever smaller values.
        if (value < 1e-9f) value = 0.0f;
        held[ch] = value;
        peaks[ch].store(value, std::memory_order_relaxed);
    }
    return decay;
}

float DeviceOutputs::peak(int pair, int side) const noexcept {
    if (pair < 0 || pair > 31 || side < 0 || side > 1) return 0.0f;
    return peaks[static_cast<std::size_t>(pair * 2 + side)].load(std::memory_order_relaxed);
}

void DeviceOutputs::reset_meters() noexcept {
    // Leaves held alone, as that array belongs to the audio thread.
    for (auto& p : peaks) p.store(0.0f, std::memory_order_relaxed);
}

}  // namespace zendri
