#pragma once
#include <cstddef>

namespace zendri {

// Block mixing kernels of the graph run. dst[i] += src[i], and
// dst[i] = fma(src[i], gain, dst[i]); the vector path (AVX2 with FMA, chosen
// at run time) gives the same bits as the scalar path.
void mix_add(float* dst, const float* src, size_t n) noexcept;
void mix_add_gain(float* dst, const float* src, size_t n, float gain) noexcept;

}  // namespace zendri
