// One 256-frame block of the synth runtime with 16 note events and a
// playing transport, through the engine's native-instrument path (events
// queued through the lock-free ring, drained, staged, sorted, transport
// segments built, parameter cache refreshed) beside the anchor: the same
// runtime called directly with the same events and one segment prepared
// outside the timed loop. The difference is what the engine's path costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/control/native_runtime.h"
#include "engine/timeline/tempo_map.h"

namespace {

constexpr char kUuid[] = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11";
constexpr std::uint32_t kFrames = 256;

// Note ids stay unique across blocks: the runtime refuses a second note-on
// for an id it still knows.
zendri::ScheduledEvent note(int i, std::int32_t block) {
    zendri::ScheduledEvent e;
    e.type = i % 2 ? zendri::EventType::NoteOff : zendri::EventType::NoteOn;
    e.data1 = static_cast<std::uint8_t>(48 + (i / 2) % 8);
    e.data2 = 100;
    e.note_id = block * 8 + i / 2;
    return e;
}

void BM_EngineNativePath(benchmark::State& state) {
    zendri::NativeRuntime runtime;
    if (!runtime.load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", kUuid) || !runtime.activate(48000.0, kFrames)) {
        state.SkipWithError("synth runtime not loadable");
        return;
    }
    zendri::TempoMap map(120.0);
    zendri::HostTransportBlock t;
    t.tempo_map = &map;
    t.valid = true;
    t.playing = true;
    t.sample_rate = 48000.0;
    std::vector<float> out(2 * kFrames);
    std::int32_t blocks = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) runtime.enqueue(note(i, blocks), static_cast<std::uint64_t>(i * 16), false);
        ++blocks;
        runtime.process(out.data(), kFrames, &t, false);
        t.position_samples += kFrames;
        t.ppq_position += kFrames / 24000.0;
        benchmark::DoNotOptimize(out.data());
    }
    if (runtime.failures() != 0) state.SkipWithError("the runtime refused blocks");
}
BENCHMARK(BM_EngineNativePath);

void BM_DirectRuntimeAnchor(benchmark::State& state) {
    zendri::NativeRuntime holder;  // only to open the same library and instance
    if (!holder.load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", kUuid) || !holder.activate(48000.0, kFrames)) {
        state.SkipWithError("synth runtime not loadable");
        return;
    }
    const ZS_RuntimeApi* api = holder.api();
    std::vector<ZS_Event> events(16);
    for (int i = 0; i < 16; ++i) {
        ZS_Event& e = events[static_cast<std::size_t>(i)];
        std::memset(&e, 0, sizeof e);
        e.size = sizeof e;
        e.frame = static_cast<std::uint32_t>(i * 16);
        e.kind = i % 2 ? ZS_EVENT_NOTE_OFF : ZS_EVENT_NOTE_ON;
        e.note.address.source_key = zendri::kScoreSourceId;
        e.note.address.note_serial = static_cast<std::uint64_t>(i / 2 + 1);
        e.note.address.note = static_cast<std::uint32_t>(48 + (i / 2) % 8);
        e.note.velocity = i % 2 ? 100 / 127.0 : 100 / 127.0;
    }
    std::vector<float> left(kFrames), right(kFrames);
    ZS_TransportSegment segment{};
    segment.flags = 0x2F;
    segment.tempo = 120.0;
    segment.meter_numerator = segment.meter_denominator = 4;
    ZS_RuntimeBlock block{};
    block.size = sizeof block;
    block.frames = kFrames;
    block.left = left.data();
    block.right = right.data();
    block.events = events.data();
    block.event_count = 16;
    block.segments = &segment;
    block.segment_count = 1;
    std::uint64_t serial = 1;
    for (auto _ : state) {
        for (int i = 0; i < 16; i += 2) {
            events[static_cast<std::size_t>(i)].note.address.note_serial = serial;
            events[static_cast<std::size_t>(i) + 1].note.address.note_serial = serial++;
        }
        ZS_RuntimeReadback readback{};
        if (api->process(holder.instance(), &block, &readback) != 0) state.SkipWithError("refused");
        segment.position += kFrames;
        segment.tempo_origin = segment.position;
        segment.beat += kFrames / 24000.0;
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_DirectRuntimeAnchor);

// The queue alone: one event in and out of the ring with an empty block's
// staging (no runtime work beyond an idle block).
void BM_RingRoundTrip(benchmark::State& state) {
    zendri::NativeRuntime runtime;
    if (!runtime.load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", kUuid) || !runtime.activate(48000.0, 1)) {
        state.SkipWithError("synth runtime not loadable");
        return;
    }
    ZS_Event e;
    std::memset(&e, 0, sizeof e);
    e.size = sizeof e;
    e.kind = ZS_EVENT_ALL_NOTES_OFF;
    e.scope.group = e.scope.channel = 16;
    float out[2];
    for (auto _ : state) {
        runtime.enqueue(e, false);
        runtime.process(out, 1, nullptr, false);
    }
}
BENCHMARK(BM_RingRoundTrip);

}  // namespace
