// One drawing's curves: the 361 frequencies at which the editor samples its
// four responses (heard, authored, selected band, dynamic limit) for a full
// 24-band sound with one dynamic band.
// The anchor asks the runtime's own bank response of each of the four banks
// separately, as a drawing without the shared walk would; the view's budget
// is a small part of a 33 ms refresh tick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "eq/editor/response.h"

namespace {

using namespace zendri::eq;

std::unique_ptr<ZEQ_Observation> observation() {
    Sound s = Sound::defaults();
    for (uint32_t b = 0; b < kBandCount; ++b) {
        s.band(b, kEnabled) = 1;
        s.band(b, kFrequency) = 30.0 * std::pow(600.0, b / 23.0);
        s.band(b, kQ) = 1.5;
        s.band(b, kGain) = (b % 2 ? -1.0 : 1.0) * (2 + b % 5);
    }
    s.band(7, kDynamicEnabled) = 1;
    s.band(7, kRange) = -6;
    auto o = std::make_unique<ZEQ_Observation>();
    std::memset(o.get(), 0, sizeof *o);
    std::memcpy(o->base, s.values.data(), sizeof o->base);
    std::memcpy(o->applied, s.values.data(), sizeof o->applied);
    o->dynamic_gain[7] = -2;
    o->sample_rate = 48000;
    o->main_channels = 2;
    return o;
}

double frequency(int l) { return 10 * std::pow(2000.0, l / 360.0); }

void BM_DrawingSamples(benchmark::State& state) {
    editor::Response r;
    r.update(*observation(), 7);
    for (auto _ : state)
        for (int l = 0; l <= 360; ++l) benchmark::DoNotOptimize(r.sample(frequency(l)));
}
BENCHMARK(BM_DrawingSamples)->Unit(benchmark::kMicrosecond);

void BM_AnchorFourBankResponses(benchmark::State& state) {
    editor::Response r;
    r.update(*observation(), 7);
    for (auto _ : state)
        for (int l = 0; l <= 360; ++l) {
            const double f = frequency(l);
            benchmark::DoNotOptimize(r.combined(f));
            benchmark::DoNotOptimize(r.authored(f));
            benchmark::DoNotOptimize(r.individual(f));
            benchmark::DoNotOptimize(r.limit(f));
        }
}
BENCHMARK(BM_AnchorFourBankResponses)->Unit(benchmark::kMicrosecond);

void BM_Update(benchmark::State& state) {
    const auto o = observation();
    editor::Response r;
    for (auto _ : state) {
        r.update(*o, 7);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Update)->Unit(benchmark::kMicrosecond);

}  // namespace
