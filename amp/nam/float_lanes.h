// The float operations the model kernels are written in, one struct per
// instruction set: a kernel source is included once per set with V naming
// (or deriving from) its struct, so one text gives every set's code. Each
// operation is the IEEE single-precision operation lane by lane, so a kernel
// gives the same bits on every set. Masked forms (loadn, storen) neither
// read nor write lanes outside the mask.
//
// GCC 12's AVX-512 min and max intrinsics pass an undefined register as the
// unused merge source and warn about it where they are inlined; files using
// min or max silence -Wmaybe-uninitialized and -Wuninitialized.
#pragma once

#include <immintrin.h>

#include <cmath>

#include "amp/nam/target_isa.h"

namespace nam {
namespace detail {
namespace lanes {

struct Scalar {
  using reg = float;
  struct mask {};
  static constexpr int width = 1;
  static reg zero() { return 0.0f; }
  static reg load(const float* p) { return *p; }
  static reg loadn(const float* p, mask) { return *p; }
  static void store(float* p, reg x) { *p = x; }
  static void storen(float* p, reg x, mask) { *p = x; }
  static mask mask_of(int) { return {}; }
  static reg set1(float x) { return x; }
  static reg add(reg a, reg b) { return a + b; }
  static reg mul(reg a, reg b) { return a * b; }
  static reg div(reg a, reg b) { return a / b; }
  // a * b + c rounded twice, as the matrix library computes it; a kernel
  // whose V fuses it gives the same function to within rounding.
  static reg madd(reg a, reg b, reg c) { return add(mul(a, b), c); }
  // As the vector instructions: b unless a compares less (greater).
  static reg min(reg a, reg b) { return a < b ? a : b; }
  static reg max(reg a, reg b) { return a > b ? a : b; }
  static reg abs(reg a) { return std::fabs(a); }
  static bool lt(reg a, reg b) { return a < b; }
  static reg select(bool m, reg a, reg b) { return m ? a : b; }
};

ZENDRI_ISA_BEGIN("avx2")
struct Avx2 {
  using reg = __m256;
  using mask = __m256i;
  static constexpr int width = 8;
  static reg zero() { return _mm256_setzero_ps(); }
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static reg loadn(const float* p, mask m) { return _mm256_maskload_ps(p, m); }
  static void store(float* p, reg x) { _mm256_storeu_ps(p, x); }
  static void storen(float* p, reg x, mask m) { _mm256_maskstore_ps(p, m, x); }
  static mask mask_of(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static reg set1(float x) { return _mm256_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
  static reg madd(reg a, reg b, reg c) { return add(mul(a, b), c); }
  static reg min(reg a, reg b) { return _mm256_min_ps(a, b); }
  static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
  static reg abs(reg a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
  static reg lt(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
  static reg select(reg m, reg a, reg b) { return _mm256_blendv_ps(b, a, m); }
};
ZENDRI_ISA_END

ZENDRI_ISA_BEGIN("avx512f")
struct Avx512 {
  using reg = __m512;
  using mask = __mmask16;
  static constexpr int width = 16;
  static reg zero() { return _mm512_setzero_ps(); }
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static reg loadn(const float* p, mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(float* p, reg x) { _mm512_storeu_ps(p, x); }
  static void storen(float* p, reg x, mask m) { _mm512_mask_storeu_ps(p, m, x); }
  static mask mask_of(int n) { return static_cast<mask>((1u << n) - 1u); }
  static reg set1(float x) { return _mm512_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
  static reg madd(reg a, reg b, reg c) { return add(mul(a, b), c); }
  static reg min(reg a, reg b) { return _mm512_min_ps(a, b); }
  static reg max(reg a, reg b) { return _mm512_max_ps(a, b); }
  static reg abs(reg a) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff)));
  }
  static mask lt(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OS); }
  static reg select(mask m, reg a, reg b) { return _mm512_mask_blend_ps(m, b, a); }
};
ZENDRI_ISA_END

}  // namespace lanes
}  // namespace detail
}  // namespace nam
