#include "amp/nam/block_product.h"

#include <immintrin.h>

#include "amp/nam/target_isa.h"

namespace nam {
namespace detail {

// Every path computes each output value as b + w0 x0 + w1 x1 + ... (b the
// bias, or 0) in that order, one rounding per multiply and per add (no fused
// multiply-add), then adds it to the addend if there is one, so the AVX-512,
// AVX2, SSE2 and scalar paths give the same bits and may share a matrix.

namespace {

void scalar_rows(const float* w, long ld_w, long first, long rows, long depth, const float* in, long ld_in,
                 float* out, long ld_out, long n, const float* addend, long ld_add, const float* bias) {
  for (long r = first; r < rows; ++r)
    for (long j = 0; j < n; ++j) {
      float acc = bias ? bias[r] : 0.0f;
      for (long k = 0; k < depth; ++k) acc = acc + w[k * ld_w + r] * in[j * ld_in + k];
      out[j * ld_out + r] = addend ? addend[j * ld_add + r] + acc : acc;
    }
}

}  // namespace

namespace sse2 {
namespace {
struct V {
  using reg = __m128;
  static constexpr int width = 4;
  static reg zero() { return _mm_setzero_ps(); }
  static reg load(const float* p) { return _mm_loadu_ps(p); }
  static reg set1(float x) { return _mm_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm_add_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm_mul_ps(a, b); }
  static void store(float* p, reg x) { _mm_storeu_ps(p, x); }
};
#include "amp/nam/block_product_kernel.inc"
}  // namespace
}  // namespace sse2

ZENDRI_ISA_BEGIN("avx2")
namespace avx2 {
namespace {
struct V {
  using reg = __m256;
  static constexpr int width = 8;
  static reg zero() { return _mm256_setzero_ps(); }
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static reg set1(float x) { return _mm256_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static void store(float* p, reg x) { _mm256_storeu_ps(p, x); }
};
#include "amp/nam/block_product_kernel.inc"
}  // namespace

long rows(const float* w, long ld_w, long total, long depth, const float* in, long ld_in, float* out, long ld_out,
          long n, const float* addend, long ld_add, const float* bias) {
  return vector_rows(w, ld_w, total, depth, in, ld_in, out, ld_out, n, addend, ld_add, bias);
}
}  // namespace avx2
ZENDRI_ISA_END
ZENDRI_ISA_BEGIN("avx512f")
namespace avx512 {
namespace {
struct V {
  using reg = __m512;
  static constexpr int width = 16;
  static reg zero() { return _mm512_setzero_ps(); }
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static reg set1(float x) { return _mm512_set1_ps(x); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  static void store(float* p, reg x) { _mm512_storeu_ps(p, x); }
};
#include "amp/nam/block_product_kernel.inc"
}  // namespace

long rows(const float* w, long ld_w, long total, long depth, const float* in, long ld_in, float* out, long ld_out,
          long n, const float* addend, long ld_add, const float* bias) {
  return vector_rows(w, ld_w, total, depth, in, ld_in, out, ld_out, n, addend, ld_add, bias);
}
}  // namespace avx512
ZENDRI_ISA_END

namespace {

// Each path does what rows its vectors cover and leaves the rest to the
// next narrower one.
void product(ProductPath path, const Eigen::MatrixXf& w, const float* in, long ld_in, float* out, long ld_out, long n,
             const float* addend, long ld_add, const float* bias) {
  const long total = w.rows(), depth = w.cols();
  const float* wp = w.data();
  const auto from = [&](long r, auto* p) { return p ? p + r : nullptr; };
  long r = 0;
  if (path == ProductPath::avx512)
    r = avx512::rows(wp, total, total, depth, in, ld_in, out, ld_out, n, addend, ld_add, bias);
  if (path == ProductPath::avx512 || path == ProductPath::avx2)
    r += avx2::rows(wp + r, total, total - r, depth, in, ld_in, out + r, ld_out, n, from(r, addend), ld_add,
                    from(r, bias));
  if (path != ProductPath::scalar)
    r += sse2::vector_rows(wp + r, total, total - r, depth, in, ld_in, out + r, ld_out, n, from(r, addend), ld_add,
                           from(r, bias));
  scalar_rows(wp, total, r, total, depth, in, ld_in, out, ld_out, n, addend, ld_add, bias);
}

ProductPath detect_path() {
  __builtin_cpu_init();  // may run before main
  if (__builtin_cpu_supports("avx512f")) return ProductPath::avx512;
  return __builtin_cpu_supports("avx2") ? ProductPath::avx2 : ProductPath::sse2;
}
// Decided while the library loads, so that the audio thread never meets a
// guarded first initialisation.
const ProductPath gBestPath = detect_path();

}  // namespace

ProductPath best_product_path() { return gBestPath; }

void block_product_with(ProductPath path, const Eigen::MatrixXf& w, const float* in, long ld_in, float* out,
                        long ld_out, long n, bool accumulate, const float* bias) {
  product(path, w, in, ld_in, out, ld_out, n, accumulate ? out : nullptr, ld_out, bias);
}

void block_product(const Eigen::MatrixXf& w, const float* in, long ld_in, float* out, long ld_out, long n,
                   bool accumulate, const float* bias) {
  product(gBestPath, w, in, ld_in, out, ld_out, n, accumulate ? out : nullptr, ld_out, bias);
}

void block_product_add(const Eigen::MatrixXf& w, const float* in, long ld_in, const float* addend, long ld_add,
                       float* out, long ld_out, long n, const float* bias) {
  product(gBestPath, w, in, ld_in, out, ld_out, n, addend, ld_add, bias);
}

}  // namespace detail
}  // namespace nam
