#include "engine/hosting/plugin_node_block_passes.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>

// GCC 12 reports its own AVX-512 intrinsic headers as reading uninitialised
// values (the unused pass-through operand of the unmasked forms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace zendri::block_passes {

namespace {

constexpr std::uint32_t kMagnitude = 0x7FFFFFFFu;
// The largest finite magnitude's bits; anything above is an infinity or NaN.
constexpr std::uint32_t kLargestFinite = 0x7F7FFFFFu;

inline std::uint32_t magnitude_bits(float s) { return std::bit_cast<std::uint32_t>(s) & kMagnitude; }

// The widest vector form the core offers, found while the library is loaded
// (read as 0, the scalar form, by anything that runs before that).
std::size_t widest_form() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 1;
}
const std::size_t kWidest = widest_form();

// The widest vector form the core and the caller allow: 16, 8 or 1 frames.
std::size_t vector_frames(Form form) {
    const std::size_t best = kWidest;
    return form == Form::Scalar ? 1 : form == Form::Avx2 ? std::min<std::size_t>(best, 8) : best;
}

// The reference forms, also the tails of the vector forms and the redo of a
// vector chunk that met a non-finite sample.
void split_scalar(const float* in, std::size_t stride, float* left, float* right, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = in[i * stride];
        right[i] = in[i * stride + 1];
    }
}

// With `Clear`, `wipe_left` and `wipe_right` are `left` and `right` as
// writable pointers; the clearing callers own them, the others pass null.
template <bool Clear>
void interleave_scalar(const float* left, const float* right, float* wipe_left, float* wipe_right, float* out,
                       std::size_t stride, std::size_t frames, std::uint32_t& replaced, std::uint32_t& peak) {
    for (std::size_t i = 0; i < frames; ++i) {
        const float l = left[i], r = right[i];
        if constexpr (Clear) {
            wipe_left[i] = 0.0f;
            wipe_right[i] = 0.0f;
        }
        const std::uint32_t lb = magnitude_bits(l), rb = magnitude_bits(r);
        const bool lf = lb <= kLargestFinite, rf = rb <= kLargestFinite;
        replaced += static_cast<std::uint32_t>(!lf) + static_cast<std::uint32_t>(!rf);
        out[i * stride] = lf ? l : 0.0f;
        out[i * stride + 1] = rf ? r : 0.0f;
        peak = std::max({peak, lf ? lb : 0u, rf ? rb : 0u});
    }
}

// A stereo block sixteen (AVX-512) or eight (AVX2) frames at a time; each
// returns how many frames it did and leaves the rest to the scalar form.
__attribute__((target("avx2"))) std::size_t split_avx2(const float* in, float* left, float* right,
                                                       std::size_t frames) {
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 a = _mm256_loadu_ps(in + 2 * i), b = _mm256_loadu_ps(in + 2 * i + 8);
        // Within each 128-bit half, then the halves' middle quarters swapped.
        const __m256 l = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 r = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
        _mm256_storeu_ps(left + i, l);
        _mm256_storeu_ps(right + i, r);
    }
    return i;
}

__attribute__((target("avx512f"))) std::size_t split_avx512(const float* in, float* left, float* right,
                                                            std::size_t frames) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    std::size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        const __m512 a = _mm512_loadu_ps(in + 2 * i), b = _mm512_loadu_ps(in + 2 * i + 16);
        _mm512_storeu_ps(left + i, _mm512_permutex2var_ps(a, even, b));
        _mm512_storeu_ps(right + i, _mm512_permutex2var_ps(a, odd, b));
    }
    return i;
}

// Non-finite output is rare, so a chunk is first moved unscrubbed while the
// largest magnitude's bits are gathered; only a chunk whose largest bits are
// past the largest finite value is done again by the scalar form (the
// channels are still intact: they are cleared after the check).
constexpr std::size_t kChunkFrames = 64;

template <bool Clear>
__attribute__((target("avx2"))) std::size_t interleave_avx2(const float* left, const float* right,
                                                            float* wipe_left, float* wipe_right, float* out,
                                                            std::size_t frames, std::uint32_t& replaced,
                                                            std::uint32_t& peak) {
    const __m256i magnitude = _mm256_set1_epi32(static_cast<int>(kMagnitude));
    const __m256i largest = _mm256_set1_epi32(static_cast<int>(kLargestFinite));
    __m256i most = _mm256_setzero_si256();
    const std::size_t whole = frames & ~std::size_t{7};
    std::size_t i = 0;
    while (i < whole) {
        const std::size_t end = std::min(whole, i + kChunkFrames);
        __m256i chunk = _mm256_setzero_si256();
        for (std::size_t j = i; j < end; j += 8) {
            const __m256 l = _mm256_loadu_ps(left + j), r = _mm256_loadu_ps(right + j);
            chunk = _mm256_max_epu32(chunk, _mm256_max_epu32(_mm256_and_si256(_mm256_castps_si256(l), magnitude),
                                                             _mm256_and_si256(_mm256_castps_si256(r), magnitude)));
            const __m256 low = _mm256_unpacklo_ps(l, r), high = _mm256_unpackhi_ps(l, r);
            _mm256_storeu_ps(out + 2 * j, _mm256_permute2f128_ps(low, high, 0x20));
            _mm256_storeu_ps(out + 2 * j + 8, _mm256_permute2f128_ps(low, high, 0x31));
        }
        // Magnitude bits fit in 31 bits, so the signed comparison serves.
        if (__builtin_expect(_mm256_movemask_epi8(_mm256_cmpgt_epi32(chunk, largest)) != 0, 0)) {
            interleave_scalar<Clear>(left + i, right + i, Clear ? wipe_left + i : nullptr,
                                     Clear ? wipe_right + i : nullptr, out + 2 * i, 2, end - i, replaced, peak);
        } else {
            most = _mm256_max_epu32(most, chunk);
            if constexpr (Clear) {
                for (std::size_t j = i; j < end; j += 8) {
                    _mm256_storeu_ps(wipe_left + j, _mm256_setzero_ps());
                    _mm256_storeu_ps(wipe_right + j, _mm256_setzero_ps());
                }
            }
        }
        i = end;
    }
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    for (const std::uint32_t lane : lanes) peak = std::max(peak, lane);
    return i;
}

template <bool Clear>
__attribute__((target("avx512f"))) std::size_t interleave_avx512(const float* left, const float* right,
                                                                float* wipe_left, float* wipe_right, float* out,
                                                                std::size_t frames, std::uint32_t& replaced,
                                                                std::uint32_t& peak) {
    const __m512i magnitude = _mm512_set1_epi32(static_cast<int>(kMagnitude));
    const __m512i largest = _mm512_set1_epi32(static_cast<int>(kLargestFinite));
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    __m512i most = _mm512_setzero_si512();
    const std::size_t whole = frames & ~std::size_t{15};
    std::size_t i = 0;
    while (i < whole) {
        const std::size_t end = std::min(whole, i + kChunkFrames);
        __m512i chunk = _mm512_setzero_si512();
        for (std::size_t j = i; j < end; j += 16) {
            const __m512 l = _mm512_loadu_ps(left + j), r = _mm512_loadu_ps(right + j);
            chunk = _mm512_max_epu32(chunk, _mm512_max_epu32(_mm512_and_si512(_mm512_castps_si512(l), magnitude),
                                                             _mm512_and_si512(_mm512_castps_si512(r), magnitude)));
            _mm512_storeu_ps(out + 2 * j, _mm512_permutex2var_ps(l, low, r));
            _mm512_storeu_ps(out + 2 * j + 16, _mm512_permutex2var_ps(l, high, r));
        }
        if (__builtin_expect(_mm512_cmpgt_epu32_mask(chunk, largest) != 0, 0)) {
            interleave_scalar<Clear>(left + i, right + i, Clear ? wipe_left + i : nullptr,
                                     Clear ? wipe_right + i : nullptr, out + 2 * i, 2, end - i, replaced, peak);
        } else {
            most = _mm512_max_epu32(most, chunk);
            if constexpr (Clear) {
                for (std::size_t j = i; j < end; j += 16) {
                    _mm512_storeu_ps(wipe_left + j, _mm512_setzero_ps());
                    _mm512_storeu_ps(wipe_right + j, _mm512_setzero_ps());
                }
            }
        }
        i = end;
    }
    peak = std::max(peak, static_cast<std::uint32_t>(_mm512_reduce_max_epu32(most)));
    return i;
}

template <bool Clear>
Scrubbed interleave(const float* left, const float* right, float* wipe_left, float* wipe_right, float* out,
                    std::size_t stride, std::size_t frames, Form form) {
    std::uint32_t replaced = 0, peak = 0;
    std::size_t i = 0;
    const std::size_t width = stride == 2 ? vector_frames(form) : 1;
    if (width == 16)
        i = interleave_avx512<Clear>(left, right, wipe_left, wipe_right, out, frames, replaced, peak);
    else if (width == 8)
        i = interleave_avx2<Clear>(left, right, wipe_left, wipe_right, out, frames, replaced, peak);
    interleave_scalar<Clear>(left + i, right + i, Clear ? wipe_left + i : nullptr, Clear ? wipe_right + i : nullptr,
                             out + i * stride, stride, frames - i, replaced, peak);
    return {replaced, std::bit_cast<float>(peak)};
}

}  // namespace

void split(const float* in, std::size_t stride, float* left, float* right, std::size_t frames, Form form) {
    std::size_t i = 0;
    const std::size_t width = stride == 2 ? vector_frames(form) : 1;
    if (width == 16)
        i = split_avx512(in, left, right, frames);
    else if (width == 8)
        i = split_avx2(in, left, right, frames);
    split_scalar(in + i * stride, stride, left + i, right + i, frames - i);
}

float finite_peak(const float* left, const float* right, std::size_t frames) {
    std::uint32_t peak = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t lb = magnitude_bits(left[i]), rb = magnitude_bits(right[i]);
        peak = std::max({peak, lb <= kLargestFinite ? lb : 0u, rb <= kLargestFinite ? rb : 0u});
    }
    return std::bit_cast<float>(peak);
}

Scrubbed interleave_scrubbed(const float* left, const float* right, float* out, std::size_t stride,
                             std::size_t frames, Form form) {
    return interleave<false>(left, right, nullptr, nullptr, out, stride, frames, form);
}

Scrubbed interleave_scrubbed_clearing(float* left, float* right, float* out, std::size_t stride, std::size_t frames,
                                      Form form) {
    return interleave<true>(left, right, left, right, out, stride, frames, form);
}

}  // namespace zendri::block_passes
