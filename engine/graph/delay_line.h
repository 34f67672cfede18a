#pragma once
#include <cstdint>
#include <vector>

namespace zendri {

// One compensation delay line: a ring of interleaved stereo frames. A scheduled
// switch changes the delay after a countdown, keeping the ring and the write
// position so the output moves from one delay to the other without a gap.
struct DelayLine {
    static constexpr uint64_t kCapacityFrames = 16384;

    std::vector<float> buffer;
    uint64_t capacity_frames = kCapacityFrames;
    uint64_t delay_frames = 0;
    uint64_t write_index = 0;
    uint64_t target_delay = 0;
    uint64_t switch_countdown = 0;
    uint8_t switching = 0;

    // A zeroed line of full capacity with the given delay (capped) and no switch.
    void reset(uint64_t delay);
};

// Runs `frames` stereo frames of `in` through the line into `out` (no allocation).
void run_delay_line(DelayLine& line, const float* in, float* out, uint64_t frames) noexcept;

}  // namespace zendri
