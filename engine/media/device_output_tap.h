#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

// Takes a node's block out of the graph while the node is routed to a device
// output pair, keeping it for the device output stage.
struct DeviceOutputTap {
    static constexpr size_t kCaptureFrames = 4096;
    static constexpr size_t kOverrun = kCaptureFrames + 1;

    DeviceOutputTap();

    // Audio thread. When on, appends the frames to the capture buffer (or marks
    // an overrun) and zeroes the caller's samples; when off, resets the fill
    // position and leaves the samples alone.
    void take(float* samples, size_t frames) noexcept;
    // As take, for a silent block.
    void take_silence(size_t frames) noexcept;
    bool on() const noexcept { return output_pair.load(std::memory_order_acquire) >= 0; }

    std::atomic<std::int32_t> output_pair{-1};  // -1 plays in the main mix
    std::atomic<std::int32_t> channel{-1};      // -1 stereo, 0 or 1 that channel as (L + R) / 2
    std::vector<float> capture;                 // kCaptureFrames stereo frames
    size_t fill = 0;                            // frames captured; kOverrun after an overrun
};

}  // namespace zendri
