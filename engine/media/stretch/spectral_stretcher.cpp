/*
 * Drives the stretch as a stream: input goes into a ring, overlapping frames are taken from it,
 * altered band by band and added into an output ring that process() reads sample by sample. After
 * each hop of output, start_frame() picks the input position and plans the steps, and run_frame()
 * carries them out. The band records and the last input position link one frame to the next, also
 * across calls. configure() has to come first, since processing, seeking and flushing return at
 * once without it. Seeking loads history ahead of process(), and flush() drains the output ring at
 * the end.
 */
#include "engine/media/stretch/spectral_stretcher.h"

#include <algorithm>
#include <cmath>

namespace zendri {
namespace {

// Threshold for the sum of squares over a whole call and its channels, not for a mean, below which
// the input counts as silent.
constexpr float kNoiseFloor = 1e-15f;
constexpr double kPi = 3.14159265358979323846264338327950288;

}  // namespace

// Sizes all working buffers and starts from a clean state. Arguments are forced into range first:
// at least one channel, a block of at least 2 and a hop between 1 and the block.
void SpectralStretcher::configure(int channels, int block, int hop) {
    channels_ = std::max(channels, 1);
    block = std::max(block, 2);
    hop = std::clamp(hop, 1, block);
    frames_.configure(static_cast<std::size_t>(channels_), static_cast<std::size_t>(channels_),
                      static_cast<std::size_t>(block), static_cast<std::size_t>(hop) + 1);
    frames_.set_window(static_cast<std::size_t>(hop));
    frames_.reset(0.1f);
    bands_ = static_cast<int>(frames_.bands());
    const std::size_t cb = static_cast<std::size_t>(channels_) * bands_;
    bands_rec_.assign(cb, StretchBand{});
    peaks_.clear();
    // Peaks are separated by at least one band, so this is enough: 5 bands can hold peaks at 0, 2
    // and 4, and 5 / 2 + 1 = 3.
    peaks_.reserve(static_cast<std::size_t>(bands_) / 2 + 1);
    energy_.assign(bands_, 0.0f);
    smoothed_.assign(bands_, 0.0f);
    map_.assign(bands_, BandMapEntry{});
    predictions_.assign(cb, BandTarget{});
    scratch_.assign(static_cast<std::size_t>(block + hop), 0.0f);
    preroll_.assign(static_cast<std::size_t>(channels_) * frames_.synthesis_latency(), 0.0f);
    // Input positions start at 0, so -1 makes the first frame count as having moved forward and
    // get a spectrum.
    previous_offset_ = -1;
    seek_flag_ = false;
    seek_stretch_ = 1.0f;
    silence_count_ = 0;
    spectral_steps_ = 0;
    clear_block_state();
    configured_ = true;
}

void SpectralStretcher::clear_block_state() { block_ = BlockState{}; }

void SpectralStretcher::clear_bands() { std::fill(bands_rec_.begin(), bands_rec_.end(), StretchBand{}); }

// Drops the running sound but keeps the sizes, the multiplier and the transpose limit.
void SpectralStretcher::reset() {
    if (!configured_) return;
    frames_.reset(0.1f);
    previous_offset_ = -1;
    clear_bands();
    seek_flag_ = false;
    clear_block_state();
    silence_count_ = 0;
}

void SpectralStretcher::set_frequency_multiplier(float m) {
    // A multiplier that is not a positive finite number would turn band
    // positions into garbage; it means "no transposition".
    multiplier_ = (std::isfinite(m) && m > 0.0f) ? m : 1.0f;
}

void SpectralStretcher::set_transpose_limit(float cycles_per_sample) { limit_ = cycles_per_sample; }

// Brings the input ring up to date as far as frame upto of the current call. copied_ remembers how
// far earlier calls got, so a sample is not written twice. At most one block plus one hop is kept:
// with a span of 5120, copying from 0 up to 8000 writes frames 2880 to 7999. A null channel is
// written as zeros so that the channels stay in step.
void SpectralStretcher::copy_input(const InView& in, int upto) {
    const int span = static_cast<int>(frames_.block() + frames_.hop());
    const int len = std::min(upto - copied_, span);
    if (len > 0) {
        const std::size_t L = frames_.ring_length();
        std::size_t& w = frames_.input_write_position();
        for (int c = 0; c < channels_; ++c) {
            float* ring = frames_.input_ring(c);
            const float* src = in.channel(c);
            std::size_t at = w;
            const std::ptrdiff_t first = upto - len;
            for (int i = 0; i < len; ++i) {
                ring[at] = src ? src[(first + i) * in.stride] : 0.0f;
                if (++at == L) at = 0;
            }
        }
        // Moved once, after the loop, because all channels write from the same start position.
        w = (w + static_cast<std::size_t>(len)) % L;
    }
    copied_ = std::max(copied_, upto);
}

void SpectralStretcher::process(const float* const* inputs, int input_frames, float* const* outputs,
                                int output_frames) {
    process(InView::of(inputs), input_frames, OutView::of(outputs), output_frames);
}

// Spreads the input frames evenly over the output frames, so their ratio sets the stretch. The
// output is made one sample at a time, with a new frame computed whenever a hop has been read.
void SpectralStretcher::process(const InView& in, int input_frames, const OutView& out, int output_frames) {
    if (!configured_) return;
    const int I = std::max(input_frames, 0);
    const int O = std::max(output_frames, 0);
    // Counts within this call's input, so it starts again from zero.
    copied_ = 0;

    float energy = 0.0f;
    for (int c = 0; c < channels_ && I > 0; ++c) {
        const float* src = in.channel(c);
        if (!src) break;
        for (int i = 0; i < I; ++i) {
            const float v = src[i * in.stride];
            energy += v * v;
        }
    }
    if (I > 0 && energy >= kNoiseFloor) {
        silence_count_ = 0;
        silence_first_ = true;
    } else if (silence_count_ < 2 * static_cast<std::int64_t>(frames_.block())) {
        // Silent input is still processed for two blocks so that earlier sound can ring out; with
        // a block of 4096 that is 8192 input frames. The count is tested before it is raised, so
        // the call that reaches the limit is still processed in full.
        silence_count_ += I;
    } else {
        // Long silence: pass the input straight through.
        if (silence_first_) {
            // The state is cleared once per silent stretch, so that old phases do not return when
            // sound resumes.
            silence_first_ = false;
            clear_block_state();
            clear_bands();
        }
        for (int c = 0; c < channels_; ++c) {
            float* dst = out.channel(c);
            const float* src = in.channel(c);
            for (int i = 0; i < O; ++i)
                dst[i * out.stride] = (I == 0 || !src) ? 0.0f : src[(i % I) * in.stride];
        }
        // The ring is fed during silence too, so the first frame after it finds the right history.
        copy_input(in, I);
        return;
    }

    const std::uint64_t hop = frames_.hop();
    const std::size_t B = frames_.block();
    float* wsum = frames_.window_products();
    for (int i = 0; i < O; ++i) {
        // The frame has to be added to the ring before this sample is read, since its first sample
        // may land on this very position.
        if (block_.since_frame >= hop) {
            start_frame(in, I, i, O);
            run_frame();
        }
        ++block_.since_frame;
        std::size_t& q = frames_.output_position();
        // Dividing by the summed window products undoes the weighting of the overlapping frames.
        // The slot is then emptied for reuse, and the tiny sum left in it makes an unused position
        // read as 0 / 1e-30 = 0 rather than 0 / 0.
        const float v = wsum[q];
        for (int c = 0; c < channels_; ++c) {
            float* ring = frames_.output_ring(c);
            out.channel(c)[i * out.stride] = ring[q] / v;
            ring[q] = 0.0f;
        }
        wsum[q] = 1e-30f;
        if (++q == B) q = 0;
    }
    copy_input(in, I);
    // Relative to the next call's input. Calls that produce no output keep
    // lowering it; any value this far back already means "long ago", so it
    // is held there instead of overflowing.
    previous_offset_ = std::max(previous_offset_ - I, -(1 << 30));
}

// Places the frame at the input position matching the output index and fixes what the frame has to
// compute. With 1000 input and 2000 output frames, index 1024 lands on input 512.
void SpectralStretcher::start_frame(const InView& in, int input_frames, int output_index, int output_frames) {
    block_.since_frame = 0;
    block_.steps = 0;
    block_.step = 0;
    const float pos = static_cast<float>(input_frames) * static_cast<float>(output_index) /
                      static_cast<float>(output_frames);
    const int t = static_cast<int>(std::round(pos));
    const int u = previous_offset_;
    previous_offset_ = t;
    copy_input(in, t);
    const int C = channels_;
    const int hop = static_cast<int>(frames_.hop());
    // If the position has not advanced, the last spectrum is used again and its analysis is
    // skipped.
    block_.new_spectrum = seek_flag_ || t > u;
    block_.mapped_frequencies = multiplier_ != 1.0f;
    block_.reanalyse_previous = false;
    if (block_.new_spectrum) {
        // Distance of the last position from exactly one hop back. Within one sample the stored
        // previous spectrum is close enough; beyond that, one hop back is analysed afresh, as the
        // phase steps assume a spacing of one hop.
        const long long d = static_cast<long long>(t) - u - hop;
        block_.reanalyse_previous = seek_flag_ || d >= 2 || d <= -2;
        block_.steps += static_cast<std::uint64_t>(block_.reanalyse_previous ? 2 * (C + 1) : C + 1);
    }
    // Output hop over input advance: a hop of 1024 with an advance of 512 gives 2. The advance is
    // held at 1 or more to avoid dividing by zero.
    block_.stretch_factor =
        seek_flag_ ? seek_stretch_ : static_cast<float>(hop) / static_cast<float>(std::max(1, t - u));
    seek_flag_ = false;
    // Must match the stages in process_spectrum_step(). The mapped path takes five steps where the
    // plain one takes one, hence the 4. Two channels with a new spectrum give 2 + 1 + 2 + 8 + 1 =
    // 14 steps, or 18 when mapped.
    spectral_steps_ = static_cast<std::uint64_t>((block_.mapped_frequencies ? 4 : 0) +
                                                  (block_.new_spectrum ? C + 1 : 0) + C + 9);
    block_.steps += static_cast<std::uint64_t>(C) + spectral_steps_ + 1;
}

// Runs the planned frame from analysis to synthesis in one go.
void SpectralStretcher::run_frame() {
    const int C = channels_;
    const std::size_t hop = frames_.hop();
    if (block_.reanalyse_previous) {
        // The earlier position goes first: both analyses are read back through the same spectrum,
        // so it has to be copied out before the current one is taken.
        for (int c = 0; c < C; ++c) frames_.analyse(c, hop);
        for (int c = 0; c < C; ++c) {
            const std::complex<float>* s = frames_.spectrum(c);
            StretchBand* b = &band(c, 0);
            for (int k = 0; k < bands_; ++k) b[k].previous_input = s[k];
        }
    }
    if (block_.new_spectrum) {
        for (int c = 0; c < C; ++c) frames_.analyse(c, 0);
        for (int c = 0; c < C; ++c) {
            const std::complex<float>* s = frames_.spectrum(c);
            StretchBand* b = &band(c, 0);
            for (int k = 0; k < bands_; ++k) b[k].input = s[k];
        }
    }
    for (std::uint64_t s = 0; s < spectral_steps_; ++s) process_spectrum_step(s);
    for (int c = 0; c < C; ++c) {
        std::complex<float>* s = frames_.spectrum(c);
        const StretchBand* b = &band(c, 0);
        for (int k = 0; k < bands_; ++k) s[k] = b[k].output;
    }
    for (int c = 0; c < C; ++c) frames_.synthesise(c);
    block_.step = block_.steps;
}

void SpectralStretcher::flush(float* const* outputs, int output_frames, float playback_rate) {
    flush(OutView::of(outputs), output_frames, playback_rate);
}

// Ends the output with exactly the requested number of frames. All but the last hop are made by
// processing silence; the rest is read straight from the ring. For 5000 frames and a hop of 1024,
// the head is 3976 and the tail 1024.
void SpectralStretcher::flush(const OutView& out, int output_frames, float playback_rate) {
    if (!configured_) return;
    const int n = std::max(output_frames, 0);
    const int I = static_cast<int>(frames_.hop());
    const int head = std::max(0, n - I);
    if (head > 0) {
        const float silent = static_cast<float>(head) * playback_rate;
        // A NaN, infinite or negative length becomes zero. The cap is the largest float below
        // 2^31, so the cast to int cannot overflow.
        const int frames = (std::isfinite(silent) && silent > 0.0f)
                               ? static_cast<int>(std::min(silent, 2147483520.0f))
                               : 0;
        process(InView{}, frames, out, head);
    }
    const int T = n - head;
    const std::size_t B = frames_.block();
    const std::size_t r = frames_.output_position();
    float* wsum = frames_.window_products();
    // No later position may have a smaller sum than an earlier one.
    float running = 0.0f;
    // Later positions have been covered by fewer frames, so their sums fall off; dividing by them
    // as they are would lift the fading end back up.
    for (std::size_t k = 0; k < B; ++k) {
        float& v = wsum[(r + k) % B];
        running = std::max(running, v);
        v = running;
    }
    for (int c = 0; c < channels_; ++c) {
        const float* ring = frames_.output_ring(c);
        float* dst = out.channel(c);
        for (int k = 0; k < T; ++k) {
            const std::size_t at = (r + static_cast<std::size_t>(k)) % B;
            dst[(head + k) * out.stride] = ring[at] / wsum[at];
        }
        // The continuation is folded back about the last sample so that the
        // output comes to rest there. Its weight fades from 1 at the end to
        // 0 at the start of the tail: unweighted, the fold would subtract a
        // full-level sample at the tail's first frame and click there.
        for (int k = 0; k < T; ++k) {
            // Reads on from just past the tail while the write below runs backwards from the last
            // output sample. The tail is at most one hop, and so at most one block, long.
            const std::size_t at = (r + static_cast<std::size_t>(T + k)) % B;
            const float fade = static_cast<float>(0.5 + 0.5 * std::cos(kPi * static_cast<double>(k) / T));
            dst[(n - 1 - k) * out.stride] -= fade * (ring[at] / wsum[at]);
        }
    }
    frames_.reset(0.1f);
    for (StretchBand& b : bands_rec_) {
        b.previous_input = {};
        b.output = {};
    }
}

void SpectralStretcher::seek(const float* const* inputs, int input_frames, double playback_rate) {
    seek(InView::of(inputs), input_frames, playback_rate);
}

// Refills the input history without producing output. The last block plus hop of the input is
// kept, aligned to the end with zeros in front: for a span of 5120 and 2000 frames, the first 3120
// entries are zero.
void SpectralStretcher::seek(const InView& in, int input_frames, double playback_rate) {
    if (!configured_) return;
    const int n = std::max(input_frames, 0);
    const std::size_t span = frames_.block() + frames_.hop();
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), span);
    const std::size_t L = frames_.ring_length();
    std::size_t& w = frames_.input_write_position();
    float energy = 0.0f;
    for (int c = 0; c < channels_; ++c) {
        std::fill(scratch_.begin(), scratch_.end(), 0.0f);
        const float* src = in.channel(c);
        for (std::size_t k = 0; k < take; ++k) {
            const float v = src ? src[(static_cast<std::ptrdiff_t>(n - take + k)) * in.stride] : 0.0f;
            scratch_[span - take + k] = v;
            energy += v * v;
        }
        float* ring = frames_.input_ring(c);
        std::size_t at = w;
        for (std::size_t k = 0; k < span; ++k) {
            ring[at] = scratch_[k];
            if (++at == L) at = 0;
        }
    }
    w = (w + span) % L;
    // Ends a silent stretch, so that process() does not take its pass-through path on the strength
    // of an old count.
    if (energy >= kNoiseFloor) {
        silence_count_ = 0;
        silence_first_ = true;
    }
    // Makes the next frame analyse both its current and its previous position, and take the factor
    // below instead of one derived from positions before the jump.
    seek_flag_ = true;
    const double I = static_cast<double>(frames_.hop());
    // A rate of 0.5 means a stretch of 2. Very small, zero or negative rates give the hop itself,
    // the same ceiling that start_frame() has for an advance of one sample.
    seek_stretch_ = (I * playback_rate <= 1.0) ? static_cast<float>(I) : static_cast<float>(1.0 / playback_rate);
}

void SpectralStretcher::output_seek(const float* const* inputs, int input_frames) {
    output_seek(InView::of(inputs), input_frames);
}

// Prepares the stretcher so that the next output starts without the latency. The early part of the
// input goes in as history, the remaining u frames are played into a buffer as long as the output
// latency, and that pre-roll is then folded into the ring.
void SpectralStretcher::output_seek(const InView& in, int input_frames) {
    if (!configured_) return;
    reset();
    const int n = std::max(input_frames, 0);
    const int S = output_latency();
    const int u = std::max(0, n - input_latency());
    const float q = S > 0 ? static_cast<float>(u) / static_cast<float>(S) : 0.0f;
    seek(in, n - u, q);
    OutView pre;
    pre.base = preroll_.data();
    // Channels lie one after another, S samples apart, which is also how the fold below finds
    // them.
    pre.channel_step = S;
    InView rest = in;
    rest.offset += n - u;
    process(rest, u, pre, S);
    // Add the pre-roll, negated and reversed, so that each of the next output
    // samples read grows by exactly that amount.
    const std::size_t B = frames_.block();
    const std::size_t r = frames_.output_position();
    const float* wsum = frames_.window_products();
    const int K = std::min<int>(S, static_cast<int>(B));
    for (int c = 0; c < channels_; ++c) {
        float* ring = frames_.output_ring(c);
        const float* p = preroll_.data() + static_cast<std::size_t>(c) * S;
        for (int k = 0; k < K; ++k) {
            const std::size_t at = (r + static_cast<std::size_t>(k)) % B;
            // Weighted by the window sum because reading the ring divides by it again.
            ring[at] += -p[S - 1 - k] * wsum[at];
        }
    }
}

// Stretches one interleaved buffer in three parts: a seek over the start, a main run and a flush.
// With 48000 frames in, 96000 out and both latencies at 2048, q is 0.5 and the seek takes 0.5 x
// 2048 + 2048 = 3072 frames. The main run makes 96000 - 3072 / 0.5 = 89856 frames from the
// remaining 44928, again a ratio of 0.5, and the flush adds the last 6144.
void stretch_whole_buffer(SpectralStretcher& st, const float* input, int input_frames, float* output,
                          int output_frames) {
    const int C = st.channels();
    const int m = std::max(input_frames, 0);
    const int n = std::max(output_frames, 0);
    if (C < 1 || n == 0) return;
    const float q = static_cast<float>(m) / static_cast<float>(n);
    const int seek_len = static_cast<int>(q * static_cast<float>(st.output_latency()) +
                                          static_cast<float>(st.input_latency()));
    // Input too short to fill the seek yields silence. Returning on empty input also keeps q above
    // zero for the division further down.
    if (m < seek_len || m == 0) {
        std::fill(output, output + static_cast<std::size_t>(n) * C, 0.0f);
        return;
    }
    SpectralStretcher::InView in;
    in.base = input;
    // Interleaved layout: neighbouring channels are one sample apart and successive frames C
    // samples apart.
    in.channel_step = 1;
    in.stride = C;
    SpectralStretcher::OutView out;
    out.base = output;
    out.channel_step = 1;
    out.stride = C;
    st.output_seek(in, seek_len);
    int e = static_cast<int>(static_cast<float>(n) - static_cast<float>(seek_len) / q);
    // Rounding or a long seek could push the split outside the buffer; the clamp keeps both the
    // main run and the flush within n frames.
    e = std::clamp(e, 0, n);
    in.offset = seek_len;
    st.process(in, m - seek_len, out, e);
    out.offset = e;
    st.flush(out, n - e, q);
}

}  // namespace zendri
