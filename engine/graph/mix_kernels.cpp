#include "engine/graph/mix_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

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

// Sources are added left to right into one accumulator, as the calls one by
// one would; only the loads and stores of dst between them go away. The source
// pointers are copied out first: a store to dst could otherwise alias the
// pointer array and force a reload of every pointer on every step.
template <size_t K, bool Set>
__attribute__((target("avx2,fma"))) void sum_avx(float* dst, const float* const* src, size_t n) {
    const float* s[K];
    for (size_t k = 0; k < K; ++k) s[k] = src[k];
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256 a0 = Set ? _mm256_setzero_ps() : _mm256_loadu_ps(dst + i);
        __m256 a1 = Set ? _mm256_setzero_ps() : _mm256_loadu_ps(dst + i + 8);
        for (size_t k = 0; k < K; ++k) {
            a0 = _mm256_add_ps(a0, _mm256_loadu_ps(s[k] + i));
            a1 = _mm256_add_ps(a1, _mm256_loadu_ps(s[k] + i + 8));
        }
        _mm256_storeu_ps(dst + i, a0);
        _mm256_storeu_ps(dst + i + 8, a1);
    }
    for (; i < n; ++i) {
        float a = Set ? 0.0f : dst[i];
        for (size_t k = 0; k < K; ++k) a += s[k][i];
        dst[i] = a;
    }
}

template <size_t K>
void sum_avx(float* dst, const float* const* src, size_t n, bool set) {
    (set ? sum_avx<K, true> : sum_avx<K, false>)(dst, src, n);
}

void sum_scalar(float* dst, const float* const* s, size_t count, size_t n, bool set) {
    for (size_t i = 0; i < n; ++i) {
        float a = set ? 0.0f : dst[i];
        for (size_t k = 0; k < count; ++k) a += s[k][i];
        dst[i] = a;
    }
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

void mix_add_many(float* dst, const float* const* src, size_t count, size_t n, bool set) noexcept {
    for (size_t k = 0; k < count; ++k)
        if (dst < src[k] + n && src[k] < dst + n) {
            for (size_t j = 0; j < count; ++j) (set && j == 0 ? mix_set : mix_add)(dst, src[j], n);
            return;
        }
    if (!have_fma()) {
        if (count > 0) sum_scalar(dst, src, count, n, set);
        return;
    }
    // Groups of four keep the accumulator and four source streams in flight
    // without running out of registers or load ports.
    size_t k = 0;
    for (; k + 4 <= count; k += 4, set = false) sum_avx<4>(dst, src + k, n, set);
    switch (count - k) {
    case 3: sum_avx<3>(dst, src + k, n, set); break;
    case 2: sum_avx<2>(dst, src + k, n, set); break;
    case 1: sum_avx<1>(dst, src + k, n, set); break;
    default: break;
    }
}

size_t zero_non_finite(float* s, size_t n) noexcept {
    // Almost every block holds none, and every strip, bus and clip passes
    // here: a branch-free look (an all-ones exponent) comes first, and the
    // replacing pass runs only when it found one.
    std::uint32_t found = 0;
    for (size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, s + i, sizeof bits);
        found |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (!found) return 0;
    size_t replaced = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(s[i])) {
            s[i] = 0.0f;
            ++replaced;
        }
    }
    return replaced;
}

}  // namespace zendri
