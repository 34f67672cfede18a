#include "engine/graph/mix_kernels.h"

#include <immintrin.h>

#include <cmath>

namespace zendri {

namespace {

__attribute__((target("avx2,fma"))) void mix_add_gain_fma(float* dst, const float* src, size_t n, float gain) {
    const __m256 g = _mm256_set1_ps(gain);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(_mm256_loadu_ps(src + i), g, _mm256_loadu_ps(dst + i)));
    for (; i < n; ++i) dst[i] = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(src[i]), _mm_set_ss(gain), _mm_set_ss(dst[i])));
}

bool have_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

}  // namespace

void mix_add(float* dst, const float* src, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) dst[i] += src[i];
}

void mix_add_gain(float* dst, const float* src, size_t n, float gain) noexcept {
    if (have_fma()) {
        mix_add_gain_fma(dst, src, n, gain);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = std::fma(src[i], gain, dst[i]);
}

}  // namespace zendri
