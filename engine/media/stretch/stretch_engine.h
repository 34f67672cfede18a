// The engine's time-stretch and pitch-shift unit: one spectral stretcher with
// the channel count, rate and quality preset it was set up for, speaking the
// engine's terms (presets, semitones with a tonality limit, a fractional input
// position carried between blocks). Every audio call is ignored until the
// engine is configured, so a clip that lost its set-up stays silent instead of
// reading unsized buffers.
//
// One thread at a time. Only the constructor and configure() allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/media/stretch/spectral_stretcher.h"
#include "engine/media/stretch_ratio.h"

namespace zendri {

// Any value other than Cheaper selects the default preset.
enum class StretchQuality : std::int32_t {
    Default = 0,  // block 0.12 s, interval 0.03 s (4 frames overlapping)
    Cheaper = 1,  // block 0.10 s, interval 0.04 s (2.5 frames overlapping)
};

// Block (frame length) and interval (hop) of a preset at a sample rate, in
// samples: the rate rounded to single precision, times the fraction in double
// precision, truncated. {0, 0} for a rate that is not positive or too large
// to be a sample rate.
struct StretchPreset {
    int block = 0;
    int interval = 0;
};
StretchPreset stretch_preset(StretchQuality quality, double sample_rate) noexcept;

class StretchEngine {
public:
    StretchEngine();
    ~StretchEngine();
    StretchEngine(const StretchEngine&) = delete;
    StretchEngine& operator=(const StretchEngine&) = delete;

    // Ignored (nothing changes) when channels < 1 or the rate is not positive.
    // Otherwise builds a whole fresh stretcher for the preset, replacing the
    // old one with all its audio and transposition state.
    void configure(int channels, double sample_rate, StretchQuality quality = StretchQuality::Default);

    bool is_configured() const noexcept;
    int channels() const noexcept;
    double sample_rate() const noexcept;  // as passed to configure, unrounded

    // Empties the stretcher's rings and history and clears the input fraction.
    void reset() noexcept;

    // Multiplier 2^(semitones/12); partials above the limit (Hz, <= 0: none)
    // are shifted rather than scaled. Effective from the stretcher's next frame.
    void set_transpose_semitones(double semitones, double tonality_limit_hz) noexcept;

    int input_latency() const noexcept;
    int output_latency() const noexcept;

    // One pointer per channel on both sides. Unconfigured: outputs untouched.
    void process(const float* const* inputs, int input_frames, float* const* outputs, int output_frames) noexcept;
    void flush(float* const* outputs, int output_frames) noexcept;
    void seek(const float* const* inputs, int input_frames, double playback_rate) noexcept;

    // Restarts the stretcher so that the next output sample is the first of
    // these input frames; hand it output_seek_length(rate) frames.
    void output_seek(const float* const* inputs, int input_frames) noexcept;
    int output_seek_length(double playback_rate) const noexcept;

    // Input frames to hand to process() for `output_frames` at `playback_rate`
    // (input per output), the fractional remainder carried to the next call.
    // Works configured or not.
    int input_for_output(int output_frames, double playback_rate) noexcept;
    void reset_input_fraction() noexcept { input_fraction = 0.0; }

    // For inspection (transposition settings, sizes).
    const SpectralStretcher& stretcher() const noexcept;

    // Fractional input position carried by input_for_output().
    double input_fraction = 0.0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Stretches a whole interleaved buffer so that it lasts `ratio` times as long
// (clamped to [1/16, 16]; not positive and finite counts as 1), transposed by
// `semitones` with an 8000 Hz tonality limit. Exactly round(ratio x frames)
// frames, no latency at either end; empty for invalid arguments; silent when
// the input is too short to fill the stretcher. Any thread.
std::vector<float> stretch_buffer_offline(const std::vector<float>& interleaved, int channels, double sample_rate,
                                          double ratio, double semitones,
                                          StretchQuality quality = StretchQuality::Default);

}  // namespace zendri
