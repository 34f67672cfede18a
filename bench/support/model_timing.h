// Timing of amp models block by block, shared by the amp benchmarks:
// per-block times with a percentile that a stray preemption does not set,
// and the counters every amp benchmark reports.
//
// Counters: ns_per_sample (time per frame), rtf_48k (processing time as a
// fraction of real time at 48 kHz; 1 is the whole budget of one core),
// x_realtime (its inverse), x_realtime_cpu (the same from CPU time),
// p999_block_us and worst_block_us (the 99.9th
// percentile and the slowest single process() call) beside budget_us (one
// block's duration at 48 kHz).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "amp/nam/dsp.h"

namespace bench {

inline std::vector<float> noise(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Block times in 1 us bins (the last bin holds everything slower).
struct BlockTimes {
  std::vector<int64_t> bins = std::vector<int64_t>(20001, 0);
  double worst = 0.0, total = 0.0;
  int64_t count = 0;

  void add(double us) {
    worst = std::max(worst, us);
    total += us;
    ++count;
    ++bins[std::min<std::size_t>(static_cast<std::size_t>(us), bins.size() - 1)];
  }
  double p999() const {
    int64_t seen = 0;
    std::size_t i = 0;
    while (i + 1 < bins.size() && (seen += bins[i]) < count - count / 1000) ++i;
    return static_cast<double>(i + 1);
  }
  void report(benchmark::State& state, int block) const {
    const double frames = static_cast<double>(count) * block;
    state.counters["ns_per_sample"] = total * 1e3 / frames;
    state.counters["rtf_48k"] = total * 1e-6 / (frames / 48000.0);
    state.counters["x_realtime"] = (frames / 48000.0) / (total * 1e-6);
    state.counters["p999_block_us"] = p999();
    state.counters["worst_block_us"] = worst;
    state.counters["budget_us"] = block / 48000.0 * 1e6;
    // Audio seconds over the process's CPU seconds: what preemption by
    // other work on a shared machine does not inflate.
    state.counters["x_realtime_cpu"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
  }
};

inline double time_block(nam::DSP& model, float* ip, float* op, int block) {
  const auto t0 = std::chrono::steady_clock::now();
  model.process(&ip, &op, block);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(op);
  return us;
}

// Times every process() call of a mono model on noise.
inline void run_model(benchmark::State& state, nam::DSP& model, int block) {
  model.SetPrewarmOnReset(false);
  model.Reset(48000.0, block);
  std::vector<float> in = noise(static_cast<std::size_t>(block), 1), out(static_cast<std::size_t>(block));
  // Past the start-up, so every partition of a long response carries signal.
  for (int i = 0; i < 8; ++i) time_block(model, in.data(), out.data(), block);
  BlockTimes times;
  for (auto _ : state) times.add(time_block(model, in.data(), out.data(), block));
  times.report(state, block);
}

// Arithmetic per second from operations per sample and the time per sample.
inline void report_flops(benchmark::State& state, double flops_per_sample) {
  state.counters["gflops"] = flops_per_sample / state.counters["ns_per_sample"];
}

}  // namespace bench
