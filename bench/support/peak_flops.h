// The physical limit beside which amp-model arithmetic rates are read: one
// core's peak single-precision rate, measured as independent fused
// multiply-add chains (enough to cover the pipes' latency) in the widest
// vector the processor runs. Counter gflops; each FMA counts as two
// operations per lane.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>

namespace bench {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
inline double fma_chains_avx512(long iterations) {
  __m512 acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_ps(1.0f + i * 1e-3f);
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (long n = 0; n < iterations; ++n) {
    // Unrolled, so that the chains live in registers.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  }
  __m512 s = acc[0];
  for (int i = 1; i < 16; ++i) s = _mm512_add_ps(s, acc[i]);
  benchmark::DoNotOptimize(s);
  return 16.0 * 16.0 * 2.0 * static_cast<double>(iterations);
}
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
inline double fma_chains_avx2(long iterations) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(1.0f + i * 1e-3f);
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (long n = 0; n < iterations; ++n) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  }
  __m256 s = acc[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, acc[i]);
  benchmark::DoNotOptimize(s);
  return 12.0 * 8.0 * 2.0 * static_cast<double>(iterations);
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

inline void BM_CorePeakFlops(benchmark::State& state) {
  const bool avx512 = __builtin_cpu_supports("avx512f");
  if (!avx512 && !__builtin_cpu_supports("fma")) {
    state.SkipWithError("no fused multiply-add on this processor");
    return;
  }
  double flops = 0.0;
  for (auto _ : state) flops += avx512 ? fma_chains_avx512(1 << 20) : fma_chains_avx2(1 << 20);
  state.counters["gflops"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
  state.SetLabel(avx512 ? "avx512 fma" : "avx2 fma");
}

// The peak in GFLOP/s measured once per process (the best of a few short
// runs), for benchmarks that give a floor beside their own figures; 0 where
// the processor has no fused multiply-add.
inline double peak_gflops() {
  static const double peak = [] {
    const bool avx512 = __builtin_cpu_supports("avx512f");
    if (!avx512 && !__builtin_cpu_supports("fma")) return 0.0;
    double best = 0.0;
    for (int run = 0; run < 9; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      const double flops = avx512 ? fma_chains_avx512(1 << 18) : fma_chains_avx2(1 << 18);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, flops / s * 1e-9);
    }
    return best;
  }();
  return peak;
}

}  // namespace bench
