#include "engine/graph/mix_kernels.h"

#include <immintrin.h>

#include <cmath>

namespace zendri {

namespace {

// Set = true reads a zero accumulator instead of dst, which is what a cleared
// block would hold; the arithmetic stays the same per element.
template <bool Set>
__attribute__((target("avx2,fma"))) void add_avx(float* dst, const float* src, size_t n) {
    const __m256 z = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = Set ? z : _mm256_loadu_ps(dst + i);
        const __m256 a1 = Set ? z : _mm256_loadu_ps(dst + i + 8);
        _mm256_storeu_ps(dst + i, _mm256_add_ps(a0, _mm256_loadu_ps(src + i)));
        _mm256_storeu_ps(dst + i + 8, _mm256_add_ps(a1, _mm256_loadu_ps(src + i + 8)));
    }
    for (; i < n; ++i) dst[i] = (Set ? 0.0f : dst[i]) + src[i];
}

template <bool Set>
__attribute__((target("avx2,fma"))) void add_gain_fma(float* dst, const float* src, size_t n, float gain) {
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 z = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(_mm256_loadu_ps(src + i), g, Set ? z : _mm256_loadu_ps(dst + i)));
    for (; i < n; ++i)
        dst[i] = _mm_cvtss_f32(
            _mm_fmadd_ss(_mm_set_ss(src[i]), _mm_set_ss(gain), _mm_set_ss(Set ? 0.0f : dst[i])));
}

bool have_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// A partial overlap makes the scalar loop read sums it wrote itself; only the
// scalar loop keeps those semantics.
bool partial_overlap(const float* dst, const float* src, size_t n) {
    return dst != src && dst < src + n && src < dst + n;
}

}  // namespace

void mix_add(float* dst, const float* src, size_t n) noexcept {
    if (have_fma() && !partial_overlap(dst, src, n)) {
        add_avx<false>(dst, src, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] += src[i];
}

void mix_add_gain(float* dst, const float* src, size_t n, float gain) noexcept {
    if (have_fma()) {
        add_gain_fma<false>(dst, src, n, gain);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = std::fma(src[i], gain, dst[i]);
}

void mix_set(float* dst, const float* src, size_t n) noexcept {
    if (have_fma()) {
        add_avx<true>(dst, src, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = 0.0f + src[i];
}

void mix_set_gain(float* dst, const float* src, size_t n, float gain) noexcept {
    if (have_fma()) {
        add_gain_fma<true>(dst, src, n, gain);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = std::fma(src[i], gain, 0.0f);
}

}  // namespace zendri
