// The synth's voice pool at full polyphony: 64 voices of the heavy patch
// (both oscillators with 4-voice unison, sub, noise, key-tracked filter,
// envelope and LFO modulation) summed, then the plate reverb and sidechain
// ducking against a kick-like sidechain, at 48 kHz in 64-frame blocks. The
// figure is the share of one core the pool takes: wall time per second of
// audio. The anchor is a plain loop doing the least work the same block
// must do: per voice and sample eight interpolated wave-table reads and a
// two-pole state-variable filter per channel, then 68 double-precision
// delay lines per sample (the plate's line count) and a gain per sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "synth/runtime/ducking.h"
#include "synth/runtime/pool_rig.h"
#include "synth/runtime/reverb.h"
#include "synth/runtime/voice_patches.h"

using namespace zendri_synth;

namespace {

constexpr uint32_t kFrames = 64;
constexpr double kRate = 48000.0;

void report(benchmark::State& state, double blocks) {
  // Wall seconds per second of audio: the share of one core.
  state.counters["core_share"] =
      benchmark::Counter(blocks * kFrames / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A decaying 55 Hz burst every half second.
std::vector<float> kick(size_t frames) {
  std::vector<float> side(frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i % 24000) / kRate;
    side[i] = static_cast<float>(0.9 * std::exp(-t * 12.0) * std::sin(2.0 * 3.141592653589793 * 55.0 * t));
  }
  return side;
}

void BM_PoolHeavy64ReverbDucking(benchmark::State& state) {
  state::Patch patch = test::heavy_patch();
  state::set_parameter(patch, 1792, 0.3);   // reverb amount
  state::set_parameter(patch, 2560, 1.0);   // ducking on
  test::PoolRig rig(patch, 64);
  auto reverb = std::make_unique<dsp::effects::Reverb>(kRate);
  reverb->configure(patch);
  reverb->reset(rig.parts.seed);
  ducking::Stage ducking(kRate);
  ducking.configure(patch);
  for (uint32_t k = 0; k < 64; ++k) rig.apply(test::note_event(0, 36 + k, 0.5 + 0.007 * k, k + 1));
  const std::vector<float> side = kick(48000);
  const float gain = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
  float left[kFrames], right[kFrames];
  size_t at = 0;
  double blocks = 0;
  for (auto _ : state) {
    const uint64_t clock = rig.clock;
    rig.render(left, right, 0, kFrames);
    reverb->process(left, right, kFrames, clock, gain);
    ducking.process(left, right, kFrames, side.data() + at, side.data() + at, nullptr, 0, nullptr, 0);
    at = (at + kFrames) % (side.size() - kFrames);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    blocks += 1;
  }
  state.counters["active_voices"] = rig.pool->counts().active;
  report(state, blocks);
}

// The same block's parts apart, to tell the voices' share from the rest:
// the 64 voices alone, and the reverb and ducking on the pool's output
// recorded beforehand.
void BM_PoolHeavy64VoicesOnly(benchmark::State& state) {
  test::PoolRig rig(test::heavy_patch(), 64);
  for (uint32_t k = 0; k < 64; ++k) rig.apply(test::note_event(0, 36 + k, 0.5 + 0.007 * k, k + 1));
  float left[kFrames], right[kFrames];
  double blocks = 0;
  for (auto _ : state) {
    rig.render(left, right, 0, kFrames);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    blocks += 1;
  }
  report(state, blocks);
}

void BM_ReverbDuckingOnly(benchmark::State& state) {
  state::Patch patch = test::heavy_patch();
  state::set_parameter(patch, 1792, 0.3);
  state::set_parameter(patch, 2560, 1.0);
  test::PoolRig rig(patch, 64);
  for (uint32_t k = 0; k < 64; ++k) rig.apply(test::note_event(0, 36 + k, 0.5 + 0.007 * k, k + 1));
  constexpr size_t kRecorded = 48000;
  std::vector<float> dry_left(kRecorded), dry_right(kRecorded);
  for (size_t at = 0; at < kRecorded; at += kFrames) rig.render(dry_left.data() + at, dry_right.data() + at, 0, kFrames);
  auto reverb = std::make_unique<dsp::effects::Reverb>(kRate);
  reverb->configure(patch);
  reverb->reset(rig.parts.seed);
  ducking::Stage ducking(kRate);
  ducking.configure(patch);
  const std::vector<float> side = kick(48000);
  const float gain = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
  float left[kFrames], right[kFrames];
  size_t at = 0;
  uint64_t clock = 0;
  double blocks = 0;
  for (auto _ : state) {
    std::copy_n(dry_left.data() + at, kFrames, left);
    std::copy_n(dry_right.data() + at, kFrames, right);
    reverb->process(left, right, kFrames, clock, gain);
    ducking.process(left, right, kFrames, side.data() + at, side.data() + at, nullptr, 0, nullptr, 0);
    at = (at + kFrames) % kRecorded;
    clock += kFrames;
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    blocks += 1;
  }
  report(state, blocks);
}

void BM_AnchorPlainLoop(benchmark::State& state) {
  const Resources& r = test::shared_resources();
  struct Oscillators {
    uint64_t phase[8];
    uint64_t increment[8];
    double state[4];
  };
  std::vector<Oscillators> voices(64);
  for (uint32_t v = 0; v < 64; ++v)
    for (unsigned k = 0; k < 8; ++k) {
      voices[v].phase[k] = (v * 8 + k) * 0x9E3779B97F4A7C15ull;
      voices[v].increment[k] = static_cast<uint64_t>((65.0 + 3.0 * v + k) / kRate * 18446744073709551616.0);
      for (double& s : voices[v].state) s = 0.0;
    }
  std::vector<double> lines(68 * 1024, 0.0);
  uint32_t write = 0;
  const double a1 = 0.9, a2 = 0.1, a3 = 0.01;
  float left[kFrames], right[kFrames];
  double blocks = 0;
  for (auto _ : state) {
    for (unsigned i = 0; i < kFrames; ++i) left[i] = right[i] = 0.0f;
    for (Oscillators& o : voices)
      for (unsigned i = 0; i < kFrames; ++i) {
        double in[2] = {0.0, 0.0};
        for (unsigned k = 0; k < 8; ++k) {
          const unsigned j = static_cast<unsigned>(o.phase[k] >> 53);
          const double phi = static_cast<double>((o.phase[k] >> 21) & 0xFFFFFFFFu) * 0x1p-32;
          const double a = r.wave[5][j][1], b = r.wave[5][j + 1][1];
          in[k & 1] += a + (b - a) * phi;
          o.phase[k] += o.increment[k];
        }
        for (unsigned ch = 0; ch < 2; ++ch) {
          double* ic = o.state + 2 * ch;
          const double t = in[ch] - ic[1];
          const double band = a1 * ic[0] + a2 * t;
          const double low = ic[1] + a2 * ic[0] + a3 * t;
          ic[0] = 2.0 * band - ic[0];
          ic[1] = 2.0 * low - ic[1];
          (ch == 0 ? left : right)[i] += static_cast<float>(low * (1.0 / 64.0));
        }
      }
    for (unsigned i = 0; i < kFrames; ++i) {
      double sum = 0.0;
      for (unsigned l = 0; l < 68; ++l) {
        double* line = lines.data() + 1024 * l;
        const double d = line[(write + 1 + 13 * l) & 1023u];
        line[write] = 0.5 * (left[i] + right[i]) - 0.5 * d;
        sum += d;
      }
      write = (write + 1) & 1023u;
      const double g = 0.999;
      left[i] = static_cast<float>(g * (left[i] + 0.001 * sum));
      right[i] = static_cast<float>(g * (right[i] + 0.001 * sum));
    }
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
    blocks += 1;
  }
  report(state, blocks);
}

}  // namespace

BENCHMARK(BM_AnchorPlainLoop);
BENCHMARK(BM_PoolHeavy64ReverbDucking);
BENCHMARK(BM_PoolHeavy64VoicesOnly);
BENCHMARK(BM_ReverbDuckingOnly);
