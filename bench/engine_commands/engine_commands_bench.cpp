// Cost of the control-to-audio command path: eight pushes and one audio-side
// drain pass, beside a plain copy of the same eight records as the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "engine/core/audio_engine.h"

namespace {

void BM_PushAndDrainEight(benchmark::State& state) {
    zendri::AudioEngine engine;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) engine.cmd_set_master_gain(0.5f);
        benchmark::DoNotOptimize(engine.drain_commands(false));
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_PushAndDrainEight);

void BM_CopyEightRecords(benchmark::State& state) {
    std::array<zendri::Command, 8> from{}, to{};
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), sizeof from);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_CopyEightRecords);

}  // namespace
