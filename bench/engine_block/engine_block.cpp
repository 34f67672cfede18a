// Cost of one device block of the engine, called as the device calls it: an
// empty engine (its fixed nodes only) and one with 64 idle tracks (sampler →
// channel effect input → channel strip → master, nothing playing), at 64 and
// 256 frames, 48 kHz. Reports µs per block and the share of the block's
// deadline (frames / rate). Beside them, the block that crosses a loop's end
// with 128 clip placements against the median block of the same song.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// 16 tracks with a 4-beat clip in every 4 beats of a 32-beat loop at 120 bpm,
// 128-frame blocks: each iteration plays the loop once. Reports the block
// that crosses the loop's end (the worst of the passes) and the worst block
// beside the median block, the anchor.
void loop_wrap_128_clips(benchmark::State& state) {
    constexpr size_t kFrames = 128;
    constexpr double kRate = 48000.0;
    AudioEngine engine;
    engine.initialize();
    engine.reconfigure_processing(kRate, int(kFrames));
    add_idle_tracks(engine, 16);
    for (int track = 0; track < 16; ++track)
        for (int k = 0; k < 8; ++k)
            engine.create_audio_file_node(track + k == 0 ? std::vector<float>(2 * 96000, 0.01f) : std::vector<float>{},
                                          2, int(kRate), 4.0 * k, 4.0, 0.0, 1.0f, track, true, "riff");
    engine.cmd_set_loop(0.0, 32.0, true);
    engine.cmd_play();
    engine.flush_command_queue();
    engine.service_graph_plan_quiesced();
    const int blocks = int(32 * 24000 / kFrames);
    std::vector<double> times(size_t(blocks) + 1);
    std::vector<float> out(2 * kFrames);
    double wrap_us = 0, worst_us = 0, median_us = 0;
    for (auto _ : state) {
        for (int b = 0; b <= blocks; ++b) {
            const std::int64_t before = engine.transport_state().position_samples;
            const auto t0 = std::chrono::steady_clock::now();
            engine.device_callback(nullptr, out.data(), kFrames, nullptr, 0);
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            times[size_t(b)] = us;
            if (engine.transport_state().position_samples < before) wrap_us = std::max(wrap_us, us);
        }
        worst_us = std::max(worst_us, *std::max_element(times.begin(), times.end()));
        std::nth_element(times.begin(), times.begin() + blocks / 2, times.end());
        median_us = times[size_t(blocks / 2)];
    }
    state.counters["median_block_us"] = median_us;
    state.counters["wrap_block_us"] = wrap_us;
    state.counters["worst_block_us"] = worst_us;
    state.counters["wrap_over_median"] = median_us > 0 ? wrap_us / median_us : 0;
}
BENCHMARK(loop_wrap_128_clips)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK(graph_only)->ArgNames({"frames", "tracks"})->Args({64, 0})->Args({256, 0})->Args({64, 64})->Args({256, 64});
BENCHMARK(engine_block)->ArgNames({"frames", "tracks"})->Args({64, 0})->Args({256, 0})->Args({64, 64})->Args({256, 64});

}  // namespace
