#include "engine/midi/midi_out_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/midi/midi_client.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

ScheduledEvent ev(EventType type, int d1, int d2) {
    ScheduledEvent e;
    e.type = type;
    e.data1 = static_cast<std::uint8_t>(d1);
    e.data2 = static_cast<std::uint8_t>(d2);
    e.channel = 9;  // ignored: the route's channel is used
    return e;
}

std::vector<std::uint32_t> words_to(const std::vector<MidiOutCapture>& c, std::uint64_t port) {
    std::vector<std::uint32_t> out;
    for (const auto& m : c)
        if (m.port == port) out.push_back(m.word);
    return out;
}

std::vector<MidiOutCapture> settle(MidiOutRouter& r) {
    EXPECT_TRUE(r.flush(2000));
    midi::settle();
    return r.drain_test_capture();
}

TEST(MidiOutRouter, RoutesProgramsAndBendRangeThenEventsOnTheRoutesChannel) {
    MidiOutRouter r;
    const std::uint64_t port = r.create_test_destination("Zendri MIDI Out Test");
    ASSERT_NE(port, 0u);
    MidiOutRoute route{3, port, 2, false, 5, 1, -7, 12};
    MidiOutRoute earlier{3, port, 4, true, -1, -1, -1, -1};
    EXPECT_EQ(r.set_routes({earlier, route, {600, port}, {1, 0}}), 1);
    ASSERT_EQ(r.routes().size(), 1u);
    EXPECT_EQ(r.routes()[0].bank_lsb, -1);
    EXPECT_TRUE(r.is_active());
    EXPECT_EQ(words_to(settle(r), port),
              (std::vector<std::uint32_t>{0x20B20001, 0x20C20500, 0x20B26500, 0x20B26400, 0x20B2060C, 0x20B22600,
                                          0x20B2657F, 0x20B2647F}));
    // The same table again sends nothing.
    EXPECT_EQ(r.set_routes({route}), 1);
    EXPECT_TRUE(settle(r).empty());

    // No clock: time 0. A note-on of velocity 0 is a note-off; pressure carries data1.
    r.begin_block(0.0, 48000.0);
    EXPECT_FALSE(r.route_event(3, ev(EventType::NoteOn, 60, 100), 0));  // plays along
    r.route_event(3, ev(EventType::NoteOn, 60, 0), 5);
    r.route_event(3, ev(EventType::ChannelAftertouch, 33, 44), 5);
    r.route_event(3, ev(EventType::ProgramChange, 1, 0), 5);  // not from the timeline
    EXPECT_FALSE(r.route_event(500, ev(EventType::NoteOn, 1, 1), 0));
    EXPECT_FALSE(r.route_event(-1, ev(EventType::NoteOn, 1, 1), 0));
    r.end_block(64);
    const auto got = settle(r);
    EXPECT_EQ(words_to(got, port), (std::vector<std::uint32_t>{0x20923C64, 0x20823C00, 0x20D22100}));
    for (const auto& m : got) EXPECT_EQ(m.timestamp_ns, 0u);

    // Program change alone: bank, program and bend range again, no release.
    route.program = 6;
    EXPECT_EQ(r.set_routes({route}), 1);
    EXPECT_EQ(words_to(settle(r), port),
              (std::vector<std::uint32_t>{0x20B20001, 0x20C20600, 0x20B26500, 0x20B26400, 0x20B2060C, 0x20B22600,
                                          0x20B2657F, 0x20B2647F}));
    EXPECT_EQ(r.send_event(3, ev(EventType::CC, 7, 100)), 1);
    EXPECT_EQ(r.send_event(4, ev(EventType::CC, 7, 100)), 0);
    EXPECT_EQ(words_to(settle(r), port), (std::vector<std::uint32_t>{0x20B20764}));

    // Moving the route to another channel releases the old channel.
    r.send_event(3, ev(EventType::NoteOn, 64, 90));
    r.send_event(3, ev(EventType::PitchBend, 0, 0x50));
    settle(r);
    route.channel = 5;
    route.bend_range = -1;
    r.set_routes({route});
    EXPECT_EQ(words_to(settle(r), port),
              (std::vector<std::uint32_t>{0x20824000, 0x20E20040, 0x20B27B00, 0x20B50001, 0x20C50600}));
    EXPECT_EQ(r.stats().sounding, 0u);

    // Removing every route releases and keeps the thread.
    r.send_event(3, ev(EventType::NoteOn, 65, 90));
    settle(r);
    EXPECT_EQ(r.set_routes({}), 0);
    EXPECT_EQ(words_to(settle(r), port), (std::vector<std::uint32_t>{0x20854100, 0x20B57B00}));
    EXPECT_TRUE(r.stats().thread_running);
    r.close();
    EXPECT_FALSE(r.stats().thread_running);
    EXPECT_TRUE(r.flush(0));
}

TEST(MidiOutRouter, TimestampsOffsetsPanicAndLateness) {
    MidiOutRouter r;
    const std::uint64_t port = r.create_test_destination("timed");
    r.set_port_offset_ms(port, 900);
    EXPECT_EQ(r.port_offset_ms(port), 500.0);
    r.set_port_offset_ms(port, std::nan(""));
    EXPECT_EQ(r.port_offset_ms(port), 500.0);
    r.set_port_offset_ms(port, 5.0);
    EXPECT_EQ(r.port_offset_ms(12345), 0.0);
    ASSERT_EQ(r.set_routes({{0, port, 0, true}}), 1);
    settle(r);

    const std::uint64_t now = midi::host_time_ns();
    r.begin_block(static_cast<double>(now + 20000000) * 1e-9, 48000.0);  // 20 ms ahead
    EXPECT_TRUE(r.route_event(0, ev(EventType::NoteOn, 60, 100), 480));  // +10 ms
    r.end_block(512);
    r.begin_block(0.0, 48000.0);
    // Once its time has passed, settling waits for its delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto got = settle(r);
    ASSERT_EQ(got.size(), 1u);
    const double expected = static_cast<double>(now + 20000000) + 10000000.0 + 5000000.0;
    EXPECT_NEAR(static_cast<double>(got[0].timestamp_ns), expected, 1000.0);
    // Never delivered early. How late it arrives, and whether the sender met its
    // time at all, depend on how busy the machine is: the counters say which.
    EXPECT_GE(got[0].arrival_ns + 1000000, got[0].timestamp_ns);
    const auto first = r.stats();
    if (first.late == 0)
        EXPECT_GT(first.min_lead_ns, 0);
    else
        EXPECT_EQ(first.min_lead_ns, 0);

    // A past timestamp is sent at once and counts as late.
    r.begin_block(static_cast<double>(now - 1000000000) * 1e-9, 48000.0);
    r.route_event(0, ev(EventType::NoteOff, 60, 0), 0);
    r.end_block(64);
    settle(r);
    EXPECT_EQ(r.stats().late, first.late + 1);
    EXPECT_GE(r.stats().max_late_ns, 1000000000u - 50000000u);
    EXPECT_EQ(r.stats().min_lead_ns, 0);

    r.panic();
    const auto panic = words_to(settle(r), port);
    ASSERT_EQ(panic.size(), 32u);
    for (unsigned c = 0; c < 16; ++c) {
        EXPECT_EQ(panic[2 * c], 0x20B07800u | c << 16);
        EXPECT_EQ(panic[2 * c + 1], 0x20B07B00u | c << 16);
    }
}

TEST(MidiOutRouter, FullQueueDropsAndReleasesAndTheAudioSideDoesNotAllocate) {
    MidiOutRouter r;
    const std::uint64_t port = r.create_test_destination("flood");
    ASSERT_EQ(r.set_routes({{7, port, 1, true}}), 1);
    settle(r);
    const MidiOutStats before = r.stats();
    r.begin_block(0.0, 48000.0);
    {
        test::AllocTrap trap;
        for (int i = 0; i < 8193; ++i) r.route_event(7, ev(EventType::NoteOn, i & 0x7F, 1 + (i & 0x3F)), 0);
        EXPECT_EQ(trap.count(), 0u);
    }
    const MidiOutStats after = r.stats();
    EXPECT_EQ(after.queued - before.queued, 8192u);
    EXPECT_EQ(after.dropped - before.dropped, 1u);
    r.end_block(64);
    const auto words = words_to(settle(r), port);
    // The drop releases every held note: the last words are note-offs and All Notes Off.
    ASSERT_GT(words.size(), 8192u);
    EXPECT_EQ(words.back(), 0x20B17B00u);
    EXPECT_EQ(r.stats().sounding, 0u);
    EXPECT_EQ(r.stats().releases, 1u);
}

TEST(MidiOutRouter, ThirtyThreePortsAndAReusedSlotReleasesTheOldDestination) {
    MidiOutRouter r;
    std::vector<std::uint64_t> ports;
    for (int i = 0; i < 33; ++i) ports.push_back(r.create_test_destination("dest " + std::to_string(i)));
    std::vector<MidiOutRoute> routes;
    for (int i = 0; i < 33; ++i) routes.push_back({i, ports[static_cast<std::size_t>(i)], 0, true});
    EXPECT_EQ(r.set_routes(routes), 32);
    settle(r);
    // A note sounds on port 0; its route goes and port 32 takes the slot at once.
    r.send_event(0, ev(EventType::NoteOn, 60, 100));
    routes.erase(routes.begin());
    routes.pop_back();
    r.set_routes(routes);
    routes.push_back({40, ports[32], 0, true});
    EXPECT_EQ(r.set_routes(routes), 32);
    r.send_event(40, ev(EventType::NoteOn, 62, 100));
    const auto got = settle(r);
    EXPECT_EQ(words_to(got, ports[0]), (std::vector<std::uint32_t>{0x20903C64, 0x20803C00, 0x20B07B00}));
    EXPECT_EQ(words_to(got, ports[32]), (std::vector<std::uint32_t>{0x20903E64}));
    r.close();
    EXPECT_EQ(r.stats().send_errors, 0u);
}

// The same hand-over with the notes coming from the audio side, queued right
// after the control side took the slot and before the output thread ran its
// request pass: each note reaches the destination its route names now, and
// what the old destination held is released there, never sent to the new one.
TEST(MidiOutRouter, NotesRoutedFromTheAudioSideFollowAReusedSlot) {
    MidiOutRouter r;
    constexpr int kTrials = 20;
    std::vector<std::uint64_t> ports;
    for (int i = 0; i < 32 + kTrials; ++i) ports.push_back(r.create_test_destination("dest " + std::to_string(i)));
    std::vector<MidiOutRoute> routes;
    for (int i = 0; i < 32; ++i) routes.push_back({i, ports[static_cast<std::size_t>(i)], 0, true});
    ASSERT_EQ(r.set_routes(routes), 32);
    settle(r);
    r.begin_block(0.0, 48000.0);
    for (int i = 0; i < kTrials; ++i) {
        const std::uint64_t old_port = ports[static_cast<std::size_t>(i)];
        const std::uint64_t new_port = ports[static_cast<std::size_t>(32 + i)];
        r.route_event(i, ev(EventType::NoteOn, 60, 100), 0);
        r.end_block(64);
        routes.erase(routes.begin());
        r.set_routes(routes);  // the slot of `old_port` falls free
        routes.push_back({100 + i, new_port, 0, true});
        ASSERT_EQ(r.set_routes(routes), 32);  // ... and `new_port` takes it
        r.route_event(100 + i, ev(EventType::NoteOn, 62, 100), 0);
        r.end_block(64);
        const auto got = settle(r);
        EXPECT_EQ(words_to(got, old_port), (std::vector<std::uint32_t>{0x20903C64, 0x20803C00, 0x20B07B00})) << i;
        EXPECT_EQ(words_to(got, new_port), (std::vector<std::uint32_t>{0x20903E64})) << i;
    }
    EXPECT_EQ(r.stats().dropped, 0u);
    r.close();
    EXPECT_EQ(r.stats().send_errors, 0u);
}

TEST(MidiOutRouter, MissingDestinationCountsSendErrorsAndProgramMemory) {
    MidiOutRouter r;
    ASSERT_EQ(r.set_routes({{0, 0xDEAD, 0, false}}), 1);
    r.send_event(0, ev(EventType::NoteOn, 60, 1));
    r.send_event(0, ev(EventType::NoteOff, 60, 0));
    EXPECT_TRUE(r.flush(2000));
    EXPECT_EQ(r.stats().send_errors, 2u);
    EXPECT_EQ(r.stats().sent, 0u);
    r.close();

    const std::uint64_t port = r.create_test_destination("programs");
    ASSERT_EQ(r.set_routes({{0, port, 0, true}}), 1);
    settle(r);
    ScheduledEvent program = ev(EventType::MidiOutProgram, 9, 3);  // program and bank MSB
    program.plugin_param_value = 3 * 128 + 5;
    r.begin_block(0.0, 48000.0);
    r.route_program(0, program, 0);
    r.route_program(0, program, 0);  // same word: sent once
    r.route_program(0, ev(EventType::MidiOutProgram, 9, 0), 0);  // no flag: nothing
    r.end_block(64);
    EXPECT_EQ(words_to(settle(r), port), (std::vector<std::uint32_t>{0x20B00003, 0x20C00900}));
    r.chase_programs();
    r.route_program(0, program, 0);
    r.end_block(64);
    EXPECT_EQ(words_to(settle(r), port), (std::vector<std::uint32_t>{0x20B00003, 0x20C00900}));
}

}  // namespace
}  // namespace zendri
