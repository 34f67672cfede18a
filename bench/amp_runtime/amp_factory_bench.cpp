// The factory sounds' cost per 128-frame block at 48 kHz, one amp slot in the
// runtime as the plug-in runs it: a sound of each model family (a1 standard
// WaveNet, a2 full WaveNet, LSTM) with the cabinet its preset pairs it with,
// split into the whole slot, its model engine alone and its cabinet alone.
// Anchors in the same run: the core's fused multiply-add peak
// (peak_anchor.cpp) and, for each model, that peak's time for the model's
// multiply-adds (counter floor_us); its share of the measured time says how
// close to the arithmetic limit the model runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "amp/core/amp_runtime.h"
#include "amp/core/cabinet.h"
#include "amp/core/nam_engine.h"
#include "bench/amp_runtime/slot_document.h"
#include "bench/support/peak_flops.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

using namespace zendri::amp;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 128;

Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Factory model files by family, with the cabinet their sound plays through
// (the sound of model i uses cabinet i mod 5) and the multiply-adds per frame
// of the family's description.
struct Sound {
  const char* family;
  int model;
  double macs_per_frame;
};
// a1: 10 layers of 16 channels (3 taps, a 1x1, the condition) and a head of
// 8, then 10 of 8 and a head of 1; a2 (8 channels): 23 layers of kernel 6 or
// 15 and a 1x1, a 16-tap head; LSTM 1x16: four gates of 17 inputs, the head.
const Sound kSounds[] = {
    {"a1_standard", 1, 10 * (3 * 16 * 16 + 16 * 16 + 16) + 16 * 8 + 16 + 10 * (3 * 8 * 8 + 8 * 8 + 8) + 8 * 16 + 8},
    {"a2_full", 2, 21 * (6 * 64 + 64 + 8) + 2 * (15 * 64 + 64 + 8) + 16 * 8 + 8},
    {"lstm_1x16", 54, 4 * 16 * 17 + 16},
};

std::string model_path(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "tools/amp_factory/model%02d.nam", i);
  return zendri::test::source_path(name);
}
std::string cabinet_path(int i) {
  return zendri::test::source_path("tools/amp_factory/cabinet" + std::to_string(i % 5) + ".wav");
}

// A project folder holding the sound's model and cabinet.
StateDocument document(const zendri::test::TempDir& dir, const Sound& sound) {
  const Bytes model = slurp(model_path(sound.model)), ir = slurp(cabinet_path(sound.model));
  std::filesystem::create_directories(dir.path() / "models");
  std::filesystem::create_directories(dir.path() / "irs");
  std::ofstream(dir.path() / "models/m.nam", std::ios::binary)
      .write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
  std::ofstream(dir.path() / "irs/c.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(ir.data()), static_cast<std::streamsize>(ir.size()));
  // The factory cabinets are plain 44-byte-header mono PCM files.
  const std::uint32_t bits = ir[34] | ir[35] << 8;
  const std::uint32_t data = ir[40] | ir[41] << 8 | ir[42] << 16 | static_cast<std::uint32_t>(ir[43]) << 24;
  return bench::slot_document(model, "models/m.nam", ir, "irs/c.wav", 1, data / (bits / 8), kRate);
}

// A plucked-string-like input at about -18 dBFS.
std::vector<float> guitar(std::size_t frames, int channels) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const float x = static_cast<float>(0.2 * std::exp(-3.0 * std::fmod(t, 0.5)) *
                                       (std::sin(2 * M_PI * 110 * t) + 0.5 * std::sin(2 * M_PI * 165 * t)));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = x;
  }
  return out;
}

// Per block of one instance: `instances` blocks run in each timed step.
template <class Process>
void time_blocks(benchmark::State& state, const Sound& sound, Process&& process, int instances = 1) {
  std::vector<double> took;
  took.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    process();
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / instances);
  }
  std::sort(took.begin(), took.end());
  state.counters["median_us"] = took[took.size() / 2];
  const double peak = bench::peak_gflops();
  state.counters["floor_us"] = sound.macs_per_frame * 2.0 * kBlock / (peak * 1e3);
  state.counters["peak_gflops"] = peak;
}

// Arguments: sound (index into kSounds), part: 0 the whole slot, 1 the model
// engine alone, 2 the cabinet alone, 3 the model engines of 16 instances
// (the amp's per-process limit) one block each in turn, as a session's amp
// tracks run, where one instance's histories have left the core's caches
// before its next block.
void BM_FactorySound(benchmark::State& state) {
  const Sound& sound = kSounds[state.range(0)];
  const int part = static_cast<int>(state.range(1));
  state.SetLabel(sound.family);
  const zendri::test::TempDir dir;
  const StateDocument d = document(dir, sound);
  const std::vector<float> mono = guitar(kBlock, 1), stereo = guitar(kBlock, 2);
  std::vector<float> out(2 * kBlock);
  if (part == 0) {
    AmpRuntime runtime(kRate, RuntimeMode::multi_slot);
    const std::uint64_t generation = runtime.request(0, d, AssetRoots{{}, dir.path()}, RestorePolicy::strict, false);
    if (generation == 0) return state.SkipWithError("request refused");
    std::vector<float> silence(2 * 512, 0.0f), sink(2 * 512);
    AppliedState applied;
    for (int i = 0; i < 2000 && !(runtime.read_applied(0, applied) && applied.settled == generation); ++i) {
      runtime.worker_poll();
      const RuntimeBlock b{0, silence, sink, {}, nullptr, {}, 0};
      runtime.process(std::span<const RuntimeBlock>(&b, 1), 512, true);
    }
    if (applied.settled != generation) {
      const RuntimeFailure f = runtime.last_failure(0);
      const std::string why = "the sound never settled: code " + std::to_string(f.code) + " detail " + std::to_string(f.detail);
      return state.SkipWithError(why.c_str());
    }
    const RuntimeBlock block{0, stereo, out, {}, nullptr, {}, 0};
    time_blocks(state, sound, [&] {
      if (runtime.process(std::span<const RuntimeBlock>(&block, 1), kBlock, false).status != 0)
        state.SkipWithError("process failed");
      benchmark::DoNotOptimize(out.data());
    });
  } else if (part == 1) {
    const Bytes bytes = slurp(model_path(sound.model));
    NamEngine engine;
    NamSpec spec;
    spec.host_rate = kRate;
    if (engine.prepare(bytes, sha256(bytes), spec) != NamLoadResult::prepared) return state.SkipWithError("prepare");
    time_blocks(state, sound, [&] {
      if (engine.process(stereo, out, kBlock) != 0) state.SkipWithError("process failed");
      benchmark::ClobberMemory();
    });
  } else if (part == 3) {
    const Bytes bytes = slurp(model_path(sound.model));
    constexpr int kInstances = 16;
    std::vector<NamEngine> engines(kInstances);
    NamSpec spec;
    spec.host_rate = kRate;
    for (NamEngine& engine : engines)
      if (engine.prepare(bytes, sha256(bytes), spec) != NamLoadResult::prepared) return state.SkipWithError("prepare");
    time_blocks(
        state, sound,
        [&] {
          for (NamEngine& engine : engines)
            if (engine.process(stereo, out, kBlock) != 0) state.SkipWithError("process failed");
          benchmark::ClobberMemory();
        },
        kInstances);
  } else {
    const Bytes wav = slurp(cabinet_path(sound.model));
    Cabinet cabinet;
    if (cabinet.prepare(wav, sha256(wav), kRate) != 0) return state.SkipWithError("prepare");
    time_blocks(state, sound, [&] {
      benchmark::DoNotOptimize(cabinet.process(std::span<const float>(mono.data(), kBlock), out, kBlock));
      benchmark::ClobberMemory();
    });
  }
}
BENCHMARK(BM_FactorySound)->ArgNames({"sound", "part"})->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})->MinTime(0.5);

}  // namespace
