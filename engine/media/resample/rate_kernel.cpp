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

// The portable dot products over input samples `stride` floats apart (2 for
// one channel of an interleaved stereo window).
template <int stride>
void dot2_strided(const float* input, const float* coefficients, const float* differences, int taps, float& c,
                  float& e) noexcept {
    float c0[4] = {0, 0, 0, 0}, c1[4] = {0, 0, 0, 0};
    float e0[4] = {0, 0, 0, 0}, e1[4] = {0, 0, 0, 0};
    for (int k = 0; k < taps; k += 8) {
        for (int l = 0; l < 4; ++l) {
            const float x0 = input[(k + l) * stride], x1 = input[(k + 4 + l) * stride];
            c0[l] += x0 * coefficients[k + l];
            c1[l] += x1 * coefficients[k + 4 + l];
            e0[l] += x0 * differences[k + l];
            e1[l] += x1 * differences[k + 4 + l];
        }
    }
    float cs[4], es[4];
    for (int l = 0; l < 4; ++l) {
        cs[l] = c0[l] + c1[l];
        es[l] = e0[l] + e1[l];
    }
    c = (cs[0] + cs[1]) + (cs[2] + cs[3]);
    e = (es[0] + es[1]) + (es[2] + es[3]);
}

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

// Where one output frame of a run reads: its window of interleaved stereo
// frames, its row and the interpolation weight between that row and the next.
struct Window {
    const float* frames;
    const float* row;
    float t;
};

inline Window locate(const RateKernel& k, const float* frames, int64_t origin, double position) noexcept {
    const double whole = std::floor(position);
    Window w;
    const int i = row_index(position - whole, w.t);
    w.row = k.table.data() + static_cast<std::size_t>(i) * 2 * static_cast<std::size_t>(k.taps);
    w.frames = frames + 2 * (static_cast<int64_t>(whole) - origin - k.taps_before);
    return w;
}

void run_portable(const RateKernel& k, const float* frames, int64_t origin, const double* positions,
                  std::size_t count, float* out) noexcept {
    const int taps = k.taps;
    for (std::size_t n = 0; n < count; ++n) {
        const Window w = locate(k, frames, origin, positions[n]);
        float c, e;
        dot2_strided<2>(w.frames, w.row, w.row + taps, taps, c, e);
        out[2 * n] = std::fma(w.t, e, c);
        dot2_strided<2>(w.frames + 1, w.row, w.row + taps, taps, c, e);
        out[2 * n + 1] = std::fma(w.t, e, c);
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

// In a run the window is interleaved stereo, so one load brings both
// channels of four (AVX2) or eight (AVX-512) taps, and each coefficient is
// doubled across the pair of lanes that its left and right samples occupy.
// The lane of each product is still fixed by its tap modulo 8, as above; the
// reductions add the same sums in the same order, several at a time.

// Per 128-bit lane: a0+a2, a1+a3, b0+b2, b1+b3 (left and right side by side).
ZENDRI_AVX2 inline __m256 add_pairs(__m256 a, __m256 b) noexcept {
    return _mm256_add_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Two output frames at a time. Per frame, four accumulators: coefficients
// and differences, each for taps 0-3 and 4-7 of every eight, left and right
// alternating.
ZENDRI_AVX2 void run_avx2(const RateKernel& k, const float* frames, int64_t origin, const double* positions,
                          std::size_t count, float* out) noexcept {
    const int taps = k.taps;
    const __m256i low = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i high = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    for (std::size_t n = 0; n < count; n += 2) {
        const bool pair = n + 1 < count;
        const Window a = locate(k, frames, origin, positions[n]);
        const Window b = pair ? locate(k, frames, origin, positions[n + 1]) : a;
        __m256 ca0 = _mm256_setzero_ps(), ca1 = ca0, ea0 = ca0, ea1 = ca0;
        __m256 cb0 = ca0, cb1 = ca0, eb0 = ca0, eb1 = ca0;
        for (int j = 0; j < taps; j += 8) {
            const __m256 xa0 = _mm256_loadu_ps(a.frames + 2 * j), xa1 = _mm256_loadu_ps(a.frames + 2 * j + 8);
            const __m256 wa = _mm256_loadu_ps(a.row + j), da = _mm256_loadu_ps(a.row + taps + j);
            ca0 = _mm256_add_ps(ca0, _mm256_mul_ps(xa0, _mm256_permutevar8x32_ps(wa, low)));
            ca1 = _mm256_add_ps(ca1, _mm256_mul_ps(xa1, _mm256_permutevar8x32_ps(wa, high)));
            ea0 = _mm256_add_ps(ea0, _mm256_mul_ps(xa0, _mm256_permutevar8x32_ps(da, low)));
            ea1 = _mm256_add_ps(ea1, _mm256_mul_ps(xa1, _mm256_permutevar8x32_ps(da, high)));
            const __m256 xb0 = _mm256_loadu_ps(b.frames + 2 * j), xb1 = _mm256_loadu_ps(b.frames + 2 * j + 8);
            const __m256 wb = _mm256_loadu_ps(b.row + j), db = _mm256_loadu_ps(b.row + taps + j);
            cb0 = _mm256_add_ps(cb0, _mm256_mul_ps(xb0, _mm256_permutevar8x32_ps(wb, low)));
            cb1 = _mm256_add_ps(cb1, _mm256_mul_ps(xb1, _mm256_permutevar8x32_ps(wb, high)));
            eb0 = _mm256_add_ps(eb0, _mm256_mul_ps(xb0, _mm256_permutevar8x32_ps(db, low)));
            eb1 = _mm256_add_ps(eb1, _mm256_mul_ps(xb1, _mm256_permutevar8x32_ps(db, high)));
        }
        // Per frame: coefficient sums (s0+s1 of left and right), difference
        // sums likewise, then the same for s2+s3 in the high half.
        const __m256 pa = add_pairs(_mm256_add_ps(ca0, ca1), _mm256_add_ps(ea0, ea1));
        const __m256 pb = add_pairs(_mm256_add_ps(cb0, cb1), _mm256_add_ps(eb0, eb1));
        // Frame a's c left, c right, e left, e right, then frame b's.
        const __m256 sums =
            _mm256_add_ps(_mm256_permute2f128_ps(pa, pb, 0x20), _mm256_permute2f128_ps(pa, pb, 0x31));
        const __m128 lo = _mm256_castps256_ps128(sums), hi = _mm256_extractf128_ps(sums, 1);
        const __m128 c = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 1, 0));
        const __m128 e = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 2, 3, 2));
        const __m128 o = _mm_fmadd_ps(_mm_set_ps(b.t, b.t, a.t, a.t), e, c);
        if (pair)
            _mm_storeu_ps(out + 2 * n, o);
        else
            _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * n), o);
    }
}

// One frame's share of a group at tap j: eight taps of both channels times
// the row's coefficients and differences, each doubled across a lane pair.
ZENDRI_AVX512 inline void accumulate(const float* frames, const float* row, int taps, int j, __m512i doubled,
                                     __m512& c, __m512& e) noexcept {
    const __m512 x = _mm512_loadu_ps(frames + 2 * j);
    const __m512 w = _mm512_castps256_ps512(_mm256_loadu_ps(row + j));
    const __m512 d = _mm512_castps256_ps512(_mm256_loadu_ps(row + taps + j));
    c = _mm512_add_ps(c, _mm512_mul_ps(x, _mm512_permutexvar_ps(doubled, w)));
    e = _mm512_add_ps(e, _mm512_mul_ps(x, _mm512_permutexvar_ps(doubled, d)));
}

// Lanes 0-3 plus lanes 4-7 of every eight taps, for the coefficient
// accumulator (low half of the result) and the difference one (high half).
ZENDRI_AVX512 inline __m512 add_halves(__m512 c, __m512 e) noexcept {
    return _mm512_add_ps(_mm512_shuffle_f32x4(c, e, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f32x4(c, e, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Per 128-bit lane: a0+a2, a1+a3, b0+b2, b1+b3.
ZENDRI_AVX512 inline __m512 add_pairs(__m512 a, __m512 b) noexcept {
    return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Four output frames whose windows and rows are given. The result holds, in
// quarters: the coefficient sums of frames 0 and 1 (left, right, left,
// right), their difference sums, then the same for frames 2 and 3.
ZENDRI_AVX512 inline __m512 four_frames(const float* const* frames, const float* const* rows, int taps,
                                        __m512i doubled) noexcept {
    __m512 c0 = _mm512_setzero_ps(), e0 = c0, c1 = c0, e1 = c0, c2 = c0, e2 = c0, c3 = c0, e3 = c0;
    const float *x0 = frames[0], *x1 = frames[1], *x2 = frames[2], *x3 = frames[3];
    const float *w0 = rows[0], *w1 = rows[1], *w2 = rows[2], *w3 = rows[3];
    for (int j = 0; j < taps; j += 8) {
        accumulate(x0, w0, taps, j, doubled, c0, e0);
        accumulate(x1, w1, taps, j, doubled, c1, e1);
        accumulate(x2, w2, taps, j, doubled, c2, e2);
        accumulate(x3, w3, taps, j, doubled, c3, e3);
    }
    // Per frame, quarters: c s0+s1, c s2+s3, e s0+s1, e s2+s3 (each left,
    // right, left, right before the pairs are added).
    const __m512 p01 = add_pairs(add_halves(c0, e0), add_halves(c1, e1));
    const __m512 p23 = add_pairs(add_halves(c2, e2), add_halves(c3, e3));
    return _mm512_add_ps(_mm512_shuffle_f32x4(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Eight output frames at a time: their positions located together, then
// two groups of four.
ZENDRI_AVX512 void run_avx512(const RateKernel& k, const float* frames, int64_t origin, const double* positions,
                              std::size_t count, float* out) noexcept {
    const int taps = k.taps;
    const std::size_t stride = 2 * static_cast<std::size_t>(taps);
    const float* table = k.table.data();
    const __m512i doubled = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512d positions_per_row = _mm512_set1_pd(RateKernel::kPositions);
    const __m512i skip = _mm512_set1_epi64(origin + k.taps_before);
    for (std::size_t n = 0; n < count; n += 8) {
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
        alignas(64) int64_t at[8];
        alignas(32) int32_t row[8];
        _mm512_store_si512(at, _mm512_sub_epi64(_mm512_cvttpd_epi64(whole), skip));
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), i);

        const float* x[8];
        const float* rows[8];
        for (int f = 0; f < 8; ++f) {
            x[f] = frames + 2 * at[f];
            rows[f] = table + static_cast<std::size_t>(row[f]) * stride;
        }
        const __m512 lo = four_frames(x, rows, taps, doubled);
        const __m512 hi = m > 4 ? four_frames(x + 4, rows + 4, taps, doubled) : lo;
        // Quarters 0 and 2 of each group are coefficient sums, 1 and 3
        // difference sums, already in the order of out.
        const __m512 c = _mm512_shuffle_f32x4(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 e = _mm512_shuffle_f32x4(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        const __m512 o = _mm512_fmadd_ps(_mm512_permutexvar_ps(doubled, _mm512_castps256_ps512(t)), e, c);
        _mm512_mask_storeu_ps(out + 2 * n, static_cast<__mmask16>((1u << (2 * m)) - 1), o);
    }
}

}  // namespace

namespace rate_kernel_detail {

void dot2_portable(const float* input, const float* coefficients, const float* differences, int taps,
                   float& c, float& e) noexcept {
    dot2_strided<1>(input, coefficients, differences, taps, c, e);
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
    if (gIsa.avx2) {
        read2_avx2(left, right, co, co + taps, taps, t, out_left, out_right);
        return;
    }
    float c, e;
    rate_kernel_detail::dot2_portable(left, co, co + taps, taps, c, e);
    out_left = std::fma(t, e, c);
    rate_kernel_detail::dot2_portable(right, co, co + taps, taps, c, e);
    out_right = std::fma(t, e, c);
}

void RateKernel::read2_run(const float* frames, int64_t origin, const double* positions, std::size_t count,
                           float* out) const noexcept {
    rate_kernel_detail::read2_run_with(rate_kernel_detail::best_run_path(), *this, frames, origin, positions, count,
                                       out);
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

void read2_run_with(RunPath path, const RateKernel& k, const float* frames, int64_t origin,
                    const double* positions, std::size_t count, float* out) noexcept {
    switch (path) {
        case RunPath::avx512: return run_avx512(k, frames, origin, positions, count, out);
        case RunPath::avx2: return run_avx2(k, frames, origin, positions, count, out);
        case RunPath::portable: return run_portable(k, frames, origin, positions, count, out);
    }
}

}  // namespace rate_kernel_detail

std::shared_ptr<const RateKernel> rate_kernel_for(int input_rate, double output_rate) {
    if (input_rate <= 0 || !(output_rate > 0.0)) return nullptr;
    const double r = static_cast<double>(input_rate) / output_rate;
    if (r == 1.0 || !std::isfinite(r) || r <= 0.0) return nullptr;

    static std::mutex mutex;
    static std::map<uint64_t, std::shared_ptr<const RateKernel>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = cache[std::bit_cast<uint64_t>(r)];
    if (!slot) slot = std::make_shared<const RateKernel>(r);
    return slot;
}

}  // namespace zendri
