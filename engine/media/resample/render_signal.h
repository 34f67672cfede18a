// Whole-buffer processing between an offline render pass and the file
// writer: rate conversion, peak measurement and normalisation, stereo fold
// and TPDF dither. Buffers are interleaved floats. None of it keeps state;
// the offline renderer derives from RenderSignalProcessing so these are its
// own static members.
#pragma once

#include <cstdint>
#include <vector>

namespace zendri {

enum class RenderBitDepth : uint8_t { PCM16 = 16, PCM24 = 24, Float32 = 32 };

struct RenderSignalProcessing {
    // Peak level in dBFS: 20 log10 of the largest magnitude (NaN never wins);
    // -100 for an empty or silent buffer.
    static float compute_peak_db(const std::vector<float>& samples);

    // Scales the buffer so its peak lands on target_db and returns the gain;
    // a peak at or below -100 dB leaves the buffer alone (gain 1).
    static float apply_peak_normalize(std::vector<float>& samples, float peak_db, float target_db);

    // Stereo becomes one (L + R) / 2 sample per frame, wider buffers the mean
    // of their channels; a mono buffer is left unchanged.
    static void apply_mono_downmix(std::vector<float>& samples, int channels);

    // Rate conversion by linear interpolation between neighbouring frames.
    // Rates that are not positive (or a channel count below 1) give a copy.
    static std::vector<float> resample(const std::vector<float>& samples, int channels, double source_rate,
                                       double target_rate);

    // Rate conversion with a 32-tap Kaiser-windowed sinc whose cutoff follows
    // the lower of the two rates, normalised by its own weight sum.
    static std::vector<float> resample_sinc(const std::vector<float>& samples, int channels, double source_rate,
                                            double target_rate);

    // Triangular dither of one LSB peak for integer depths; the generator is
    // seeded the same on every call, so a render is reproducible.
    static void apply_dither(std::vector<float>& samples, RenderBitDepth bit_depth);
};

}  // namespace zendri
