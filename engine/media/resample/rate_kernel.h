// Fixed-ratio resampling filter for clips whose file rate differs from the
// engine rate: a Kaiser-windowed sinc low-pass tabulated at 1024 fractional
// positions, each row followed by its difference to the next row, so any
// fraction costs one linear interpolation between two rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zendri {

class RateKernel {
public:
    static constexpr int kPositions = 1024;

    // ratio = input rate / output rate (file rate / engine rate). Builds the
    // whole table; costs (kPositions + 1) * taps sine and Bessel evaluations.
    explicit RateKernel(double ratio);

    // Row for a fraction in [0, 1): the row index is frac * 1024 truncated and
    // clamped to 0 .. 1023, t is what is left of frac * 1024 past it.
    const float* row(double frac, float& t) const noexcept;

    // One output sample. input[0] is the sample taps_before frames before the
    // integer position, so input[taps_before] is the sample at it and frac is
    // the distance past it; taps samples are read.
    float read(const float* input, double frac) const noexcept;
    void read2(const float* left, const float* right, double frac, float& out_left,
               float& out_right) const noexcept;

    // A run of count stereo output frames, each exactly what read2 gives.
    // left[0] and right[0] hold source frame `origin`; output frame n is read
    // at source position positions[n] (finite), from the taps_before frames
    // before floor(positions[n]) to the taps_after frames after it, all of
    // which must lie in the planes. Writes out[2n] (left) and out[2n + 1]
    // (right). Several output frames go through the vector registers
    // together, which per-frame calls cannot do.
    void read2_run(const float* left, const float* right, int64_t origin, const double* positions,
                   std::size_t count, float* out) const noexcept;

    double ratio = 1.0;
    int32_t taps_before = 0;
    int32_t taps_after = 0;
    int32_t taps = 0;
    // kPositions rows of 2 * taps floats: coefficients, then differences.
    std::vector<float> table;
    // Bits of the largest |sample| (a power of two) for which every partial
    // sum of a row's products stays finite, whatever the row: runs whose
    // input stays within it may leave out the difference sums of frames on a
    // whole row (t = 0), which then cannot change the result.
    uint32_t finite_input_bits = 0;
};

// The kernel for input rate / output rate from the process-wide cache, built
// on first request; null when either rate is not positive or the ratio is
// exactly 1. Takes a mutex and may build a table: control thread only.
std::shared_ptr<const RateKernel> rate_kernel_for(int input_rate, double output_rate);

// Around a fork, for whoever keeps the process's mutexes across one: the
// kernels' cache, which a forked child's own engine reads, is taken before
// the fork and given back after it, in both processes.
void rate_kernels_before_fork();
void rate_kernels_after_fork();

namespace rate_kernel_detail {
// The portable form of the two dot products behind read(): eight products at
// a time into two four-lane accumulators, lanes added pairwise at the end.
// The vector paths reproduce it bit for bit; tests compare against it.
void dot2_portable(const float* input, const float* coefficients, const float* differences, int taps,
                   float& c, float& e) noexcept;
// One of those dot products alone, summed in the same lanes and order.
float dot_portable(const float* input, const float* weights, int taps) noexcept;

// The forms of read2_run; every one gives the bits of the portable form.
enum class RunPath { portable, avx2, avx512 };
// The widest form this processor runs (decided while the program loads).
RunPath best_run_path() noexcept;
bool run_path_available(RunPath path) noexcept;
// One form, for tests and benchmarks; the form must be available.
void read2_run_with(RunPath path, const RateKernel& kernel, const float* left, const float* right, int64_t origin,
                    const double* positions, std::size_t count, float* out) noexcept;
}  // namespace rate_kernel_detail

}  // namespace zendri
