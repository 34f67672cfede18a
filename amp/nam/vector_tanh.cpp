#include "amp/nam/vector_tanh.h"

#include <immintrin.h>

// GCC 12's AVX-512 min and max intrinsics pass an undefined register as the
// unused merge source, which it then reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "amp/nam/block_product.h"
#include "amp/nam/target_isa.h"

namespace nam {
namespace detail {

namespace {
// The matrix library's constants for builds without fused multiply-add.
constexpr float kClamp = 7.90531110763549805f;
constexpr float kTiny = 0.0004f;
constexpr float kAlpha[7] = {4.89352455891786e-03f,  6.37261928875436e-04f, 1.48572235717979e-05f,
                             5.12229709037114e-08f,  -8.60467152213735e-11f, 2.00018790482477e-13f,
                             -2.76076847742355e-16f};
constexpr float kBeta[4] = {4.89352518554385e-03f, 2.26843463243900e-03f, 1.18534705686654e-04f,
                            1.19825839466702e-06f};
}  // namespace

// Every step as the matrix library takes it: min and max with its operand
// order (so a NaN passes through), multiply then add, one division, and
// the input itself where it is tiny.
#define NAM_TANH_BODY                                                  \
  const R x = max(set1(-kClamp), min(set1(kClamp), a));                \
  const auto tiny = lt(abs(a), set1(kTiny));                           \
  const R x2 = mul(x, x);                                              \
  R p = add(mul(x2, set1(kAlpha[6])), set1(kAlpha[5]));                \
  for (int i = 4; i >= 0; --i) p = add(mul(x2, p), set1(kAlpha[i]));  \
  p = mul(x, p);                                                       \
  R q = add(mul(x2, set1(kBeta[3])), set1(kBeta[2]));                  \
  q = add(mul(x2, q), set1(kBeta[1]));                                 \
  q = add(mul(x2, q), set1(kBeta[0]));                                 \
  return select(tiny, x, div(p, q));

ZENDRI_ISA_BEGIN("avx2")
namespace avx2 {
namespace {
using R = __m256;
R set1(float v) { return _mm256_set1_ps(v); }
R min(R a, R b) { return _mm256_min_ps(a, b); }
R max(R a, R b) { return _mm256_max_ps(a, b); }
R mul(R a, R b) { return _mm256_mul_ps(a, b); }
R add(R a, R b) { return _mm256_add_ps(a, b); }
R div(R a, R b) { return _mm256_div_ps(a, b); }
R abs(R a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
R lt(R a, R b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
R select(R mask, R a, R b) { return _mm256_blendv_ps(b, a, mask); }
inline R tanh8(R a) { NAM_TANH_BODY }
}  // namespace

void run(float* data, long size) {
  long i = 0;
  for (; i + 8 <= size; i += 8) _mm256_storeu_ps(data + i, tanh8(_mm256_loadu_ps(data + i)));
  if (i < size) {
    // Through a local copy: a masked store would stall the caller's next
    // reads of these values (no store forwarding from it).
    alignas(32) float tail[8] = {};
    for (long k = i; k < size; ++k) tail[k - i] = data[k];
    _mm256_store_ps(tail, tanh8(_mm256_load_ps(tail)));
    for (long k = i; k < size; ++k) data[k] = tail[k - i];
  }
}
}  // namespace avx2
ZENDRI_ISA_END
ZENDRI_ISA_BEGIN("avx512f")
namespace avx512 {
namespace {
using R = __m512;
R set1(float v) { return _mm512_set1_ps(v); }
R min(R a, R b) { return _mm512_min_ps(a, b); }
R max(R a, R b) { return _mm512_max_ps(a, b); }
R mul(R a, R b) { return _mm512_mul_ps(a, b); }
R add(R a, R b) { return _mm512_add_ps(a, b); }
R div(R a, R b) { return _mm512_div_ps(a, b); }
R abs(R a) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff))); }
__mmask16 lt(R a, R b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OS); }
R select(__mmask16 mask, R a, R b) { return _mm512_mask_blend_ps(mask, b, a); }
inline R tanh16(R a) { NAM_TANH_BODY }
}  // namespace

void run(float* data, long size) {
  long i = 0;
  for (; i + 16 <= size; i += 16) _mm512_storeu_ps(data + i, tanh16(_mm512_loadu_ps(data + i)));
  if (i < size) {
    alignas(64) float tail[16] = {};
    for (long k = i; k < size; ++k) tail[k - i] = data[k];
    _mm512_store_ps(tail, tanh16(_mm512_load_ps(tail)));
    for (long k = i; k < size; ++k) data[k] = tail[k - i];
  }
}
}  // namespace avx512
ZENDRI_ISA_END
#undef NAM_TANH_BODY

void vector_tanh_with(TanhPath path, float* data, long size) {
  if (path == TanhPath::avx512)
    avx512::run(data, size);
  else
    avx2::run(data, size);
}

bool vector_tanh(float* data, long size) {
  // The product's instruction-set choice, made once at load.
  switch (best_product_path()) {
    case ProductPath::avx512:
      avx512::run(data, size);
      return true;
    case ProductPath::avx2:
      avx2::run(data, size);
      return true;
    default:
      return false;
  }
}

}  // namespace detail
}  // namespace nam
