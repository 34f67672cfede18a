#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// Where a source plays on the device: a pair (0 = outputs 1/2, 1 = 3/4, …;
// -1 = in the main mix, for buses and the metronome) and a side (-1 = the
// whole pair in stereo; 0 or 1 = only that channel of the pair, fed with
// left plus right at half level).
struct OutputRoute {
    std::int32_t pair = -1;
    std::int32_t side = -1;
};

// The route of a single 0-based output channel (channels past 63 fold onto 63).
OutputRoute output_route_for_channel(std::int32_t channel) noexcept;
// The single output channel a route plays on, or -1 for a stereo pair or no pair.
std::int32_t output_channel_of(std::int32_t pair, std::int32_t side) noexcept;

// Mixes the main mix and the separately routed sources into the multichannel
// device buffer at the end of a block, and meters what each device channel
// receives (the first 64) with a held, decaying peak.
class DeviceOutputs {
public:
    static constexpr int kMeteredChannels = 64;
    static constexpr double kMeterDecayPerFrame = 0.9999;

    // Zeroes the interleaved device block.
    void begin(float* device, std::size_t frames, int channels) noexcept;
    // Adds an interleaved stereo source at a route. A null source or a negative
    // pair adds nothing; a pair the device does not have counts one unavailable
    // block and adds nothing.
    void add(float* device, std::size_t frames, int channels, const float* source, int pair, int side) noexcept;
    // Updates the meters from the finished block; returns the block's decay
    // factor (0.9999 ^ frames).
    float end(const float* device, std::size_t frames, int channels) noexcept;

    // The shown peak of channel pair × 2 + side; 0 for pairs outside 0..31 or
    // sides outside 0..1.
    float peak(int pair, int side) const noexcept;
    // Shows 0 until the next block; the held peaks carry on from there.
    void reset_meters() noexcept;
    std::uint64_t unavailable_blocks() const noexcept { return drops.load(std::memory_order_relaxed); }

    // The main mix's route: set by the audio thread's command step, read by the
    // control side.
    std::atomic<std::int32_t> master_output_pair{0};
    std::atomic<std::int32_t> master_output_channel{-1};  // the route's side
    std::atomic<std::uint64_t> drops{0};                   // unavailable blocks
    std::array<std::atomic<float>, kMeteredChannels> peaks{};  // shown
    std::array<float, kMeteredChannels> held{};                // audio thread only
};

}  // namespace zendri
