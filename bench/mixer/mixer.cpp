// Cost of the mixer nodes per stereo frame at the engine's usual block sizes.
// The "time per frame" counter is the figure to read; the graph's plain block
// sum is measured beside them as the floor any node pays for touching a block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/graph/mix_kernels.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/loudness_meter.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/transport.h"

namespace {

using namespace zendri;

// Interleaved stereo, hence two samples per frame. One sine of peak 0.5 runs through the whole
// array, so left and right take alternate samples of it.
std::vector<float> signal(size_t frames) {
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * float(std::sin(0.01 * double(i)));
    return v;
}

// The rate flag multiplies frames by iterations and divides by time; the invert flag turns frames
// per second into seconds per frame. A 256-frame block taking 1 us reads as about 3.9 ns.
void per_frame(benchmark::State& state, size_t frames) {
    state.counters["time_per_frame"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Node>
void run_node(benchmark::State& state, Node& node) {
    const size_t frames = size_t(state.range(0));
    const auto input = signal(frames);
    std::vector<float> block(input);
    for (auto _ : state) {
        // The node works in place, so the block is refilled each time; a gain of 0.8 applied over
        // and over would otherwise fade the signal towards zero. This copy is part of the timed
        // work.
        std::copy(input.begin(), input.end(), block.begin());
        AudioBuffer b{block.data(), frames, 2};
        node.process(b, frames);
        benchmark::DoNotOptimize(block.data());
    }
    per_frame(state, frames);
}

// Makes the same copy as run_node, so the copy's cost is in both figures and cancels when they are
// compared.
void BM_ReferenceBlockSum(benchmark::State& state) {
    const size_t frames = size_t(state.range(0));
    const auto input = signal(frames);
    std::vector<float> block(input);
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), block.begin());
        mix_add(block.data(), input.data(), 2 * frames);
        benchmark::DoNotOptimize(block.data());
    }
    per_frame(state, frames);
}

// Reads the input directly with no block copy, so unlike the run_node figures this one contains no
// refresh.
void BM_LoudnessMeter(benchmark::State& state) {
    const size_t frames = size_t(state.range(0));
    const auto input = signal(frames);
    LoudnessMeter m;
    m.prepare(48000.0);
    for (auto _ : state) benchmark::DoNotOptimize(m.process(input.data(), frames));
    per_frame(state, frames);
}

void BM_MasterStrip(benchmark::State& state) {
    MasterStrip m;
    m.set_sample_rate(48000.0);
    m.gain = 0.8f;
    m.width_stage.set_state(true, 1.3f, 0.0f, -2.0f, 120.0f);
    // Range 1 switches loudness metering, so the two runs differ by its cost.
    m.set_loudness_enabled(state.range(1) != 0);
    run_node(state, m);
}

void BM_ChannelStrip(benchmark::State& state) {
    ChannelStrip s;
    s.gain = 0.8f;
    s.set_pan(0.3f);
    // Range 1: 0 static, 1 following gain and pan lanes while playing.
    TempoMap map(120.0);
    // Declared outside the branch because the strip holds pointers to the curves and the transport
    // block, which must outlive run_node.
    TrackMixCurves curves;
    HostTransportBlock block;
    if (state.range(1) != 0) {
        for (int i = 0; i < 1000; ++i) {
            // Gain rises from 0.5 to about 0.9 and pan from -0.5 to about 0.5 over 1000 points
            // each. The spacings differ, 97 against 131, so the two lanes rarely have points at
            // the same place.
            curves.gain.push_back({std::int64_t(i) * 97, 0.5f + 0.0004f * float(i)});
            curves.pan.push_back({std::int64_t(i) * 131, -0.5f + 0.001f * float(i)});
        }
        block.tempo_map = &map;
        block.playing = true;
        // Nothing advances the position between iterations, so each block is processed at the same
        // place.
        block.position_samples = 40000;
        s.curves = &curves;
        s.transport_block = &block;
    }
    run_node(state, s);
}

void BM_ChannelFxNode(benchmark::State& state) {
    ChannelFxNode fx;
    ChannelStrip strip;
    strip.set_pan(0.3f);
    fx.strip = &strip;
    fx.fade_armed = 1;
    // The ring is prepared before the delay is set; 16384 is far above the largest delay used
    // here, 100.
    fx.prepare_delay_ring(16384);
    fx.compensation_delay = state.range(1);
    run_node(state, fx);
}

void BM_BusNode(benchmark::State& state) {
    BusNode bus;
    bus.gain = 0.8f;
    bus.pan = 0.25f;
    run_node(state, bus);
}

void BM_SendPanAdd(benchmark::State& state) {
    const size_t frames = size_t(state.range(0));
    const auto input = signal(frames);
    std::vector<float> dst(input.size());
    SendPan p;
    send_pan_gains(0.3f, p.left, p.right);
    for (auto _ : state) {
        // Gain and ramp are set afresh in each iteration, so every call starts with the gain
        // already at its 0.7 target.
        float g = 0.7f;
        unsigned ramp = 0;
        p.add(dst.data(), input.data(), frames, g, 0.7f, ramp);
        benchmark::DoNotOptimize(dst.data());
    }
    per_frame(state, frames);
}

BENCHMARK(BM_ReferenceBlockSum)->Arg(64)->Arg(256);
BENCHMARK(BM_LoudnessMeter)->Arg(64)->Arg(256);
// The first list feeds range(0), the block size, and the second range(1), the variant, giving four
// runs.
BENCHMARK(BM_MasterStrip)->ArgsProduct({{64, 256}, {0, 1}});
BENCHMARK(BM_ChannelStrip)->ArgsProduct({{64, 256}, {0, 1}});
BENCHMARK(BM_ChannelFxNode)->ArgsProduct({{64, 256}, {0, 100}});
BENCHMARK(BM_BusNode)->Arg(64)->Arg(256);
BENCHMARK(BM_SendPanAdd)->Arg(64)->Arg(256);

}  // namespace
