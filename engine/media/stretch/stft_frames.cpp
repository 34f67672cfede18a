/*
 * Turns recent input into windowed spectra and adds resynthesised blocks into an output ring. Call
 * configure, then set_window, then reset, as each relies on the sizes, hop or windows set before
 * it. For a frame, the caller writes input at in_pos_, runs analyse, may alter the spectrum, runs
 * synthesise, and releases the samples it has read with move_output. Both directions share time_
 * and spectrum_, so the next analyse of a channel overwrites its spectrum.
 */
#include "engine/media/stretch/stft_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zendri {
namespace {

// Modified Bessel function I0 by its power series; the series stops at the
// first term that is no longer above 1e-4 (the window only needs its shape).
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double x2 = x * x;
    for (int k = 1; k < 1000; ++k) {
        term = term * x2 / (4.0 * k * k);
        // Written as a negation so that a NaN term also ends the loop.
        if (!(term > 1e-4)) break;
        sum += term;
    }
    return sum;
}

constexpr double kPi = 3.14159265358979323846264338327950288;

}  // namespace

std::size_t StftFrames::transform_length(std::size_t block) {
    // d is block / 4 rounded up. For block 5760 it is 1440, p grows to 256, k rounds up to 6 and
    // the result is 4 * 6 * 256 = 6144.
    const std::size_t d = std::max<std::size_t>(1, ((block + 1) / 2 + 1) / 2);
    std::size_t p = 1;
    while (p < std::min<std::size_t>(d, 16)) p *= 2;
    while (8 * p < d) p *= 2;
    std::size_t k = (d + p - 1) / p;
    if (k == 7) k = 8;
    return 4 * k * p;
}

void StftFrames::configure(std::size_t analysis_channels, std::size_t synthesis_channels, std::size_t block,
                           std::size_t extra_history) {
    in_ch_ = analysis_channels;
    out_ch_ = synthesis_channels;
    block_ = std::max<std::size_t>(block, 1);
    ring_len_ = block_ + extra_history;
    n_ = transform_length(block_);
    bands_ = n_ / 2;
    fft_.resize(n_);
    input_.assign(ring_len_ * in_ch_, 0.0f);
    output_.assign(block_ * out_ch_, 0.0f);
    // The tiny floor keeps a reader's division finite where no frame has been added.
    wsum_.assign(block_, 1e-30f);
    analysis_window_.assign(block_, 0.0f);
    synthesis_window_.assign(block_, 0.0f);
    window_product_.assign(block_, 0.0f);
    spectrum_.assign(bands_ * std::max(in_ch_, out_ch_), std::complex<float>());
    time_.assign(n_, 0.0f);
    in_pos_ = 0;
    out_pos_ = 0;
    hop_ = 0;
    analysis_offset_ = synthesis_offset_ = block_ / 2;
}

void StftFrames::set_window(std::size_t hop) {
    hop_ = std::clamp<std::size_t>(hop, 1, block_);
    const std::size_t B = block_;
    const double overlap = static_cast<double>(B) / static_cast<double>(hop_);
    double w = overlap + 8.0 / ((overlap + 3.0) * (overlap + 3.0)) + 0.25 * std::max(3.0 - overlap, 0.0);
    // Keeps the square root below from going negative. With overlap 4, w is 4 + 8 / 49 = 4.163,
    // which gives beta 5.7356.
    w = std::max(w, 2.0);
    const double beta = kPi * std::sqrt(w * w / 4.0 - 1.0);
    const double norm = bessel_i0(beta);
    std::vector<float>& win = analysis_window_;
    const double inv_b = 1.0 / static_cast<double>(B);
    for (std::size_t j = 0; j < B; ++j) {
        // The B % 2 term puts r = 0 at index B / 2 for odd and even blocks alike.
        const double r = static_cast<double>(2 * j + (B % 2)) * inv_b - 1.0;
        win[j] = static_cast<float>(bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm);
    }
    // Normalise so that the squared windows of all overlapping frames sum to 1.
    for (std::size_t i = 0; i < hop_ && i < B; ++i) {
        double s = 0.0;
        for (std::size_t j = i; j < B; j += hop_) s += static_cast<double>(win[j]) * static_cast<double>(win[j]);
        const float g = static_cast<float>(1.0 / std::sqrt(s));
        for (std::size_t j = i; j < B; j += hop_) win[j] *= g;
    }
    synthesis_window_ = analysis_window_;
    auto peak = [B](const std::vector<float>& v) {
        std::size_t at = B / 2;
        for (std::size_t j = 0; j < B; ++j)
            if (v[j] > v[at]) at = j;
        return at;
    };
    analysis_offset_ = peak(analysis_window_);
    synthesis_offset_ = peak(synthesis_window_);
    const float n = static_cast<float>(n_);
    // The factor n cancels the gain of a forward and inverse transform pair when output is divided
    // by these sums.
    for (std::size_t i = 0; i < B; ++i) window_product_[i] = analysis_window_[i] * synthesis_window_[i] * n;
}

void StftFrames::add_window_products(std::size_t at) {
    const std::size_t first = std::min(block_ - at, block_);
    for (std::size_t i = 0; i < first; ++i) wsum_[at + i] += window_product_[i];
    for (std::size_t i = first; i < block_; ++i) wsum_[i - first] += window_product_[i];
}

void StftFrames::reset(float weight) {
    const std::size_t B = block_;
    in_pos_ = B % std::max<std::size_t>(ring_len_, 1);
    out_pos_ = 0;
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(output_.begin(), output_.end(), 0.0f);
    std::fill(spectrum_.begin(), spectrum_.end(), std::complex<float>());
    std::fill(wsum_.begin(), wsum_.end(), 0.0f);
    // The fold below must run downwards, so that wsum_[i + hop_] already includes its later
    // frames. With block 5760 and hop 1440, entry 0 gathers products 0, 1440, 2880 and 4320.
    add_window_products(0);
    // Fold so that every entry holds the sum over all frames overlapping it.
    for (std::size_t i = B - hop_; i-- > 0;) wsum_[i] += wsum_[i + hop_];
    for (float& v : wsum_) v = v * weight + 1e-30f;
    move_output(hop_);
}

void StftFrames::analyse(std::size_t c, std::size_t backward) {
    const std::size_t B = block_, L = ring_len_, a = analysis_offset_;
    // Adding 2 * L keeps the unsigned subtraction from wrapping. With L = 7201, B = 5760, in_pos_
    // = 1000 and backward = 0, s is 2441: 4760 samples run to the ring's end and 1000 follow from
    // index 0.
    const std::size_t s = (in_pos_ + 2 * L - backward - B) % L;
    const float* ring = input_ring(c);
    const float* w = analysis_window_.data();
    float* t = time_.data();
    // Ring index of block sample i is (s + i) mod L: split into two runs.
    const std::size_t run = std::min(B, L - s);
    auto sample = [&](std::size_t i) { return i < run ? ring[s + i] : ring[i - run]; };
    // Samples before the peak sit at negative time, so they go to the end of the buffer. A
    // half-bin transform changes sign over one period N, hence the minus, which synthesise undoes.
    for (std::size_t i = 0; i < a; ++i) t[n_ - a + i] = -(sample(i) * w[i]);
    if (n_ > B) std::memset(t + (B - a), 0, (n_ - B) * sizeof(float));
    // If the ring wrapped before the peak, mid equals a and the first loop is empty.
    const std::size_t mid = std::max(a, std::min(run, B));
    for (std::size_t i = a; i < mid; ++i) t[i - a] = ring[s + i] * w[i];
    for (std::size_t i = mid; i < B; ++i) t[i - a] = ring[i - run] * w[i];
    fft_.forward(t, spectrum(c));
}

void StftFrames::synthesise(std::size_t c) {
    const std::size_t B = block_, e = synthesis_offset_, q = out_pos_;
    // The sums are shared by all channels, so channel 0 must be synthesised once per frame, before
    // move_output.
    if (c == 0) add_window_products(q);
    float* t = time_.data();
    fft_.inverse(spectrum(c), t);
    float* ring = output_ring(c);
    const float* w = synthesis_window_.data();
    const std::size_t run = B - q;  // ring positions q .. B-1 first, then 0 ..
    for (std::size_t i = 0; i < B; ++i) {
        const float v = i < e ? -(w[i] * t[n_ - e + i]) : w[i] * t[i - e];
        ring[i < run ? q + i : i - run] += v;
    }
}

void StftFrames::move_output(std::size_t n) {
    const std::size_t B = block_;
    // One lap clears the whole ring; n = B leaves the position where it was.
    n = std::min(n, B);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (out_pos_ + k) % B;
        for (std::size_t c = 0; c < out_ch_; ++c) output_[c * B + at] = 0.0f;
        wsum_[at] = 1e-30f;
    }
    out_pos_ = (out_pos_ + n) % B;
}

}  // namespace zendri
