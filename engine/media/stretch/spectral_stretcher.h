// Phase-vocoder time stretcher and pitch shifter. Each process() call takes I
// input frames and writes exactly O output frames; the input is spread evenly
// over the output, a spectral frame is analysed every hop of output, band
// phases are rebuilt so partials stay coherent at the new rate (and moved in
// frequency when transposing), and the frames are overlap-added back.
//
// One stretcher is used by one thread at a time. Everything is sized by
// configure(); nothing after it allocates, locks or throws.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/media/stretch/stft_frames.h"

namespace zendri {

// One analysed band of one channel.
struct StretchBand {
    std::complex<float> input;           // this frame's analysis
    std::complex<float> previous_input;  // the analysis one hop earlier
    std::complex<float> output;          // the value to synthesise
    float input_energy = 0.0f;           // |input|^2
};

// What a band of the output should look like, read from the (mapped) input.
struct BandTarget {
    float energy = 0.0f;
    std::complex<float> input;
};

struct SpectralPeak {
    float input_band = 0.0f;   // energy-weighted centre in input bands
    float output_band = 0.0f;  // where it lands after transposition
};

struct BandMapEntry {
    float input_band = 0.0f;  // fractional input band feeding this output band
    float gradient = 1.0f;    // d(input band) / d(output band)
};

class SpectralStretcher {
public:
    static constexpr std::uint32_t kSeed = 8043492;

    struct BlockState {
        std::uint64_t since_frame = ~std::uint64_t{0};  // all ones: a frame starts at the next output sample
        std::uint64_t steps = 0;
        std::uint64_t step = 0;
        bool new_spectrum = false;
        bool reanalyse_previous = false;
        bool mapped_frequencies = false;
        float stretch_factor = 0.0f;  // hop / input advance of the frame
    };

    SpectralStretcher() : rng_(kSeed) {}

    // channels >= 1, block >= 2, 1 <= hop <= block. Allocates.
    void configure(int channels, int block, int hop);

    // Empties the rings and the history; the transposition settings, the
    // random generator and the silence-first flag are kept.
    void reset();

    int input_latency() const { return static_cast<int>(frames_.analysis_latency()); }
    int output_latency() const { return static_cast<int>(frames_.synthesis_latency()); }

    // Consumes all input frames and writes exactly output_frames frames to
    // every output plane. One pointer per channel on both sides.
    void process(const float* const* inputs, int input_frames, float* const* outputs, int output_frames);

    // Writes the remaining output ending smoothly (the tail folded against
    // its own time-reversed continuation) and clears the history.
    void flush(float* const* outputs, int output_frames, float playback_rate);

    // Loads the last block + hop frames of the input as history without
    // producing output; the next frame starts a fresh analysis.
    void seek(const float* const* inputs, int input_frames, double playback_rate);

    // Prepares the stretcher so that the next output sample corresponds to
    // the first given input frame; the input should reach one seek length
    // (input latency + rate x output latency) beyond it.
    void output_seek(const float* const* inputs, int input_frames);

    // Transposition, in effect from the next frame on. The multiplier is
    // 2^(semitones / 12); above the limit (cycles per sample) partials are
    // shifted by (m - 1) x limit instead of scaled.
    void set_frequency_multiplier(float m);
    void set_transpose_limit(float cycles_per_sample);
    float frequency_multiplier() const { return multiplier_; }
    float transpose_limit() const { return limit_; }

    // Restarts the random sequence (used before priming a fresh start).
    void reseed() { rng_.seed(kSeed); }

    // One step of the spectral processing of the current frame, 0 <= step <
    // processing_step_count(); frames run all their steps at once.
    void process_spectrum_step(std::uint64_t step);

    int channels() const { return channels_; }
    int bands() const { return bands_; }
    int block() const { return static_cast<int>(frames_.block()); }
    int hop() const { return static_cast<int>(frames_.hop()); }
    std::uint64_t processing_step_count() const { return spectral_steps_; }
    int previous_input_offset() const { return previous_offset_; }
    std::int64_t silence_counter() const { return silence_count_; }
    bool silence_first() const { return silence_first_; }

    // Inner state, for the owner's special drives and for inspection.
    BlockState& block_state() { return block_; }
    StftFrames& frames() { return frames_; }
    StretchBand& band(int c, int b) { return bands_rec_[static_cast<std::size_t>(c) * bands_ + b]; }
    BandTarget& prediction(int c, int b) { return predictions_[static_cast<std::size_t>(c) * bands_ + b]; }
    const std::vector<SpectralPeak>& peaks() const { return peaks_; }
    const std::vector<BandMapEntry>& output_map() const { return map_; }
    std::mt19937& random_generator() { return rng_; }

    // Channel-indexed sample access: per-channel planes, an interleaved
    // buffer, channel-major runs or silence, all shifted by `offset` frames.
    struct InView {
        const float* const* planes = nullptr;
        const float* base = nullptr;  // with base: channel c starts at base + c * channel_step
        std::ptrdiff_t channel_step = 0;
        std::ptrdiff_t stride = 1;  // distance between frames
        std::ptrdiff_t offset = 0;
        static InView of(const float* const* p) {
            InView v;
            v.planes = p;
            return v;
        }
        const float* channel(int c) const {
            if (planes) return planes[c] + offset * stride;
            if (base) return base + c * channel_step + offset * stride;
            return nullptr;  // silence
        }
    };
    struct OutView {
        float* const* planes = nullptr;
        float* base = nullptr;
        std::ptrdiff_t channel_step = 0;
        std::ptrdiff_t stride = 1;
        std::ptrdiff_t offset = 0;
        static OutView of(float* const* p) {
            OutView v;
            v.planes = p;
            return v;
        }
        float* channel(int c) const {
            return planes ? planes[c] + offset * stride : base + c * channel_step + offset * stride;
        }
    };

    void process(const InView& in, int input_frames, const OutView& out, int output_frames);
    void flush(const OutView& out, int output_frames, float playback_rate);
    void seek(const InView& in, int input_frames, double playback_rate);
    void output_seek(const InView& in, int input_frames);

private:
    void copy_input(const InView& in, int upto);
    void start_frame(const InView& in, int input_frames, int output_index, int output_frames);
    void run_frame();
    void clear_block_state();
    void clear_bands();

    // Spectral steps.
    void phase_advance(int c);
    void mapped_energy();
    void smoothing_pass();
    void find_peaks();
    void build_output_map();
    void identity_energy();
    void preliminary_prediction(int c);
    void vertical_prediction(int eighth);
    void keep_previous_input();
    float draw_stretch(float t, bool random);

    BlockState block_;
    std::int64_t silence_count_ = 0;
    bool silence_first_ = true;
    float multiplier_ = 1.0f;
    float limit_ = 0.5f;
    StftFrames frames_;
    std::vector<float> scratch_;  // block + hop
    std::vector<float> preroll_;  // channels x output latency
    int channels_ = 0;
    int bands_ = 0;
    int previous_offset_ = -1;
    bool seek_flag_ = false;
    float seek_stretch_ = 1.0f;
    std::vector<StretchBand> bands_rec_;
    std::vector<SpectralPeak> peaks_;
    std::vector<float> energy_, smoothed_;
    std::vector<BandMapEntry> map_;
    std::vector<BandTarget> predictions_;
    std::mt19937 rng_;
    std::uint64_t spectral_steps_ = 0;
    float smooth_state_ = 0.0f;
    int copied_ = 0;  // input index copied so far within the current call
    bool configured_ = false;
};

// Stretches a whole interleaved buffer (stride = channels) of input_frames
// onto exactly output_frames, first input frame on the first output frame and
// last on last. Output is all zeros when the input is shorter than the seek
// length. Allocation-free once the stretcher is configured.
void stretch_whole_buffer(SpectralStretcher& stretcher, const float* input, int input_frames, float* output,
                          int output_frames);

}  // namespace zendri
