// Cost of one device block of the engine, called as the device calls it: an
// empty engine (its fixed nodes only) and one with 64 idle tracks (sampler →
// channel effect input → channel strip → master, nothing playing), at 64 and
// 256 frames, 48 kHz. Reports µs per block and the share of the block's
// deadline (frames / rate).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/audio_engine.h"

namespace {

using namespace zendri;

// The tracks as a project sets them up, with no instrument loaded.
void add_idle_tracks(AudioEngine& engine, int count) {
    if (count == 0) return;
    const auto tracks = static_cast<std::size_t>(count);
    engine.set_channel_strip_count(tracks);
    engine.setup_track_nodes(tracks, {}, {});
}

void engine_block(benchmark::State& state) {
    const auto frames = static_cast<size_t>(state.range(0));
    const int tracks = static_cast<int>(state.range(1));
    AudioEngine engine;
    engine.reconfigure_processing(48000.0, static_cast<int>(frames));
    add_idle_tracks(engine, tracks);
    engine.service_graph_plan_quiesced();
    std::vector<float> out(2 * frames);
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        engine.device_callback(nullptr, out.data(), frames, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
    const double elapsed_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    const double block_us = elapsed_us / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double deadline_us = static_cast<double>(frames) / 48000.0 * 1e6;
    state.counters["block_us"] = block_us;
    state.counters["deadline_us"] = deadline_us;
    state.counters["deadline_pct"] = 100.0 * block_us / deadline_us;
}

// Reference: the same graph run alone, without the rest of the block sequence.
void graph_only(benchmark::State& state) {
    const auto frames = static_cast<size_t>(state.range(0));
    AudioEngine engine;
    engine.reconfigure_processing(48000.0, static_cast<int>(frames));
    add_idle_tracks(engine, static_cast<int>(state.range(1)));
    engine.service_graph_plan_quiesced();
    std::vector<float> out(2 * frames);
    AudioBuffer block{out.data(), frames, 2};
    for (auto _ : state) {
        engine.audio_graph().process(block, frames, 2, false, static_cast<double>(frames) / 48000.0 * 1e6);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(graph_only)->ArgNames({"frames", "tracks"})->Args({64, 0})->Args({256, 0})->Args({64, 64})->Args({256, 64});
BENCHMARK(engine_block)->ArgNames({"frames", "tracks"})->Args({64, 0})->Args({256, 0})->Args({64, 64})->Args({256, 64});

}  // namespace
