#include "engine/media/resample/rate_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>

#include "engine/media/resample/bessel.h"

namespace zendri {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPassband = 0.955;    // cutoff as a fraction of the lower Nyquist frequency
constexpr double kZeroCrossings = 32;  // half-width in zero crossings of the sinc
constexpr double kMaxHalfWidth = 256;  // input samples
constexpr double kHalfBeta = 4.5;      // Kaiser beta 9
// Taps of the widest kernel: twice the largest half-width, rounded up to 8.
constexpr int kMaxTaps = (2 * static_cast<int>(kMaxHalfWidth) + 7) & ~7;
constexpr double kSeriesTolerance = 1e-17;
constexpr int kSeriesTerms = 63;

// The build targets the x86-64 baseline, where std::fma is a library call.
// Processors with AVX2 and FMA (and those with AVX-512) take the vector paths
// below; the rest take the portable path. The final multiply-add rounds once
// on all of them, and the dot products are plain products and sums kept in
// the same lanes and added in the same order, so they give the same bits.
// Decided while the program loads, so that the audio thread never meets a
// guarded first initialisation.
struct Isa {
    bool avx2 = false;
    bool avx512 = false;
};

Isa detect_isa() noexcept {
    __builtin_cpu_init();  // may run before main
    Isa isa;
    isa.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    isa.avx512 = isa.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                 __builtin_cpu_supports("avx512vl");
    return isa;
}

const Isa gIsa = detect_isa();

#define ZENDRI_AVX2 __attribute__((target("avx2,fma")))
#define ZENDRI_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))

// Row index of a fraction: frac * 1024 truncated and clamped to 0 .. 1023;
// t is what is left of frac * 1024 past it.
inline int row_index(double frac, float& t) noexcept {
    const double p = frac * RateKernel::kPositions;
    int i = 0;
    if (p >= RateKernel::kPositions - 1)
        i = RateKernel::kPositions - 1;
    else if (p > 0.0)
        i = static_cast<int>(p);
    t = static_cast<float>(p - i);
    return i;
}

// Where one output frame of a run reads: its two input windows, its row and
// the interpolation weight between that row and the next.
struct Window {
    const float* left;
    const float* right;
    const float* row;
    float t;
};

inline Window locate(const RateKernel& k, const float* left, const float* right, int64_t origin,
                     double position) noexcept {
    const double whole = std::floor(position);
    Window w;
    const int i = row_index(position - whole, w.t);
    w.row = k.table.data() + static_cast<std::size_t>(i) * 2 * static_cast<std::size_t>(k.taps);
    const int64_t at = static_cast<int64_t>(whole) - origin - k.taps_before;
    w.left = left + at;
    w.right = right + at;
    return w;
}

// Frames on a whole row (t = 0) need no difference sums: fma(0, e, c) is c
// itself whenever e is finite and c is neither -0 nor subnormal. A finite e
// is what the run's input limit (finite_input_bits) ensures. Without
// flush-to-zero a sum is never -0 (the sums start at +0, and a sum is -0 only
// when both addends are), but with it a tiny negative sum flushes to -0, and
// fma(0, e, -0) then takes its sign from e; a processor treating subnormal
// inputs as zero reads a subnormal c as a zero too. Such frames, and every
// frame of a run whose input is not within the limit, take the whole form.
inline bool is_zero(float t) noexcept { return (std::bit_cast<uint32_t>(t) & 0x7fffffffu) == 0; }

inline bool zero_weight_keeps(float c) noexcept {
    const uint32_t b = std::bit_cast<uint32_t>(c);
    return b == 0 || (b & 0x7f800000u) != 0;
}

// Whether every sample of the input frames a run reads, found from its
// lowest and highest positions, is within the kernel's input limit, as
// `within` (one of the within_limit forms) checks a stretch of samples;
// false too when the frames lie so far apart that checking them would cost
// more than the frames themselves.
template <class Within>
inline bool span_within_limit(const RateKernel& k, const float* left, const float* right, int64_t origin, double lo,
                              double hi, std::size_t count, Within within) noexcept {
    const int64_t first = static_cast<int64_t>(std::floor(lo)) - origin - k.taps_before;
    const int64_t end = static_cast<int64_t>(std::floor(hi)) - origin - k.taps_before + k.taps;
    const auto length = static_cast<std::size_t>(end - first);
    return length <= count * static_cast<std::size_t>(k.taps) &&
           within(left + first, length, k.finite_input_bits) && within(right + first, length, k.finite_input_bits);
}

bool within_limit_portable(const float* x, std::size_t n, uint32_t limit) noexcept {
    uint32_t widest = 0;
    for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, std::bit_cast<uint32_t>(x[i]) & 0x7fffffffu);
    return widest <= limit;  // NaN and infinity lie above every finite limit
}

// Whether every sample a run reads is within the kernel's input limit.
bool input_within_limit_portable(const RateKernel& k, const float* left, const float* right, int64_t origin,
                                 const double* positions, std::size_t count) noexcept {
    if (count == 0) return false;
    double lo = positions[0], hi = positions[0];
    for (std::size_t n = 1; n < count; ++n) {
        lo = std::min(lo, positions[n]);
        hi = std::max(hi, positions[n]);
    }
    return span_within_limit(k, left, right, origin, lo, hi, count, within_limit_portable);
}

void read2_portable(const float* l, const float* r, const float* co, int taps, float t, float& ol,
                    float& orr) noexcept {
    float c, e;
    rate_kernel_detail::dot2_portable(l, co, co + taps, taps, c, e);
    ol = std::fma(t, e, c);
    rate_kernel_detail::dot2_portable(r, co, co + taps, taps, c, e);
    orr = std::fma(t, e, c);
}

void run_portable(const RateKernel& k, const float* left, const float* right, int64_t origin,
                  const double* positions, std::size_t count, float* out) noexcept {
    // Checked when a frame on a whole row first asks: runs that meet none
    // skip the check.
    int within = -1;
    auto within_limit = [&] {
        if (within < 0) within = input_within_limit_portable(k, left, right, origin, positions, count);
        return within == 1;
    };
    for (std::size_t n = 0; n < count; ++n) {
        const Window w = locate(k, left, right, origin, positions[n]);
        if (is_zero(w.t) && within_limit()) {
            const float cl = rate_kernel_detail::dot_portable(w.left, w.row, k.taps);
            const float cr = rate_kernel_detail::dot_portable(w.right, w.row, k.taps);
            if (zero_weight_keeps(cl) && zero_weight_keeps(cr)) {
                out[2 * n] = cl;
                out[2 * n + 1] = cr;
                continue;
            }
        }
        read2_portable(w.left, w.right, w.row, k.taps, w.t, out[2 * n], out[2 * n + 1]);
    }
}

// Every vector path keeps lanes 0-3 of each group of eight products in one
// accumulator and lanes 4-7 in the other, then adds the two lane-wise and the
// four sums pairwise, so they round as the portable path does.
ZENDRI_AVX2 inline float hsum8(__m256 v) noexcept {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(s, _mm_movehdup_ps(s));  // s0+s1, _, s2+s3, _
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

ZENDRI_AVX2 float read_avx2(const float* in, const float* co, const float* di, int taps, float t) noexcept {
    __m256 c = _mm256_setzero_ps();
    __m256 e = _mm256_setzero_ps();
    for (int k = 0; k < taps; k += 8) {
        const __m256 x = _mm256_loadu_ps(in + k);
        c = _mm256_add_ps(c, _mm256_mul_ps(x, _mm256_loadu_ps(co + k)));
        e = _mm256_add_ps(e, _mm256_mul_ps(x, _mm256_loadu_ps(di + k)));
    }
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(t), _mm_set_ss(hsum8(e)), _mm_set_ss(hsum8(c))));
}

ZENDRI_AVX2 void read2_avx2(const float* l, const float* r, const float* co, const float* di, int taps, float t,
                            float& ol, float& orr) noexcept {
    __m256 cl = _mm256_setzero_ps(), el = _mm256_setzero_ps();
    __m256 cr = _mm256_setzero_ps(), er = _mm256_setzero_ps();
    for (int k = 0; k < taps; k += 8) {
        const __m256 vc = _mm256_loadu_ps(co + k);
        const __m256 vd = _mm256_loadu_ps(di + k);
        const __m256 xl = _mm256_loadu_ps(l + k);
        const __m256 xr = _mm256_loadu_ps(r + k);
        cl = _mm256_add_ps(cl, _mm256_mul_ps(xl, vc));
        el = _mm256_add_ps(el, _mm256_mul_ps(xl, vd));
        cr = _mm256_add_ps(cr, _mm256_mul_ps(xr, vc));
        er = _mm256_add_ps(er, _mm256_mul_ps(xr, vd));
    }
    const __m128 vt = _mm_set_ss(t);
    ol = _mm_cvtss_f32(_mm_fmadd_ss(vt, _mm_set_ss(hsum8(el)), _mm_set_ss(hsum8(cl))));
    orr = _mm_cvtss_f32(_mm_fmadd_ss(vt, _mm_set_ss(hsum8(er)), _mm_set_ss(hsum8(cr))));
}

// The reductions of a run reduce many accumulators at once: the same three
// rounds of additions as hsum8, with the lanes of several sums shuffled
// side by side. Per 128-bit lane: a0+a1, a2+a3, b0+b1, b2+b3.
ZENDRI_AVX2 inline __m256 add_pairs(__m256 a, __m256 b) noexcept {
    return _mm256_add_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Lanes 0-3 plus lanes 4-7 of a, then of b.
ZENDRI_AVX2 inline __m256 add_halves(__m256 a, __m256 b) noexcept {
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// Two output frames, each in four accumulators (coefficients and
// differences of each channel); as in the AVX-512 groups, frames on the same
// row (`same_row`) or the same window (`same_window`) share those loads. Low
// half of the result: cl a, cr a, cl b, cr b; high half: the el and er,
// which frames on whole rows leave out (`diffs` false).
template <bool same_row, bool same_window, bool diffs>
ZENDRI_AVX2 inline __m256 two_frames(const Window& a, const Window& b, int taps) noexcept {
    __m256 cl0 = _mm256_setzero_ps(), el0 = cl0, cr0 = cl0, er0 = cl0;
    __m256 cl1 = cl0, el1 = cl0, cr1 = cl0, er1 = cl0;
    for (int j = 0; j < taps; j += 8) {
        const __m256 c0 = _mm256_loadu_ps(a.row + j);
        const __m256 l0 = _mm256_loadu_ps(a.left + j), r0 = _mm256_loadu_ps(a.right + j);
        cl0 = _mm256_add_ps(cl0, _mm256_mul_ps(l0, c0));
        cr0 = _mm256_add_ps(cr0, _mm256_mul_ps(r0, c0));
        const __m256 c1 = same_row ? c0 : _mm256_loadu_ps(b.row + j);
        const __m256 l1 = same_window ? l0 : _mm256_loadu_ps(b.left + j);
        const __m256 r1 = same_window ? r0 : _mm256_loadu_ps(b.right + j);
        cl1 = _mm256_add_ps(cl1, _mm256_mul_ps(l1, c1));
        cr1 = _mm256_add_ps(cr1, _mm256_mul_ps(r1, c1));
        if constexpr (diffs) {
            const __m256 d0 = _mm256_loadu_ps(a.row + taps + j);
            el0 = _mm256_add_ps(el0, _mm256_mul_ps(l0, d0));
            er0 = _mm256_add_ps(er0, _mm256_mul_ps(r0, d0));
            const __m256 d1 = same_row ? d0 : _mm256_loadu_ps(b.row + taps + j);
            el1 = _mm256_add_ps(el1, _mm256_mul_ps(l1, d1));
            er1 = _mm256_add_ps(er1, _mm256_mul_ps(r1, d1));
        }
    }
    return add_pairs(add_pairs(add_halves(cl0, el0), add_halves(cr0, er0)),
                     add_pairs(add_halves(cl1, el1), add_halves(cr1, er1)));
}

template <bool diffs>
ZENDRI_AVX2 inline __m256 two_frames(const Window& a, const Window& b, int taps) noexcept {
    if (a.row == b.row)
        return a.left == b.left ? two_frames<true, true, diffs>(a, b, taps)
                                : two_frames<true, false, diffs>(a, b, taps);
    return a.left == b.left ? two_frames<false, true, diffs>(a, b, taps) : two_frames<false, false, diffs>(a, b, taps);
}

// Lanes of eight sums that the whole form must give instead (zero_weight_keeps).
ZENDRI_AVX2 inline int unkept_lanes(__m256 c) noexcept {
    const __m256i bits = _mm256_castps_si256(c);
    const __m256i no_exponent =
        _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7f800000)), _mm256_setzero_si256());
    const __m256i zero = _mm256_cmpeq_epi32(bits, _mm256_setzero_si256());
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(zero, no_exponent)));
}

// Four frames' left and right sums, each reduced as hsum8 does, in the order
// out wants them.
ZENDRI_AVX2 inline __m256 four_sums(__m256 la, __m256 ra, __m256 lb, __m256 rb, __m256 lc, __m256 rc, __m256 ld,
                                    __m256 rd) noexcept {
    return add_pairs(add_pairs(add_halves(la, lc), add_halves(ra, rc)),
                     add_pairs(add_halves(lb, ld), add_halves(rb, rd)));
}

// Four frames on whole rows, without the difference sums: a and b share a
// window, c and d the next one; a and c share a row, b and d another (a
// ratio of 1/2).
ZENDRI_AVX2 inline __m256 four_whole_frames_paired(const Window& a, const Window& b, const Window& c,
                                                   int taps) noexcept {
    __m256 la = _mm256_setzero_ps(), ra = la, lb = la, rb = la, lc = la, rc = la, ld = la, rd = la;
    for (int j = 0; j < taps; j += 8) {
        const __m256 wa = _mm256_loadu_ps(a.row + j), wb = _mm256_loadu_ps(b.row + j);
        const __m256 xl = _mm256_loadu_ps(a.left + j), xr = _mm256_loadu_ps(a.right + j);
        la = _mm256_add_ps(la, _mm256_mul_ps(xl, wa));
        ra = _mm256_add_ps(ra, _mm256_mul_ps(xr, wa));
        lb = _mm256_add_ps(lb, _mm256_mul_ps(xl, wb));
        rb = _mm256_add_ps(rb, _mm256_mul_ps(xr, wb));
        const __m256 yl = _mm256_loadu_ps(c.left + j), yr = _mm256_loadu_ps(c.right + j);
        lc = _mm256_add_ps(lc, _mm256_mul_ps(yl, wa));
        rc = _mm256_add_ps(rc, _mm256_mul_ps(yr, wa));
        ld = _mm256_add_ps(ld, _mm256_mul_ps(yl, wb));
        rd = _mm256_add_ps(rd, _mm256_mul_ps(yr, wb));
    }
    return four_sums(la, ra, lb, rb, lc, rc, ld, rd);
}

// One channel of eight frames on one whole row whose windows step by two
// input frames (a ratio of 2), as eight_whole_frames_by_two does it: frame
// g + 4 reads at tap j what frame g reads at tap j + 8.
ZENDRI_AVX2 inline void eight_whole_frames_by_two(const float* x, const float* row, int taps,
                                                  __m256 (&acc)[8]) noexcept {
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) acc[g] = _mm256_setzero_ps();
    __m256 previous = _mm256_loadu_ps(row);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_loadu_ps(x + 2 * g), previous));
    for (int j = 8; j < taps; j += 8) {
        const __m256 current = _mm256_loadu_ps(row + j);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m256 s = _mm256_loadu_ps(x + 2 * g + j);
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(s, current));
            acc[g + 4] = _mm256_add_ps(acc[g + 4], _mm256_mul_ps(s, previous));
        }
        previous = current;
    }
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g)
        acc[g + 4] = _mm256_add_ps(acc[g + 4], _mm256_mul_ps(_mm256_loadu_ps(x + 2 * g + taps), previous));
}

ZENDRI_AVX2 inline void read2_whole(const RateKernel& k, const Window& w, float* out) noexcept {
    read2_avx2(w.left, w.right, w.row, w.row + k.taps, k.taps, w.t, out[0], out[1]);
}

// within_limit_portable, several lanes in flight.
ZENDRI_AVX2 bool within_limit_avx2(const float* x, std::size_t n, uint32_t limit) noexcept {
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    __m256i widest = _mm256_setzero_si256(), widest1 = widest;
    auto at = [&](std::size_t i) ZENDRI_AVX2 {
        return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), magnitude);
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        widest = _mm256_max_epu32(widest, at(i));
        widest1 = _mm256_max_epu32(widest1, at(i + 8));
    }
    widest = _mm256_max_epu32(widest, widest1);
    for (; i + 8 <= n; i += 8) widest = _mm256_max_epu32(widest, at(i));
    __m128i w = _mm_max_epu32(_mm256_castsi256_si128(widest), _mm256_extracti128_si256(widest, 1));
    w = _mm_max_epu32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_max_epu32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(w)) <= limit && within_limit_portable(x + i, n - i, limit);
}

// input_within_limit_portable, in vectors.
ZENDRI_AVX2 bool input_within_limit_avx2(const RateKernel& k, const float* left, const float* right,
                                         int64_t origin, const double* positions, std::size_t count) noexcept {
    if (count == 0) return false;
    __m256d lo = _mm256_set1_pd(positions[0]), hi = lo, lo1 = lo, hi1 = lo;
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m256d p = _mm256_loadu_pd(positions + n), q = _mm256_loadu_pd(positions + n + 4);
        lo = _mm256_min_pd(lo, p);
        hi = _mm256_max_pd(hi, p);
        lo1 = _mm256_min_pd(lo1, q);
        hi1 = _mm256_max_pd(hi1, q);
    }
    lo = _mm256_min_pd(lo, lo1);
    hi = _mm256_max_pd(hi, hi1);
    alignas(32) double l[4], h[4];
    _mm256_store_pd(l, lo);
    _mm256_store_pd(h, hi);
    double low = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    double high = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
    for (; n < count; ++n) {
        low = std::min(low, positions[n]);
        high = std::max(high, positions[n]);
    }
    return span_within_limit(k, left, right, origin, low, high, count, within_limit_avx2);
}

// Eight output frames located at a time; on whole rows of a run within the
// input limit, all eight together at a ratio of 2, four together at 1/2,
// otherwise two at a time.
ZENDRI_AVX2 void run_avx2(const RateKernel& k, const float* left, const float* right, int64_t origin,
                          const double* positions, std::size_t count, float* out) noexcept {
    const int taps = k.taps;
    int within = -1;  // as in run_portable
    auto within_limit = [&] {
        if (within < 0) within = input_within_limit_avx2(k, left, right, origin, positions, count);
        return within == 1;
    };
    Window w[8];
    for (std::size_t n = 0; n < count;) {
        std::size_t m = std::min<std::size_t>(8, count - n);
        bool whole = true;
        for (std::size_t f = 0; f < m; ++f) {
            w[f] = locate(k, left, right, origin, positions[n + f]);
            whole = whole && is_zero(w[f].t);
        }
        whole = whole && within_limit();
        float* o = out + 2 * n;
        // Stores the whole-row sums v of frames f to f + frames and gives the
        // frames whose sums cannot stand the whole form.
        auto store_whole = [&](__m256 v, std::size_t f, std::size_t frames) ZENDRI_AVX2 {
            if (frames == 4)
                _mm256_storeu_ps(o + 2 * f, v);
            else if (frames == 2)
                _mm_storeu_ps(o + 2 * f, _mm256_castps256_ps128(v));
            else
                _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * f), _mm256_castps256_ps128(v));
            const int unkept = unkept_lanes(v);
            for (std::size_t g = 0; g < frames; ++g)
                if (unkept & (3 << (2 * g))) read2_whole(k, w[f + g], o + 2 * (f + g));
        };
        bool by_two = whole && m == 8;
        for (int f = 1; f < 8 && by_two; ++f)
            by_two = w[f].row == w[0].row && w[f].left == w[0].left + 2 * f;
        if (by_two) {
            __m256 l[8], r[8];
            eight_whole_frames_by_two(w[0].left, w[0].row, taps, l);
            eight_whole_frames_by_two(w[0].right, w[0].row, taps, r);
            store_whole(four_sums(l[0], r[0], l[1], r[1], l[2], r[2], l[3], r[3]), 0, 4);
            store_whole(four_sums(l[4], r[4], l[5], r[5], l[6], r[6], l[7], r[7]), 4, 4);
            n += 8;
            continue;
        }
        // Out of step with the pairs of a ratio of 1/2 by one frame: that
        // frame alone, so that the next eight pair up.
        if (whole && m == 8 && w[0].left != w[1].left && w[1].left == w[2].left) m = 1;
        for (std::size_t f = 0; f < m; f += 2) {
            const Window& a = w[f];
            const bool pair = f + 1 < m;
            const Window& b = pair ? w[f + 1] : a;
            if (whole && f + 4 <= m && a.left == b.left && w[f + 2].left == w[f + 3].left && w[f + 2].row == a.row &&
                w[f + 3].row == b.row) {
                store_whole(four_whole_frames_paired(a, b, w[f + 2], taps), f, 4);
                f += 2;
                continue;
            }
            if (whole) {
                store_whole(two_frames<false>(a, b, taps), f, pair ? 2 : 1);
                continue;
            }
            const __m256 sums = two_frames<true>(a, b, taps);
            const __m128 t = _mm_set_ps(b.t, b.t, a.t, a.t);
            const __m128 lo = _mm256_castps256_ps128(sums), hi = _mm256_extractf128_ps(sums, 1);
            const __m128 o4 = _mm_fmadd_ps(t, hi, lo);
            if (pair)
                _mm_storeu_ps(o + 2 * f, o4);
            else
                _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * f), o4);
        }
        n += m;
    }
}

// Per 128-bit lane: a0+a1, a2+a3, b0+b1, b2+b3.
ZENDRI_AVX512 inline __m512 add_pairs(__m512 a, __m512 b) noexcept {
    return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// A row's eight coefficients (low half) and eight differences (high half)
// at tap j, so that one product serves both for each channel.
ZENDRI_AVX512 inline __m512 row_at(const float* row, int taps, int j) noexcept {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(row + j)), _mm256_loadu_ps(row + taps + j), 1);
}

// Eight samples of one channel at tap j, in both halves.
ZENDRI_AVX512 inline __m512 samples_at(const float* plane, int j) noexcept {
    return _mm512_broadcast_f32x8(_mm256_loadu_ps(plane + j));
}

ZENDRI_AVX512 inline void accumulate(__m512 x, __m512 w, __m512& acc) noexcept {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(x, w));
}

// Per frame, lanes 0-3 plus lanes 4-7 of each eight: left coefficients, left
// differences, right coefficients, right differences.
ZENDRI_AVX512 inline __m512 add_halves(__m512 al, __m512 ar) noexcept {
    return _mm512_add_ps(_mm512_shuffle_f32x4(al, ar, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(al, ar, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Four output frames whose windows and rows are given, one accumulator per
// frame and channel. Loads, not arithmetic, bound this loop, so frames that
// share a row or a window share its loads: with `rows` 1 all four use the
// first frame's row, with 2 frames 2 and 3 use those of frames 0 and 1 (a
// ratio of 2 or of 1/2); with `shared_windows` frames 1 and 3 read the windows
// of frames 0 and 2 (a ratio of 1/2). The arithmetic is the same in every
// case. The result holds, in quarters, the coefficient sums of the left
// channel for the four frames, the difference sums of the left, then the
// same for the right.
template <int rows, bool shared_windows>
ZENDRI_AVX512 inline __m512 four_frames(const float* const* l, const float* const* r, const float* const* row,
                                        int taps) noexcept {
    __m512 al0 = _mm512_setzero_ps(), ar0 = al0, al1 = al0, ar1 = al0, al2 = al0, ar2 = al0, al3 = al0, ar3 = al0;
    const float *l0 = l[0], *l1 = l[1], *l2 = l[2], *l3 = l[3];
    const float *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3];
    const float *q0 = row[0], *q1 = row[1], *q2 = row[2], *q3 = row[3];
    for (int j = 0; j < taps; j += 8) {
        const __m512 w0 = row_at(q0, taps, j);
        const __m512 w1 = rows == 1 ? w0 : row_at(q1, taps, j);
        const __m512 w2 = rows == 1 ? w0 : rows == 2 ? w0 : row_at(q2, taps, j);
        const __m512 w3 = rows == 1 ? w0 : rows == 2 ? w1 : row_at(q3, taps, j);
        const __m512 xl0 = samples_at(l0, j), xr0 = samples_at(r0, j);
        accumulate(xl0, w0, al0);
        accumulate(xr0, w0, ar0);
        const __m512 xl1 = shared_windows ? xl0 : samples_at(l1, j), xr1 = shared_windows ? xr0 : samples_at(r1, j);
        accumulate(xl1, w1, al1);
        accumulate(xr1, w1, ar1);
        const __m512 xl2 = samples_at(l2, j), xr2 = samples_at(r2, j);
        accumulate(xl2, w2, al2);
        accumulate(xr2, w2, ar2);
        const __m512 xl3 = shared_windows ? xl2 : samples_at(l3, j), xr3 = shared_windows ? xr2 : samples_at(r3, j);
        accumulate(xl3, w3, al3);
        accumulate(xr3, w3, ar3);
    }
    return add_pairs(add_pairs(add_halves(al0, ar0), add_halves(al1, ar1)),
                     add_pairs(add_halves(al2, ar2), add_halves(al3, ar3)));
}

template <int rows>
ZENDRI_AVX512 inline __m512 four_frames_with_rows(const float* const* l, const float* const* r,
                                                  const float* const* row, int taps) noexcept {
    if (l[1] == l[0] && l[3] == l[2]) return four_frames<rows, true>(l, r, row, taps);
    return four_frames<rows, false>(l, r, row, taps);
}

ZENDRI_AVX512 inline __m512 four_frames(const float* const* l, const float* const* r, const float* const* row,
                                        int taps) noexcept {
    if (row[2] == row[0] && row[3] == row[1])
        return row[1] == row[0] ? four_frames_with_rows<1>(l, r, row, taps) : four_frames_with_rows<2>(l, r, row, taps);
    return four_frames_with_rows<4>(l, r, row, taps);
}

// Eight frames on whole rows, leaving out the difference sums, two frames to
// an accumulator per channel: frames 2p and 2p + 1 in the halves of
// accumulator p. With `paired` each pair shares a window and the pairs
// alternate between two rows (a ratio of 1/2), so the rows' sixteen weights
// load once for all four pairs, from `row_pair` (the two rows' weights
// eight by eight, side by side), and each window once for its pair. The result
// holds, in quarters, the left sums of the even frames, of the odd frames,
// then the right sums of the same.
template <bool paired>
ZENDRI_AVX512 inline __m512 eight_whole_frames(const float* left, const float* right, const int64_t* at,
                                               const float* const* row, const float* row_pair, int taps) noexcept {
    __m512 al0 = _mm512_setzero_ps(), ar0 = al0, al1 = al0, ar1 = al0, al2 = al0, ar2 = al0, al3 = al0, ar3 = al0;
    __m512* const al[4] = {&al0, &al1, &al2, &al3};
    __m512* const ar[4] = {&ar0, &ar1, &ar2, &ar3};
    auto both = [](const float* a, const float* b, int j) ZENDRI_AVX512 {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(a + j)), _mm256_loadu_ps(b + j), 1);
    };
    const float* l[8];
    const float* r[8];
    for (int f = 0; f < 8; ++f) {
        l[f] = left + at[f];
        r[f] = right + at[f];
    }
    for (int j = 0; j < taps; j += 8) {
        const __m512 w0 = paired ? _mm512_loadu_ps(row_pair + 2 * j) : both(row[0], row[1], j);
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            const __m512 w = paired ? w0 : both(row[2 * p], row[2 * p + 1], j);
            const __m512 xl = paired ? samples_at(l[2 * p], j) : both(l[2 * p], l[2 * p + 1], j);
            const __m512 xr = paired ? samples_at(r[2 * p], j) : both(r[2 * p], r[2 * p + 1], j);
            accumulate(xl, w, *al[p]);
            accumulate(xr, w, *ar[p]);
        }
    }
    return add_pairs(add_pairs(add_halves(al0, ar0), add_halves(al1, ar1)),
                     add_pairs(add_halves(al2, ar2), add_halves(al3, ar3)));
}

// Eight frames on one whole row whose windows step by two input frames (a
// ratio of 2), leaving out the difference sums. Frame g + 4 reads at tap j
// the samples frame g reads at tap j + 8, so the accumulator of frames g and
// g + 4 takes one load of samples per channel and step: the step's weights
// in its low half, the previous step's in its high half, both from
// `row_steps` (sixteen weights a step, built by row_by_steps). The first
// step has no previous weights and the last no current ones; those halves
// are left as they are. The result holds, in quarters, the left sums of
// frames 0-3, of frames 4-7, then the right sums of the same.
ZENDRI_AVX512 inline __m512 eight_whole_frames_by_two(const float* l, const float* r, const float* row_steps,
                                                      int taps) noexcept {
    __m512 al0 = _mm512_setzero_ps(), ar0 = al0, al1 = al0, ar1 = al0, al2 = al0, ar2 = al0, al3 = al0, ar3 = al0;
    __m512* const al[4] = {&al0, &al1, &al2, &al3};
    __m512* const ar[4] = {&ar0, &ar1, &ar2, &ar3};
    auto step = [&](int j, __mmask16 halves) ZENDRI_AVX512 {
        const __m512 w = _mm512_load_ps(row_steps + 2 * j);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            *al[g] = _mm512_mask_add_ps(*al[g], halves, *al[g], _mm512_mul_ps(samples_at(l + 2 * g, j), w));
            *ar[g] = _mm512_mask_add_ps(*ar[g], halves, *ar[g], _mm512_mul_ps(samples_at(r + 2 * g, j), w));
        }
    };
    step(0, 0x00ff);
    for (int j = 8; j < taps; j += 8) step(j, 0xffff);
    step(taps, 0xff00);
    return add_pairs(add_pairs(add_halves(al0, ar0), add_halves(al1, ar1)),
                     add_pairs(add_halves(al2, ar2), add_halves(al3, ar3)));
}

// A row's weights as eight_whole_frames_by_two reads them: at step j / 8,
// weights j to j + 7 and then j - 8 to j - 1, zeros where there are none.
ZENDRI_AVX512 inline void row_by_steps(const float* row, int taps, float* out) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    for (int j = 0; j <= taps; j += 8) {
        _mm256_store_ps(out + 2 * j, j < taps ? _mm256_loadu_ps(row + j) : zero);
        _mm256_store_ps(out + 2 * j + 8, j > 0 ? _mm256_loadu_ps(row + j - 8) : zero);
    }
}

// The rows of whole-row groups as their loops read them (two rows side by
// side for pairs, one row by steps for ratio 2), built when first met.
struct WholeRowScratch {
    alignas(64) float row_pair[2 * kMaxTaps];
    const float* row_pair_of[2] = {nullptr, nullptr};
    alignas(64) float row_steps[2 * kMaxTaps + 16];
    const float* row_steps_of = nullptr;
};

// Up to eight frames located on whole rows (at and row as run_avx512 finds
// them, t their weights, all ±0) without the difference sums: all eight
// together at a ratio of 2 or 1/2 or in any other pattern, or, when out of
// step with the pairs of a ratio of 1/2 by one frame, that frame alone so
// that the next eight pair up. Gives the frames done.
ZENDRI_AVX512 inline std::size_t whole_rows_avx512(const RateKernel& k, const float* left,
                                                                    const float* right, const int64_t* at,
                                                                    const int32_t* row, const float* t,
                                                                    const float* const* rows, std::size_t m,
                                                                    float* o, WholeRowScratch& scratch) noexcept {
    const int taps = k.taps;
    // Sums side by side as out wants them: left and right of frame 0, of
    // frame 1, ...
    const __m512i pick_pairs = _mm512_setr_epi32(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15);
    const __m512i pick_by_two = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m512i at_v = _mm512_load_si512(at);
    const __m256i i = _mm256_load_si256(reinterpret_cast<const __m256i*>(row));
    __m512 v;
    if (m == 8 &&
        _mm512_cmpeq_epi64_mask(at_v, _mm512_add_epi64(_mm512_set1_epi64(at[0]),
                                                       _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14))) == 0xff &&
        _mm256_movemask_epi8(_mm256_cmpeq_epi32(i, _mm256_set1_epi32(row[0]))) == -1) {
        if (rows[0] != scratch.row_steps_of) {
            row_by_steps(rows[0], taps, scratch.row_steps);
            scratch.row_steps_of = rows[0];
        }
        v = _mm512_permutexvar_ps(pick_by_two,
                                  eight_whole_frames_by_two(left + at[0], right + at[0], scratch.row_steps, taps));
    } else if (m == 8 &&
               _mm512_cmpeq_epi64_mask(at_v, _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 0, 2, 2, 4, 4, 6, 6),
                                                                       at_v)) == 0xff &&
               _mm256_movemask_epi8(_mm256_cmpeq_epi32(
                   i, _mm256_permutevar8x32_epi32(i, _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1)))) == -1) {
        if (rows[0] != scratch.row_pair_of[0] || rows[1] != scratch.row_pair_of[1]) {
            for (int j = 0; j < taps; j += 8) {
                _mm256_store_ps(scratch.row_pair + 2 * j, _mm256_loadu_ps(rows[0] + j));
                _mm256_store_ps(scratch.row_pair + 2 * j + 8, _mm256_loadu_ps(rows[1] + j));
            }
            scratch.row_pair_of[0] = rows[0];
            scratch.row_pair_of[1] = rows[1];
        }
        v = _mm512_permutexvar_ps(pick_pairs, eight_whole_frames<true>(left, right, at, rows, scratch.row_pair, taps));
    } else if (m == 8 && at[0] != at[1] && at[1] == at[2]) {
        read2_whole(k, Window{left + at[0], right + at[0], rows[0], t[0]}, o);
        return 1;
    } else {
        v = _mm512_permutexvar_ps(pick_pairs, eight_whole_frames<false>(left, right, at, rows, nullptr, taps));
    }
    const __mmask16 stored = static_cast<__mmask16>((1u << (2 * m)) - 1);
    _mm512_mask_storeu_ps(o, stored, v);
    const __m512i bits = _mm512_castps_si512(v);
    const __mmask16 unkept =
        _mm512_test_epi32_mask(bits, bits) & ~_mm512_test_epi32_mask(bits, _mm512_set1_epi32(0x7f800000)) & stored;
    for (std::size_t f = 0; unkept && f < m; ++f)
        if (unkept & (3u << (2 * f))) read2_whole(k, Window{left + at[f], right + at[f], rows[f], t[f]}, o + 2 * f);
    return m;
}

// Eight output frames at a time: their positions located together, then
// two groups of four, or, on whole rows of a run within the input limit,
// whole_rows_avx512.
ZENDRI_AVX512 void run_avx512(const RateKernel& k, const float* left, const float* right, int64_t origin,
                              const double* positions, std::size_t count, float* out) noexcept {
    const int taps = k.taps;
    const std::size_t stride = 2 * static_cast<std::size_t>(taps);
    const float* table = k.table.data();
    int within = -1;  // as in run_portable
    auto within_limit = [&] {
        if (within < 0) within = input_within_limit_avx2(k, left, right, origin, positions, count);
        return within == 1;
    };
    // Coefficient and difference sums side by side as out wants them: left
    // and right of frame 0, of frame 1, ...; frames 4-7 from the second group.
    const __m512i pick_c = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 16, 24, 17, 25, 18, 26, 19, 27);
    const __m512i pick_e = _mm512_add_epi32(pick_c, _mm512_set1_epi32(4));
    const __m512i pick_t = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512d positions_per_row = _mm512_set1_pd(RateKernel::kPositions);
    const __m512i skip = _mm512_set1_epi64(origin + k.taps_before);
    WholeRowScratch scratch;
    for (std::size_t n = 0; n < count;) {
        const std::size_t m = std::min<std::size_t>(8, count - n);
        // Missing frames of the last eight repeat the first: valid reads,
        // never stored.
        const __mmask8 live = static_cast<__mmask8>((1u << m) - 1);
        const __m512d s = _mm512_mask_loadu_pd(_mm512_set1_pd(positions[n]), live, positions + n);
        const __m512d whole = _mm512_roundscale_pd(s, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512d p = _mm512_mul_pd(_mm512_sub_pd(s, whole), positions_per_row);
        // As row_index: truncated, and a NaN (converted to INT_MIN) or a
        // fraction rounded up to 1 clamped into the table.
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(_mm512_cvttpd_epi32(p), _mm256_setzero_si256()),
                                           _mm256_set1_epi32(RateKernel::kPositions - 1));
        const __m256 t = _mm512_cvtpd_ps(_mm512_sub_pd(p, _mm512_cvtepi32_pd(i)));
        const __m512i at_v = _mm512_sub_epi64(_mm512_cvttpd_epi64(whole), skip);
        alignas(64) int64_t at[8];
        alignas(32) int32_t row[8];
        _mm512_store_si512(at, at_v);
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), i);

        const float* rows[8];
        for (int f = 0; f < 8; ++f) rows[f] = table + static_cast<std::size_t>(row[f]) * stride;
        if (_mm256_testz_si256(_mm256_castps_si256(t), _mm256_set1_epi32(0x7fffffff)) && within_limit()) {
            alignas(32) float tf[8];
            _mm256_store_ps(tf, t);
            n += whole_rows_avx512(k, left, right, at, row, tf, rows, m, out + 2 * n, scratch);
            continue;
        }
        const float* l[8];
        const float* r[8];
        for (int f = 0; f < 8; ++f) {
            l[f] = left + at[f];
            r[f] = right + at[f];
        }
        const __m512 lo = four_frames(l, r, rows, taps);
        const __m512 hi = m > 4 ? four_frames(l + 4, r + 4, rows + 4, taps) : lo;
        const __m512 v = _mm512_fmadd_ps(_mm512_permutexvar_ps(pick_t, _mm512_castps256_ps512(t)),
                                         _mm512_permutex2var_ps(lo, pick_e, hi), _mm512_permutex2var_ps(lo, pick_c, hi));
        _mm512_mask_storeu_ps(out + 2 * n, static_cast<__mmask16>((1u << (2 * m)) - 1), v);
        n += m;
    }
}

}  // namespace

namespace rate_kernel_detail {

float dot_portable(const float* input, const float* weights, int taps) noexcept {
    float s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 0};
    for (int k = 0; k < taps; k += 8) {
        for (int l = 0; l < 4; ++l) {
            s0[l] += input[k + l] * weights[k + l];
            s1[l] += input[k + 4 + l] * weights[k + 4 + l];
        }
    }
    float s[4];
    for (int l = 0; l < 4; ++l) s[l] = s0[l] + s1[l];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

void dot2_portable(const float* input, const float* coefficients, const float* differences, int taps,
                   float& c, float& e) noexcept {
    c = dot_portable(input, coefficients, taps);
    e = dot_portable(input, differences, taps);
}

}  // namespace rate_kernel_detail

RateKernel::RateKernel(double r) : ratio(r) {
    const double fc = r > 1.0 ? kPassband / r : kPassband;
    const double h = std::min(kZeroCrossings / fc, kMaxHalfWidth);
    const int b = static_cast<int>(std::ceil(h));
    taps_before = b - 1;
    taps = (2 * b + 7) & ~7;
    taps_after = taps - b;

    const double norm = bessel_i0_series(2.0 * kHalfBeta, kSeriesTolerance, kSeriesTerms);
    const std::size_t n = static_cast<std::size_t>(taps);
    // Two rows in double at a time: the current one and the next, whose
    // difference goes beside the current one.
    std::vector<double> current(n), next(n);
    auto build_row = [&](int j, std::vector<double>& out) {
        double sum = 0.0;
        for (int k = 0; k < taps; ++k) {
            const double t = static_cast<double>(k - taps_before) - static_cast<double>(j) / kPositions;
            double v = 0.0;
            if (std::fabs(t) < h) {
                const double a = kPi * fc * t;
                const double sinc = std::fabs(fc * t) < 1e-12 ? 1.0 : std::sin(a) / a;
                const double u = t / h;
                const double y = kHalfBeta * std::sqrt(1.0 - u * u);
                const double window = bessel_i0_series(2.0 * y, kSeriesTolerance, kSeriesTerms) / norm;
                v = fc * sinc * window;
            }
            out[static_cast<std::size_t>(k)] = v;
            sum += v;
        }
        for (double& v : out) v /= sum;
    };

    table.resize(static_cast<std::size_t>(kPositions) * 2 * n);
    build_row(0, current);
    for (int j = 0; j < kPositions; ++j) {
        build_row(j + 1, next);
        float* dst = table.data() + static_cast<std::size_t>(j) * 2 * n;
        for (std::size_t k = 0; k < n; ++k) {
            dst[k] = static_cast<float>(current[k]);
            dst[n + k] = static_cast<float>(next[k] - current[k]);
        }
        current.swap(next);
    }

    // Inputs within the limit keep each product below 2^120 / taps, so every
    // partial sum stays below about 2^120, far from the end of the float
    // range even after the sums' rounding.
    float widest = 0.0f;
    for (float v : table) widest = std::max(widest, std::fabs(v));
    int exponent = 0;
    std::frexp(std::ldexp(1.0, 120) / (static_cast<double>(widest) * taps), &exponent);
    finite_input_bits = std::bit_cast<uint32_t>(std::ldexp(1.0f, std::min(exponent - 1, 127)));
}

const float* RateKernel::row(double frac, float& t) const noexcept {
    const int i = row_index(frac, t);
    return table.data() + static_cast<std::size_t>(i) * 2 * static_cast<std::size_t>(taps);
}

float RateKernel::read(const float* input, double frac) const noexcept {
    float t;
    const float* co = row(frac, t);
    if (gIsa.avx2) return read_avx2(input, co, co + taps, taps, t);
    float c, e;
    rate_kernel_detail::dot2_portable(input, co, co + taps, taps, c, e);
    return std::fma(t, e, c);
}

void RateKernel::read2(const float* left, const float* right, double frac, float& out_left,
                       float& out_right) const noexcept {
    float t;
    const float* co = row(frac, t);
    if (gIsa.avx2)
        read2_avx2(left, right, co, co + taps, taps, t, out_left, out_right);
    else
        read2_portable(left, right, co, taps, t, out_left, out_right);
}

void RateKernel::read2_run(const float* left, const float* right, int64_t origin, const double* positions,
                           std::size_t count, float* out) const noexcept {
    rate_kernel_detail::read2_run_with(rate_kernel_detail::best_run_path(), *this, left, right, origin, positions,
                                       count, out);
}

namespace rate_kernel_detail {

RunPath best_run_path() noexcept {
    return gIsa.avx512 ? RunPath::avx512 : gIsa.avx2 ? RunPath::avx2 : RunPath::portable;
}

bool run_path_available(RunPath path) noexcept {
    switch (path) {
        case RunPath::portable: return true;
        case RunPath::avx2: return gIsa.avx2;
        case RunPath::avx512: return gIsa.avx512;
    }
    return false;
}

void read2_run_with(RunPath path, const RateKernel& k, const float* left, const float* right, int64_t origin,
                    const double* positions, std::size_t count, float* out) noexcept {
    // Long runs go in pieces, so that the positions the input check reads
    // are still in the cache when the frames are computed.
    constexpr std::size_t kPiece = 512;
    for (std::size_t n = 0; n < count; n += kPiece) {
        const std::size_t m = std::min(kPiece, count - n);
        switch (path) {
            case RunPath::avx512: run_avx512(k, left, right, origin, positions + n, m, out + 2 * n); break;
            case RunPath::avx2: run_avx2(k, left, right, origin, positions + n, m, out + 2 * n); break;
            case RunPath::portable: run_portable(k, left, right, origin, positions + n, m, out + 2 * n); break;
        }
    }
}

}  // namespace rate_kernel_detail

namespace {

struct RateKernels {
    std::mutex mutex;  // held while a kernel is built
    std::map<uint64_t, std::shared_ptr<const RateKernel>> cache;
};

RateKernels& rate_kernels() {
    static auto* kernels = new RateKernels;  // for the process: kernels outlive statics
    return *kernels;
}

}  // namespace

void rate_kernels_before_fork() { rate_kernels().mutex.lock(); }

void rate_kernels_after_fork() { rate_kernels().mutex.unlock(); }

std::shared_ptr<const RateKernel> rate_kernel_for(int input_rate, double output_rate) {
    if (input_rate <= 0 || !(output_rate > 0.0)) return nullptr;
    const double r = static_cast<double>(input_rate) / output_rate;
    if (r == 1.0 || !std::isfinite(r) || r <= 0.0) return nullptr;

    RateKernels& kernels = rate_kernels();
    std::lock_guard<std::mutex> lock(kernels.mutex);
    auto& slot = kernels.cache[std::bit_cast<uint64_t>(r)];
    if (!slot) slot = std::make_shared<const RateKernel>(r);
    return slot;
}

}  // namespace zendri
