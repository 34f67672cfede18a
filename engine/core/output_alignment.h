#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

struct DeviceOutputTap;

// Holds a separately routed source (a bus or the metronome on its own output
// pair) back by the latency its path lacks against the main mix, so both
// reach the device in time. The ring is allocated on the control thread
// before the source is switched to its pair; the audio thread only reads it.
struct OutputAlignment {
    static constexpr std::size_t kCapacity = 16384;  // the longest delay in frames, a power of two
    static constexpr std::size_t kRingFrames = 2 * kCapacity;

    // Control thread. Allocates once; later calls allocate nothing.
    void prepare(std::size_t max_block_frames);
    // Audio thread: the next block starts from silence.
    void restart() noexcept;
    // Audio thread: `frames` stereo frames of `in` delayed by `delay` (clamped
    // to the capacity); null in, null out.
    const float* process(const float* in, std::size_t frames, std::uint32_t delay) noexcept;

    std::atomic<const DeviceOutputTap*> tap{nullptr};  // the source this ring serves; null: free
    std::atomic<std::uint32_t> delay{0};                // what the last block applied
    std::vector<float> ring;                            // kRingFrames stereo frames
    std::vector<float> out;                             // one block
    std::size_t write = 0;
};

}  // namespace zendri
