#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

// Loudness of interleaved stereo after ITU-R BS.1770-4 with the EBU R 128
// windows: momentary (400 ms), short-term (3 s), gated integrated loudness
// since the last reset, and the true peak from 4x oversampling. Both channels
// weigh 1. The relative gate works on 0.01 LU histogram bins, so the
// integrated value costs the same however long the programme runs.
class LoudnessMeter {
public:
    static constexpr int kRingHops = 30;
    static constexpr std::size_t kBins = 8000;
    static constexpr int kTpPhases = 4;
    static constexpr int kTpTaps = 25;

    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1[2] = {0, 0}, x2[2] = {0, 0}, y1[2] = {0, 0}, y2[2] = {0, 0};
    };

    LoudnessMeter();

    // Not on the audio thread when the rate changes: sizes the histogram.
    void prepare(double sample_rate);
    void reset() noexcept;
    // Consumes interleaved stereo frames; returns the true peak (linear).
    float process(const float* samples, size_t frames) noexcept;
    void on_hop_complete(double mean_square) noexcept;
    void recompute_integrated() noexcept;

    double sample_rate = 44100.0;
    std::uint64_t hop_frames = 4410;
    Biquad shelf;
    Biquad high_pass;
    double hop_energy = 0.0;
    std::uint64_t hop_count = 0;
    std::array<double, kRingHops> hop_ring{};
    std::int32_t hop_ring_write = 0;
    std::int32_t hop_ring_filled = 0;
    std::vector<double> gate_power;
    std::vector<std::uint32_t> gate_count;
    // Tap k of every phase side by side, so one pass over the history yields
    // the four phase outputs.
    alignas(32) std::array<std::array<double, kTpPhases>, kTpTaps> tp_taps{};
    std::array<std::array<float, 2 * kTpTaps>, 2> tp_history{};
    std::int32_t tp_index = 0;
    double true_peak_linear = 0.0;
    float momentary_lufs = -120.0f;
    float short_term_lufs = -120.0f;
    float integrated_lufs = -120.0f;
    float true_peak = 0.0f;
};

}  // namespace zendri
