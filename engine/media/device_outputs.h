#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// Places stereo blocks onto a device's output channels by output pair, and
// meters what the device receives.
class DeviceOutputs {
public:
    static constexpr int kMeteredChannels = 64;

    void begin(float* device, size_t frames, int channels) noexcept;
    // Adds an interleaved stereo source at an output pair: both channels when the
    // output channel is neither 0 nor 1, else (L + R) × 0.5 on that one channel.
    // A pair beyond the device's channels counts a drop.
    void add(float* device, size_t frames, int channels, const float* source, int pair, int channel) noexcept;
    void end(const float* device, size_t frames, int channels) noexcept;

    std::atomic<std::int32_t> master_output_pair{0};
    std::atomic<std::int32_t> master_output_channel{-1};
    std::atomic<std::uint64_t> drops{0};
    std::array<std::atomic<float>, kMeteredChannels> peaks{};
};

}  // namespace zendri
