// The bank's block path. Sample by sample, the 24 bands form one long
// dependency chain; here the sections run as a wavefront instead (section j
// works on frame t - j while section j + 1 works on frame t - j - 1), so that
// the work of one step is independent and the processor overlaps it. Moving
// gains are worked out first, frame by frame, and their coefficients handed
// to the wavefront step by step. Each section still sees exactly the inputs,
// coefficients and states it would see sample by sample, so the output is bit
// for bit the same.
#include <algorithm>
#include <atomic>
#include <bit>

#include <immintrin.h>

#include "eq/runtime/dsp.h"

// GCC 12 reports its own AVX-512 intrinsic headers as reading uninitialised
// values (the unused pass-through operand of the unmasked forms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace zendri::eq::dsp {
namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));

constexpr uint32_t kGroup = 8;  // sections in flight at once

struct Flat {
    const Section* section;
    Integrators* states[2];
    uint8_t lanes;  // bit 0: channel 0, bit 1: channel 1
    bool to_mid_side, from_mid_side;
};

inline double flush(double v) noexcept { return std::fabs(v) < 1e-300 ? 0.0 : v; }

inline v2d flush(v2d v) noexcept {
    const v2l magnitude = reinterpret_cast<v2l>(v) & v2l{INT64_MAX, INT64_MAX};
    const v2d tiny = {1e-300, 1e-300};
    const v2l small = reinterpret_cast<v2d>(magnitude) < tiny;
    return reinterpret_cast<v2d>(reinterpret_cast<v2l>(v) & ~small);
}

// The arithmetic of run_section, without its fault test.
template <typename V>
inline V step(V a, V b, V c, V m0, V m1, V m2, V& band, V& low, V x) noexcept {
    const V hp = x - low;
    const V bp = a * band + b * hp;
    const V lp = low + b * band + c * hp;
    const V next_band = 2.0 * bp - band;
    const V next_low = 2.0 * lp - low;
    band = flush(next_band);
    low = flush(next_low);
    return m0 * x + m1 * bp + m2 * lp;
}

inline v2d mid_side(v2d x) noexcept {
    const v2d sum = {x[0] + x[1], x[0] - x[1]};
    return sum * kSqrtHalf;
}

void run_group(const Flat* f, uint32_t g, double* l, double* r, uint32_t frames) noexcept {
    v2d a[kGroup], b[kGroup], c[kGroup], m0[kGroup], m1[kGroup], m2[kGroup], band[kGroup], low[kGroup];
    for (uint32_t j = 0; j < g; ++j) {
        const Section& s = *f[j].section;
        a[j] = v2d{s.a, s.a};
        b[j] = v2d{s.b, s.b};
        c[j] = v2d{s.c, s.c};
        m0[j] = v2d{s.m0, s.m0};
        m1[j] = v2d{s.m1, s.m1};
        m2[j] = v2d{s.m2, s.m2};
        band[j] = v2d{f[j].states[0]->band, f[j].states[1]->band};
        low[j] = v2d{f[j].states[0]->low, f[j].states[1]->low};
    }
    v2d d[kGroup + 1];  // d[j]: the input of section j
    const uint32_t steps = frames + g - 1;
    for (uint32_t t = 0; t < steps; ++t) {
        if (t < frames) d[0] = v2d{l[t], r[t]};
        const uint32_t hi = std::min(t, g - 1);
        const uint32_t lo = t >= frames ? t - frames + 1 : 0;
        for (uint32_t j = hi + 1; j-- > lo;) {
            v2d x = d[j];
            const Flat& fj = f[j];
            if (fj.to_mid_side) x = mid_side(x);
            if (fj.lanes == 3) {
                x = step(a[j], b[j], c[j], m0[j], m1[j], m2[j], band[j], low[j], x);
            } else {
                const int lane = fj.lanes == 1 ? 0 : 1;
                double sb = band[j][lane], sl = low[j][lane];
                x[lane] = step(a[j][0], b[j][0], c[j][0], m0[j][0], m1[j][0], m2[j][0], sb, sl, x[lane]);
                band[j][lane] = sb;
                low[j][lane] = sl;
            }
            if (fj.from_mid_side) x = mid_side(x);
            d[j + 1] = x;
        }
        if (t >= g - 1) {
            l[t - (g - 1)] = d[g][0];
            r[t - (g - 1)] = d[g][1];
        }
    }
    for (uint32_t j = 0; j < g; ++j) {
        for (int lane = 0; lane < 2; ++lane) {
            if (!(f[j].lanes & (1 << lane))) continue;
            f[j].states[lane]->band = band[j][lane];
            f[j].states[lane]->low = low[j][lane];
        }
    }
}


// Eight stereo sections in flight as two 4-lane vectors per channel: lane j
// holds section j, and each step shifts the outputs one lane up so that
// section j + 1 receives what section j produced one step earlier. Lanes that
// have no frame yet (or no more) keep their states.
__attribute__((target("avx2"))) void run_stereo_group_avx2(const Flat* f, uint32_t g, double* l, double* r,
                                                             uint32_t frames) noexcept {
    alignas(32) double ca[8] = {}, cb[8] = {}, cc[8] = {}, c0[8] = {}, c1[8] = {}, c2[8] = {};
    alignas(32) double bl[8] = {}, ll[8] = {}, br[8] = {}, lr[8] = {};
    for (uint32_t j = 0; j < g; ++j) {
        const Section& s = *f[j].section;
        ca[j] = s.a, cb[j] = s.b, cc[j] = s.c, c0[j] = s.m0, c1[j] = s.m1, c2[j] = s.m2;
        bl[j] = f[j].states[0]->band, ll[j] = f[j].states[0]->low;
        br[j] = f[j].states[1]->band, lr[j] = f[j].states[1]->low;
    }
    const __m256d A[2] = {_mm256_load_pd(ca), _mm256_load_pd(ca + 4)};
    const __m256d B[2] = {_mm256_load_pd(cb), _mm256_load_pd(cb + 4)};
    const __m256d C[2] = {_mm256_load_pd(cc), _mm256_load_pd(cc + 4)};
    const __m256d M0[2] = {_mm256_load_pd(c0), _mm256_load_pd(c0 + 4)};
    const __m256d M1[2] = {_mm256_load_pd(c1), _mm256_load_pd(c1 + 4)};
    const __m256d M2[2] = {_mm256_load_pd(c2), _mm256_load_pd(c2 + 4)};
    __m256d band[2][2] = {{_mm256_load_pd(bl), _mm256_load_pd(bl + 4)}, {_mm256_load_pd(br), _mm256_load_pd(br + 4)}};
    __m256d low[2][2] = {{_mm256_load_pd(ll), _mm256_load_pd(ll + 4)}, {_mm256_load_pd(lr), _mm256_load_pd(lr + 4)}};
    __m256d y[2][2] = {{_mm256_setzero_pd(), _mm256_setzero_pd()}, {_mm256_setzero_pd(), _mm256_setzero_pd()}};
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d tiny = _mm256_set1_pd(1e-300);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    const __m256d lane[2] = {_mm256_setr_pd(0, 1, 2, 3), _mm256_setr_pd(4, 5, 6, 7)};
    double* io[2] = {l, r};
    alignas(32) double out[8];
    const uint32_t steps = frames + g - 1;
    for (uint32_t t = 0; t < steps; ++t) {
        const bool edge = t < g - 1 || t >= frames;
        __m256d valid[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        if (edge) {
            // Lane j works on frame t - j: only 0 <= t - j < frames is real.
            const __m256d upper = _mm256_set1_pd(static_cast<double>(t));
            const __m256d lower = _mm256_set1_pd(static_cast<double>(t) - frames);
            for (int h = 0; h < 2; ++h)
                valid[h] = _mm256_and_pd(_mm256_cmp_pd(lane[h], upper, _CMP_LE_OQ), _mm256_cmp_pd(lane[h], lower, _CMP_GT_OQ));
        }
        for (int ch = 0; ch < 2; ++ch) {
            const __m256d in = _mm256_set1_pd(t < frames ? io[ch][t] : 0.0);
            const __m256d shifted_lo = _mm256_permute4x64_pd(y[ch][0], _MM_SHUFFLE(2, 1, 0, 0));
            const __m256d shifted_hi = _mm256_permute4x64_pd(y[ch][1], _MM_SHUFFLE(2, 1, 0, 0));
            const __m256d carry = _mm256_permute4x64_pd(y[ch][0], _MM_SHUFFLE(3, 3, 3, 3));
            const __m256d x[2] = {_mm256_blend_pd(shifted_lo, in, 1), _mm256_blend_pd(shifted_hi, carry, 1)};
            for (int h = 0; h < 2; ++h) {
                const __m256d bd = band[ch][h], lw = low[ch][h];
                const __m256d hp = _mm256_sub_pd(x[h], lw);
                const __m256d bp = _mm256_add_pd(_mm256_mul_pd(A[h], bd), _mm256_mul_pd(B[h], hp));
                const __m256d lp = _mm256_add_pd(_mm256_add_pd(lw, _mm256_mul_pd(B[h], bd)), _mm256_mul_pd(C[h], hp));
                __m256d nb = _mm256_sub_pd(_mm256_mul_pd(two, bp), bd);
                __m256d nl = _mm256_sub_pd(_mm256_mul_pd(two, lp), lw);
                nb = _mm256_andnot_pd(_mm256_cmp_pd(_mm256_and_pd(nb, magnitude), tiny, _CMP_LT_OQ), nb);
                nl = _mm256_andnot_pd(_mm256_cmp_pd(_mm256_and_pd(nl, magnitude), tiny, _CMP_LT_OQ), nl);
                if (edge) {
                    nb = _mm256_blendv_pd(bd, nb, valid[h]);
                    nl = _mm256_blendv_pd(lw, nl, valid[h]);
                }
                band[ch][h] = nb;
                low[ch][h] = nl;
                y[ch][h] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(M0[h], x[h]), _mm256_mul_pd(M1[h], bp)),
                                         _mm256_mul_pd(M2[h], lp));
            }
            if (t >= g - 1) {
                _mm256_store_pd(out, y[ch][0]);
                _mm256_store_pd(out + 4, y[ch][1]);
                io[ch][t - (g - 1)] = out[g - 1];
            }
        }
    }
    _mm256_store_pd(bl, band[0][0]), _mm256_store_pd(bl + 4, band[0][1]);
    _mm256_store_pd(ll, low[0][0]), _mm256_store_pd(ll + 4, low[0][1]);
    _mm256_store_pd(br, band[1][0]), _mm256_store_pd(br + 4, band[1][1]);
    _mm256_store_pd(lr, low[1][0]), _mm256_store_pd(lr + 4, low[1][1]);
    for (uint32_t j = 0; j < g; ++j) {
        f[j].states[0]->band = bl[j], f[j].states[0]->low = ll[j];
        f[j].states[1]->band = br[j], f[j].states[1]->low = lr[j];
    }
}

// Up to 8 * H sections in flight as H 8-lane vectors per channel, the same
// wavefront as above, wider. The g sections take the top g lanes (section 0 at
// lane `first` = 8H - g of vector 0), so that the last section's output is
// always lane 7 of the last vector; the lanes below `first` hold nothing.
// Sections of one channel (Left, Right, Mid, Side, or any in a mono bank) pass
// the other channel through, and the Mid/Side conversions happen in the lanes
// of a band's first and last section.
//
// The steps at the block's edges, where some lanes have no frame yet (or no
// more), keep those lanes' states with masks. The steps in between have every
// lane on a real frame, and there the flush of tiny states costs one test
// across all lanes: only when some new state is in fact below the limit is
// every vector flushed, since flushing a state above it changes nothing.
// The lane of section 0 in a wavefront of g sections.
constexpr uint32_t wavefront_first_lane(uint32_t g) noexcept { return (8 - g % 8) % 8; }

#define ZENDRI_AVX512 __attribute__((target("avx512f,avx512dq")))

template <bool Edge>
using EdgeStep = std::integral_constant<bool, Edge>;

ZENDRI_AVX512 inline __m512d shift_in(__m512d below, __m512d y, __mmask8 feed, __m512d in) noexcept {
    // Lane i takes lane i - 1 of y (lane 0 takes lane 7 of `below`); lanes
    // outside `feed` take `in` instead.
    return _mm512_castsi512_pd(_mm512_mask_alignr_epi64(_mm512_castpd_si512(in), feed, _mm512_castpd_si512(y),
                                                        _mm512_castpd_si512(below), 7));
}

// (a + b, a - b) / sqrt 2 in the given lanes: Left/Right to Mid/Side and back.
ZENDRI_AVX512 inline void mid_side(__m512d& a, __m512d& b, __mmask8 lanes, __m512d half) noexcept {
    const __m512d sum = _mm512_mul_pd(_mm512_add_pd(a, b), half);
    const __m512d difference = _mm512_mul_pd(_mm512_sub_pd(a, b), half);
    a = _mm512_mask_mov_pd(a, lanes, sum);
    b = _mm512_mask_mov_pd(b, lanes, difference);
}

ZENDRI_AVX512 inline __m512d flush(__m512d v, __m512d tiny) noexcept {
    return _mm512_maskz_mov_pd(~_mm512_cmp_pd_mask(_mm512_abs_pd(v), tiny, _CMP_LT_OQ), v);
}

// Calls f.operator()<lo, hi>() for 0 <= lo <= hi < H.
template <int H, int Lo = 0, int Hi = 0, typename F>
ZENDRI_AVX512 __attribute__((always_inline)) inline void with_range(int lo, int hi, F&& f) noexcept {
    if (lo == Lo && hi == Hi) {
        f.template operator()<Lo, Hi>();
    } else if constexpr (Hi + 1 < H) {
        with_range<H, Lo, Hi + 1>(lo, hi, f);
    } else if constexpr (Lo + 1 < H) {
        with_range<H, Lo + 1, Lo + 1>(lo, hi, f);
    }
}

template <int H, bool Mixed, bool Moving>
ZENDRI_AVX512 void run_group_avx512(const Flat* f, uint32_t g, double* l, double* r, uint32_t frames,
                      const Bank::MovingCoefficients* moving = nullptr, uint32_t moving_sections = 0) noexcept {
    constexpr int N = 8 * H;
    static_assert(N <= Bank::kWavefront);
    const uint32_t first = wavefront_first_lane(g);
    __mmask8 active[2][H] = {}, to_ms[H] = {}, from_ms[H] = {}, moves[H] = {};
    alignas(64) double ca[N] = {}, cb[N] = {}, cc[N] = {}, c0[N] = {}, c1[N] = {}, c2[N] = {};
    alignas(64) double st[2][2][N] = {};  // [channel][band, low][lane]
    for (uint32_t j = 0; j < g; ++j) {
        const uint32_t p = first + j;
        const auto bit = static_cast<__mmask8>(1u << (p % 8));
        for (int ch = 0; ch < 2; ++ch)
            if (f[j].lanes & (1 << ch)) active[ch][p / 8] |= bit;
        if (f[j].to_mid_side) to_ms[p / 8] |= bit;
        if (f[j].from_mid_side) from_ms[p / 8] |= bit;
        if (moving_sections & (1u << j)) moves[p / 8] |= bit;
        const Section& s = *f[j].section;
        ca[p] = s.a, cb[p] = s.b, cc[p] = s.c, c0[p] = s.m0, c1[p] = s.m1, c2[p] = s.m2;
        for (int ch = 0; ch < 2; ++ch) {
            st[ch][0][p] = f[j].states[ch]->band;
            st[ch][1][p] = f[j].states[ch]->low;
        }
    }
    __m512d A[H], B[H], C[H], M0[H], M1[H], M2[H], band[2][H], low[2][H], y[2][H], section[H];
    for (int h = 0; h < H; ++h) {
        A[h] = _mm512_load_pd(ca + 8 * h), B[h] = _mm512_load_pd(cb + 8 * h), C[h] = _mm512_load_pd(cc + 8 * h);
        M0[h] = _mm512_load_pd(c0 + 8 * h), M1[h] = _mm512_load_pd(c1 + 8 * h), M2[h] = _mm512_load_pd(c2 + 8 * h);
        for (int ch = 0; ch < 2; ++ch) {
            band[ch][h] = _mm512_load_pd(st[ch][0] + 8 * h);
            low[ch][h] = _mm512_load_pd(st[ch][1] + 8 * h);
            y[ch][h] = _mm512_setzero_pd();
        }
        section[h] = _mm512_sub_pd(_mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_pd(double(first) - 8.0 * h));
    }
    const __m512d half = _mm512_set1_pd(kSqrtHalf);
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d tiny = _mm512_set1_pd(1e-300);
    const __m512d one = _mm512_set1_pd(1.0);
    // Lanes of vector 0 above section 0 take the lane below; the others the input.
    const auto feed = static_cast<__mmask8>(0xFFu << (first + 1));
    const auto used = static_cast<__mmask8>(0xFFu << first);
    double* io[2] = {l, r};

    // One step for vectors Lo to Hi; the others have no real frame in it.
    auto step = [&]<bool kEdge, int Lo, int Hi>(uint32_t t) ZENDRI_AVX512 __attribute__((always_inline)) {
        if constexpr (Moving) {
            // Lanes with moving gains take this step's coefficients from the table.
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h) {
                const __mmask8 m = moves[h];
                if (m == 0) continue;
                A[h] = _mm512_mask_mov_pd(A[h], m, _mm512_load_pd(&moving->values[0][t][8 * h]));
                B[h] = _mm512_mask_mov_pd(B[h], m, _mm512_load_pd(&moving->values[1][t][8 * h]));
                C[h] = _mm512_mask_mov_pd(C[h], m, _mm512_load_pd(&moving->values[2][t][8 * h]));
                M0[h] = _mm512_mask_mov_pd(M0[h], m, _mm512_load_pd(&moving->values[3][t][8 * h]));
                M1[h] = _mm512_mask_mov_pd(M1[h], m, _mm512_load_pd(&moving->values[4][t][8 * h]));
                M2[h] = _mm512_mask_mov_pd(M2[h], m, _mm512_load_pd(&moving->values[5][t][8 * h]));
            }
        }
        __mmask8 valid[H];
        if constexpr (kEdge) {
            // Section s works on frame t - s: only 0 <= t - s < frames is real.
            const __m512d upper = _mm512_set1_pd(static_cast<double>(t));
            const __m512d lower = _mm512_set1_pd(static_cast<double>(t) - frames);
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h)
                valid[h] = _mm512_cmp_pd_mask(section[h], upper, _CMP_LE_OQ) &
                           _mm512_cmp_pd_mask(section[h], lower, _CMP_GT_OQ);
        }
        __m512d x[2][H];
#pragma GCC unroll 2
        for (int ch = 0; ch < 2; ++ch) {
            const __m512d in = _mm512_set1_pd(!kEdge || t < frames ? io[ch][t] : 0.0);
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h)
                x[ch][h] = h == 0 ? shift_in(in, y[ch][0], feed, in) : shift_in(y[ch][h - 1], y[ch][h], 0xFF, in);
        }
        if constexpr (Mixed) {
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h) {
                mid_side(x[0][h], x[1][h], to_ms[h], half);
            }
        }
        __m512d nb[2][H], nl[2][H], out[2][H];
#pragma GCC unroll 2
        for (int ch = 0; ch < 2; ++ch) {
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h) {
                const __m512d bd = band[ch][h], lw = low[ch][h];
                const __m512d hp = _mm512_sub_pd(x[ch][h], lw);
                const __m512d bp = _mm512_add_pd(_mm512_mul_pd(A[h], bd), _mm512_mul_pd(B[h], hp));
                const __m512d lp = _mm512_add_pd(_mm512_add_pd(lw, _mm512_mul_pd(B[h], bd)), _mm512_mul_pd(C[h], hp));
                nb[ch][h] = _mm512_sub_pd(_mm512_mul_pd(two, bp), bd);
                nl[ch][h] = _mm512_sub_pd(_mm512_mul_pd(two, lp), lw);
                out[ch][h] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(M0[h], x[ch][h]), _mm512_mul_pd(M1[h], bp)),
                                           _mm512_mul_pd(M2[h], lp));
            }
        }
        bool tiny_state = true;
        if constexpr (!Mixed) {
            // The smallest magnitude of every new state, lane by lane, over
            // the lanes that hold a section on a real frame.
            __m512d smallest = one;
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h) {
                __mmask8 lanes = h == 0 ? used : 0xFF;
                if constexpr (kEdge) lanes &= valid[h];
#pragma GCC unroll 2
                for (int ch = 0; ch < 2; ++ch)
                    smallest = _mm512_min_pd(smallest, _mm512_mask_range_pd(one, lanes, nb[ch][h], nl[ch][h], 0x0A));
            }
            tiny_state = _mm512_cmp_pd_mask(smallest, tiny, _CMP_LT_OQ) != 0;
        }
        if (__builtin_expect(tiny_state, Mixed)) {
#pragma GCC unroll 2
            for (int ch = 0; ch < 2; ++ch)
#pragma GCC unroll 4
                for (int h = Lo; h <= Hi; ++h) {
                    nb[ch][h] = flush(nb[ch][h], tiny);
                    nl[ch][h] = flush(nl[ch][h], tiny);
                }
        }
#pragma GCC unroll 2
        for (int ch = 0; ch < 2; ++ch) {
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h) {
                if constexpr (kEdge || Mixed) {
                    __mmask8 update = active[ch][h];
                    if constexpr (kEdge) update &= valid[h];
                    band[ch][h] = _mm512_mask_mov_pd(band[ch][h], update, nb[ch][h]);
                    low[ch][h] = _mm512_mask_mov_pd(low[ch][h], update, nl[ch][h]);
                    // Only sections of one channel pass the other one through;
                    // otherwise a lane without a real frame hands its output
                    // only to lanes without one either.
                    y[ch][h] = Mixed ? _mm512_mask_mov_pd(x[ch][h], active[ch][h], out[ch][h]) : out[ch][h];
                } else {
                    band[ch][h] = nb[ch][h];
                    low[ch][h] = nl[ch][h];
                    y[ch][h] = out[ch][h];
                }
            }
        }
        if constexpr (Mixed) {
#pragma GCC unroll 4
            for (int h = Lo; h <= Hi; ++h) {
                mid_side(y[0][h], y[1][h], from_ms[h], half);
            }
        }
        if constexpr (Hi == H - 1) {
            if (!kEdge || t >= g - 1) {
#pragma GCC unroll 2
                for (int ch = 0; ch < 2; ++ch)
                    _mm_storeh_pd(io[ch] + (t - (g - 1)), _mm512_extractf64x2_pd(y[ch][H - 1], 3));
            }
        }
    };
    auto steps_between = [&]<bool kEdge, int Lo, int Hi>(uint32_t begin, uint32_t end)
                             ZENDRI_AVX512 __attribute__((always_inline)) {
        for (uint32_t t = begin; t < end; ++t) step.template operator()<kEdge, Lo, Hi>(t);
    };

    // Vector h holds sections 8h - first to 8h + 7 - first and so has a real
    // frame from step 8h - first (when its lowest section starts) until step
    // frames + 8h + 7 - first (when its highest one is done). Between those
    // points the vectors in use do not change, and each stretch runs with
    // them fixed; the middle one, where every lane is real, without masks.
    const uint32_t steps = frames + g - 1;
    const auto starts = [&](int h) { return 8 * h > int(first) ? uint32_t(8 * h - int(first)) : 0u; };
    const auto ends = [&](int h) { return frames + uint32_t(8 * h + 7) - first; };
    for (uint32_t t = 0; t < steps;) {
        if (t >= g - 1 && t < frames) {
            steps_between.template operator()<false, 0, H - 1>(t, frames);
            t = frames;
            continue;
        }
        int lo = 0, hi = 0;
        while (lo < H - 1 && ends(lo) <= t) ++lo;
        while (hi < H - 1 && starts(hi + 1) <= t) ++hi;
        uint32_t end = std::min(steps, ends(lo));
        if (hi < H - 1) end = std::min(end, starts(hi + 1));
        if (t < g - 1 && g - 1 < frames) end = std::min(end, g - 1);
        with_range<H>(lo, hi, [&]<int Lo, int Hi>() ZENDRI_AVX512 __attribute__((always_inline)) {
            steps_between.template operator()<true, Lo, Hi>(t, end);
        });
        t = end;
    }

    for (int ch = 0; ch < 2; ++ch)
        for (int h = 0; h < H; ++h) {
            _mm512_store_pd(st[ch][0] + 8 * h, band[ch][h]);
            _mm512_store_pd(st[ch][1] + 8 * h, low[ch][h]);
        }
    for (uint32_t j = 0; j < g; ++j)
        for (int ch = 0; ch < 2; ++ch) {
            if (!(f[j].lanes & (1 << ch))) continue;
            f[j].states[ch]->band = st[ch][0][first + j];
            f[j].states[ch]->low = st[ch][1][first + j];
        }
}

// The wavefront for g sections: the fewest vectors that hold them.
template <bool Mixed, bool Moving>
ZENDRI_AVX512 void run_sized_avx512(const Flat* f, uint32_t g, double* l, double* r, uint32_t frames,
                      const Bank::MovingCoefficients* moving, uint32_t moving_sections) noexcept {
    if (g > 16) {
        run_group_avx512<3, Mixed, Moving>(f, g, l, r, frames, moving, moving_sections);
    } else if (g > 8) {
        run_group_avx512<2, Mixed, Moving>(f, g, l, r, frames, moving, moving_sections);
    } else if (g > 0) {
        run_group_avx512<1, Mixed, Moving>(f, g, l, r, frames, moving, moving_sections);
    }
}

bool all_stereo(const Flat* f, uint32_t g) noexcept {
    for (uint32_t j = 0; j < g; ++j)
        if (f[j].lanes != 3 || f[j].to_mid_side || f[j].from_mid_side) return false;
    return true;
}

ZENDRI_AVX512 void run_wavefront_avx512(const Flat* f, uint32_t g, double* l, double* r, uint32_t frames,
                          const Bank::MovingCoefficients* moving = nullptr, uint32_t moving_sections = 0) noexcept {
    const bool mixed = !all_stereo(f, g);
    if (moving != nullptr) {
        if (mixed) {
            run_sized_avx512<true, true>(f, g, l, r, frames, moving, moving_sections);
        } else {
            run_sized_avx512<false, true>(f, g, l, r, frames, moving, moving_sections);
        }
    } else if (mixed) {
        run_sized_avx512<true, false>(f, g, l, r, frames, nullptr, 0);
    } else {
        run_sized_avx512<false, false>(f, g, l, r, frames, nullptr, 0);
    }
}

#undef ZENDRI_AVX512

// The detectors of up to 24 stereo bands that listen to the EQ's own input,
// run side by side over a block: a band-pass section per channel, the stereo
// level and the RMS smoother, the arithmetic of Detector::tick lane by lane.
// Any non-finite value is counted as a fault, which makes the caller redo the
// block sample by sample.
__attribute__((target("avx512f"))) void listen_stereo_avx512(Detector* const* d, uint32_t count, const double* l,
                                                               const double* r, uint32_t frames,
                                                               double (*levels)[kBandCount], const uint32_t* slot,
                                                               uint64_t& faults) noexcept {
    constexpr int H = 3;
    alignas(64) double ca[24] = {}, cb[24] = {}, cc[24] = {}, c0[24] = {}, c1[24] = {}, c2[24] = {};
    alignas(64) double hb[2][24] = {}, hl[2][24] = {}, rms[24] = {}, rm[24] = {}, ri[24] = {};
    Detector::Lane lanes[24];
    for (uint32_t j = 0; j < count; ++j) {
        const Detector::Lane& lane = lanes[j] = d[j]->lane();
        const Section& s = lane.filter;
        ca[j] = s.a, cb[j] = s.b, cc[j] = s.c, c0[j] = s.m0, c1[j] = s.m1, c2[j] = s.m2;
        for (int ch = 0; ch < 2; ++ch) hb[ch][j] = lane.histories[ch].band, hl[ch][j] = lane.histories[ch].low;
        rms[j] = lane.rms, rm[j] = lane.root_memory, ri[j] = lane.root_input;
    }
    const int used = static_cast<int>((count + 7) / 8);
    __m512d A[H], B[H], C[H], M0[H], M1[H], M2[H], band[2][H], low[2][H], level[H], RM[H], RI[H], y[2][H];
    for (int h = 0; h < used; ++h) {
        A[h] = _mm512_load_pd(ca + 8 * h), B[h] = _mm512_load_pd(cb + 8 * h), C[h] = _mm512_load_pd(cc + 8 * h);
        M0[h] = _mm512_load_pd(c0 + 8 * h), M1[h] = _mm512_load_pd(c1 + 8 * h), M2[h] = _mm512_load_pd(c2 + 8 * h);
        for (int ch = 0; ch < 2; ++ch) band[ch][h] = _mm512_load_pd(hb[ch] + 8 * h), low[ch][h] = _mm512_load_pd(hl[ch] + 8 * h);
        level[h] = _mm512_load_pd(rms + 8 * h), RM[h] = _mm512_load_pd(rm + 8 * h), RI[h] = _mm512_load_pd(ri + 8 * h);
        y[0][h] = y[1][h] = _mm512_setzero_pd();
    }
    const __m512d two = _mm512_set1_pd(2.0), half = _mm512_set1_pd(0.5);
    const __m512d tiny = _mm512_set1_pd(1e-300), quiet = _mm512_set1_pd(1e-150);
    const __m512d zero = _mm512_setzero_pd();
    __m512d bad = zero;  // x - x: 0 while everything stays finite
    alignas(64) double out[24];
    for (uint32_t t = 0; t < frames; ++t) {
        const __m512d x[2] = {_mm512_set1_pd(l[t]), _mm512_set1_pd(r[t])};
        for (int h = 0; h < used; ++h) {
            for (int ch = 0; ch < 2; ++ch) {
                const __m512d bd = band[ch][h], lw = low[ch][h];
                const __m512d hp = _mm512_sub_pd(x[ch], lw);
                const __m512d bp = _mm512_add_pd(_mm512_mul_pd(A[h], bd), _mm512_mul_pd(B[h], hp));
                const __m512d lp = _mm512_add_pd(_mm512_add_pd(lw, _mm512_mul_pd(B[h], bd)), _mm512_mul_pd(C[h], hp));
                const __m512d nb = _mm512_sub_pd(_mm512_mul_pd(two, bp), bd);
                const __m512d nl = _mm512_sub_pd(_mm512_mul_pd(two, lp), lw);
                const __m512d out_y = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(M0[h], x[ch]), _mm512_mul_pd(M1[h], bp)),
                                                    _mm512_mul_pd(M2[h], lp));
                bad = _mm512_add_pd(bad, _mm512_add_pd(_mm512_sub_pd(out_y, out_y),
                                                       _mm512_add_pd(_mm512_sub_pd(nb, nb), _mm512_sub_pd(nl, nl))));
                band[ch][h] = _mm512_maskz_mov_pd(~_mm512_cmp_pd_mask(_mm512_abs_pd(nb), tiny, _CMP_LT_OQ), nb);
                low[ch][h] = _mm512_maskz_mov_pd(~_mm512_cmp_pd_mask(_mm512_abs_pd(nl), tiny, _CMP_LT_OQ), nl);
                y[ch][h] = out_y;
            }
            const __m512d power =
                _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(y[0][h], y[0][h]), _mm512_mul_pd(y[1][h], y[1][h])), half);
            const __m512d memory = _mm512_mul_pd(RM[h], level[h]);
            const __m512d input = _mm512_mul_pd(RI[h], _mm512_sqrt_pd(power));
            const __m512d next =
                _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(memory, memory), _mm512_mul_pd(input, input)));
            level[h] = _mm512_maskz_mov_pd(~_mm512_cmp_pd_mask(next, quiet, _CMP_LT_OQ), next);
            _mm512_storeu_pd(out + 8 * h, level[h]);
        }
        for (uint32_t j = 0; j < count; ++j) levels[t][slot[j]] = out[j];
    }
    alignas(64) double fy[2][24];
    for (int h = 0; h < used; ++h) {
        for (int ch = 0; ch < 2; ++ch) {
            _mm512_store_pd(hb[ch] + 8 * h, band[ch][h]);
            _mm512_store_pd(hl[ch] + 8 * h, low[ch][h]);
            _mm512_store_pd(fy[ch] + 8 * h, y[ch][h]);
        }
        _mm512_store_pd(rms + 8 * h, level[h]);
    }
    for (uint32_t j = 0; j < count; ++j) {
        Detector::Lane& lane = lanes[j];
        for (int ch = 0; ch < 2; ++ch) lane.histories[ch] = Integrators{hb[ch][j], hl[ch][j]};
        if (frames > 0) lane.filtered = {fy[0][j], fy[1][j]};
        lane.rms = rms[j];
        d[j]->resume(lane);
    }
    alignas(64) double check[8];
    _mm512_store_pd(check, bad);
    double sum = 0;
    for (double v : check) sum += v;
    if (sum != 0) count_fault(faults);  // the caller sees it and starts the block again
}

bool avx512_available() noexcept {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return available;
}

bool avx2_available() noexcept {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

std::atomic<Kernel> forced{Kernel::Automatic};

Kernel chosen_kernel() noexcept {
    const Kernel k = forced.load(std::memory_order_relaxed);
    if (k != Kernel::Automatic) return k;
    if (avx512_available()) return Kernel::Avx512;
    if (avx2_available()) return Kernel::Avx2;
    return Kernel::Portable;
}

}  // namespace

Kernel active_kernel() noexcept { return chosen_kernel(); }

bool force_kernel(Kernel kernel) noexcept {
    if ((kernel == Kernel::Avx512 && !avx512_available()) || (kernel == Kernel::Avx2 && !avx2_available())) return false;
    forced.store(kernel, std::memory_order_relaxed);
    return true;
}

namespace {

// Magnitudes compared as integers: the same order as the values, and NaN
// above infinity, so the largest one is not finite when some value is not.
inline uint64_t magnitude_bits(double v) noexcept { return std::bit_cast<uint64_t>(v) & INT64_MAX; }

template <typename T>
double widen_portable(const T* in, double* out, uint32_t frames) noexcept {
    uint64_t largest = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        out[i] = static_cast<double>(in[i]);
        largest = std::max(largest, magnitude_bits(out[i]));
    }
    return std::bit_cast<double>(largest);
}

inline __mmask8 tail_mask(uint32_t left) noexcept { return left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1); }

__attribute__((target("avx512f"))) double widen_avx512(const float* in, double* out, uint32_t frames) noexcept {
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    __m512i largest = _mm512_setzero_si512();
    for (uint32_t i = 0; i < frames; i += 8) {
        const __mmask8 m = tail_mask(frames - i);
        const __m512d v = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(m, in + i)));
        _mm512_mask_storeu_pd(out + i, m, v);
        largest = _mm512_max_epu64(largest, _mm512_and_si512(_mm512_castpd_si512(v), magnitude));
    }
    return std::bit_cast<double>(_mm512_reduce_max_epu64(largest));
}

__attribute__((target("avx512f"))) double widen_avx512(const double* in, double* out, uint32_t frames) noexcept {
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    __m512i largest = _mm512_setzero_si512();
    for (uint32_t i = 0; i < frames; i += 8) {
        const __mmask8 m = tail_mask(frames - i);
        const __m512d v = _mm512_maskz_loadu_pd(m, in + i);
        _mm512_mask_storeu_pd(out + i, m, v);
        largest = _mm512_max_epu64(largest, _mm512_and_si512(_mm512_castpd_si512(v), magnitude));
    }
    return std::bit_cast<double>(_mm512_reduce_max_epu64(largest));
}

__attribute__((target("avx512f"))) double scale_avx512(double* samples, double factor, uint32_t frames) noexcept {
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    const __m512d f = _mm512_set1_pd(factor);
    __m512i largest = _mm512_setzero_si512();
    for (uint32_t i = 0; i < frames; i += 8) {
        const __mmask8 m = tail_mask(frames - i);
        const __m512d v = _mm512_mul_pd(_mm512_maskz_loadu_pd(m, samples + i), f);
        _mm512_mask_storeu_pd(samples + i, m, v);
        largest = _mm512_max_epu64(largest, _mm512_and_si512(_mm512_castpd_si512(v), magnitude));
    }
    return std::bit_cast<double>(_mm512_reduce_max_epu64(largest));
}

__attribute__((target("avx512f"))) void narrow_avx512(const double* in, float* out, uint32_t frames) noexcept {
    for (uint32_t i = 0; i < frames; i += 8) {
        const __mmask8 m = tail_mask(frames - i);
        const __m256 v = _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(m, in + i));
        _mm512_mask_storeu_ps(out + i, m, _mm512_castps256_ps512(v));
    }
}

}  // namespace

double widen(const float* in, double* out, uint32_t frames) noexcept {
    if (chosen_kernel() == Kernel::Avx512) return widen_avx512(in, out, frames);
    return widen_portable(in, out, frames);
}

double widen(const double* in, double* out, uint32_t frames) noexcept {
    if (chosen_kernel() == Kernel::Avx512) return widen_avx512(in, out, frames);
    return widen_portable(in, out, frames);
}

double scale(double* samples, double factor, uint32_t frames) noexcept {
    if (chosen_kernel() == Kernel::Avx512) return scale_avx512(samples, factor, frames);
    uint64_t largest = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        samples[i] *= factor;
        largest = std::max(largest, magnitude_bits(samples[i]));
    }
    return std::bit_cast<double>(largest);
}

void narrow(const double* in, float* out, uint32_t frames) noexcept {
    if (chosen_kernel() == Kernel::Avx512) return narrow_avx512(in, out, frames);
    for (uint32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(in[i]);
}

void narrow(const double* in, double* out, uint32_t frames) noexcept { std::copy_n(in, frames, out); }

namespace {

// The active sections in signal order. For each band, the index of its first
// section goes into first_section.
uint32_t flatten(Bank& bank, Flat* flat, uint32_t* first_section) noexcept {
    uint32_t n = 0;
    for (uint32_t k = 0; k < bank.count; ++k) {
        Band& band = bank.bands[bank.active[k]];
        first_section[k] = n;
        if (band.placement > 4) continue;
        const bool mixed = band.placement == 3 || band.placement == 4;
        uint8_t lanes = 1;
        if (band.placement == 0 && bank.channels == 2) lanes = 3;
        if (band.placement == 2 || band.placement == 4) lanes = 2;
        for (uint32_t i = 0; i < band.count; ++i)
            flat[n++] = Flat{&band.sections[i], {&band.states[0][i], &band.states[1][i]}, lanes,
                             mixed && i == 0, mixed && i + 1 == band.count};
    }
    return n;
}

uint32_t section_count(const Bank& bank) noexcept {
    uint32_t n = 0;
    for (uint32_t k = 0; k < bank.count; ++k) n += bank.bands[bank.active[k]].count;
    return n;
}

}  // namespace

void Bank::run_static(double* l, double* r, uint32_t frames) noexcept {
    if (bypass || frames == 0) return;
    Flat flat[kBandCount * kMaxSections];
    uint32_t first_section[kBandCount];
    const uint32_t n = flatten(*this, flat, first_section);
    const Kernel kernel = chosen_kernel();
    for (uint32_t first = 0; first < n;) {
        const uint32_t left = n - first;
        if (kernel == Kernel::Avx512) {
            const uint32_t g = std::min(kWavefront, left);
            run_wavefront_avx512(flat + first, g, l, r, frames);
            first += g;
            continue;
        }
        const uint32_t g = std::min(kGroup, left);
        if (kernel == Kernel::Avx2 && all_stereo(flat + first, g)) {
            run_stereo_group_avx2(flat + first, g, l, r, frames);
        } else {
            run_group(flat + first, g, l, r, frames);
        }
        first += g;
    }
}

bool Bank::dynamic_block_possible(uint32_t frames) const noexcept {
    if (bypass || frames == 0 || frames > kDynamicBlock || chosen_kernel() != Kernel::Avx512) return false;
    if (section_count(*this) > kWavefront) return false;
    // A band whose return ends inside the block may leave the active list.
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t returning = bands[active[k]].dynamics.returning();
        if (returning != 0 && returning <= frames) return false;
    }
    return true;
}

void Bank::run_dynamic(double* l, double* r, const double* sc0, const double* sc1, uint32_t sc_channels,
                       uint32_t frames, uint64_t& faults, MovingCoefficients& moving) noexcept {
    Flat flat[kWavefront];
    uint32_t first_section[kBandCount];
    const uint32_t n = flatten(*this, flat, first_section);
    uint32_t moving_sections = 0;
    for (uint32_t k = 0; k < count; ++k)
        if (bands[active[k]].dynamics.running()) moving_sections |= 1u << first_section[k];
    const uint32_t first_lane = wavefront_first_lane(n);
    // The detectors first, over the whole block: they hear only the input.
    // The steady stereo ones run side by side, the others one by one.
    Detector* side_by_side[kBandCount];
    uint32_t slot[kBandCount];
    uint32_t together = 0;
    for (uint32_t k = 0; k < count; ++k) {
        Dynamics& d = bands[active[k]].dynamics;
        if (!d.listening()) continue;  // returning bands do not listen
        if (d.listens_side_by_side()) {
            side_by_side[together] = &d.detector();
            slot[together++] = k;
            continue;
        }
        for (uint32_t t = 0; t < frames; ++t) moving.levels[t][k] = d.listen(sc_channels, faults, l[t], r[t], sc0[t], sc1[t]);
    }
    if (together != 0) listen_stereo_avx512(side_by_side, together, l, r, frames, moving.levels, slot, faults);
    // Then the gains, frame by frame, as tick() moves them; section p's
    // coefficients for frame t go to wavefront step t + p. No band turns
    // neutral within the block (dynamic_block_possible).
    for (uint32_t t = 0; t < frames; ++t) {
        for (uint32_t k = 0; k < count; ++k) {
            Band& band = bands[active[k]];
            Dynamics& d = band.dynamics;
            if (!d.running()) continue;
            d.follow(d.enabled() ? moving.levels[t][k] : 0.0);
            d.update_section(band.sections[0]);
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t p = first_section[k];
            if (!(moving_sections & (1u << p))) continue;
            const Section& s = bands[active[k]].sections[0];
            const uint32_t lane = first_lane + p;  // the wavefront's lane of section p
            moving.values[0][t + p][lane] = s.a;
            moving.values[1][t + p][lane] = s.b;
            moving.values[2][t + p][lane] = s.c;
            moving.values[3][t + p][lane] = s.m0;
            moving.values[4][t + p][lane] = s.m1;
            moving.values[5][t + p][lane] = s.m2;
        }
    }
    run_wavefront_avx512(flat, n, l, r, frames, &moving, moving_sections);
}

bool Bank::states_finite() const noexcept {
    double sum = 0;  // x - x is 0 for finite x and NaN otherwise
    for (uint32_t k = 0; k < count; ++k) {
        const Band& band = bands[active[k]];
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t i = 0; i < band.count; ++i)
                sum += (band.states[ch][i].band - band.states[ch][i].band) + (band.states[ch][i].low - band.states[ch][i].low);
    }
    return sum == 0;
}

}  // namespace zendri::eq::dsp
