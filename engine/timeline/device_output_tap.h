#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zendri {

// The part of a bus or of the metronome that plays it on a device output of
// its own: while routed to a pair it takes the node's block out of the main
// mix, keeps it, and delays it so that it is heard in time with the main mix,
// which is late by the latency of the plug-ins on the master path.
struct DeviceOutputTap {
    static constexpr std::size_t kCaptureFrames = 4096;
    static constexpr std::size_t kOverrun = kCaptureFrames + 1;  // `fill` of an overflowed block

    DeviceOutputTap();
    ~DeviceOutputTap();
    DeviceOutputTap(const DeviceOutputTap&) = delete;
    DeviceOutputTap& operator=(const DeviceOutputTap&) = delete;

    // Audio thread. Routed: appends the block to the capture buffer (or marks
    // the block overflowed when it does not fit), then zeroes the caller's
    // samples so that the node leaves silence in the main mix. Unrouted: resets
    // the block and leaves the samples alone.
    void take(float* samples, std::size_t frames) noexcept;
    // As take, for a node that renders nothing this block.
    void take_silence(std::size_t frames) noexcept;
    bool on() const noexcept { return output_pair.load(std::memory_order_acquire) >= 0; }

    // Control thread: allocates the zeroed alignment ring (the next power of
    // two of at least `frames` stereo frames) once, before the tap is routed,
    // so the audio thread never allocates. Later calls change nothing.
    void prepare_alignment(std::size_t frames);
    // Audio thread: the ring starts over (on a route change).
    void restart_alignment() noexcept;
    // Audio thread: this block's `frames` stereo frames delayed by `delay`
    // (limited to the ring's capacity), or null when there is nothing to play.
    // Blocks above 4096 frames are returned undelayed.
    const float* aligned(std::size_t frames, std::int64_t delay) noexcept;
    // The delay applied by the last aligned block, for the host's query.
    std::uint32_t output_delay() const noexcept { return published_delay.load(std::memory_order_relaxed); }
    std::size_t alignment_capacity() const noexcept { return ring_capacity; }

    std::atomic<std::int32_t> output_pair{-1};  // -1 plays in the main mix
    std::atomic<std::int32_t> channel{-1};      // side: -1 stereo, 0 or 1 that channel as (L + R) / 2
    std::size_t fill = 0;                       // frames taken this block; kOverrun after an overflow
    bool has_data = false;
    std::vector<float> capture;                 // kCaptureFrames stereo frames
    std::atomic<float*> ring{nullptr};          // interleaved stereo, published after its capacity
    std::size_t ring_capacity = 0;              // frames, a power of two
    std::size_t ring_write = 0;
    std::size_t ring_filled = 0;
    std::size_t current_delay = 0;
    std::size_t silence_frames = 0;             // pushed since the source went quiet
    std::atomic<std::uint32_t> published_delay{0};

private:
    void append(const float* samples, std::size_t frames) noexcept;
    std::unique_ptr<float[]> ring_storage;
};

}  // namespace zendri
