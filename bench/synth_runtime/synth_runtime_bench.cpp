// Synth runtime foundations, each beside a reference: building the shared
// tables (numpy's construction of the same tables, tools/synth_tables_reference.py,
// is the outside reference, timed by hand), a kick table sample beside one
// std::sin (what the tables spare the audio thread), and the per-block checks
// and event buffer at their largest block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "synth/runtime/event_buffer.h"
#include "synth/runtime/records.h"
#include "synth/runtime/resources.h"
#include "synth/runtime/test_events.h"

using namespace zendri_synth;

static void BM_BuildResources(benchmark::State& state) {
  for (auto _ : state) {
    auto r = std::make_unique<Resources>();
    benchmark::DoNotOptimize(r->wave[9][1000][0]);
  }
}
BENCHMARK(BM_BuildResources)->Unit(benchmark::kMillisecond);

static void BM_KickSample(benchmark::State& state) {
  const auto kick = std::make_unique<KickTables>();
  uint64_t phase = 0;
  const uint64_t step = uint64_t(55.0 / 48000.0 * 18446744073709551616.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kick->sample(phase, 55.0 / 48000.0, 0.7f));
    phase += step;
  }
}
BENCHMARK(BM_KickSample);

static void BM_SinReference(benchmark::State& state) {
  double phase = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::sin(phase));
    phase += 0.0071;
  }
}
BENCHMARK(BM_SinReference);

static void BM_ValidateEvents1024(benchmark::State& state) {
  std::vector<ZS_Event> events;
  for (uint32_t i = 0; i < 1024; ++i)
    events.push_back(i % 2 ? test::parameter(1026, 100.0 + i, i) : test::note(ZS_EVENT_NOTE_ON, i, i % 128, 0.5));
  for (auto _ : state) benchmark::DoNotOptimize(zs_v1_validate_events(events.data(), 1024, 1024));
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_ValidateEvents1024);

static void BM_EventBufferPush1024(benchmark::State& state) {
  auto buffer = std::make_unique<contract::EventBuffer>();
  const ZS_Event on = test::note(ZS_EVENT_NOTE_ON, 5, 60, 0.5);
  for (auto _ : state) {
    buffer->clear();
    for (int i = 0; i < 1024; ++i) benchmark::DoNotOptimize(buffer->push(on, 1024));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_EventBufferPush1024);
