// One 256-frame block of a clip on each playback path, each beside the bare
// work it wraps (the kernel's reads, the stretcher's hop, the stretcher's
// seek), so the node's own overhead shows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/media/audio_file_node.h"
#include "engine/media/resample/rate_kernel.h"
#include "engine/media/stretch/stretch_engine.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace zendri {
namespace {

constexpr size_t kBlock = 256;

std::vector<float> noise(size_t n) {
    std::vector<float> v(n);
    uint32_t x = 12345;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 24);
    }
    return v;
}

struct Bench {
    Bench(int file_rate, double engine_rate) : map(120.0), transport(&map, engine_rate), node(&transport, &map) {
        node.load(noise(size_t(file_rate) * 20 * 2), 2, file_rate);
        node.prepare_rate(engine_rate);
        node.set_clip_info(0.0, 32.0, 0.0, 0.9f);
        transport.play();
    }
    // Blocks walk through the clip and wrap before its end.
    void run(benchmark::State& state) {
        std::vector<float> out(kBlock * 2);
        AudioBuffer buffer{out.data(), kBlock, 2};
        int64_t pos = 0;
        for (auto _ : state) {
            transport.position_samples = pos;
            node.process(buffer, kBlock);
            benchmark::DoNotOptimize(out.data());
            pos = pos + int64_t(kBlock) < 600000 ? pos + int64_t(kBlock) : 0;
        }
        state.SetItemsProcessed(state.iterations() * int64_t(kBlock));
    }
    TempoMap map;
    Transport transport;
    AudioFileNode node;
};

void BM_ClipMapped(benchmark::State& state) {
    Bench b(48000, 48000.0);
    b.run(state);
}
BENCHMARK(BM_ClipMapped);

void BM_ClipConverted(benchmark::State& state) {
    Bench b(44100, 48000.0);
    b.run(state);
}
BENCHMARK(BM_ClipConverted);

// Reference: the kernel's stereo reads alone for one block.
void BM_KernelRead2Only(benchmark::State& state) {
    auto k = rate_kernel_for(44100, 48000.0);
    const std::vector<float> l = noise(4096), r = noise(4096);
    std::vector<float> out(kBlock * 2);
    for (auto _ : state) {
        for (size_t i = 0; i < kBlock; ++i) {
            const double s = double(i) * k->ratio;
            const size_t base = size_t(s);
            k->read2(l.data() + base, r.data() + base, s - double(base), out[i * 2], out[i * 2 + 1]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kBlock));
}
BENCHMARK(BM_KernelRead2Only);

void BM_ClipStretched(benchmark::State& state) {
    Bench b(48000, 48000.0);
    b.node.prepare_warp({{0.0, 0.0}, {32.0, 14.0}}, true, 0.0);
    b.node.apply_prepared_warp(false);
    b.run(state);
}
BENCHMARK(BM_ClipStretched);

// Reference: one stretcher hop of 256 frames in and out.
void BM_StretchHopOnly(benchmark::State& state) {
    StretchEngine e;
    e.configure(2, 48000.0);
    const std::vector<float> in = noise(kBlock * 2);
    std::vector<float> out(kBlock * 2);
    const float* ins[2] = {in.data(), in.data() + kBlock};
    float* outs[2] = {out.data(), out.data() + kBlock};
    for (auto _ : state) {
        e.process(ins, int(kBlock), outs, int(kBlock));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kBlock));
}
BENCHMARK(BM_StretchHopOnly);

// A restart on every block: the inline prime the spare and the pre-prime avoid.
void BM_ClipStretchedRestart(benchmark::State& state) {
    Bench b(48000, 48000.0);
    b.node.prepare_warp({{0.0, 0.0}, {32.0, 14.0}}, true, 0.0);
    b.node.apply_prepared_warp(false);
    std::vector<float> out(kBlock * 2);
    AudioBuffer buffer{out.data(), kBlock, 2};
    int64_t pos = 0;
    for (auto _ : state) {
        b.transport.position_samples = pos;
        b.node.process(buffer, kBlock);
        pos = (pos + 7919) % 600000;
    }
}
BENCHMARK(BM_ClipStretchedRestart);

// Reference: the stretcher's seek alone over the same prime length.
void BM_StretchSeekOnly(benchmark::State& state) {
    StretchEngine e;
    e.configure(2, 48000.0);
    const int n = e.output_seek_length(1.0);
    const std::vector<float> in = noise(size_t(n) * 2);
    const float* ins[2] = {in.data(), in.data() + n};
    for (auto _ : state) e.output_seek(ins, n);
}
BENCHMARK(BM_StretchSeekOnly);

}  // namespace
}  // namespace zendri
