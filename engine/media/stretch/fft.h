// Transforms of the spectral stretcher: a complex FFT for lengths that are a
// power of two times 1, 3 or 5, and a real transform whose bins sit half a bin
// above the usual ones, built on a complex FFT of half the length.
//
// Both are planned once by resize() and then run without allocating. They are
// also runnable one plan step at a time, so a caller can spread a transform
// over several slices of work.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace zendri {

// Plans made after this call use eight-lane kernels when `enabled` and the CPU
// has them (the default), else the four-lane baseline. Both give bit-identical
// results; the switch exists to check exactly that.
void set_fft_wide_vectors(bool enabled);

// Complex FFT of length M = P x Q, P a power of two and Q odd. Data is held in
// split form (separate real and imaginary arrays). Unscaled in both directions.
class MixedRadixFft {
public:
    MixedRadixFft() = default;
    explicit MixedRadixFft(std::size_t m) { resize(m); }

    // Plans for length m (m >= 1). Odd factors other than 1, 3 and 5 are run
    // through a plain DFT over the columns, which is correct but slower.
    void resize(std::size_t m);

    std::size_t size() const { return m_; }
    std::size_t pow2() const { return p_; }
    std::size_t odd_factor() const { return q_; }
    std::size_t step_count() const { return steps_; }
    bool wide_vectors() const { return wide_; }

    // Step s of the forward (or inverse) plan, reading in_re/in_im and leaving
    // the result in out_re/out_im after the last step. Input and output must
    // not overlap; the input is left unchanged.
    void forward_step(std::size_t s, const float* in_re, const float* in_im, float* out_re, float* out_im);
    void inverse_step(std::size_t s, const float* in_re, const float* in_im, float* out_re, float* out_im);

    void forward(const float* in_re, const float* in_im, float* out_re, float* out_im);
    void inverse(const float* in_re, const float* in_im, float* out_re, float* out_im);

private:
    friend struct FftKernels;

    std::size_t m_ = 0, p_ = 0, q_ = 0, steps_ = 0;
    bool wide_ = false;  // eight-lane kernels (chosen at resize when the CPU has them)
    // Power-of-two stages: per radix-4 stage, three twiddle runs of n/4 split
    // complex values; a trailing radix-2 stage when log2(P) is odd.
    struct Stage {
        std::size_t n = 0, s = 0, tw = 0;  // sub-length, stride, twiddle offset
    };
    std::vector<Stage> stages_;
    bool radix2_tail_ = false;
    std::vector<float> tw_re_, tw_im_;
    std::vector<float> outer_re_, outer_im_;  // P x (Q - 1)
    std::vector<float> cols_re_, cols_im_;    // M: the input, column by column
    std::vector<float> scratch_re_, scratch_im_;  // P
    std::vector<float> dft_re_, dft_im_;          // Q x Q roots for odd factors above 5
};

// Real transform of length N (N even): M = N / 2 complex bins
//   X[k] = sum_n x[n] e^(-2 pi i n (k + 0.5) / N),
// and its inverse y[n] = 2 Re(sum_k X[k] e^(2 pi i n (k + 0.5) / N)), so that
// inverse(forward(x)) = N x.
class HalfBinRealFft {
public:
    HalfBinRealFft() = default;
    explicit HalfBinRealFft(std::size_t n) { resize(n); }

    void resize(std::size_t n);
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2; }
    // Complex plan steps plus the packing and unpacking steps.
    std::size_t step_count() const { return fft_.step_count() + 2; }

    void forward_step(std::size_t s, const float* time, std::complex<float>* bins);
    void inverse_step(std::size_t s, const std::complex<float>* bins, float* time);

    void forward(const float* time, std::complex<float>* bins);
    void inverse(const std::complex<float>* bins, float* time);

private:
    friend struct FftKernels;

    std::size_t n_ = 0, m_ = 0;
    MixedRadixFft fft_;
    std::vector<float> a_re_, a_im_, b_re_, b_im_;  // packed input, complex result
    std::vector<float> in_tw_re_, in_tw_im_;        // e^(-2 pi i m / N), m < M
    std::vector<float> out_tw_re_, out_tw_im_;      // -i e^(-2 pi i (k + 0.5) / N), k <= M / 2
};

}  // namespace zendri
