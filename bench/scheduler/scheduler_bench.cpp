// Dispatch throughput of the event scheduler and conversion rate of the tempo
// map, each beside a reference: a bare loop over the same events, and a
// linear walk of the same tempo changes.
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace zendri;

constexpr std::int64_t kEvents = 1000000;
constexpr std::int64_t kWindow = 256;
constexpr std::int64_t kSpan = kEvents * 4;  // about 64 events per window

std::vector<ScheduledEvent> make_events() {
    std::mt19937_64 rng(42);
    std::vector<ScheduledEvent> events(static_cast<std::size_t>(kEvents));
    for (std::size_t i = 0; i < events.size(); ++i) {
        ScheduledEvent& e = events[i];
        e.type = (i % 2) ? EventType::NoteOff : EventType::NoteOn;
        e.sample_position = static_cast<std::int64_t>(rng() % kSpan);
        e.data1 = static_cast<std::uint8_t>(i % 128);
        e.data2 = (i % 2) ? 0 : 100;
    }
    return events;
}

// Runs pass(scheduler, callback) once per iteration over 1M sorted events.
template <typename Pass>
void run_event_passes(benchmark::State& state, Pass pass) {
    EventScheduler s;
    s.add_events(make_events());
    s.sort();
    std::uint64_t sum = 0;
    const EventCallback callback = [&sum](const ScheduledEvent& e, std::size_t offset) { sum += offset + e.data1; };
    for (auto _ : state) pass(s, callback);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_Dispatch1MEvents256FrameWindows(benchmark::State& state) {
    run_event_passes(state, [](EventScheduler& s, const EventCallback& callback) {
        s.seek(0);
        for (std::int64_t start = 0; start < kSpan; start += kWindow) s.dispatch(start, start + kWindow, callback);
    });
}
BENCHMARK(BM_Dispatch1MEvents256FrameWindows)->Unit(benchmark::kMillisecond);

// Reference: the same callback over the same sorted events with no windows.
void BM_Reference_BareLoop1MEvents(benchmark::State& state) {
    run_event_passes(state, [](EventScheduler& s, const EventCallback& callback) {
        for (const ScheduledEvent& e : s.events) callback(e, static_cast<std::size_t>(e.sample_position % kWindow));
    });
}
BENCHMARK(BM_Reference_BareLoop1MEvents)->Unit(benchmark::kMillisecond);

TempoMap make_map() {
    std::mt19937_64 rng(7);
    std::vector<TempoChange> changes;
    double beat = 0.0;
    for (int i = 0; i < 1000; ++i) {
        changes.push_back(TempoChange{beat, 60.0 + static_cast<double>(rng() % 12000) / 100.0, false});
        beat += 1.0 + static_cast<double>(rng() % 16);
    }
    TempoMap map(120.0);
    map.set_changes(changes);
    return map;
}

std::vector<double> probe_beats(double last_beat) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> dist(0.0, last_beat);
    std::vector<double> beats(4096);
    for (double& b : beats) b = dist(rng);
    return beats;
}

// Runs convert(map, beat) over a fixed set of beats spread across the map.
template <typename Convert>
void run_conversions(benchmark::State& state, Convert convert) {
    const TempoMap map = make_map();
    const std::vector<double> beats = probe_beats(map.segment_beats.back() + 8);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(map, beats[i]));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TempoBeatsToSamples1000Changes(benchmark::State& state) {
    run_conversions(state, [](const TempoMap& map, double beat) { return map.beats_to_samples(beat, 48000.0); });
}
BENCHMARK(BM_TempoBeatsToSamples1000Changes);

void BM_TempoSamplesToBeats1000Changes(benchmark::State& state) {
    // The probe beat doubles as a sample position scaled into the map's range.
    run_conversions(state, [](const TempoMap& map, double beat) {
        return map.samples_to_beats(static_cast<std::int64_t>(beat * 24000.0), 48000.0);
    });
}
BENCHMARK(BM_TempoSamplesToBeats1000Changes);

// Reference: seconds at a beat by walking the change list from the start.
void BM_Reference_LinearWalk1000Changes(benchmark::State& state) {
    run_conversions(state, [](const TempoMap& map, double b) {
        const auto& starts = map.segment_beats;
        double seconds = 0.0;
        std::size_t k = 0;
        for (; k + 1 < starts.size() && starts[k + 1] <= b; ++k)
            seconds += (starts[k + 1] - starts[k]) * map.segment_seconds_per_beat[k];
        seconds += (b - starts[k]) * map.segment_seconds_per_beat[k];
        return static_cast<std::int64_t>(seconds * 48000.0);
    });
}
BENCHMARK(BM_Reference_LinearWalk1000Changes);

}  // namespace
