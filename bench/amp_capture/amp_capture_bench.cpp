// The capture layout's planar models (Nano: 3 channels, Full: 8) per block
// size, beside the fixed-shape reference model of the same channel count
// (the anchor, timed in the same run) and the general WaveNet running the
// same description.
//
// Counters as bench/support/model_timing.h describes them, plus
// samples_per_s (per core), gflops (two operations per weight and frame),
// and for the planar models speedup_vs_reference (the reference model's time
// per sample over ours, both measured here). BM_CorePeakFlops is the core's
// peak arithmetic rate. Path: 0 scalar, 1 AVX2, 2 AVX-512 (the widest the
// processor runs is the one models use).
#include <benchmark/benchmark.h>

#include <chrono>

#include "amp/nam/a2_fast.h"
#include "amp/nam/wavenet_config.h"
#include "bench/support/model_timing.h"
#include "bench/support/peak_flops.h"

namespace {

using namespace nam::wavenet::a2_fast;

std::vector<float> capture_weights(int channels) {
  return bench::noise(static_cast<std::size_t>(weight_count(channels)), 7, 0.3f);
}

void report(benchmark::State& state, int channels) {
  bench::report_flops(state, 2.0 * weight_count(channels));
  state.counters["samples_per_s"] = 1e9 / state.counters["ns_per_sample"];
}

// Nanoseconds per sample of a model over about a fifth of a second of blocks.
double ns_per_sample(nam::DSP& model, int block) {
  model.SetPrewarmOnReset(false);
  model.Reset(48000.0, block);
  std::vector<float> in = bench::noise(static_cast<std::size_t>(block), 1), out(static_cast<std::size_t>(block));
  float* ip = in.data();
  float* op = out.data();
  for (int i = 0; i < 8; ++i) model.process(&ip, &op, block);
  int64_t frames = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  while (elapsed < 0.2) {
    model.process(&ip, &op, block);
    frames += block;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return elapsed * 1e9 / static_cast<double>(frames);
}

void BM_CapturePlanar(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  const auto path = static_cast<PlanarPath>(state.range(2));
  if (!planar_path_supported(path)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const auto w = capture_weights(channels);
  auto model = create_a2_planar_model_with(path, channels, w, 48000.0);
  auto reference = create_a2_fast_reference_model(channels, w, 48000.0);
  const double reference_ns = ns_per_sample(*reference, block);
  bench::run_model(state, *model, block);
  report(state, channels);
  state.counters["speedup_vs_reference"] = reference_ns / state.counters["ns_per_sample"];
  state.SetLabel(channels == 8 ? "Full" : "Nano");
}

void BM_CaptureReference(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  auto model = create_a2_fast_reference_model(channels, capture_weights(channels), 48000.0);
  bench::run_model(state, *model, static_cast<int>(state.range(1)));
  report(state, channels);
}

// The general WaveNet on the same description, for comparison.
void BM_CaptureGeneralWaveNet(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  nlohmann::json activation = nlohmann::json::array();
  for (int i = 0; i < kNumLayers; ++i) activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  const nlohmann::json config = {
      {"layers",
       {{{"input_size", 1}, {"condition_size", 1}, {"channels", channels}, {"bottleneck", channels},
         {"kernel_sizes", kKernelSizes}, {"dilations", kDilations}, {"activation", activation},
         {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}}}},
      {"head_scale", 1.0}};
  auto model = nam::wavenet::parse_config_json(config, 48000.0).create(capture_weights(channels), 48000.0);
  bench::run_model(state, *model, static_cast<int>(state.range(1)));
  report(state, channels);
}

const int best = static_cast<int>(best_planar_path());

void PlanarArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "block", "path"});
  for (int channels : {3, 8})
    for (int block : {16, 32, 64, 128, 256, 512, 1024, 2048}) b->Args({channels, block, best});
  for (int channels : {3, 8})
    for (int path : {0, 1, 2})
      if (path != best) b->Args({channels, 64, path});
}

BENCHMARK(bench::BM_CorePeakFlops);
BENCHMARK(BM_CapturePlanar)->Apply(PlanarArgs)->MinTime(0.3);
BENCHMARK(BM_CaptureReference)->ArgNames({"channels", "block"})->ArgsProduct({{3, 8}, {64, 512}})->MinTime(0.3);
BENCHMARK(BM_CaptureGeneralWaveNet)->ArgNames({"channels", "block"})->ArgsProduct({{3, 8}, {64}})->MinTime(0.3);

}  // namespace
