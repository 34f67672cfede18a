/*
 * Turns measured durations into per-window statistics and reads the clock they come from. The
 * recorder folds each duration into running atomics, resetting them when the epoch changes, and
 * the reader derives mean and deviation from those sums, so no sample is stored. Updates are
 * separate loads and stores, which is correct only while a cell has one writer at a time.
 */
#include "engine/graph/profile.h"

#include <cmath>
#include <ctime>

namespace zendri {

void ProfileCell::record(uint64_t d, uint32_t e) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (epoch.load(relaxed) != e) {
        blocks.store(0, relaxed);
        total_ticks.store(0, relaxed);
        min_ticks.store(~uint64_t{0}, relaxed);
        max_ticks.store(0, relaxed);
        sum_sq_ticks.store(0, relaxed);
        saturated.store(0, relaxed);
        // Stored last with release, so a reader that acquires this epoch also sees the resets
        // above.
        epoch.store(e, std::memory_order_release);
    }
    blocks.store(blocks.load(relaxed) + 1, relaxed);
    total_ticks.store(total_ticks.load(relaxed) + d, relaxed);
    if (d < min_ticks.load(relaxed)) min_ticks.store(d, relaxed);
    if (d > max_ticks.load(relaxed)) max_ticks.store(d, relaxed);
    // Below 2^32 the square fits in 64 bits; from there on it is pinned to the maximum instead of
    // wrapping.
    const uint64_t q = d < (uint64_t{1} << 32) ? d * d : ~uint64_t{0};
    const uint64_t s = sum_sq_ticks.load(relaxed);
    if (q > ~uint64_t{0} - s) {
        sum_sq_ticks.store(~uint64_t{0}, relaxed);
        saturated.store(1, relaxed);
    } else {
        sum_sq_ticks.store(s + q, relaxed);
    }
}

ProfileStat profile_stat(const ProfileCell& cell, uint32_t epoch, double tick_ns) noexcept {
    ProfileStat st;
    if (cell.epoch.load(std::memory_order_acquire) != epoch) return st;
    st.window_current = true;
    st.blocks = cell.blocks.load(std::memory_order_relaxed);
    if (st.blocks == 0) return st;
    const double u = tick_ns / 1000.0;
    const uint64_t total = cell.total_ticks.load(std::memory_order_relaxed);
    const uint64_t mn = cell.min_ticks.load(std::memory_order_relaxed);
    st.total_us = u * double(total);
    st.mean_us = st.total_us / double(st.blocks);
    st.min_us = mn == ~uint64_t{0} ? 0.0 : u * double(mn);
    st.max_us = u * double(cell.max_ticks.load(std::memory_order_relaxed));
    if (st.blocks == 1 || cell.saturated.load(std::memory_order_relaxed)) return st;
    // Variance is the mean square less the squared mean: ticks 2 and 4 give 20/2 - 9 = 1.
    const double m = double(total) / double(st.blocks);
    const double v = double(cell.sum_sq_ticks.load(std::memory_order_relaxed)) / double(st.blocks) - m * m;
    // Rounding can push a tiny variance below zero, which sqrt would turn into NaN.
    st.sd_us = v > 0 ? u * std::sqrt(v) : 0.0;
    st.sd_valid = true;
    return st;
}

uint64_t profile_now_ticks() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

double profile_tick_ns() noexcept { return 1.0; }

}  // namespace zendri
