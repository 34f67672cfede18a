// Amp-model inference per architecture.
//
// Counters as bench/support/model_timing.h describes them; BM_CorePeakFlops
// is the core's peak arithmetic rate, the limit beside the gflops counters.
// For Linear the direct path is the reference the FFT path is measured
// against; for LSTM the library tanh against the fast one; for WaveNet a
// plain loop over the same weight arrays (plain_wavenet.h), one frame at a
// time, with gflops (arithmetic per second, two per weight and frame) beside
// the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "amp/nam/activations.h"
#include "amp/nam/convnet.h"
#include "amp/nam/linear.h"
#include "amp/nam/lstm.h"
#include "amp/nam/wavenet.h"
#include "amp/nam/wavenet_params.h"
#include "bench/amp_models/plain_wavenet.h"
#include "bench/support/model_timing.h"
#include "bench/support/peak_flops.h"

namespace {

using bench::BlockTimes;
using bench::noise;
using bench::run_model;
using bench::time_block;

// Two operations per weight and frame.
void report_flops(benchmark::State& state, std::size_t weights) {
  bench::report_flops(state, 2.0 * static_cast<double>(weights));
}

BENCHMARK(bench::BM_CorePeakFlops);

void BM_Linear(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  const auto impl = static_cast<nam::LinearImplementation>(state.range(1));
  const int block = static_cast<int>(state.range(2));
  nam::Linear model(1, 1, taps, false, noise(static_cast<std::size_t>(taps), 2, 0.01f), 48000.0, impl);
  run_model(state, model, block);
}

void LinearArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"taps", "impl", "block"});
  for (int taps : {512, 1024, 2048, 8192, 48000, 240000})
    for (int impl : {1, 2})
      for (int block : {64, 512}) {
        if (impl == 1 && taps > 48000 && block == 512) continue;  // minutes per run, nothing new
        b->Args({taps, impl, block});
      }
}
BENCHMARK(BM_Linear)->Apply(LinearArgs)->MinTime(0.3);

// The FFT path's worst block per response length over the same stretch of
// audio, long enough to pass every tier's whole job many times: the slowest
// block and the 99.9th percentile beside the mean block (mean_block_us),
// and the busiest 64-sample window of the model's own work count against
// the average window (work_window_ratio). Both stay flat as responses grow
// because every transform is shared out over its partition's samples.
void BM_LinearWorstBlock(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  constexpr int kBlock = 64;
  constexpr int kWarmBlocks = 48000 / kBlock;
  constexpr int kBlocks = 48000 * 21 / kBlock;
  for (auto _ : state) {
    nam::Linear model(1, 1, taps, false, noise(static_cast<std::size_t>(taps), 2, 0.01f), 48000.0,
                      nam::LinearImplementation::fft);
    model.SetPrewarmOnReset(false);
    model.Reset(48000.0, kBlock);
    const std::vector<float> signal = noise(static_cast<std::size_t>(kBlock) * kBlocks, 5);
    std::vector<float> out(kBlock);
    BlockTimes times;
    for (int b = 0; b < kBlocks; ++b) {
      const double us = time_block(model, const_cast<float*>(signal.data()) + static_cast<std::ptrdiff_t>(b) * kBlock,
                                   out.data(), kBlock);
      if (b >= kWarmBlocks) times.add(us);  // the first second warms caches and pages
    }
    times.report(state, kBlock);
    state.counters["mean_block_us"] = times.total / static_cast<double>(times.count);
    const auto& fft = *model.GetFFTState();
    const double mean_window = static_cast<double>(fft.total_work) * nam::LinearFFTState::kWorkWindow /
                               static_cast<double>(fft.sample_counter);
    state.counters["work_window_ratio"] = static_cast<double>(fft.worst_window_work) / mean_window;
  }
}
BENCHMARK(BM_LinearWorstBlock)
    ->ArgName("taps")
    ->Arg(512)->Arg(2048)->Arg(8192)->Arg(48000)->Arg(240000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_LSTM(benchmark::State& state) {
  const int hidden = static_cast<int>(state.range(0));
  const bool fast = state.range(1) != 0;
  std::vector<float> w = noise(static_cast<std::size_t>(nam::lstm::LSTMCell::num_weights(1, hidden) + hidden + 1), 3,
                               0.3f);
  nam::lstm::LSTM model(1, 1, 1, 1, hidden, w, 48000.0);
  if (fast) nam::activations::Activation::enable_fast_tanh();
  run_model(state, model, 64);
  nam::activations::Activation::disable_fast_tanh();
}
BENCHMARK(BM_LSTM)->ArgNames({"hidden", "fast_tanh"})->ArgsProduct({{8, 16, 24, 32}, {0, 1}});

void BM_ConvNet(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool batchnorm = state.range(1) != 0;
  const std::vector<int> dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  int64_t count = channels + 1;
  for (std::size_t i = 0; i < dilations.size(); ++i)
    count += nam::convnet::ConvNetBlock::num_weights(i == 0 ? 1 : channels, channels, batchnorm, 1);
  std::vector<float> w = noise(static_cast<std::size_t>(count), 4, 0.3f);
  for (auto& x : w) x = std::abs(x) + 0.05f;  // positive variances where batch normalisation reads them
  nam::convnet::ConvNet model(1, 1, channels, dilations, batchnorm,
                              nam::activations::ActivationConfig::simple(nam::activations::ActivationType::Tanh), w,
                              48000.0);
  run_model(state, model, static_cast<int>(state.range(2)));
}
BENCHMARK(BM_ConvNet)->ArgNames({"channels", "batchnorm", "block"})->ArgsProduct({{8, 16}, {0, 1}, {64, 512}});

// WaveNet shapes: two plain arrays of ten kernel-3 layers (dilations 1 to
// 512), channels c0 then c1; c0 = 16, c1 = 8 is the standard capture shape.
std::vector<bench::PlainArrayShape> wavenet_shapes(int c0, int c1) {
  const std::vector<int> d = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  return {{1, c0, c1, 3, false, d}, {c0, c1, 1, 3, true, d}};
}

std::unique_ptr<nam::wavenet::WaveNet> make_wavenet(const std::vector<bench::PlainArrayShape>& shapes,
                                                     std::vector<float>& weights) {
  using namespace nam::wavenet;
  const auto tanh = nam::activations::ActivationConfig::simple(nam::activations::ActivationType::Tanh);
  std::vector<LayerArrayParams> arrays;
  int64_t count = 1;
  for (const auto& s : shapes) {
    const std::size_t n = s.dilations.size();
    arrays.emplace_back(s.input_size, 1, s.head_size, 1, 1, s.channels, s.channels, std::vector<int>(n, s.kernel),
                        s.dilations, std::vector<nam::activations::ActivationConfig>(n, tanh),
                        std::vector<GatingMode>(n, GatingMode::NONE), s.head_bias, 1, 1, Layer1x1Params{true, 1},
                        Head1x1Params{false, s.channels, 1}, std::vector<nam::activations::ActivationConfig>(n),
                        _FiLMParams{}, _FiLMParams{}, _FiLMParams{}, _FiLMParams{}, _FiLMParams{}, _FiLMParams{},
                        _FiLMParams{}, _FiLMParams{});
    const int64_t c = s.channels;
    count += c * s.input_size + static_cast<int64_t>(n) * (s.kernel * c * c + c + c + c * c + c) +
             s.head_size * c + (s.head_bias ? s.head_size : 0);
  }
  weights = noise(static_cast<std::size_t>(count), 6, 0.2f);
  return std::make_unique<WaveNet>(1, arrays, 1.0f, false, std::nullopt, weights, nullptr, 48000.0);
}


void BM_WaveNet(benchmark::State& state) {
  std::vector<float> w;
  auto model = make_wavenet(wavenet_shapes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))), w);
  run_model(state, *model, static_cast<int>(state.range(2)));
  report_flops(state, w.size());
  // 1 where the standard layout runs through its fused kernel.
  state.counters["fused"] = model->RunsFusedKernel() ? 1.0 : 0.0;
}

// The anchor, checked against the model on the same input before it is timed.
void BM_WaveNetPlainLoop(benchmark::State& state) {
  const auto shapes = wavenet_shapes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int block = static_cast<int>(state.range(2));
  std::vector<float> w;
  auto model = make_wavenet(shapes, w);
  bench::PlainWaveNet plain(shapes, w);
  model->SetPrewarmOnReset(false);
  model->Reset(48000.0, block);
  std::vector<float> in = noise(static_cast<std::size_t>(block), 1), ours(block), theirs(block);
  double diff = 0.0;
  for (int i = 0; i < 8; ++i) {
    float* ip = in.data();
    float* op = ours.data();
    model->process(&ip, &op, block);
    plain.process(in.data(), theirs.data(), block);
    for (int t = 0; t < block; ++t) diff = std::max(diff, static_cast<double>(std::abs(ours[t] - theirs[t])));
  }
  BlockTimes times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    plain.process(in.data(), theirs.data(), block);
    times.add(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(theirs.data());
  }
  times.report(state, block);
  report_flops(state, w.size());
  state.counters["max_abs_diff"] = diff;
}

void WaveNetArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"c0", "c1", "block"});
  for (auto [c0, c1] : {std::pair{16, 8}, std::pair{8, 4}})
    for (int block : {16, 64, 128, 512}) b->Args({c0, c1, block});
}
BENCHMARK(BM_WaveNet)->Apply(WaveNetArgs)->MinTime(0.3);
BENCHMARK(BM_WaveNetPlainLoop)->Apply(WaveNetArgs)->MinTime(0.3);

}  // namespace
