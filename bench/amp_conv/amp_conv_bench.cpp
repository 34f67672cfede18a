// Dilated convolution at the shapes of the factory capture layouts, per
// block size, against the core's measured floating-point peak.
//
// Counters: ns_per_sample (time per frame of audio), GFLOPs (2 x taps x out x
// in / groups + bias per frame). BM_PeakSSE measures the peak of the
// instruction set the library is built for (SSE2, no fused multiply-add);
// BM_PeakFMA the core's AVX2 + FMA peak. Fraction of peak = GFLOPs / peak.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include "amp/nam/conv1d.h"

namespace {

void BM_Conv1D(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int out = static_cast<int>(state.range(1));
  const int kernel = static_cast<int>(state.range(2));
  const int dilation = static_cast<int>(state.range(3));
  const int block = static_cast<int>(state.range(4));
  nam::Conv1D conv(channels, out, kernel, true, dilation, 1);
  std::vector<float> w = std::vector<float>(static_cast<size_t>(conv.get_num_weights()), 0.01f);
  auto it = w.begin();
  conv.set_weights_(it);
  conv.SetMaxBufferSize(block);
  Eigen::MatrixXf x = Eigen::MatrixXf::Random(channels, block);
  for (auto _ : state) {
    conv.Process(x, block);
    benchmark::DoNotOptimize(conv.GetOutput().data());
  }
  const double frames = static_cast<double>(state.iterations()) * block;
  const double flops_per_frame = 2.0 * kernel * out * channels + out;
  state.counters["ns_per_sample"] = benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
  state.counters["GFLOPs"] = benchmark::Counter(frames * flops_per_frame * 1e-9, benchmark::Counter::kIsRate);
}

// {in, out, kernel, dilation}: the layer convolutions (kernel 6 at the
// smallest and largest dilation, kernel 15 at dilation 13) and the 16-tap
// head of the 3- and 8-channel layouts, and a 16-channel kernel-3 layer.
const int kShapes[][4] = {{3, 3, 6, 1},  {3, 3, 6, 239},  {3, 3, 15, 13}, {3, 1, 16, 1},  {8, 8, 6, 1},
                          {8, 8, 6, 239}, {8, 8, 15, 13}, {8, 1, 16, 1},  {16, 16, 3, 64}};

void ConvArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"in", "out", "k", "dil", "block"});
  for (const auto& s : kShapes)
    for (int block : {16, 64, 256, 1024, 2048}) b->Args({s[0], s[1], s[2], s[3], block});
}
BENCHMARK(BM_Conv1D)->Apply(ConvArgs);

// Sixteen independent chains (locals, so they stay in registers) cover the
// latency of every vector pipe; the loop body is nothing but arithmetic.
#define CHAINS(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11) OP(12) OP(13) OP(14) OP(15)
constexpr int kChains = 16;
constexpr int kInner = 1000;

// The timed loop and its counter, shared by both instruction sets.
#define PEAK_LOOP(LANES)                                                                        \
  CHAINS(DECL)                                                                                  \
  for (auto _ : state) {                                                                        \
    for (int n = 0; n < kInner; ++n) {                                                          \
      CHAINS(STEP)                                                                              \
    }                                                                                           \
    CHAINS(KEEP)                                                                                \
  }                                                                                             \
  state.counters["GFLOPs"] = benchmark::Counter(                                                \
      static_cast<double>(state.iterations()) * kInner * kChains * 2 * (LANES) * 1e-9, benchmark::Counter::kIsRate);
#define KEEP(i) benchmark::DoNotOptimize(a##i);

void BM_PeakSSE(benchmark::State& state) {
  const __m128 m = _mm_set1_ps(0.999f), c = _mm_set1_ps(0.0001f);
#define DECL(i) __m128 a##i = _mm_set1_ps(0.001f * i);
#define STEP(i) a##i = _mm_add_ps(_mm_mul_ps(a##i, m), c);
  PEAK_LOOP(4)
#undef DECL
#undef STEP
}
BENCHMARK(BM_PeakSSE);

__attribute__((target("avx2,fma"))) void peak_fma(benchmark::State& state) {
  const __m256 m = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.0001f);
#define DECL(i) __m256 a##i = _mm256_set1_ps(0.001f * i);
#define STEP(i) a##i = _mm256_fmadd_ps(a##i, m, c);
  PEAK_LOOP(8)
#undef DECL
#undef STEP
}

void BM_PeakFMA(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("no AVX2/FMA on this processor");
    return;
  }
  peak_fma(state);
}
BENCHMARK(BM_PeakFMA);

}  // namespace
