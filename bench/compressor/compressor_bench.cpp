// Cost of the compressor per stereo frame at 48 kHz with the sidechain filter
// on, for peak (blend 0) and RMS (blend 1) detection, with and without 10 ms
// lookahead. Host blocks above the processor's 4096-frame limit are split
// the way a host adapter splits them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compressor/compressor.h"

namespace zc = zendri::compressor;

namespace {

// Times the stereo compressor on a fixed test signal, or a plain copy of the same buffers when
// process is false. Blend, lookahead and host block size come from the benchmark arguments; run
// prepares the compressor, fills the inputs, then walks each host block in slices no longer than
// kMaxBlockFrames. Both modes share that setup and slicing, so they differ only in the work done
// per slice.
void run(benchmark::State& state, bool process) {
  const double blend = static_cast<double>(state.range(0));
  const double lookahead = static_cast<double>(state.range(1));
  const std::uint32_t host_block = static_cast<std::uint32_t>(state.range(2));
  const std::uint32_t call_frames = std::min<std::uint32_t>(host_block, zc::kMaxBlockFrames);

  zc::Values values = zc::defaults();
  // Each parameter id is one above its index in values, hence the - 1 here and below.
  values[zc::param::threshold_db - 1] = -24;
  values[zc::param::ratio - 1] = 4;
  values[zc::param::knee_db - 1] = 6;
  values[zc::param::detector_blend - 1] = blend;
  values[zc::param::highpass_hz - 1] = 80;
  values[zc::param::lowpass_hz - 1] = 12000;
  zc::Compressor c;
  c.set_parameters(values);
  if (c.prepare_buses({{48000, 2, call_frames}, 0, lookahead}) != 0 || c.activate() != 0) {
    state.SkipWithError("prepare failed");
    return;
  }

  std::vector<float> in[2], out[2];
  for (int ch = 0; ch < 2; ++ch) {
    in[ch].resize(host_block);
    out[ch].resize(host_block);
    // The second channel has twice the first one's frequency. Amplitude is 0.5 for the first 7000
    // frames and 1.0 for the next 7000, so only the 16384 and 65536 blocks contain level steps.
    for (std::uint32_t i = 0; i < host_block; ++i)
      in[ch][i] = static_cast<float>(0.5 * std::sin(0.0131 * i * (ch + 1)) * (1 + ((i / 7000) & 1)));
  }
  for (auto _ : state) {
    for (std::uint32_t at = 0; at < host_block; at += call_frames) {
      zc::AudioBlock b;
      // The last slice takes what is left; 65536 frames in calls of 4096 make 16 slices.
      b.frames = std::min(call_frames, host_block - at);
      for (int ch = 0; ch < 2; ++ch) {
        b.inputs[ch] = in[ch].data() + at;
        b.outputs[ch] = out[ch].data() + at;
      }
      if (process) {
        c.process(b, {});
      } else {
        for (int ch = 0; ch < 2; ++ch) std::memcpy(b.outputs[ch], b.inputs[ch], b.frames * sizeof(float));
      }
    }
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * host_block);
  // Inverting the rate gives elapsed seconds per frame.
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * host_block,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Compressor(benchmark::State& state) { run(state, true); }
// Reference: copying the same stereo block through unprocessed.
void BM_StereoCopy(benchmark::State& state) { run(state, false); }

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"blend", "lookahead_ms", "frames"});
  for (int blend : {0, 1})
    for (int lookahead : {0, 10})
      for (int frames : {64, 256, 1024, 4096, 16384, 65536}) b->Args({blend, lookahead, frames});
}

}  // namespace

BENCHMARK(BM_Compressor)->Apply(arguments);
// The copy uses neither blend nor lookahead, so one setting of each is enough.
BENCHMARK(BM_StereoCopy)->Args({0, 0, 64})->Args({0, 0, 4096})->Args({0, 0, 65536})->ArgNames({"blend", "lookahead_ms", "frames"});
