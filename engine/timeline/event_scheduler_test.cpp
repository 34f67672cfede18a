#include "engine/timeline/event_scheduler.h"

#include "engine/timeline/scheduled_event_test_support.h"
#include "engine/timeline/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>

// Counts heap allocations made by this thread while armed, to show that the
// audio-thread operations of the timeline never allocate. AddressSanitizer
// brings its own allocator, which a replacement would fight, so the count is
// only taken in plain builds.
namespace {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountingAllocations = false;
#else
constexpr bool kCountingAllocations = true;
#endif
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace zendri {
namespace {

using namespace zendri::testing;

std::vector<std::int64_t> samples(const std::vector<Delivery>& got) {
    std::vector<std::int64_t> r;
    for (const Delivery& d : got) r.push_back(d.event.sample_position);
    return r;
}
std::vector<std::size_t> offsets(const std::vector<Delivery>& got) {
    std::vector<std::size_t> r;
    for (const Delivery& d : got) r.push_back(d.offset);
    return r;
}

TEST(EventScheduler, DeliversEachWindowInTimeOrderWithOffsets) {
    EventScheduler s;
    s.add_events({on(130, 2), off(100, 1), on(100, 1), on(40), on(200, 3)});
    EXPECT_FALSE(s.sorted);
    Recorder rec;
    s.dispatch(64, 200, rec.callback());  // sorts first; 40 lies before the window
    EXPECT_TRUE(s.sorted);
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{100, 100, 130}));
    EXPECT_EQ(offsets(rec.got), (std::vector<std::size_t>{36, 36, 66}));
    // Same sample: added order wins, so the note-off precedes the note-on.
    EXPECT_EQ(rec.got[0].event.type, EventType::NoteOff);
    EXPECT_EQ(rec.got[1].event.type, EventType::NoteOn);
    rec.got.clear();
    s.dispatch(200, 264, rec.callback());  // the event at the previous end
    EXPECT_EQ(offsets(rec.got), (std::vector<std::size_t>{0}));
    EXPECT_EQ(s.deferred_count(), 0u);

    s.dispatch(264, 300, EventCallback{});  // an empty callback does nothing
    EventScheduler empty;
    empty.dispatch(0, 100, rec.callback());
    EXPECT_EQ(rec.got.size(), 1u);
}

// A window shortened to `uncapped_end` is delivered whole: the same 300
// events in windows cut there all come at their own frame, none owed. 257 on
// one frame cannot be cut apart: the window is one frame, and owes.
TEST(EventScheduler, AWindowCutWhereTheCapFallsOwesNothing) {
    EventScheduler s;
    for (int i = 0; i < 150; ++i) s.add_event(on(i % 32, static_cast<std::uint8_t>(i % 128)));
    for (int i = 0; i < 150; ++i) s.add_event(off(32 + i % 32, static_cast<std::uint8_t>(i % 128)));
    s.sort();
    Recorder rec;
    for (std::int64_t p = 0; p < 64;) {
        const std::int64_t end = s.uncapped_end(p, 64);
        ASSERT_GT(end, p);
        const std::size_t before = rec.got.size();
        s.dispatch(p, end, rec.callback());
        for (std::size_t i = before; i < rec.got.size(); ++i)
            EXPECT_EQ(static_cast<std::int64_t>(rec.got[i].offset) + p, rec.got[i].event.sample_position);
        p = end;
    }
    EXPECT_EQ(rec.got.size(), 300u);
    EXPECT_EQ(s.deferred_count(), 0u);

    EventScheduler crowded;
    for (int i = 0; i < 257; ++i) crowded.add_event(on(10, static_cast<std::uint8_t>(i % 128)));
    crowded.sort();
    EXPECT_EQ(crowded.uncapped_end(0, 64), 10);
    EXPECT_EQ(crowded.uncapped_end(10, 64), 11);
    EXPECT_EQ(crowded.uncapped_end(11, 64), 64);
}

// What dispatch never delivers cannot be owed: an engine-bound scheduler
// leaves track mix points to the strips, so one right after a full window is
// no debt.
TEST(EventScheduler, AnUndeliveredEventAfterAFullWindowIsNotOwed) {
    alignas(64) static unsigned char engine_stand_in[64];
    EventScheduler s(reinterpret_cast<AudioEngine*>(engine_stand_in));
    for (int i = 0; i < 256; ++i) s.add_event(on(10, static_cast<std::uint8_t>(i % 128)));
    s.add_events({track_param(11, 0, 0, 0.5), on(20)});
    s.sort();
    Recorder rec;
    for (std::int64_t p = 0; p < 64;) {
        const std::int64_t end = s.uncapped_end(p, 64);
        s.dispatch(p, end, rec.callback());
        p = end;
    }
    EXPECT_EQ(rec.got.size(), 257u);
    EXPECT_EQ(s.deferred_count(), 0u);
}

// Lagged targets count at the frame they are due: two lagged lanes with a
// point on every sample fit a block only when it is cut where their 257th
// delivery falls.
TEST(EventScheduler, AWindowCutCountsLaggedEventsWhereTheyAreDue) {
    EventScheduler s;
    for (int i = 0; i < 300; ++i) {
        s.add_event(param(i, 5, 1, 0.001 * i));
        s.add_event(param(i, 5, 2, 0.001 * i));
    }
    s.sort();
    ASSERT_EQ(s.parameter_history.target_lags.size(), 2u);
    for (auto& lag : s.parameter_history.target_lags) lag = 100;
    s.parameter_history.any_lag = true;
    s.seek(0);
    EXPECT_EQ(s.uncapped_end(0, 512), 228);  // 256 due in 100..227
    Recorder rec;
    for (std::int64_t p = 0; p < 512;) {
        const std::int64_t end = s.uncapped_end(p, 512);
        ASSERT_GT(end, p);
        const std::size_t before = rec.got.size();
        s.dispatch(p, end, rec.callback());
        for (std::size_t i = before; i < rec.got.size(); ++i)
            EXPECT_EQ(static_cast<std::int64_t>(rec.got[i].offset) + p, rec.got[i].event.sample_position + 100);
        p = end;
    }
    EXPECT_EQ(rec.got.size(), 600u);
    EXPECT_EQ(s.deferred_count(), 0u);
}

TEST(EventScheduler, EventsBeyondTheCapAreCarriedNotDropped) {
    EventScheduler s;
    // 150 notes inside one 64-frame window: 300 events, note-offs last.
    for (int i = 0; i < 150; ++i) s.add_event(on(i % 32, static_cast<std::uint8_t>(i % 128)));
    for (int i = 0; i < 150; ++i) s.add_event(off(32 + i % 32, static_cast<std::uint8_t>(i % 128)));
    s.add_event(on(100, 1));
    Recorder rec;
    s.dispatch(0, 64, rec.callback());
    EXPECT_EQ(rec.got.size(), 256u);
    EXPECT_EQ(s.deferred_count(), 1u);
    rec.got.clear();
    s.dispatch(64, 128, rec.callback());
    ASSERT_EQ(rec.got.size(), 45u);
    for (std::size_t i = 0; i < 44; ++i) {
        EXPECT_EQ(rec.got[i].event.type, EventType::NoteOff);
        EXPECT_EQ(rec.got[i].offset, 0u);
    }
    EXPECT_EQ(rec.got[44].event.sample_position, 100);
    EXPECT_EQ(rec.got[44].offset, 36u);
    EXPECT_EQ(s.deferred_count(), 1u);

    // A seek forgives the debt: events before the new position are history.
    s.seek(0);
    s.dispatch(0, 64, rec.callback());
    s.seek(64);
    rec.got.clear();
    s.dispatch(64, 128, rec.callback());
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{100}));

    // The same holds for a lagged target's events.
    EventScheduler lagged;
    for (int i = 0; i < 300; ++i) lagged.add_event(param(i / 5, 3, 1, i));
    lagged.sort();
    lagged.parameter_history.target_lags[0] = 10;
    lagged.parameter_history.any_lag = true;
    lagged.seek(10);
    rec.got.clear();
    lagged.dispatch(10, 74, rec.callback());
    EXPECT_EQ(rec.got.size(), 256u);
    EXPECT_EQ(lagged.deferred_count(), 1u);
    rec.got.clear();
    lagged.dispatch(74, 138, rec.callback());
    ASSERT_EQ(rec.got.size(), 44u);
    EXPECT_EQ(rec.got.front().event.plugin_param_value, 256.0);
    EXPECT_EQ(rec.got.back().event.plugin_param_value, 299.0);
    EXPECT_EQ(offsets(rec.got), std::vector<std::size_t>(44, 0));
}

TEST(EventScheduler, ContiguousWindowsDeliverEveryEventExactlyOnce) {
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        EventScheduler s;
        const bool dense = round % 2 == 1;  // dense rounds exceed the cap in many windows
        const int count = dense ? 20000 : 3000;
        for (int i = 0; i < count; ++i) {
            ScheduledEvent e = on(static_cast<std::int64_t>(rng() % (dense ? 4000 : 100000)));
            e.note_id = i;
            s.add_event(e);
        }
        std::vector<int> seen;
        std::int64_t last = -1;
        std::int64_t start = 0;
        while (start < 110000) {
            const std::int64_t end = start + 1 + static_cast<std::int64_t>(rng() % 700);
            s.dispatch(start, end, [&](const ScheduledEvent& e, std::size_t offset) {
                EXPECT_GE(e.sample_position, last);
                last = e.sample_position;
                if (e.sample_position >= start) EXPECT_EQ(static_cast<std::int64_t>(offset), e.sample_position - start);
                else EXPECT_EQ(offset, 0u);
                seen.push_back(e.note_id);
            });
            start = end;
        }
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(count)) << "round " << round;
        for (int i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(s.deferred_count() > 0, dense);
    }
}

TEST(EventScheduler, SeekChasesAutomationTargets) {
    EventScheduler s;
    s.add_events({param(100, 7, 1, 0.1), param(200, 7, 1, 0.2), param(300, 7, 1, 0.3), param(150, 8, 1, 0.9),
                  on(260)});
    Recorder rec;
    s.seek(250);
    s.dispatch(250, 314, rec.callback());
    // Values in force first (offset 0), then the window's own events.
    ASSERT_EQ(rec.got.size(), 4u);
    EXPECT_EQ(rec.got[0].event.plugin_param_value, 0.2);
    EXPECT_EQ(rec.got[1].event.plugin_param_value, 0.9);
    EXPECT_EQ(offsets(rec.got), (std::vector<std::size_t>{0, 0, 10, 50}));

    // An event exactly at the seek position arrives once, from the window.
    rec.got.clear();
    s.seek(200);
    s.dispatch(200, 264, rec.callback());
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{150, 200, 260}));
    EXPECT_EQ(s.seek_position, 200);

    // Chasing happens once per seek.
    rec.got.clear();
    s.dispatch(264, 328, rec.callback());
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{300}));
}

TEST(EventScheduler, SeekChasesControllerLanesFromTheNearestAnchor) {
    EventScheduler s;
    for (int i = 0; i < 20; ++i) s.add_event(cc(i * 100, 3, 7, static_cast<std::uint8_t>(i)));
    s.add_event(cc(50, 3, 64, 127));
    // Values seen in [position, position + 1): volume lane values, 1000 for the sustain event.
    const std::pair<std::int64_t, std::vector<int>> cases[] = {
        {1250, {12, 1000}},  // from the anchor at 800, four links on
        {1600, {16, 1000}},  // lane event exactly at the position: the window delivers it, once
        {1900, {19, 1000}}, {5000, {19, 1000}}, {0, {0}}, {20, {0}}};
    for (const auto& [position, want] : cases) {
        Recorder rec;
        s.seek(position);
        s.dispatch(position, position + 1, rec.callback());
        std::vector<int> values;
        for (const Delivery& d : rec.got) values.push_back(d.event.data1 == 7 ? d.event.data2 : 1000);
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, want) << position;
    }
}

TEST(EventScheduler, LaggedTargetsArriveLate) {
    EventScheduler s;
    s.add_events({param(900, 5, 1, 0.1), param(1000, 5, 1, 0.2), param(1000, 6, 1, 0.7), on(1010)});
    s.sort();
    s.parameter_history.target_lags[0] = 128;  // target (6, 5, 1)
    s.parameter_history.any_lag = true;
    Recorder rec;
    s.seek(1000);
    s.dispatch(1000, 1064, rec.callback());
    // Nothing of the lagged target was in force at 1000 - 128; its event at
    // 900 arrives in this window at 1028, after the punctual ones.
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{1000, 1010, 900}));
    EXPECT_EQ(offsets(rec.got), (std::vector<std::size_t>{0, 10, 28}));
    rec.got.clear();
    s.dispatch(1064, 1100, rec.callback());
    EXPECT_TRUE(rec.got.empty());
    s.dispatch(1100, 1164, rec.callback());
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].event.plugin_param_value, 0.2);
    EXPECT_EQ(rec.got[0].offset, 28u);  // 1128 - 1100

    // After a seek the lagged target is chased at position - lag.
    rec.got.clear();
    s.seek(1100);
    s.dispatch(1100, 1164, rec.callback());
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{900, 1000, 1000}));
    EXPECT_EQ(offsets(rec.got), (std::vector<std::size_t>{0, 0, 28}));
    EXPECT_EQ(rec.got[1].event.plugin_param_value, 0.7);
}

TEST(EventScheduler, EngineBoundSchedulerLeavesTrackMixToTheStrips) {
    std::vector<ScheduledEvent> list = {track_param(10, 0, 0, 0.5), track_param(20, 0, 0, 0.6), on(30),
                                        track_param(40, 1, 1, 0.0), on(50)};
    EventScheduler plain;
    plain.add_events(list);
    Recorder rec;
    plain.dispatch(0, 64, rec.callback());
    EXPECT_EQ(rec.got.size(), 5u);

    alignas(64) static unsigned char engine_stand_in[64];
    EventScheduler live(reinterpret_cast<AudioEngine*>(engine_stand_in));
    live.add_events(list);
    rec.got.clear();
    live.dispatch(0, 64, rec.callback());
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{30, 50}));
    EXPECT_EQ(live.parameter_history.track_mix_timeline.curves.size(), 2u);
}

TEST(EventScheduler, PublicationSwapEndsRemovedNotes) {
    EventScheduler live;
    live.add_events({on(0, 60), off(5000, 60), on(1000, 62), off(4000, 62), on(3000, 64), off(6000, 64)});
    live.sort();
    live.seek(500);
    EventScheduler pending;
    pending.add_events({on(1000, 62), off(4500, 62), param(0, 1, 1, 0.5)});
    pending.sort();

    Recorder rec;
    live.release_removed_notes(pending, 3500, rec.callback());
    // 60 started before the last seek (never sent); 62 is kept; 64 is removed.
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].event.data1, 64);
    EXPECT_EQ(rec.got[0].event.sample_position, 3500);

    live.swap_timeline(pending);
    live.reseat_after_publication(3500);
    EXPECT_EQ(live.size(), 3u);
    EXPECT_EQ(pending.size(), 6u);
    EXPECT_EQ(live.seek_position, 500);
    rec.got.clear();
    live.dispatch(3500, 5000, rec.callback());
    // The parameter's value in force arrives first, then the kept note's new off.
    EXPECT_EQ(samples(rec.got), (std::vector<std::int64_t>{0, 4500}));

    live.clear();
    EXPECT_TRUE(live.empty());
    EXPECT_TRUE(live.spans.note_spans.empty());
    EXPECT_TRUE(live.parameter_history.target_keys.empty());
    EXPECT_EQ(live.seek_position, 500);
}

TEST(EventScheduler, AudioThreadOperationsDoNotAllocate) {
    EventScheduler live, pending;
    for (int i = 0; i < 2000; ++i) {
        live.add_event(on(i * 7, static_cast<std::uint8_t>(i % 100)));
        live.add_event(off(i * 7 + 3000, static_cast<std::uint8_t>(i % 100)));
        live.add_event(cc(i * 5, 1, 7, static_cast<std::uint8_t>(i % 128)));
        live.add_event(param(i * 11, 4, static_cast<std::uint32_t>(i % 3), 0.5));
        pending.add_event(on(i * 7 + 1, static_cast<std::uint8_t>(i % 100)));
    }
    for (int k = 0; k < 600; ++k) live.add_event(off(7000, static_cast<std::uint8_t>(k % 128)));  // over the cap
    live.sort();
    pending.sort();
    live.parameter_history.target_lags[1] = 64;
    live.parameter_history.any_lag = true;
    TempoMap map(120.0), next(90.0);
    map.set_changes({{8, 100, false}, {64, 140, false}});
    map.set_meter_changes({{0, 3, 4}, {30, 5, 8}});
    Transport transport(&map, 48000.0);
    transport.set_loop(0.25, 0.5, true);  // samples 6000..12000
    long delivered = 0;
    const EventCallback callback = [&delivered](const ScheduledEvent&, std::size_t) { ++delivered; };
    double sink = 0;

    g_counting = true;
    transport.play();
    live.seek(0);
    for (int block = 0; block < 400; ++block) {
        const std::int64_t start = transport.position_samples;
        const std::int64_t loop_end = transport.loop_end_within(64);
        live.dispatch(start, loop_end >= 0 && loop_end < start + 64 ? loop_end : start + 64, callback);
        transport.advance(64);
        if (transport.position_samples < start) live.seek(transport.position_samples);
        sink += map.beat_to_measure(transport.position_beats, 4) + map.measure_to_beat(sink, 4) +
                static_cast<double>(map.beat_to_bar_beat(transport.position_beats).first);
    }
    live.release_removed_notes(pending, 9000, callback);
    live.swap_timeline(pending);
    live.reseat_after_publication(9000);
    live.dispatch(9000, 9512, callback);
    map.swap_state(next);
    transport.update_derived_positions();
    g_counting = false;

    if (kCountingAllocations) {
        EXPECT_EQ(g_allocations, 0);
    }
    EXPECT_GT(delivered, 1000);
    EXPECT_GT(transport.loop_iteration.load(), 2u);
    EXPECT_GT(live.deferred_count() + pending.deferred_count(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace zendri
