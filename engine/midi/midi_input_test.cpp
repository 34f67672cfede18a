/*
 * Checks MidiInput from the outside: each test opens it with set_source(), feeds it through test
 * sources and compares what the queues give back. midi::settle() has to run between a send and the
 * read that expects its result. Bytes from a MIDI 1.0 source come out of drain() or pop_event(),
 * packet words from a UMP source out of pop_ump_event() and drain_ump_sysex(). Other tests cover
 * source selection, staleness after a loss, step input and reopening.
 */
#include "engine/midi/midi_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/midi/midi_client.h"

namespace zendri {
namespace {

// The default n is above the 511 events that the full-queue test finds in the queue, so one call
// empties it.
std::vector<MidiInEvent> settle_and_drain(MidiInput& in, std::size_t n = 1024) {
    midi::settle();
    return in.drain(n);
}

// Only the three message bytes, so a whole sequence compares in one EXPECT_EQ; time, kind and
// source are checked apart.
struct Ev {
    int status, data1, data2;
    bool operator==(const Ev&) const = default;
};

std::vector<Ev> brief(const std::vector<MidiInEvent>& events) {
    std::vector<Ev> out;
    for (const auto& e : events) out.push_back({e.status, e.data1, e.data2});
    return out;
}

TEST(MidiInput, DecodesMidi1BytesFromATestSource) {
    MidiInput in;
    in.set_source(0);
    const std::uint64_t id = in.create_test_source("Zendri Test Source");
    ASSERT_NE(id, 0u);
    // Running status, a clock between data bytes, program change, an unterminated
    // system exclusive swallowing data until the next channel status.
    in.send_test_raw(id, {0x90, 0x3C, 0x64, 0x40, 0x00, 0x80, 0x3C, 0xF8, 0x10, 0xC5, 0x07});
    in.send_test_raw(id, {0xF0, 0x7E, 0x01, 0x90, 0x3E, 0x50});
    in.send_test_raw(id, {0x60});  // data byte: completes nothing on its own
    in.send_test_event(0xB2, 7, 99);
    in.send_test_raw(id, std::vector<std::uint8_t>(241, 0x90));  // too long: nothing is sent
    const auto events = settle_and_drain(in);
    // By running status 0x40 0x00 becomes a second note-on, {0x90, 64, 0}, and keeps its 0x90
    // although velocity zero acts as a note-off. 0xF8 leaves the note-off around it whole: {0x80,
    // 60, 16}. Program change has a single data byte, so data2 is 0.
    EXPECT_EQ(brief(events), (std::vector<Ev>{{0x90, 60, 100}, {0x90, 64, 0}, {0x80, 60, 16}, {0xC5, 7, 0},
                                              {0x90, 62, 80}, {0xB2, 7, 99}}));
    for (const auto& e : events) {
        EXPECT_EQ(e.source_id, id);
        EXPECT_EQ(e.kind, 0);
        EXPECT_NE(e.host_time, 0u);
    }
    EXPECT_EQ(MidiInEvent{}.source_id, 1u);
}

TEST(MidiInput, DecodesUmpFromAUmpTestSource) {
    MidiInput in;
    in.set_source(0);
    ASSERT_TRUE(in.ump_available());
    const std::uint64_t id = in.create_ump_test_source("Zendri UMP Source");
    ASSERT_NE(id, 0u);
    in.send_ump(id, {0x40913C00, 0x01000000,   // note-on, velocity 0x0100
                     0x43E20000, 0x80000000,   // pitch bend centre, group 3
                     0x40243C4A, 0x12345678,   // registered controller
                     0x20B50740,               // MIDI 1.0 control change in a packet
                     0x30160102, 0x03040506,   // system exclusive start
                     0x40903C00});             // a type-4 packet cut short: not sent
    in.send_ump(id, std::vector<std::uint32_t>(121, 0x20903C40));  // too long: nothing
    midi::settle();
    std::vector<MidiInEvent> events;
    MidiInEvent e;
    while (in.pop_ump_event(e)) events.push_back(e);
    ASSERT_EQ(events.size(), 4u);
    // Velocity 0x0100 scaled to seven bits, 0x0100 >> 9, would be 0 and read as a note-off, so
    // data2 is 1 while value32 keeps all 16 bits. Bend centre 0x80000000 becomes 14-bit 0x2000,
    // low byte 0 and high byte 0x40. The registered controller has no three-byte form here: status
    // is just channel 4, data1 the bank 0x3C, and the index 0x4A goes to index2.
    EXPECT_EQ(brief(events), (std::vector<Ev>{{0x91, 60, 1}, {0xE2, 0, 0x40}, {4, 60, 0}, {0xB5, 7, 0x40}}));
    EXPECT_EQ(events[0].value32, 0x0100u);
    EXPECT_EQ(events[0].kind, 1);
    EXPECT_EQ(events[0].word_count, 2);
    EXPECT_EQ(events[1].group, 3);
    EXPECT_EQ(events[2].kind, 4);
    EXPECT_EQ(events[2].index2, 0x4A);
    EXPECT_EQ(events[2].value32, 0x12345678u);
    EXPECT_EQ(events[3].word_count, 0);
    // System exclusive packets bypass the event queue, which is why only four events were counted
    // above.
    EXPECT_EQ(in.drain_ump_sysex(512), (std::vector<std::uint32_t>{0x30160102, 0x03040506}));
    EXPECT_TRUE(in.drain(10).empty());  // nothing reached the MIDI 1.0 port
}

TEST(MidiInput, SelectionControlSourcesAndRemovalMakeEventsStale) {
    MidiInput in;
    in.set_source(0);
    const std::uint64_t a = in.create_test_source("A"), b = in.create_test_source("B");
    ASSERT_NE(a, b);
    const auto find = [&](std::uint64_t id) {
        for (const auto& s : in.list_sources())
            if (s.unique_id == id) return s;
        return MidiSourceInfo{};
    };
    EXPECT_TRUE(find(a).connected);
    EXPECT_TRUE(find(b).connected);

    // Narrowing the selection to one source disconnects the other and reports it once through
    // pop_removed_source().
    in.set_source(a);
    EXPECT_EQ(in.selected_source(), a);
    EXPECT_FALSE(find(b).connected);
    std::uint64_t removed = 0;
    ASSERT_TRUE(in.pop_removed_source(removed));
    EXPECT_EQ(removed, b);
    EXPECT_FALSE(in.pop_removed_source(removed));
    in.send_test_raw(b, {0x90, 1, 1});
    in.send_test_raw(a, {0x90, 2, 2});
    EXPECT_EQ(brief(settle_and_drain(in)), (std::vector<Ev>{{0x90, 2, 2}}));

    in.set_live_control_source(a);
    EXPECT_FALSE(find(a).connected);
    EXPECT_TRUE(find(a).control_only);
    in.set_live_control_source(0);
    // Reopens to all sources; the loop then empties the removal queue, so that gone below collects
    // only what destroy_test_sources() reports.
    in.set_source(0);
    while (in.pop_removed_source(removed)) EXPECT_EQ(removed, a);

    // Events queued before the source went away are stale once it has.
    in.send_test_raw(a, {0x90, 3, 3});
    midi::settle();
    in.destroy_test_sources();
    midi::settle();
    // drain() leaves stale events out, whereas pop_event() hands them over for the caller to test
    // with stale().
    EXPECT_TRUE(in.drain(10).empty());
    std::vector<std::uint64_t> gone;
    while (in.pop_removed_source(removed)) gone.push_back(removed);
    std::sort(gone.begin(), gone.end());
    std::vector<std::uint64_t> both = {a, b};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(gone, both);

    // Duplicate ids are accepted; zero and an id past 32 bits throw.
    in.set_control_sources({5, 5, 3});
    EXPECT_THROW(in.set_control_sources({0}), std::invalid_argument);
    EXPECT_THROW(in.set_control_sources({1ull << 32}), std::invalid_argument);
}

TEST(MidiInput, AFullQueueDropsAndMakesEverythingQueuedStale) {
    MidiInput in;
    in.set_source(0);
    const std::uint64_t id = in.create_test_source("flood");
    // One send more than the 511 the queue can hold, so a single event is lost. The mask keeps the
    // note a data byte: 128 would otherwise be read as a status.
    for (int i = 0; i < 512; ++i) in.send_test_raw(id, {0x90, static_cast<std::uint8_t>(i & 0x7F), 1});
    midi::settle();
    EXPECT_EQ(in.failures(), 1u);
    EXPECT_TRUE(in.consume_overflow());
    EXPECT_FALSE(in.consume_overflow());
    MidiInEvent e;
    int popped = 0, stale = 0;
    while (in.pop_event(e)) {
        ++popped;
        stale += e.stale();
    }
    EXPECT_EQ(popped, 511);
    EXPECT_EQ(stale, 511);
}

// Input its own system lost (a JACK ring that ran full) is a drop like one of
// ours: one failure, the overflow flag, and everything queued before it stale.
TEST(MidiInput, ALossFromTheSourcesSystemIsADrop) {
    MidiInput in;
    in.set_source(0);
    const std::uint64_t id = in.create_test_source("lossy");
    in.send_test_raw(id, {0x90, 60, 100});
    midi::settle();
    EXPECT_EQ(in.failures(), 0u);
    in.send_test_loss(id);
    midi::settle();
    EXPECT_EQ(in.failures(), 1u);
    EXPECT_TRUE(in.consume_overflow());
    MidiInEvent e;
    ASSERT_TRUE(in.pop_event(e));
    EXPECT_TRUE(e.stale());  // the note-on queued before the loss
    EXPECT_FALSE(in.pop_event(e));
    // What comes after the loss is current.
    in.send_test_raw(id, {0x80, 60, 0});
    midi::settle();
    ASSERT_TRUE(in.pop_event(e));
    EXPECT_FALSE(e.stale());
    EXPECT_EQ(in.failures(), 1u);
}

TEST(MidiInput, StepInputQueuesNotesAndControllersUnderTheSessionToken) {
    MidiInput in;
    in.set_source(0);
    const std::uint64_t id = in.create_test_source("steps");
    MidiStepInput& step = in.step_input();
    in.send_test_raw(id, {0x90, 60, 100});  // step input off: not queued
    midi::settle();
    // A non-zero token turns step input on, and each entry carries the token it was queued under.
    step.step_token.store(7);
    in.send_test_raw(id, {0x90, 61, 100, 0xB0, 1, 2, 0xE0, 0, 64});
    midi::settle();
    StepInputEntry entry;
    std::vector<Ev> got;
    while (step.midi1.pop(entry)) {
        EXPECT_EQ(entry.token, 7u);
        got.push_back({entry.event.status, entry.event.data1, entry.event.data2});
    }
    // The pitch bend is left out: only the note and the controller reach this queue.
    EXPECT_EQ(got, (std::vector<Ev>{{0x90, 61, 100}, {0xB0, 1, 2}}));
}

TEST(MidiInput, CloseIsHarmlessTwiceAndSetSourceReopens) {
    MidiInput in;
    in.close();
    in.set_source(0);
    const std::uint64_t id = in.create_test_source("again");
    in.close();
    in.close();
    EXPECT_FALSE(in.ump_available());
    in.set_source(0);
    EXPECT_TRUE(in.ump_available());
    // Made after close() under the same name, the source gets the same id, so an id kept by a
    // caller still matches after reopening.
    const std::uint64_t id2 = in.create_test_source("again");
    EXPECT_EQ(id2, id);  // stable ids
    in.send_test_event(0x90, 1, 2);
    EXPECT_EQ(brief(settle_and_drain(in)), (std::vector<Ev>{{0x90, 1, 2}}));
}

}  // namespace
}  // namespace zendri
