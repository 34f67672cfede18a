// Per-sample costs of the amp's signal processing: the cabinet convolution
// per IR length and block size (with its worst block position against the
// typical one: no spike where a tier's block completes), a direct-form FIR of the same
// length as the reference it replaces, the plate reverb and the rate
// converters. Figures are ns per sample (items are samples).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "amp/core/cabinet.h"
#include "amp/core/parameters.h"
#include "amp/core/rate_converter.h"
#include "amp/core/reverb.h"
#include "amp/core/signal_controls.h"

using namespace zendri::amp;

namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng) / std::sqrt(static_cast<float>(n));
  return v;
}

void set_per_sample(benchmark::State& state, std::int64_t samples) {
  state.SetItemsProcessed(samples);
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: IR length, block size, channels.
void BM_Cabinet(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  const auto block = static_cast<std::uint32_t>(state.range(1));
  const bool stereo = state.range(2) == 2;
  const std::vector<float> left = noise(length, 1), right = noise(length, 2);
  ir_detail::Convolver c(left, stereo ? std::span<const float>(right) : std::span<const float>());
  const std::vector<float> input = noise(block, 3);
  std::vector<float> output(2 * block);
  // The tiers' blocks all divide 8192 samples: the work repeats with that
  // period. The fastest time seen at each position of the period is free of
  // preemption noise; a tier whose work bunched up at its block end would
  // show as a position whose fastest time stands out.
  const std::size_t period = 8192 / block;
  std::vector<double> fastest(period, 1e300);
  std::size_t position = 0;
  std::int64_t samples = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c.process(input.data(), output.data(), block);
    const auto t1 = std::chrono::steady_clock::now();
    double& f = fastest[position];
    f = std::min(f, std::chrono::duration<double, std::nano>(t1 - t0).count());
    position = position + 1 == period ? 0 : position + 1;
    benchmark::DoNotOptimize(output.data());
    samples += block;
  }
  set_per_sample(state, samples);
  std::vector<double> sorted = fastest;
  std::sort(sorted.begin(), sorted.end());
  state.counters["block_ns"] = sorted[sorted.size() / 2];
  state.counters["worst_block_ns"] = sorted.back();
  state.counters["worst_over_typical"] = sorted.back() / sorted[sorted.size() / 2];
}
BENCHMARK(BM_Cabinet)
    ->ArgsProduct({{64, 1024, 4096, 16384, 65536, 196608}, {1, 64, 512}, {1, 2}})
    ->ArgNames({"ir", "block", "ch"});

// The reference: a plain direct-form FIR over the whole IR.
void BM_DirectFir(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  const std::vector<float> taps = noise(length, 1);
  std::vector<float> history(2 * length, 0.0f);
  const std::vector<float> input = noise(512, 3);
  std::uint32_t index = 0;
  std::int64_t samples = 0;
  float sink = 0.0f;
  for (auto _ : state) {
    for (float x : input) {
      index = index == 0 ? length - 1 : index - 1;
      history[index] = history[index + length] = x;
      const float* h = history.data() + index;
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < length; ++k) sum += h[k] * taps[k];
      sink += sum;
    }
    samples += 512;
  }
  benchmark::DoNotOptimize(sink);
  set_per_sample(state, samples);
}
BENCHMARK(BM_DirectFir)->Arg(64)->Arg(1024)->Arg(4096);

void BM_Reverb(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  ParameterValues v = default_parameters();
  v[15] = 0.5f;
  v[18] = 20.0f;
  reverb_detail::Reverb reverb(rate, v);
  const std::vector<float> input = noise(512, 4);
  std::int64_t samples = 0;
  for (auto _ : state) {
    for (float x : input) {
      float l = x, r = -x;
      reverb.process(l, r);
      benchmark::DoNotOptimize(l);
    }
    samples += 512;
  }
  set_per_sample(state, samples);
}
BENCHMARK(BM_Reverb)->Arg(44100)->Arg(48000)->Arg(96000)->ArgName("rate");

void BM_SignalControls(benchmark::State& state) {
  ParameterValues v = default_parameters();
  v[3] = 1.0f;
  v[7] = 3.0f;
  dsp_detail::SignalControls s;
  s.prepare(48000, v);
  const std::vector<float> input = noise(512, 5);
  std::int64_t samples = 0;
  for (auto _ : state) {
    for (float x : input) {
      float l = s.pre(x), r = l;
      s.post(l, r);
      benchmark::DoNotOptimize(l);
    }
    samples += 512;
  }
  set_per_sample(state, samples);
}
BENCHMARK(BM_SignalControls);

// Args: input rate, output rate; items are input samples.
void BM_RateConverter(benchmark::State& state) {
  RateConverter c;
  c.prepare(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)), 0.0);
  const std::vector<float> input = noise(512, 6);
  float out[3];
  std::int64_t samples = 0;
  for (auto _ : state) {
    for (float x : input) benchmark::DoNotOptimize(c.push(x, out));
    samples += 512;
  }
  set_per_sample(state, samples);
}
BENCHMARK(BM_RateConverter)
    ->Args({44100, 48000})
    ->Args({48000, 44100})
    ->Args({96000, 48000})
    ->Args({48000, 96000})
    ->ArgNames({"from", "to"});

}  // namespace
