#pragma once
// Pieces of signal handling that the mixer nodes share: level meters with
// peak hold, the 64-frame mute fade and the compensation delay ring.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// Peak and RMS of one stereo block, before ballistics. Always finite: a
// sample that is not counts as the silence the guard makes of it, and the
// squares sum in double, so no finite samples add up past range.
struct BlockLevels {
    float peak_left = 0.0f, peak_right = 0.0f;
    double sum_squares_left = 0.0, sum_squares_right = 0.0;
};

BlockLevels measure_stereo(const float* samples, size_t frames) noexcept;

// Meter outputs with peak hold: a block peak at least the held peak replaces
// it and restarts the hold (0.3 s of frames); after the hold the held peak
// falls by 0.9999 per frame. RMS is the block's own. A level that is not
// finite is never held (it would never fall again): it reads as silence. The
// outputs are read by the control thread while the audio thread writes them.
struct StereoMeter {
    float held_peak_left = 0.0f, held_peak_right = 0.0f;
    std::int32_t peak_hold_left = 0, peak_hold_right = 0;
    std::atomic<float> peak_left{0.0f}, peak_right{0.0f}, rms_left{0.0f}, rms_right{0.0f};

    void store(const BlockLevels& levels, size_t frames, double sample_rate) noexcept;
    // Outputs and held peaks to 0; the hold counters stay.
    void clear() noexcept;
};

// A pan or balance as the pan laws take it: within -1..1, the centre for a
// value that is not a number. Past the range a law would turn a side over
// or amplify it; the setters refuse such a value, and this holds whatever
// reaches a law by another path (a C++ caller, a stored session).
inline float held_pan(float pan) noexcept {
    if (pan > 1.0f) return 1.0f;
    if (pan < -1.0f) return -1.0f;
    return pan == pan ? pan : 0.0f;
}

// Moves `gain` by 1/64 per frame toward `target` (0 or 1) over the first 64
// frames, multiplying each stereo frame by it; a fade out silences the rest of
// the block. Nothing happens when the gain is already at the target.
void fade_stereo(float* samples, size_t frames, float& gain, float target) noexcept;

// Passes stereo frames through a delay ring of `ring_frames` frames: each
// output frame is the one written `delay` frames earlier. A delay beyond the
// ring is limited to its length.
void delay_stereo(float* samples, size_t frames, float* ring, std::uint64_t ring_frames, std::uint64_t delay,
                  std::uint64_t& write_index) noexcept;

void zero_samples(float* samples, size_t count) noexcept;

}  // namespace zendri
