#include "amp/core/cabinet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>

#include <immintrin.h>

#include "amp/nam/target_isa.h"

#include "amp/core/asset_resolution.h"
#include "amp/core/prepared_exchange.h"

namespace zendri::amp {
namespace ir_detail {

namespace {
struct TierShape {
  std::uint32_t n;
  std::uint32_t end;
};
// Partitions whose products share one pass over the accumulators.
constexpr std::uint32_t kGroup = 4;
constexpr TierShape kTiers[] = {{32, 256}, {128, 1024}, {512, 4096}, {2048, 16384}, {8192, 196608}};

// Complex arithmetic written out: std::complex's operator* checks for
// infinities through a library call, which the per-sample work cannot afford.
inline void mul_add(const std::complex<float>& a, const std::complex<float>& b, std::complex<float>& acc) {
  acc = {acc.real() + (a.real() * b.real() - a.imag() * b.imag()),
         acc.imag() + (a.real() * b.imag() + a.imag() * b.real())};
}

using Complex = std::complex<float>;
static_assert(sizeof(Complex) == 2 * sizeof(float));

// The scalar kernels: what no vector covers. Each takes the index to start
// from, as the vector kernels of cabinet_kernel.inc do.

// acc[b] (= 0 first when `fresh`) += x[j][b] h[j][b] for j = 0 .. k - 1 in
// turn, over [b, end).
void spectral_mul_add_scalar(const Complex* const* x, const Complex* const* h, std::uint32_t k, Complex* acc,
                             std::uint32_t b, std::uint32_t end, bool fresh) {
  for (; b < end; ++b) {
    Complex sum = fresh ? Complex{} : acc[b];
    for (std::uint32_t j = 0; j < k; ++j) mul_add(x[j][b], h[j][b], sum);
    acc[b] = sum;
  }
}

// Butterflies k in [k, end) of one group: a[k], b[k] = a[k] +- w[k] b[k],
// with w conjugated for the inverse transform (sign -1 on its imaginary part).
void butterflies_scalar(Complex* a, Complex* b, const Complex* w, std::uint32_t k, std::uint32_t end, bool inverse) {
  const float sign = inverse ? -1.0f : 1.0f;
  for (; k < end; ++k) {
    const float wr = w[k].real();
    const float wi = sign * w[k].imag();
    const float tr = wr * b[k].real() - wi * b[k].imag();
    const float ti = wr * b[k].imag() + wi * b[k].real();
    const Complex x = a[k];
    a[k] = {x.real() + tr, x.imag() + ti};
    b[k] = {x.real() - tr, x.imag() - ti};
  }
}

// The sign bit of the real (low) or imaginary (high) float of a complex pair.
constexpr long long kRealSign = 0x80000000ll;
constexpr long long kImagSign = static_cast<long long>(0x80000000ull << 32);

// Float lane indices that regroup two registers of 16 complex values of a
// stage with `half` = 1, 2 or 4 butterflies per group into the eight a and
// the eight b operands (take_a, take_b), and the two results of each
// butterfly back to their places (put_low, put_high: from the tops, or from
// the bottoms at + 16).
struct SmallStage {
  alignas(64) std::int32_t take_a[16];
  alignas(64) std::int32_t take_b[16];
  alignas(64) std::int32_t put_low[16];
  alignas(64) std::int32_t put_high[16];
};
constexpr SmallStage small_stage(std::uint32_t half) {
  SmallStage t{};
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t a = i / half * 2 * half + i % half, b = a + half;  // complex positions among the 16
    for (std::uint32_t part = 0; part < 2; ++part) {
      t.take_a[2 * i + part] = static_cast<std::int32_t>(2 * a + part);
      t.take_b[2 * i + part] = static_cast<std::int32_t>(2 * b + part);
    }
  }
  for (std::uint32_t s = 0; s < 16; ++s) {
    const std::uint32_t within = s % (2 * half);
    const std::uint32_t i = s / (2 * half) * half + within % half;  // the butterfly whose result lands at s
    const std::int32_t from = static_cast<std::int32_t>((within < half ? 0 : 16) + 2 * i);
    std::int32_t* put = s < 8 ? t.put_low : t.put_high;
    put[2 * (s % 8)] = from;
    put[2 * (s % 8) + 1] = from + 1;
  }
  return t;
}
constexpr SmallStage kSmallStages[3] = {small_stage(1), small_stage(2), small_stage(4)};

// Two complex values per register: SSE2, the baseline.
namespace sse2 {
struct V {
  using reg = __m128;
  static constexpr std::uint32_t kComplex = 2;
  static reg zero() { return _mm_setzero_ps(); }
  static reg load(const Complex* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
  static reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(Complex* p, reg v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
  static void store(float* p, reg v) { _mm_storeu_ps(p, v); }
  static reg set1(float x) { return _mm_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm_mul_ps(a, b); }
  static reg real_parts(reg v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0)); }
  static reg imag_parts(reg v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1)); }
  static reg swap_parts(reg v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static reg flip(reg v, long long bits) { return _mm_xor_ps(v, _mm_castsi128_ps(_mm_set1_epi64x(bits))); }
  static reg negate_real(reg v) { return flip(v, kRealSign); }
  static reg negate_imag(reg v) { return flip(v, kImagSign); }
};
#include "amp/core/cabinet_kernel.inc"
}  // namespace sse2

// Four where the processor has AVX.
ZENDRI_ISA_BEGIN("avx")
namespace avx {
struct V {
  using reg = __m256;
  static constexpr std::uint32_t kComplex = 4;
  static reg zero() { return _mm256_setzero_ps(); }
  static reg load(const Complex* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(Complex* p, reg v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), v); }
  static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  static reg set1(float x) { return _mm256_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg real_parts(reg v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0)); }
  static reg imag_parts(reg v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1)); }
  static reg swap_parts(reg v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static reg flip(reg v, long long bits) { return _mm256_xor_ps(v, _mm256_castsi256_ps(_mm256_set1_epi64x(bits))); }
  static reg negate_real(reg v) { return flip(v, kRealSign); }
  static reg negate_imag(reg v) { return flip(v, kImagSign); }
};
#include "amp/core/cabinet_kernel.inc"
}  // namespace avx
ZENDRI_ISA_END

// Eight where the processor has AVX-512.
ZENDRI_ISA_BEGIN("avx512f")
namespace avx512 {
struct V {
  using reg = __m512;
  static constexpr std::uint32_t kComplex = 8;
  static reg zero() { return _mm512_setzero_ps(); }
  static reg load(const Complex* p) { return _mm512_loadu_ps(reinterpret_cast<const float*>(p)); }
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(Complex* p, reg v) { _mm512_storeu_ps(reinterpret_cast<float*>(p), v); }
  static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
  static reg set1(float x) { return _mm512_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  static reg real_parts(reg v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0)); }
  static reg imag_parts(reg v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1)); }
  static reg swap_parts(reg v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static reg flip(reg v, long long bits) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi64(bits)));
  }
  static reg negate_real(reg v) { return flip(v, kRealSign); }
  static reg negate_imag(reg v) { return flip(v, kImagSign); }
};
#include "amp/core/cabinet_kernel.inc"

// Groups [g, count) of a stage with `half` = 1, 2 or 4 butterflies per group
// (the first three stages, whose groups are narrower than a register), eight
// butterflies per step: two registers of 16 values are regrouped into the
// eight a and the eight b operands, each lane does the butterfly of
// butterflies() (the same operations in the same order), and the results go
// back to their places. Returns the first group not done (fewer than 8 / half
// are left).
std::uint32_t small_groups(Complex* data, std::uint32_t half, std::uint32_t g, std::uint32_t count, const Complex* w,
                           bool inverse) {
  const std::uint32_t per_step = 8 / half;
  if (count - g < per_step) return g;
  const SmallStage& stage = kSmallStages[std::countr_zero(half)];
  alignas(64) Complex twiddles[8];
  for (std::uint32_t i = 0; i < 8; ++i) twiddles[i] = w[i & (half - 1)];
  const __m512i ia = _mm512_load_si512(stage.take_a), ib = _mm512_load_si512(stage.take_b);
  const __m512i lo = _mm512_load_si512(stage.put_low), hi = _mm512_load_si512(stage.put_high);
  const V::reg tw = V::load(twiddles);
  const V::reg twiddle = inverse ? V::negate_imag(tw) : tw;
  for (; g + per_step <= count; g += per_step) {
    Complex* p = data + std::size_t{g} * 2 * half;
    const V::reg v0 = V::load(p), v1 = V::load(p + 8);
    const V::reg a = _mm512_permutex2var_ps(v0, ia, v1);
    const V::reg t = product(twiddle, _mm512_permutex2var_ps(v0, ib, v1));
    const V::reg top = V::add(a, t), bottom = V::sub(a, t);
    V::store(p, _mm512_permutex2var_ps(top, lo, bottom));
    V::store(p + 8, _mm512_permutex2var_ps(top, hi, bottom));
  }
  return g;
}

// `count` whole groups of a stage whose half-size is a multiple of 8.
void whole_groups(Complex* data, std::uint32_t half, std::uint32_t count, const Complex* w, bool inverse) {
  for (std::uint32_t g = 0; g < count; ++g) {
    Complex* a = data + std::size_t{g} * 2 * half;
    butterflies(a, a + half, w, 0, half, inverse);
  }
}

// The load state for positions [k, end): buffer[k] = (block[r], 0) with r
// the bit-reversed k, (0, 0) where r >= n; 16 positions per step, the
// masked gather reading only the lanes below n. Returns where it stopped.
std::uint64_t load_reversed(Complex* buffer, const std::uint32_t* reversal, const float* block, std::uint32_t n,
                            std::uint64_t k, std::uint64_t end) {
  const __m512i limit = _mm512_set1_epi32(static_cast<int>(n));
  for (; k + 16 <= end; k += 16) {
    const __m512i r = _mm512_loadu_si512(reversal + k);
    const __m512 v = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), _mm512_cmplt_epu32_mask(r, limit), r, block, 4);
    // Each float widened to a complex value with a zero imaginary part.
    const __m512i bits = _mm512_castps_si512(v);
    _mm512_storeu_si512(buffer + k, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(bits)));
    _mm512_storeu_si512(buffer + k + 8, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(bits, 1)));
  }
  return k;
}

// The unpack state for positions [k, end) (see PartitionTier::advance):
// with e the bit-reversed k, (x0.re - x1.im, x0.im + x1.re) at bin e for
// e <= n, and (x0.re + x1.im, -x0.im + x1.re) at bin 2n - e above, x1 zero
// for a mono response. Each lane adds the same two operands, their signs
// flipped where the formula subtracts or negates. Returns where it stopped.
std::uint64_t unpack_reversed(Complex* buffer, const std::uint32_t* reversal, const Complex* x0, const Complex* x1,
                              std::uint32_t n, std::uint64_t k, std::uint64_t end) {
  const __m256i half = _mm256_set1_epi32(static_cast<int>(n));
  const __m256i size = _mm256_set1_epi32(static_cast<int>(2 * n));
  const __m512i real_sign = _mm512_set1_epi64(kRealSign), imag_sign = _mm512_set1_epi64(kImagSign);
  for (; k + 8 <= end; k += 8) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reversal + k));
    const __m256i above = _mm256_cmpgt_epi32(e, half);
    const __m256i bin = _mm256_blendv_epi8(e, _mm256_sub_epi32(size, e), above);
    const V::reg a = _mm512_castpd_ps(_mm512_i32gather_pd(bin, x0, 8));
    const V::reg b = x1 ? _mm512_castpd_ps(_mm512_i32gather_pd(bin, x1, 8)) : V::zero();
    const __m512i upper = _mm512_cvtepi32_epi64(above);  // all ones in the lanes above n
    const __m512i flip_a = _mm512_and_si512(upper, imag_sign);
    const __m512i flip_b = _mm512_andnot_si512(upper, real_sign);
    const V::reg a_signed = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), flip_a));
    const V::reg b_signed = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(V::swap_parts(b)), flip_b));
    V::store(buffer + k, V::add(a_signed, b_signed));
  }
  return k;
}
}  // namespace avx512
ZENDRI_ISA_END

std::uint32_t widest_width() {
  __builtin_cpu_init();  // may run before main
  if (__builtin_cpu_supports("avx512f")) return 8;
  return __builtin_cpu_supports("avx") ? 4 : 2;
}
const std::uint32_t kWidest = widest_width();
// Complex values per vector operation: 1 (scalar only), 2, 4 or 8.
std::atomic<std::uint32_t> g_kernel_width{kWidest};

template <std::uint32_t K>
std::uint32_t spectral_mul_add_vector(std::uint32_t width, const Complex* const* x, const Complex* const* h,
                                      Complex* acc, std::uint32_t first, std::uint32_t end, bool fresh) {
  if (width >= 8) first = avx512::spectral_mul_add<K>(x, h, acc, first, end, fresh);
  if (width >= 4) first = avx::spectral_mul_add<K>(x, h, acc, first, end, fresh);
  if (width >= 2) first = sse2::spectral_mul_add<K>(x, h, acc, first, end, fresh);
  return first;
}

// The products of a group of `k` (1 .. kGroup) partitions for one channel's
// bins [first, end).
void spectral_mul_add(const Complex* const* x, const Complex* const* h, std::uint32_t k, Complex* acc,
                      std::uint32_t first, std::uint32_t end, bool fresh) {
  const std::uint32_t width = g_kernel_width.load(std::memory_order_relaxed);
  switch (k) {
    case 1: first = spectral_mul_add_vector<1>(width, x, h, acc, first, end, fresh); break;
    case 2: first = spectral_mul_add_vector<2>(width, x, h, acc, first, end, fresh); break;
    case 3: first = spectral_mul_add_vector<3>(width, x, h, acc, first, end, fresh); break;
    default: first = spectral_mul_add_vector<4>(width, x, h, acc, first, end, fresh); break;
  }
  spectral_mul_add_scalar(x, h, k, acc, first, end, fresh);
}

void butterflies(Complex* a, Complex* b, const Complex* w, std::uint32_t first, std::uint32_t end, bool inverse) {
  const std::uint32_t width = g_kernel_width.load(std::memory_order_relaxed);
  if (width >= 8) first = avx512::butterflies(a, b, w, first, end, inverse);
  if (width >= 4) first = avx::butterflies(a, b, w, first, end, inverse);
  if (width >= 2) first = sse2::butterflies(a, b, w, first, end, inverse);
  butterflies_scalar(a, b, w, first, end, inverse);
}

// Stages up to this half-size run whole groups in one loop (see transform).
constexpr std::uint32_t kWholeGroupsUpTo = 64;

// `count` whole groups of a stage with `half` (up to kWholeGroupsUpTo)
// butterflies per group, from group `a` on.
void small_groups(Complex* a, std::uint32_t half, std::uint32_t count, const Complex* w, bool inverse) {
  std::uint32_t g = 0;
  const std::uint32_t width = g_kernel_width.load(std::memory_order_relaxed);
  if (width >= 8) {
    if (half >= 8) {
      // Each group is whole registers: one loop over the groups, no call per group.
      avx512::whole_groups(a, half, count, w, inverse);
      return;
    }
    g = avx512::small_groups(a, half, g, count, w, inverse);
  }
  if (half >= 8) {
    for (; g < count; ++g) butterflies(a + std::size_t{g} * 2 * half, a + std::size_t{g} * 2 * half + half, w, 0, half, inverse);
    return;
  }
  if (width >= 2) {
    if (half == 1) {
      // Two groups (a0, b0), (a1, b1) per step, regrouped as (a0, a1) and (b0, b1).
      const float wi = inverse ? -w[0].imag() : w[0].imag();
      const __m128 twiddle = _mm_set_ps(wi, w[0].real(), wi, w[0].real());
      for (; g + 2 <= count; g += 2) {
        Complex* p = a + 2 * g;
        const __m128 v0 = sse2::V::load(p), v1 = sse2::V::load(p + 2);
        const __m128 x = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0));
        const __m128 t = sse2::product(twiddle, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2)));
        const __m128 top = _mm_add_ps(x, t), bottom = _mm_sub_ps(x, t);
        sse2::V::store(p, _mm_shuffle_ps(top, bottom, _MM_SHUFFLE(1, 0, 1, 0)));
        sse2::V::store(p + 2, _mm_shuffle_ps(top, bottom, _MM_SHUFFLE(3, 2, 3, 2)));
      }
    } else {
      for (; g < count; ++g) sse2::butterflies(a + std::size_t{g} * 2 * half, a + std::size_t{g} * 2 * half + half, w, 0, half, inverse);
    }
  }
  for (; g < count; ++g) butterflies_scalar(a + std::size_t{g} * 2 * half, a + std::size_t{g} * 2 * half + half, w, 0, half, inverse);
}

// out[i] += ring[i]; ring[i] = 0 for i < count.
void drain(float* out, float* ring, std::uint32_t count) {
  std::uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_loadu_ps(ring + i)));
    _mm_storeu_ps(ring + i, _mm_setzero_ps());
  }
  for (; i < count; ++i) {
    out[i] += ring[i];
    ring[i] = 0.0f;
  }
}

// ring[i] += part(buffer[i]) x scale for i < count, part the real (0) or
// imaginary (1) part.
void overlap_add(float* ring, const Complex* buffer, std::uint32_t count, std::uint32_t part, float scale) {
  const float* v = reinterpret_cast<const float*>(buffer);
  const __m128 s = _mm_set1_ps(scale);
  std::uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 lo = sse2::V::load(buffer + i);
    const __m128 hi = sse2::V::load(buffer + i + 2);
    const __m128 parts = part == 0 ? _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))
                                   : _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(ring + i, _mm_add_ps(_mm_loadu_ps(ring + i), _mm_mul_ps(parts, s)));
  }
  for (; i < count; ++i) ring[i] += v[2 * i + part] * scale;
}
}  // namespace

std::uint32_t set_kernel_width(std::uint32_t width) {
  const std::uint32_t chosen = std::min(kWidest, width >= 8 ? 8u : width >= 4 ? 4u : width >= 2 ? 2u : 1u);
  g_kernel_width.store(chosen, std::memory_order_relaxed);
  return chosen;
}

PartitionTier::PartitionTier(std::uint32_t n, std::uint32_t end_tap, std::span<const float> channel0,
                             std::span<const float> channel1)
    : n_(n), size_(2 * n), bins_(n + 1), channels_(channel1.empty() ? 1 : 2) {
  const std::uint32_t limit = std::min<std::uint32_t>(static_cast<std::uint32_t>(channel0.size()), end_tap);
  partitions_ = (limit - n - 1) / n;
  const std::uint32_t log2 = static_cast<std::uint32_t>(std::countr_zero(size_));
  const std::uint64_t work = std::uint64_t{bins_} + 2 * (std::uint64_t{size_} + std::uint64_t{n} * log2) +
                             std::uint64_t{channels_} * (std::uint64_t{bins_} * partitions_ + size_);
  units_ = static_cast<std::uint32_t>((work + n - 1) / n);

  reversal_.resize(size_);
  for (std::uint32_t k = 0; k < size_; ++k) {
    std::uint32_t r = 0;
    for (std::uint32_t b = 0; b < log2; ++b) r |= ((k >> b) & 1u) << (log2 - 1 - b);
    reversal_[k] = r;
  }
  twiddles_.resize(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    const double angle = -2.0 * std::numbers::pi * k / size_;
    twiddles_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  stage_twiddles_.resize(size_ - 1);
  for (std::uint32_t half = 1; half <= n; half *= 2)
    for (std::uint32_t k = 0; k < half; ++k) stage_twiddles_[half - 1 + k] = twiddles_[k * (n / half)];

  buffer_.assign(size_, {});
  spectra_.assign(std::size_t{channels_} * partitions_ * bins_, {});
  const std::span<const float> sources[2] = {channel0, channel1};
  for (std::uint32_t p = 0; p < partitions_; ++p) {
    for (std::uint32_t c = 0; c < channels_; ++c) {
      std::fill(buffer_.begin(), buffer_.end(), Complex{});
      for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t tap = std::uint64_t{size_} + std::uint64_t{p} * n + j;
        buffer_[reversal_[j]] = {tap < limit ? sources[c][tap] : 0.0f, 0.0f};
      }
      start_fft();
      transform(std::numeric_limits<std::uint64_t>::max(), false);
      Complex* spectrum = spectra_.data() + (std::size_t{p} * channels_ + c) * bins_;
      for (std::uint32_t b = 0; b < bins_; ++b) {
        if (!std::isfinite(buffer_[b].real()) || !std::isfinite(buffer_[b].imag()))
          throw std::domain_error("non-finite IR spectrum");
        spectrum[b] = buffer_[b];
      }
    }
  }
  delay_line_.assign(std::size_t{partitions_} * bins_, {});
  accumulators_.assign(std::size_t{channels_} * bins_, {});
  input_blocks_.assign(std::size_t{2} * n, 0.0f);
  ring_.assign(std::size_t{channels_} * 4 * n, 0.0f);
  reset();
}

PartitionTier::PartitionTier(const PartitionTier& prepared, FreshState)
    : n_(prepared.n_),
      size_(prepared.size_),
      bins_(prepared.bins_),
      partitions_(prepared.partitions_),
      channels_(prepared.channels_),
      units_(prepared.units_),
      reversal_(prepared.reversal_),
      twiddles_(prepared.twiddles_),
      stage_twiddles_(prepared.stage_twiddles_),
      spectra_(prepared.spectra_) {
  buffer_.assign(size_, {});
  delay_line_.assign(std::size_t{partitions_} * bins_, {});
  accumulators_.assign(std::size_t{channels_} * bins_, {});
  input_blocks_.assign(std::size_t{2} * n_, 0.0f);
  ring_.assign(std::size_t{channels_} * 4 * n_, 0.0f);
  reset();
}

void PartitionTier::start_fft() {
  half_ = 1;
  groups_ = n_;
  group_ = 0;
  offset_ = 0;
}

std::uint64_t PartitionTier::transform(std::uint64_t units, bool inverse) {
  Complex* buffer = buffer_.data();
  while (half_ < size_ && units > 0) {
    if (offset_ == 0 && half_ <= kWholeGroupsUpTo) {
      // The early stages have groups of few butterflies (1, 2, 4 ... 64): run
      // as many whole groups as the units pay for in one loop.
      const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups_ - group_, units / half_));
      if (count > 0) {
        const Complex* w = stage_twiddles_.data() + (half_ - 1);
        small_groups(buffer + std::size_t{group_} * 2 * half_, half_, count, w, inverse);
        units -= std::uint64_t{count} * half_;
        group_ += count;
        if (group_ == groups_) {
          group_ = 0;
          half_ *= 2;
          groups_ /= 2;
        }
        continue;
      }
    }
    const std::uint32_t run = static_cast<std::uint32_t>(std::min<std::uint64_t>(units, half_ - offset_));
    Complex* a = buffer + std::size_t{group_} * 2 * half_;
    Complex* b = a + half_;
    const Complex* w = stage_twiddles_.data() + (half_ - 1);
    butterflies(a, b, w, offset_, offset_ + run, inverse);
    units -= run;
    offset_ += run;
    if (offset_ == half_) {
      offset_ = 0;
      if (++group_ == groups_) {
        group_ = 0;
        half_ *= 2;
        groups_ /= 2;
      }
    }
  }
  return units;
}

void PartitionTier::advance(std::uint64_t units) {
  // The block being transformed is the half of input_blocks_ not filling.
  const float* block = input_blocks_.data() + (filling_ == 0 ? n_ : 0);
  while (units > 0 && state_ != kIdle) {
    switch (state_) {
      case kLoad: {
        const std::uint64_t end = std::min<std::uint64_t>(size_, progress_ + units);
        std::uint64_t k = progress_;
        if (g_kernel_width.load(std::memory_order_relaxed) >= 8)
          k = avx512::load_reversed(buffer_.data(), reversal_.data(), block, n_, k, end);
        for (; k < end; ++k) {
          const std::uint32_t r = reversal_[k];
          buffer_[k] = {r < n_ ? block[r] : 0.0f, 0.0f};
        }
        units -= end - progress_;
        progress_ = end;
        if (progress_ == size_) {
          start_fft();
          state_ = kForward;
          progress_ = 0;
        }
        break;
      }
      case kForward:
      case kInverse:
        units = transform(units, state_ == kInverse);
        if (half_ == size_) {
          state_ = state_ == kForward ? kSpectra : kOverlapAdd;
          progress_ = 0;
        }
        break;
      case kSpectra: {
        const std::uint64_t total = std::uint64_t{bins_} * (1 + std::uint64_t{partitions_} * channels_);
        while (units > 0 && progress_ < total) {
          if (progress_ < bins_) {
            const std::uint64_t end = std::min<std::uint64_t>(bins_, progress_ + units);
            Complex* slot = delay_line_.data() + std::size_t{newest_} * bins_;
            for (std::uint64_t b = progress_; b < end; ++b) slot[b] = buffer_[b];
            units -= end - progress_;
            progress_ = end;
            continue;
          }
          // The partitions go in groups of up to kGroup: a group's
          // products for one channel are one pass over its accumulators, each
          // bin costing one unit per partition. A step does up to k - 1 units
          // more than it was given (a bin's group is not split), so the work
          // ends earlier, never later.
          const std::uint64_t index = progress_ - bins_;
          const std::uint64_t group_units = std::uint64_t{kGroup} * channels_ * bins_;
          const std::uint32_t p = static_cast<std::uint32_t>(index / group_units) * kGroup;
          const std::uint32_t k = std::min(kGroup, partitions_ - p);
          const std::uint64_t within = index - std::uint64_t{p / kGroup} * group_units;
          const std::uint32_t c = static_cast<std::uint32_t>(within / (std::uint64_t{k} * bins_));
          const std::uint32_t first = static_cast<std::uint32_t>(within % (std::uint64_t{k} * bins_) / k);
          const std::uint32_t end =
              static_cast<std::uint32_t>(std::min<std::uint64_t>(bins_, first + (units + k - 1) / k));
          const Complex* x[kGroup];
          const Complex* h[kGroup];
          for (std::uint32_t j = 0; j < k; ++j) {
            x[j] = delay_line_.data() + std::size_t{(newest_ + partitions_ - p - j) % partitions_} * bins_;
            h[j] = spectra_.data() + (std::size_t{p + j} * channels_ + c) * bins_;
          }
          Complex* acc = accumulators_.data() + std::size_t{c} * bins_;
          spectral_mul_add(x, h, k, acc, first, end, p == 0);
          const std::uint64_t done = std::uint64_t{k} * (end - first);
          units -= std::min(units, done);
          progress_ += done;
        }
        if (progress_ == total) {
          state_ = kUnpack;
          progress_ = 0;
        }
        break;
      }
      case kUnpack: {
        // One inverse transform serves both channels: channel 1 rides in the
        // imaginary part. Above bin N the spectrum of a real signal is the
        // conjugate mirror, applied to each channel before combining.
        const Complex* x0 = accumulators_.data();
        const Complex* x1 = channels_ == 2 ? accumulators_.data() + bins_ : nullptr;
        const std::uint64_t end = std::min<std::uint64_t>(size_, progress_ + units);
        std::uint64_t k = progress_;
        if (g_kernel_width.load(std::memory_order_relaxed) >= 8)
          k = avx512::unpack_reversed(buffer_.data(), reversal_.data(), x0, x1, n_, k, end);
        for (; k < end; ++k) {
          const std::uint32_t e = reversal_[k];
          if (e <= n_) {
            const Complex a = x0[e];
            const Complex b = x1 ? x1[e] : Complex{};
            buffer_[k] = {a.real() - b.imag(), a.imag() + b.real()};
          } else {
            const Complex a = x0[size_ - e];
            const Complex b = x1 ? x1[size_ - e] : Complex{};
            buffer_[k] = {a.real() + b.imag(), -a.imag() + b.real()};
          }
        }
        units -= end - progress_;
        progress_ = end;
        if (progress_ == size_) {
          start_fft();
          state_ = kInverse;
          progress_ = 0;
        }
        break;
      }
      case kOverlapAdd: {
        const std::uint64_t total = std::uint64_t{channels_} * size_;
        const std::uint64_t end = std::min<std::uint64_t>(total, progress_ + units);
        const float scale = 1.0f / static_cast<float>(size_);
        const std::uint32_t ring_size = 4 * n_;  // a power of two
        for (std::uint64_t i = progress_; i < end;) {
          const std::uint32_t c = static_cast<std::uint32_t>(i / size_);
          const std::uint32_t m = static_cast<std::uint32_t>(i % size_);
          const std::uint32_t at = (write_base_ + m) & (ring_size - 1);
          // Up to the end of the channel's half of the work or of the ring.
          const std::uint32_t run = static_cast<std::uint32_t>(
              std::min<std::uint64_t>({end - i, std::uint64_t{size_} - m, std::uint64_t{ring_size} - at}));
          overlap_add(ring_.data() + std::size_t{c} * ring_size + at, buffer_.data() + m, run, c, scale);
          i += run;
        }
        units -= end - progress_;
        progress_ = end;
        if (progress_ == total) {
          state_ = kIdle;
          progress_ = 0;
        }
        break;
      }
      default:
        return;
    }
  }
}

bool PartitionTier::process(const float* input, float* out0, float* out1, std::uint32_t frames) {
  const std::uint32_t ring_size = 4 * n_;
  float* outs[2] = {out0, out1};
  std::uint32_t done = 0;
  while (done < frames) {
    const std::uint32_t chunk = std::min(frames - done, n_ - fill_);
    for (std::uint32_t c = 0; c < channels_; ++c) {
      float* ring = ring_.data() + std::size_t{c} * ring_size;
      float* out = outs[c] + done;
      const std::uint32_t first = std::min(chunk, ring_size - read_);
      drain(out, ring + read_, first);
      drain(out + first, ring, chunk - first);
    }
    advance(std::uint64_t{chunk} * units_);
    std::copy_n(input + done, chunk, input_blocks_.data() + (filling_ == 0 ? 0 : n_) + fill_);
    fill_ += chunk;
    read_ = (read_ + chunk) & (ring_size - 1);
    done += chunk;
    if (fill_ == n_) {
      if (state_ != kIdle) {
        out0[done - 1] = std::numeric_limits<float>::quiet_NaN();
        return false;
      }
      filling_ ^= 1u;
      fill_ = 0;
      newest_ = (newest_ + 1) % partitions_;
      state_ = kLoad;
      progress_ = 0;
      write_base_ = (read_ + n_) & (ring_size - 1);
    }
  }
  return true;
}

std::pair<float, float> PartitionTier::push(float x) {
  float out[2] = {0.0f, 0.0f};
  process(&x, &out[0], &out[1], 1);
  return {out[0], out[1]};
}

void PartitionTier::reset() {
  fill_ = 0;
  filling_ = 0;
  newest_ = 0;
  read_ = 0;
  write_base_ = 0;
  state_ = kIdle;
  progress_ = 0;
  start_fft();
  std::fill(delay_line_.begin(), delay_line_.end(), Complex{});
  std::fill(buffer_.begin(), buffer_.end(), Complex{});
  std::fill(accumulators_.begin(), accumulators_.end(), Complex{});
  std::fill(input_blocks_.begin(), input_blocks_.end(), 0.0f);
  std::fill(ring_.begin(), ring_.end(), 0.0f);
}

std::uint64_t PartitionTier::bytes() const {
  return reversal_.capacity() * sizeof(std::uint32_t) +
         (twiddles_.capacity() + stage_twiddles_.capacity() + spectra_.capacity() + delay_line_.capacity() +
          buffer_.capacity() + accumulators_.capacity()) *
             sizeof(Complex) +
         (input_blocks_.capacity() + ring_.capacity()) * sizeof(float);
}

Convolver::Convolver(std::span<const float> channel0, std::span<const float> channel1)
    : channels_(channel1.empty() ? 1 : 2) {
  const std::size_t length = channel0.size();
  if (length == 0 || length > kMaxPreparedFrames || (channels_ == 2 && channel1.size() != length))
    throw Error{4};
  direct_taps_ = static_cast<std::uint32_t>(std::min<std::size_t>(length, kDirectTaps));
  const std::span<const float> sources[2] = {channel0, channel1};
  for (std::uint32_t c = 0; c < 2; ++c) {
    scratch_[c].assign(kMaxBlock, 0.0f);
    taps_[c].assign(kDirectTaps, 0.0f);
    if (c < channels_) std::copy_n(sources[c].begin(), direct_taps_, taps_[c].begin());
  }
  history_.assign(2 * kDirectTaps, 0.0f);
  std::size_t count = 0;
  for (const TierShape& t : kTiers)
    if (length > 2 * std::size_t{t.n}) ++count;
  tiers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) tiers_.emplace_back(kTiers[i].n, kTiers[i].end, channel0, channel1);
}

Convolver::Convolver(const Convolver& prepared, FreshState)
    : channels_(prepared.channels_), direct_taps_(prepared.direct_taps_) {
  for (std::uint32_t c = 0; c < 2; ++c) {
    scratch_[c].assign(kMaxBlock, 0.0f);
    taps_[c] = prepared.taps_[c];
  }
  history_.assign(2 * kDirectTaps, 0.0f);
  tiers_.reserve(prepared.tiers_.size());
  for (const PartitionTier& tier : prepared.tiers_) tiers_.emplace_back(tier, FreshState{});
}

bool Convolver::process(const float* input, float* output, std::uint32_t frames) {
  if (frames > kMaxBlock) return false;
  // The direct taps run over the block as a whole: the inputs before it
  // (oldest first) and the block in one line, so that frame i's tap k reads
  // line[kLead + i - k]. Several frames share each vector operation; every lane
  // sums its frame's products in tap order from 0, as one frame at a time
  // would, so the sums are the same bits.
  constexpr std::uint32_t kLead = kDirectTaps - 1;
  float line[kLead + kMaxBlock];
  for (std::uint32_t j = 0; j < kLead; ++j) line[kLead - 1 - j] = history_[index_ + j];
  std::copy_n(input, frames, line + kLead);
  for (std::uint32_t c = 0; c < channels_; ++c) {
    const float* t = taps_[c].data();
    float* out = scratch_[c].data();
    std::uint32_t i = 0;
    const std::uint32_t width = g_kernel_width.load(std::memory_order_relaxed);
    if (width >= 8) i = avx512::direct(line + kLead, t, direct_taps_, out, i, frames);
    if (width >= 4) i = avx::direct(line + kLead, t, direct_taps_, out, i, frames);
    if (width >= 2) i = sse2::direct(line + kLead, t, direct_taps_, out, i, frames);
    for (; i < frames; ++i) {
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < direct_taps_; ++k) sum += line[kLead + i - k] * t[k];
      out[i] = sum;
    }
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    index_ = (index_ + kDirectTaps - 1) % kDirectTaps;
    history_[index_] = input[i];
    history_[index_ + kDirectTaps] = input[i];
  }
  bool ok = true;
  for (PartitionTier& tier : tiers_) ok = tier.process(input, scratch_[0].data(), scratch_[1].data(), frames) && ok;
  const float* right = scratch_[channels_ == 2 ? 1 : 0].data();
  for (std::uint32_t i = 0; i < frames; ++i) {
    output[2 * i] = scratch_[0][i];
    output[2 * i + 1] = right[i];
  }
  return ok;
}

std::pair<float, float> Convolver::push(float x) {
  float out[2];
  process(&x, out, 1);
  return {out[0], out[1]};
}

void Convolver::reset() {
  index_ = 0;
  std::fill(history_.begin(), history_.end(), 0.0f);
  for (PartitionTier& tier : tiers_) tier.reset();
}

std::uint64_t Convolver::bytes() const {
  std::uint64_t total = sizeof(Convolver) + tiers_.capacity() * sizeof(PartitionTier) +
                        (history_.capacity() + scratch_[0].capacity() + scratch_[1].capacity() +
                         taps_[0].capacity() + taps_[1].capacity()) *
                            sizeof(float);
  for (const PartitionTier& tier : tiers_) total += tier.bytes();
  return total;
}

}  // namespace ir_detail

struct Cabinet::Impl {
  CabinetInfo info;
  ir_detail::Convolver convolver;
  std::array<float, ir_detail::kMaxBlock> input{};
  bool fault = false;
};

Cabinet::Cabinet() = default;
Cabinet::~Cabinet() = default;
Cabinet::Cabinet(Cabinet&&) noexcept = default;
Cabinet& Cabinet::operator=(Cabinet&&) noexcept = default;

IrLoadResult Cabinet::adopt(const ir_detail::PreparedIr& ir) {
  auto impl = std::make_unique<Impl>(Impl{{}, ir_detail::Convolver(ir.samples[0], ir.samples[1]), {}, false});
  const std::uint64_t total = impl->convolver.bytes() + ir_detail::kCabinetOverheadBytes;
  if (total > ir_detail::kMaxCabinetBytes) return 4;
  impl->info = ir;
  impl->info.bytes = total;
  impl_ = std::move(impl);
  return 0;
}

namespace {

// Runs a preparation and turns what it throws back into a result code;
// `otherwise` is the code for anything unforeseen.
template <typename Preparation>
IrLoadResult guarded(IrLoadResult otherwise, Preparation&& preparation) {
  try {
    return preparation();
  } catch (const ir_detail::Error& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const std::domain_error&) {  // a non-finite IR spectrum
    return 7;
  } catch (...) {
    return otherwise;
  }
}

}  // namespace

IrLoadResult Cabinet::prepare(std::span<const std::uint8_t> bytes, const Digest& identity, std::uint32_t rate) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (bytes.empty() || bytes.size() > ir_detail::kMaxFileBytes) return 4;
  return guarded(2, [&]() -> IrLoadResult {
    if (empty_digest(identity) || sha256(bytes) != identity) return 5;
    ir_detail::PreparedIr ir = ir_detail::prepare(bytes, rate);
    ir.file_sha256 = identity;
    return adopt(ir);
  });
}

IrLoadResult Cabinet::prepare_asset(const AssetReference& reference, const AssetRoots& roots, std::uint32_t rate) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  return guarded(6, [&]() -> IrLoadResult {
    std::vector<std::uint8_t> bytes;
    const AssetStatus read = read_asset(reference, false, roots, bytes);
    if (read == AssetStatus::changed) return 5;
    if (read != AssetStatus::ok) return 6;
    ir_detail::PreparedIr ir = ir_detail::prepare(bytes, rate);
    if (ir.source_rate != reference.sample_rate || ir.channels != reference.channels ||
        ir.source_frames != reference.frames) {
      return 1;
    }
    ir.file_sha256 = reference.sha256;
    return adopt(ir);
  });
}

IrLoadResult Cabinet::prepare_reset(const Cabinet& source) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (!source.impl_) return 1;
  try {
    // The source may be playing: its history, work buffers and fault flag
    // belong to the audio thread and are never read here.
    const Impl& s = *source.impl_;
    impl_ = std::make_unique<Impl>(Impl{s.info, ir_detail::Convolver(s.convolver, ir_detail::FreshState{}), {}, false});
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  }
}

std::uint32_t Cabinet::process(std::span<const float> input, std::span<float> output, std::uint32_t frames) {
  if (!impl_) return 1;
  if (frames > ir_detail::kMaxBlock) return 4;
  if (frames == 0) return 0;
  if (input.data() == nullptr || output.data() == nullptr || input.size() < frames ||
      output.size() < 2 * std::size_t{frames})
    return 3;
  const float* in = input.data();
  float* out = output.data();
  const bool disjoint = in + frames <= out || out + 2 * std::size_t{frames} <= in;
  if (!disjoint && in != out) return 3;
  Impl& s = *impl_;
  std::copy_n(in, frames, s.input.begin());
  std::uint32_t produced = 0;
  if (!s.fault) {
    std::uint32_t usable = 0;
    while (usable < frames && std::isfinite(s.input[usable])) ++usable;
    if (usable < frames) s.fault = true;
    if (!s.convolver.process(s.input.data(), out, usable)) s.fault = true;
    while (produced < usable && std::isfinite(out[2 * produced]) && std::isfinite(out[2 * produced + 1])) ++produced;
    if (produced < usable) s.fault = true;
  }
  std::fill(out + 2 * std::size_t{produced}, out + 2 * std::size_t{frames}, 0.0f);
  return s.fault ? 5 : 0;
}

void Cabinet::reset() {
  if (!impl_) return;
  impl_->convolver.reset();
  impl_->fault = false;
}

void Cabinet::release() { impl_.reset(); }

const CabinetInfo* Cabinet::info() const { return impl_ ? &impl_->info : nullptr; }

bool Cabinet::faulted() const { return impl_ && impl_->fault; }

}  // namespace zendri::amp
