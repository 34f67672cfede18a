// One 128-frame block of each plug-in node the live session runs, as its host
// drives it: the compressor and the EQ through their VST3 processors (with
// the bare compressor beside its adapter), and a synth pool holding a
// four-note chord. The signal is the session's: a chord near -18 dBFS RMS,
// under the compressor's default threshold. Anchors in the same run: copying
// the same stereo block, and one stereo biquad over it in double precision
// (the least an EQ with one band in use must do).
//
// Each node benchmark runs 1 or N instances in turn, one block each per
// iteration, and reports the time per node block: with many instances every
// block finds its node's memory out of the nearest caches, as the session's
// 64 compressors and EQs do.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "adapters/eq/processor.h"
#include "compressor/compressor.h"
#include "compressor/vst3/processor.h"
#include "synth/runtime/pool_rig.h"
#include "tests/support/vst3_test_host.h"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

constexpr int32 kFrames = 128;
constexpr double kRate = 48000;

// Four partials of a minor seventh chord, about -18 dBFS RMS per channel.
struct Chord {
  std::vector<float> in[2], out[2];
  Chord() {
    const double hz[4] = {220.0, 261.63, 329.63, 392.0};
    for (int c = 0; c < 2; ++c) {
      in[c].resize(kFrames);
      out[c].resize(kFrames);
      for (int i = 0; i < kFrames; ++i) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += std::sin(2 * M_PI * hz[k] * (i + 17 * c) / kRate);
        in[c][i] = static_cast<float>(0.09 * s);
      }
    }
  }
};

// The same block through the host's VST3 process record.
struct Vst3Block {
  Chord chord;
  float* ins[2];
  float* outs[2];
  AudioBusBuffers inputs, outputs;
  ProcessData data;
  Vst3Block() {
    for (int c = 0; c < 2; ++c) {
      ins[c] = chord.in[c].data();
      outs[c] = chord.out[c].data();
    }
    inputs.numChannels = outputs.numChannels = 2;
    inputs.channelBuffers32 = ins;
    outputs.channelBuffers32 = outs;
    data.numSamples = kFrames;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &inputs;
    data.outputs = &outputs;
  }
};

void anchor_stereo_copy(benchmark::State& state) {
  Chord c;
  for (auto _ : state) {
    for (int ch = 0; ch < 2; ++ch) std::memcpy(c.out[ch].data(), c.in[ch].data(), kFrames * sizeof(float));
    benchmark::DoNotOptimize(c.out[0].data());
    benchmark::ClobberMemory();
  }
}

void anchor_stereo_biquad(benchmark::State& state) {
  Chord c;
  // A 1 kHz bell, +3 dB, Q 1 (transposed direct form II in double).
  const double b0 = 1.0213, b1 = -1.9337, b2 = 0.9180, a1 = -1.9337, a2 = 0.9393;
  double z[2][2] = {};
  for (auto _ : state) {
    for (int ch = 0; ch < 2; ++ch) {
      const float* x = c.in[ch].data();
      float* y = c.out[ch].data();
      double z1 = z[ch][0], z2 = z[ch][1];
      for (int i = 0; i < kFrames; ++i) {
        const double v = x[i];
        const double o = b0 * v + z1;
        z1 = b1 * v - a1 * o + z2;
        z2 = b2 * v - a2 * o;
        y[i] = static_cast<float>(o);
      }
      z[ch][0] = z1;
      z[ch][1] = z2;
    }
    benchmark::DoNotOptimize(c.out[0].data());
    benchmark::ClobberMemory();
  }
}

void per_node(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["per_node_ns"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void compressor_bare(benchmark::State& state) {
  namespace zc = zendri::compressor;
  std::vector<std::unique_ptr<zc::Compressor>> nodes;
  for (int64_t n = 0; n < state.range(0); ++n) {
    nodes.push_back(std::make_unique<zc::Compressor>());
    if (nodes.back()->prepare_buses({{kRate, 2, kFrames}, 2, 0}) != 0 || nodes.back()->activate() != 0)
      return state.SkipWithError("prepare");
  }
  Chord c;
  zc::AudioBlock b;
  b.frames = kFrames;
  for (int ch = 0; ch < 2; ++ch) {
    b.inputs[ch] = c.in[ch].data();
    b.outputs[ch] = c.out[ch].data();
  }
  for (auto _ : state) {
    for (auto& node : nodes) node->process(b, {});
    benchmark::DoNotOptimize(c.out[0].data());
  }
  per_node(state);
}

void compressor_vst3(benchmark::State& state) {
  std::vector<zendri::compressor::vst3::Processor*> nodes;
  for (int64_t n = 0; n < state.range(0); ++n) {
    auto* p = new zendri::compressor::vst3::Processor();
    nodes.push_back(p);
    p->initialize(nullptr);
    ProcessSetup setup{kRealtime, kSample32, kFrames, kRate};
    if (p->setupProcessing(setup) != kResultOk || p->setActive(1) != kResultOk || p->setProcessing(1) != kResultOk)
      return state.SkipWithError("setup");
  }
  Vst3Block block;
  for (auto _ : state) {
    for (auto* p : nodes) p->process(block.data);
    benchmark::DoNotOptimize(block.chord.out[0].data());
  }
  per_node(state);
  for (auto* p : nodes) {
    p->setProcessing(0);
    p->setActive(0);
    p->release();
  }
}

void eq_vst3(benchmark::State& state) {
  using namespace zendri::eq;
  zendri::test::vst3_host::Host host;
  adapter::use_library_folder(ZENDRI_EQ_FRAMEWORKS);
  std::vector<IPtr<vst3::Processor>> nodes;
  for (int64_t n = 0; n < state.range(0); ++n) {
    nodes.emplace_back(
        static_cast<vst3::Processor*>(static_cast<IAudioProcessor*>(vst3::Processor::create(nullptr))), false);
    vst3::Processor& p = *nodes.back().get();
    p.initialize(&host);
    ProcessSetup setup{kRealtime, kSample32, kFrames, kRate};
    if (p.setupProcessing(setup) != kResultOk || p.setActive(1) != kResultOk || p.setProcessing(1) != kResultOk)
      return state.SkipWithError("setup");
  }
  Vst3Block block;
  for (auto _ : state) {
    for (auto& p : nodes) p->process(block.data);
    benchmark::DoNotOptimize(block.chord.out[0].data());
  }
  per_node(state);
  for (auto& p : nodes) {
    p->setProcessing(0);
    p->setActive(0);
    p->terminate();
  }
}

// The synth's voices for one track: the initial sound holding a four-note
// chord (a track's instrument adds its channel strip and effects on top).
void synth_chord(benchmark::State& state) {
  using namespace zendri_synth;
  std::vector<std::unique_ptr<test::PoolRig>> nodes;
  const unsigned keys[4] = {57, 60, 64, 67};
  for (int64_t n = 0; n < state.range(0); ++n) {
    nodes.push_back(std::make_unique<test::PoolRig>(state::init_patch(), 16));
    for (unsigned v = 0; v < 4; ++v)
      nodes.back()->apply(test::note_event(ZS_EVENT_NOTE_ON, keys[v], 80.0 / 127, v + 1));
  }
  float left[kFrames], right[kFrames];
  for (auto _ : state) {
    for (auto& rig : nodes) rig->render(left, right, 0, kFrames);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
  per_node(state);
  for (auto& rig : nodes)
    if (rig->pool->counts().active != 4) state.SkipWithError("the chord did not hold");
}

BENCHMARK(anchor_stereo_copy);
BENCHMARK(anchor_stereo_biquad);
BENCHMARK(compressor_bare)->ArgName("nodes")->Arg(1)->Arg(64);
BENCHMARK(compressor_vst3)->ArgName("nodes")->Arg(1)->Arg(64);
BENCHMARK(eq_vst3)->ArgName("nodes")->Arg(1)->Arg(64);
BENCHMARK(synth_chord)->ArgName("nodes")->Arg(1)->Arg(16);

}  // namespace
