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
// Processors with AVX2 and FMA take the vector path below, decided once per
// process; the rest take the portable path. The final multiply-add rounds
// once on both, and the dot products are plain products and sums, so the
// two give the same bits.
bool have_avx2_fma() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// Both paths keep lanes 0-3 of each group of eight products in one
// accumulator and lanes 4-7 in the other, then add the two lane-wise and the
// four sums pairwise, so they round identically.
__attribute__((target("avx2,fma"))) inline float hsum8(__m256 v) noexcept {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(s, _mm_movehdup_ps(s));  // s0+s1, _, s2+s3, _
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

__attribute__((target("avx2,fma"))) float read_avx2(const float* in, const float* co, const float* di, int taps,
                                                   float t) noexcept {
    __m256 c = _mm256_setzero_ps();
    __m256 e = _mm256_setzero_ps();
    for (int k = 0; k < taps; k += 8) {
        const __m256 x = _mm256_loadu_ps(in + k);
        c = _mm256_add_ps(c, _mm256_mul_ps(x, _mm256_loadu_ps(co + k)));
        e = _mm256_add_ps(e, _mm256_mul_ps(x, _mm256_loadu_ps(di + k)));
    }
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(t), _mm_set_ss(hsum8(e)), _mm_set_ss(hsum8(c))));
}

__attribute__((target("avx2,fma"))) void read2_avx2(const float* l, const float* r, const float* co,
                                                   const float* di, int taps, float t, float& ol,
                                                   float& orr) noexcept {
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

}  // namespace

namespace rate_kernel_detail {

void dot2_portable(const float* input, const float* coefficients, const float* differences, int taps,
                   float& c, float& e) noexcept {
    float c0[4] = {0, 0, 0, 0}, c1[4] = {0, 0, 0, 0};
    float e0[4] = {0, 0, 0, 0}, e1[4] = {0, 0, 0, 0};
    for (int k = 0; k < taps; k += 8) {
        for (int l = 0; l < 4; ++l) {
            c0[l] += input[k + l] * coefficients[k + l];
            c1[l] += input[k + 4 + l] * coefficients[k + 4 + l];
            e0[l] += input[k + l] * differences[k + l];
            e1[l] += input[k + 4 + l] * differences[k + 4 + l];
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
    const double p = frac * kPositions;
    int i = 0;
    if (p >= kPositions - 1)
        i = kPositions - 1;
    else if (p > 0.0)
        i = static_cast<int>(p);
    t = static_cast<float>(p - i);
    return table.data() + static_cast<std::size_t>(i) * 2 * static_cast<std::size_t>(taps);
}

float RateKernel::read(const float* input, double frac) const noexcept {
    float t;
    const float* co = row(frac, t);
    if (have_avx2_fma()) return read_avx2(input, co, co + taps, taps, t);
    float c, e;
    rate_kernel_detail::dot2_portable(input, co, co + taps, taps, c, e);
    return std::fma(t, e, c);
}

void RateKernel::read2(const float* left, const float* right, double frac, float& out_left,
                       float& out_right) const noexcept {
    float t;
    const float* co = row(frac, t);
    if (have_avx2_fma()) {
        read2_avx2(left, right, co, co + taps, taps, t, out_left, out_right);
        return;
    }
    float c, e;
    rate_kernel_detail::dot2_portable(left, co, co + taps, taps, c, e);
    out_left = std::fma(t, e, c);
    rate_kernel_detail::dot2_portable(right, co, co + taps, taps, c, e);
    out_right = std::fma(t, e, c);
}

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
