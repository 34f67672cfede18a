#pragma once
#include <cstddef>

namespace zendri {

// Block mixing kernels of the graph run. dst[i] += src[i], and
// dst[i] = fma(src[i], gain, dst[i]); the vector path (AVX2 with FMA, chosen
// at run time) gives the same bits as the scalar path, since every element is
// one independent rounding.
void mix_add(float* dst, const float* src, size_t n) noexcept;
void mix_add_gain(float* dst, const float* src, size_t n, float gain) noexcept;

// The same sums into a block that would have been zeroed first:
// dst[i] = 0.0f + src[i] and dst[i] = fma(src[i], gain, 0.0f). One pass instead
// of a clear and a mix, with the bits of the two (a -0 source gives +0).
// `dst` and `src` must not overlap.
void mix_set(float* dst, const float* src, size_t n) noexcept;
void mix_set_gain(float* dst, const float* src, size_t n, float gain) noexcept;

}  // namespace zendri
