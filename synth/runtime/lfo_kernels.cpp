#include "synth/runtime/lfo_kernels.h"

#include <immintrin.h>

namespace zendri_synth::dsp {

__attribute__((target("avx2"))) void lfo_sine_avx2(const double* phase, double origin, const float* T, unsigned count,
                                                    float* out) {
  const __m256d start = _mm256_set1_pd(origin);
  for (unsigned i = 0; i < count; i += 4) {
    const __m256d phi = _mm256_sub_pd(_mm256_loadu_pd(phase + i), start);
    const __m256d f = _mm256_sub_pd(phi, _mm256_round_pd(phi, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    const __m256d x = _mm256_mul_pd(f, _mm256_set1_pd(2048.0));
    // x lies in 0..2048 or is not a number; max(x, 0) answers 0 for the
    // latter, as the scalar truncation does, and min(2047, truncated x)
    // equals the truncation of min(2047, x).
    const __m128i j = _mm256_cvttpd_epi32(
        _mm256_min_pd(_mm256_max_pd(x, _mm256_setzero_pd()), _mm256_set1_pd(2047.0)));
    const __m256d a = _mm256_cvtps_pd(_mm_i32gather_ps(T, j, 4));
    const __m256d b = _mm256_cvtps_pd(_mm_i32gather_ps(T + 1, j, 4));
    const __m256d v = _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(x, _mm256_cvtepi32_pd(j)), _mm256_sub_pd(b, a)));
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(v));
  }
}

}  // namespace zendri_synth::dsp
