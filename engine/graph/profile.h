#pragma once
#include <atomic>
#include <cstdint>

namespace zendri {

// Timing figures of one measured thing, in ticks of the monotonic clock. A cell
// belongs to the window whose epoch it carries: the first recording in a new
// window resets it, so opening a window never touches the cells. Written only by
// the audio thread (or the graph worker running the node); read by reports under
// the control's block sequence.
struct ProfileCell {
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> total_ticks{0};
    std::atomic<uint64_t> min_ticks{~uint64_t{0}};
    std::atomic<uint64_t> max_ticks{0};
    std::atomic<uint64_t> sum_sq_ticks{0};
    std::atomic<uint8_t> saturated{0};

    // Records one duration under window `window_epoch`.
    void record(uint64_t ticks, uint32_t window_epoch) noexcept;
};

// The profiler's switch: armed bit, current window and the block writer's
// sequence counter (odd while a block's recordings are written).
struct ProfileControl {
    std::atomic<uint8_t> armed{0};
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint64_t> block_seq{0};
};

// One cell's figures for one window, in microseconds.
struct ProfileStat {
    uint64_t blocks = 0;
    double total_us = 0, mean_us = 0, min_us = 0, max_us = 0, sd_us = 0;
    bool sd_valid = false;
    bool window_current = false;
};

ProfileStat profile_stat(const ProfileCell& cell, uint32_t epoch, double tick_ns) noexcept;

// Clock ticks of CLOCK_MONOTONIC (one tick is one nanosecond here).
uint64_t profile_now_ticks() noexcept;
// Nanoseconds per clock tick.
double profile_tick_ns() noexcept;

}  // namespace zendri
