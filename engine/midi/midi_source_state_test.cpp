/*
 * Drives the controller table with hand-made MIDI 1.0 events and checks it from two sides: the
 * records reached through find, and the events replayed by for_each_in_order. The cases cover zone
 * and bend range rules, the two separate capacity limits, and the replay order through updates,
 * forget and reset.
 */
#include "engine/midi/midi_source_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace zendri {
namespace {

MidiInEvent cc(int channel, int controller, int value, std::uint64_t source = 9) {
    MidiInEvent e;
    e.source_id = source;
    e.status = static_cast<std::uint8_t>(0xB0 | channel);
    e.data1 = static_cast<std::uint8_t>(controller);
    e.data2 = static_cast<std::uint8_t>(value);
    return e;
}

// Selects a registered parameter and sends its data entry. The order counts: update applies CC 6
// to whatever parameter is selected at that moment.
void rpn(MidiSourceState& s, int channel, int msb, int lsb, int value) {
    ASSERT_TRUE(s.update(cc(channel, 101, msb)));
    ASSERT_TRUE(s.update(cc(channel, 100, lsb)));
    ASSERT_TRUE(s.update(cc(channel, 6, value)));
}

TEST(MidiSourceState, MpeZonesAndPitchBendRanges) {
    MidiSourceState s;
    rpn(s, 0, 0, 6, 7);    // lower zone: 7 members
    rpn(s, 15, 0, 6, 10);  // upper zone: 10 members, the lower shrinks to 4
    // The entry lives inside s, so this pointer also shows the later updates, until forget clears
    // the entry.
    const MidiSourceEntry* e = s.find(9, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lower_zone_members, 4);
    EXPECT_EQ(e->upper_zone_members, 10);
    EXPECT_EQ(e->channels[2].bend_range, 48.0);
    EXPECT_EQ(e->channels[0].bend_range, 2.0);

    MidiInEvent member = cc(3, 1, 0);
    EXPECT_TRUE(s.mpe_member(member));
    // Channel 0 manages the lower zone, so it is not a member of it.
    member.status = 0xB0;
    EXPECT_FALSE(s.mpe_member(member));

    // An ignored value still makes update return true, which the assertions in rpn rely on; false
    // is kept for a full table.
    rpn(s, 2, 0, 0, 97);  // beyond 96 semitones: ignored
    EXPECT_EQ(e->channels[2].bend_range, 48.0);
    rpn(s, 2, 0, 0, 24);  // a member sets the whole zone
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(e->channels[c].bend_range, 24.0) << c;
    EXPECT_EQ(e->channels[5].bend_range, 48.0);  // upper zone member

    // Notes and program changes are not kept; a controller replaces its earlier value.
    MidiInEvent note;
    note.source_id = 9;
    note.status = 0x90;
    EXPECT_TRUE(s.update(note));
    ASSERT_TRUE(s.update(cc(1, 74, 10)));
    ASSERT_TRUE(s.update(cc(1, 74, 20)));
    int seventy_four = 0, last_value = 0;
    s.for_each_in_order([&](const MidiInEvent& ev) {
        EXPECT_EQ(ev.source_guard, nullptr);
        if (ev.status == 0xB1 && ev.data1 == 74) {
            ++seventy_four;
            last_value = ev.data2;
        }
    });
    EXPECT_EQ(seventy_four, 1);
    EXPECT_EQ(last_value, 20);

    s.forget(9);
    EXPECT_EQ(s.find(9, 0, 1), nullptr);
    int left = 0;
    s.for_each_in_order([&](const MidiInEvent&) { ++left; });
    EXPECT_EQ(left, 0);
}

TEST(MidiSourceState, FullTableFails) {
    MidiSourceState s;
    // Each source takes one entry, so the 33rd fails while most slots are still free.
    for (std::uint64_t src = 1; src <= 32; ++src) ASSERT_TRUE(s.update(cc(0, 1, 1, src)));
    EXPECT_FALSE(s.update(cc(0, 1, 1, 33)));
    MidiSourceState t;
    // 32 sources on 16 channels use all 512 slots. Source 1 then has an entry, but its new
    // controller 11 finds no slot.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(t.update(cc(i % 16, 1, 1, 1 + static_cast<std::uint64_t>(i / 16))));
    EXPECT_FALSE(t.update(cc(0, 11, 1, 1)));
}

// Stored events come back oldest first; an update moves its slot to the end,
// a forgotten source's slots leave, and freed slots are taken again.
TEST(MidiSourceState, EventsComeBackInTheOrderTheyWereLastStored) {
    MidiSourceState s;
    const auto order = [&] {
        std::vector<int> out;
        // Packs controller and source into one number: controller 64 from source 2 reads as 64002.
        s.for_each_in_order([&](const MidiInEvent& e) { out.push_back(e.data1 * 1000 + static_cast<int>(e.source_id)); });
        return out;
    };
    ASSERT_TRUE(s.update(cc(0, 1, 5, 1)));
    ASSERT_TRUE(s.update(cc(0, 64, 5, 2)));
    ASSERT_TRUE(s.update(cc(0, 11, 5, 1)));
    EXPECT_EQ(order(), (std::vector<int>{1001, 64002, 11001}));
    ASSERT_TRUE(s.update(cc(0, 1, 9, 1)));  // same controller again: now the newest
    EXPECT_EQ(order(), (std::vector<int>{64002, 11001, 1001}));
    s.forget(1);
    EXPECT_EQ(order(), (std::vector<int>{64002}));
    // Source 3 may take over the entry and slot that source 1 gave up, yet it is listed last,
    // since order follows the time of storing and not the slot index.
    ASSERT_TRUE(s.update(cc(0, 74, 5, 3)));
    EXPECT_EQ(order(), (std::vector<int>{64002, 74003}));
    s.reset();
    EXPECT_TRUE(order().empty());
    // Filling the table completely again shows that reset gave back all entries and slots.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(s.update(cc(i % 16, 1, 1, 1 + static_cast<std::uint64_t>(i / 16))));
    EXPECT_EQ(order().size(), 512u);
}

}  // namespace
}  // namespace zendri
