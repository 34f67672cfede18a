// The plug-in node's per-sample passes around the plug-in call: the split of
// an interleaved block into the plug-in's planar input channels, and the
// interleave of its planar output back into the block with non-finite samples
// replaced by 0, counted and measured. Each pass reads every sample once.
//
// Magnitudes are compared as bit patterns (sign cleared), which orders
// non-negative floats as their values and does not depend on the core's
// denormals-are-zero mode. Every pass has an exact scalar form; the vector
// forms (AVX-512 sixteen frames, AVX2 eight at a time) serve stereo blocks
// (stride 2) and give the same bits, as these tests prove against a
// per-sample reference in every form:
//   BlockPasses.SplitTakesChannelsZeroAndOneInEveryForm
//   BlockPasses.InterleaveScrubsCountsAndMeasuresAsAPlainLoop
#pragma once

#include <cstddef>
#include <cstdint>

namespace zendri::block_passes {

// Which form runs: the best the core offers (AVX-512, else AVX2, else
// scalar), at most AVX2, or the scalar reference form.
enum class Form { Best, Avx2, Scalar };

// Channels 0 and 1 of `frames` interleaved frames `stride` floats apart
// (stride ≥ 2) into `left` and `right`.
void split(const float* in, std::size_t stride, float* left, float* right, std::size_t frames,
           Form form = Form::Best);

// The largest magnitude among the finite samples of two planar channels; 0
// when there is none.
float finite_peak(const float* left, const float* right, std::size_t frames);

struct Scrubbed {
    std::uint32_t replaced = 0;  // non-finite samples written as 0
    float peak = 0.0f;           // largest magnitude written
};

// Interleaves `left` and `right` into channels 0 and 1 of `out` (frames
// `stride` floats apart, stride ≥ 2), writing 0 for NaN and infinities. The
// peak is taken after the replacement.
Scrubbed interleave_scrubbed(const float* left, const float* right, float* out, std::size_t stride,
                             std::size_t frames, Form form = Form::Best);

// The same, leaving `left` and `right` (two distinct channels) all zero
// behind the read, in the same pass: a plug-in's output scratch stays zero
// between blocks, so one that writes nothing gives silence without a clearing
// pass before each call.
Scrubbed interleave_scrubbed_clearing(float* left, float* right, float* out, std::size_t stride, std::size_t frames,
                                      Form form = Form::Best);

}  // namespace zendri::block_passes
