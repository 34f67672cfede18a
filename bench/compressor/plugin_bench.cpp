// What the plug-in layers cost on top of the signal path: one stereo block
// through the VST3 processor (automation collected, runtime command slot,
// snapshot publication, level history, silence flags) against the same block
// through the bare processor, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "compressor/compressor.h"
#include "compressor/vst3/processor.h"
#include "platform/vst3/host_objects.h"

namespace zc = zendri::compressor;
using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

struct Signal {
  std::vector<float> in[2], out[2];
  explicit Signal(std::uint32_t frames) {
    for (int ch = 0; ch < 2; ++ch) {
      in[ch].resize(frames);
      out[ch].resize(frames);
      for (std::uint32_t i = 0; i < frames; ++i) in[ch][i] = static_cast<float>(0.5 * std::sin(0.0131 * i * (ch + 1)));
    }
  }
};

// Anchor: the bare processor with the plug-in's default sound.
void BM_BareProcessor(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  zc::Compressor c;
  if (c.prepare_buses({{48000, 2, frames}, 2, 0}) != 0 || c.activate() != 0) return state.SkipWithError("prepare");
  Signal s(frames);
  zc::AudioBlock b;
  b.frames = frames;
  for (int ch = 0; ch < 2; ++ch) {
    b.inputs[ch] = s.in[ch].data();
    b.outputs[ch] = s.out[ch].data();
  }
  for (auto _ : state) {
    c.process(b, {});
    benchmark::DoNotOptimize(s.out[0].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
}

void BM_Vst3Processor(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  auto* p = new zc::vst3::Processor();
  p->initialize(nullptr);
  ProcessSetup setup{kRealtime, kSample32, static_cast<int32>(frames), 48000};
  if (p->setupProcessing(setup) != kResultOk || p->setActive(1) != kResultOk || p->setProcessing(1) != kResultOk)
    return state.SkipWithError("setup");
  Signal s(frames);
  float* in[2] = {s.in[0].data(), s.in[1].data()};
  float* out[2] = {s.out[0].data(), s.out[1].data()};
  AudioBusBuffers inputs, outputs;
  inputs.numChannels = outputs.numChannels = 2;
  inputs.channelBuffers32 = in;
  outputs.channelBuffers32 = out;
  ProcessData data;
  data.numSamples = static_cast<int32>(frames);
  data.numInputs = data.numOutputs = 1;
  data.inputs = &inputs;
  data.outputs = &outputs;
  if (p->process(data) != kResultOk || s.out[0][frames - 1] == 0.0f) return state.SkipWithError("process");
  for (auto _ : state) {
    p->process(data);
    benchmark::DoNotOptimize(s.out[0].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
  p->setProcessing(0);
  p->setActive(0);
  p->release();
}

}  // namespace

BENCHMARK(BM_BareProcessor)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Vst3Processor)->Arg(64)->Arg(512)->Arg(4096);
