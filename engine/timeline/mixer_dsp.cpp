/*
 * Block helpers for interleaved stereo: level measurement, metering, a short fade, a delay line
 * and clearing. Measured levels go through the meter, which holds peaks across blocks and
 * publishes them as relaxed atomics for other threads to read. The fade and the delay keep nothing
 * themselves; the caller passes in the gain or the ring and write position, which carry over to
 * the next block.
 */
#include "engine/timeline/mixer_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zendri {

// Non-finite samples count as silence, so one NaN cannot spoil the sums. Squares are added as
// doubles because a large float squared can exceed float range.
BlockLevels measure_stereo(const float* s, size_t frames) noexcept {
    BlockLevels v;
    for (size_t f = 0; f < frames; ++f) {
        const float l = std::isfinite(s[2 * f]) ? s[2 * f] : 0.0f;
        const float r = std::isfinite(s[2 * f + 1]) ? s[2 * f + 1] : 0.0f;
        v.peak_left = std::max(v.peak_left, std::fabs(l));
        v.peak_right = std::max(v.peak_right, std::fabs(r));
        v.sum_squares_left += double(l) * double(l);
        v.sum_squares_right += double(r) * double(r);
    }
    return v;
}

namespace {

// A peak at least as high as the held one restarts the hold. At 48000 Hz the hold is 14400 frames:
// with blocks of 480, 30 quieter blocks use it up and the next one starts the decay, by about
// 0.953 per block.
void hold_side(float block_peak, float& held, std::int32_t& counter, std::int32_t hold_frames, size_t frames,
               float decay) noexcept {
    if (!std::isfinite(block_peak)) block_peak = 0.0f;
    if (block_peak >= held) {
        held = block_peak;
        counter = hold_frames;
    } else if (counter >= 1) {
        counter = std::int32_t(std::max<std::int64_t>(std::int64_t(counter) - std::int64_t(frames), INT32_MIN));
    } else {
        held *= decay;
    }
}

// The mean of finite squares is at most the largest float squared; its root
// is kept at the largest float against rounding.
float block_rms(double sum_squares, size_t frames) noexcept {
    const double rms = std::sqrt(sum_squares / double(frames));
    return std::isfinite(rms) ? float(std::min(rms, double(std::numeric_limits<float>::max()))) : 0.0f;
}

}  // namespace

void StereoMeter::store(const BlockLevels& v, size_t frames, double sample_rate) noexcept {
    if (frames == 0) return;
    const auto hold_frames = std::int32_t(sample_rate * 0.3);
    const float decay = std::pow(0.9999f, float(frames));
    hold_side(v.peak_left, held_peak_left, peak_hold_left, hold_frames, frames, decay);
    hold_side(v.peak_right, held_peak_right, peak_hold_right, hold_frames, frames, decay);
    peak_left.store(held_peak_left, std::memory_order_relaxed);
    peak_right.store(held_peak_right, std::memory_order_relaxed);
    rms_left.store(block_rms(v.sum_squares_left, frames), std::memory_order_relaxed);
    rms_right.store(block_rms(v.sum_squares_right, frames), std::memory_order_relaxed);
}

// The hold counters can stay: with the held peaks at zero, the next block's peak is at least as
// high and sets them again.
void StereoMeter::clear() noexcept {
    held_peak_left = held_peak_right = 0.0f;
    peak_left.store(0.0f, std::memory_order_relaxed);
    peak_right.store(0.0f, std::memory_order_relaxed);
    rms_left.store(0.0f, std::memory_order_relaxed);
    rms_right.store(0.0f, std::memory_order_relaxed);
}

// Meant for targets 0 and 1. From 0 to 1 the first frame gets 1/64 and the 64th gets 1; a 32-frame
// block stops at 0.5 and the next continues. When gain already equals target the samples are left
// as they are, even at 0.
void fade_stereo(float* s, size_t frames, float& gain, float target) noexcept {
    if (gain == target) return;
    constexpr size_t kFadeFrames = 64;
    constexpr float kStep = 1.0f / 64.0f;
    const size_t n = std::min(frames, kFadeFrames);
    for (size_t f = 0; f < n; ++f) {
        if (gain < target)
            gain = std::min(gain + kStep, 1.0f);
        else if (gain > target)
            gain = std::max(gain - kStep, 0.0f);
        s[2 * f] *= gain;
        s[2 * f + 1] *= gain;
    }
    if (target < 1.0f && frames > kFadeFrames) zero_samples(s + 2 * kFadeFrames, 2 * (frames - kFadeFrames));
}

// Needs w below ring_frames and room for two floats per frame. With 8 frames, w at 2 and a delay
// of 3, reading starts at (8 + 2 - 3) % 8 = 7. Each frame is read before it is overwritten, so a
// delay of the whole ring works too.
void delay_stereo(float* s, size_t frames, float* ring, std::uint64_t ring_frames, std::uint64_t delay,
                  std::uint64_t& w) noexcept {
    if (delay == 0 || ring_frames == 0 || !ring) return;
    delay = std::min(delay, ring_frames);
    std::uint64_t r = (ring_frames + w - delay) % ring_frames;
    for (size_t f = 0; f < frames; ++f) {
        const float l = ring[2 * r], rr = ring[2 * r + 1];
        ring[2 * w] = s[2 * f];
        ring[2 * w + 1] = s[2 * f + 1];
        s[2 * f] = l;
        s[2 * f + 1] = rr;
        if (++w == ring_frames) w = 0;
        if (++r == ring_frames) r = 0;
    }
}

void zero_samples(float* s, size_t count) noexcept {
    if (count) std::memset(s, 0, count * sizeof(float));
}

}  // namespace zendri
