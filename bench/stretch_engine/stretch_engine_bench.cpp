// Warped playback cost: the stretch engine driven as a clip drives it (blocks
// of 256 output frames, stereo, 48 kHz) with both presets, beside a plain copy
// of the same frames as the floor. "per_frame" is the time per output frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/media/stretch/stretch_engine.h"

namespace {

constexpr int kBlock = 256;
constexpr int kSourceFrames = 48000 * 20;

const std::vector<float>& source() {
    static const std::vector<float> v = [] {
        std::vector<float> x(2 * static_cast<std::size_t>(kSourceFrames));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-0.1f, 0.1f);
        for (int i = 0; i < kSourceFrames; ++i) {
            const float s = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 220.0 * i / 48000.0)) + d(rng);
            x[i] = s;
            x[kSourceFrames + i] = -s;
        }
        return x;
    }();
    return v;
}

void report(benchmark::State& state, std::int64_t frames) {
    // Seconds per output frame, shown with an SI prefix (n = ns).
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// range(0): quality; range(1): playback rate in per cent (input per output).
void BM_StretchEngineProcess(benchmark::State& state) {
    const auto quality = static_cast<zendri::StretchQuality>(state.range(0));
    const double rate = static_cast<double>(state.range(1)) / 100.0;
    const std::vector<float>& x = source();
    zendri::StretchEngine e;
    e.configure(2, 48000.0, quality);
    e.set_transpose_semitones(state.range(2), 8000.0);
    std::vector<float> out(2 * kBlock);
    float* op[2] = {out.data(), out.data() + kBlock};
    int pos = 0;
    auto restart = [&] {
        const float* ip[2] = {x.data(), x.data() + kSourceFrames};
        const int n = e.output_seek_length(rate);
        e.output_seek(ip, n);
        pos = n;
    };
    restart();
    std::int64_t frames = 0;
    for (auto _ : state) {
        const int n = e.input_for_output(kBlock, rate);
        if (pos + n > kSourceFrames) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
        const float* ip[2] = {x.data() + pos, x.data() + kSourceFrames + pos};
        e.process(ip, n, op, kBlock);
        pos += n;
        frames += kBlock;
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frames);
}
BENCHMARK(BM_StretchEngineProcess)
    ->ArgNames({"quality", "rate_pct", "semitones"})
    ->Args({0, 100, 0})
    ->Args({1, 100, 0})
    ->Args({0, 80, 0})
    ->Args({1, 80, 0})
    ->Args({0, 100, 5})
    ->Args({1, 100, 5});

// The priming of a restart (what the primer thread spares the audio thread).
void BM_StretchEngineOutputSeek(benchmark::State& state) {
    const auto quality = static_cast<zendri::StretchQuality>(state.range(0));
    const std::vector<float>& x = source();
    zendri::StretchEngine e;
    e.configure(2, 48000.0, quality);
    const float* ip[2] = {x.data(), x.data() + kSourceFrames};
    const int n = e.output_seek_length(1.0);
    for (auto _ : state) {
        e.output_seek(ip, n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StretchEngineOutputSeek)->ArgName("quality")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Floor: copying the same blocks of output frames.
void BM_PlainCopy(benchmark::State& state) {
    const std::vector<float>& x = source();
    std::vector<float> out(2 * kBlock);
    int pos = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (pos + kBlock > kSourceFrames) pos = 0;
        std::memcpy(out.data(), x.data() + pos, kBlock * sizeof(float));
        std::memcpy(out.data() + kBlock, x.data() + kSourceFrames + pos, kBlock * sizeof(float));
        pos += kBlock;
        frames += kBlock;
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frames);
}
BENCHMARK(BM_PlainCopy);

}  // namespace
