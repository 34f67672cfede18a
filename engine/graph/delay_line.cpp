/*
 * Delays interleaved stereo frames through a ring and can change the delay at an exact frame
 * inside a block. `reset` sizes the ring, so it must come before any nonzero delay is run;
 * `run_delay_line` splits a block at a due switch and `run_frames` moves the samples.
 */
#include "engine/graph/delay_line.h"

#include <algorithm>
#include <cstring>

namespace zendri {

void DelayLine::reset(uint64_t delay) {
    capacity_frames = kCapacityFrames;
    buffer.assign(capacity_frames * 2, 0.0f);
    delay_frames = std::min(capacity_frames, delay);
    write_index = 0;
    target_delay = 0;
    switch_countdown = 0;
    switching = 0;
}

static void run_frames(DelayLine& line, const float* in, float* out, uint64_t k) noexcept {
    const uint64_t d = line.delay_frames, cap = line.capacity_frames;
    if (d == 0 || cap == 0) {
        if (in != out) std::memmove(out, in, k * 2 * sizeof(float));
        return;
    }
    float* ring = line.buffer.data();
    uint64_t w = line.write_index;
    for (uint64_t f = 0; f < k; ++f) {
        // Adding `cap` keeps the unsigned difference from wrapping, given d <= cap: w = 10, d =
        // 100 reads slot 16294. At d == cap this is the write slot itself, hence the read before
        // the write.
        const uint64_t r = (cap + w - d) % cap;
        const float l = ring[r * 2], rr = ring[r * 2 + 1];
        ring[w * 2] = in[f * 2];
        ring[w * 2 + 1] = in[f * 2 + 1];
        out[f * 2] = l;
        out[f * 2 + 1] = rr;
        w = (w + 1) % cap;
    }
    line.write_index = w;
}

void run_delay_line(DelayLine& line, const float* in, float* out, uint64_t frames) noexcept {
    if (line.switching) {
        // A countdown equal to `frames` is not due yet: it drops to 0 and the switch lands on the
        // next block's first frame.
        if (line.switch_countdown < frames) {
            const uint64_t first = line.switch_countdown;
            run_frames(line, in, out, first);
            line.delay_frames = std::min(line.target_delay, line.capacity_frames);
            line.switching = 0;
            line.switch_countdown = 0;
            run_frames(line, in + first * 2, out + first * 2, frames - first);
            return;
        }
        line.switch_countdown -= frames;
    }
    run_frames(line, in, out, frames);
}

}  // namespace zendri
