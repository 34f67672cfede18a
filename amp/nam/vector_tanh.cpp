#include "amp/nam/vector_tanh.h"

#include <immintrin.h>

// GCC 12's AVX-512 min and max intrinsics (float_lanes.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "amp/nam/block_product.h"
#include "amp/nam/float_lanes.h"
#include "amp/nam/target_isa.h"

namespace nam {
namespace detail {

ZENDRI_ISA_BEGIN("avx2")
namespace avx2 {
namespace {
using V = lanes::Avx2;
#include "amp/nam/tanh_kernel.inc"
inline __m256 tanh8(__m256 a) { return tanh_of(a); }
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
using V = lanes::Avx512;
#include "amp/nam/tanh_kernel.inc"
inline __m512 tanh16(__m512 a) { return tanh_of(a); }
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
