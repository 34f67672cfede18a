/*
 * Drives a MidiAdapter with MIDI 1.0 bytes, MIDI 2.0 packets and ready-made events, then checks
 * the returned status and the events left in an EventBuffer. Each test builds its own Rig and
 * empties the buffer between steps, so the adapter's held notes, controllers and last frame carry
 * over while the events don't. A failure stays with the adapter, so a test that provokes one must
 * reset the adapter as well as clear the buffer before it can go on.
 */
#include "synth/runtime/midi_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "synth/runtime/core.h"
#include "synth/runtime/midi_stream_reader.h"
#include "tests/support/alloc_trap.h"

namespace zendri_synth {
namespace {

constexpr uint64_t kKey = 0x51;

state::ExpressionPreferences plain() {
  state::ExpressionPreferences p;
  p.mode = 0;
  return p;
}

struct Rig {
  MidiAdapter adapter;
  contract::EventBuffer buffer;
  uint32_t frames = 512;

  explicit Rig(uint32_t protocol = 1, state::ExpressionPreferences p = plain()) {
    // A fatal gtest assertion returns from the function and can't be used in a constructor, hence
    // EXPECT: a failed preparation is reported while the test keeps running.
    EXPECT_TRUE(adapter.prepare(kKey, 0, protocol, p));
  }
  uint32_t bytes(std::vector<uint8_t> b, uint32_t frame = 0) {
    return adapter.midi1(b.data(), static_cast<uint32_t>(b.size()), frame, frames, buffer);
  }
  uint32_t words(std::vector<uint32_t> w, uint32_t frame = 0) {
    return adapter.ump(w.data(), static_cast<uint32_t>(w.size()), frame, frames, buffer);
  }
  std::vector<ZS_Event> take() {
    std::vector<ZS_Event> out(buffer.events(), buffer.events() + buffer.count());
    buffer.clear();
    return out;
  }
};

TEST(MidiAdapter, NotesFromBytes) {
  Rig rig;
  ASSERT_EQ(rig.bytes({0x90, 60, 100}), 0u);
  ASSERT_EQ(rig.bytes({0x90, 60, 50}, 10), 0u);
  auto events = rig.take();
  ASSERT_EQ(events.size(), 8u);  // note on and three expressions each
  EXPECT_EQ(events[0].kind, ZS_EVENT_NOTE_ON);
  EXPECT_NEAR(events[0].note.velocity, 100 / 127.0, 1e-12);
  // With four events per note, indexes 0 and 4 are the two note ons. Both play key 60, so the
  // serial is what tells them apart.
  const uint64_t first = events[0].note.address.note_serial, second = events[4].note.address.note_serial;
  EXPECT_EQ(first, 1u << 4);
  EXPECT_EQ(events[1].kind, ZS_EVENT_NOTE_EXPRESSION);
  EXPECT_EQ(events[3].expression.value, 0.5);
  // Note offs (velocity 0 counts as one) release the oldest first.
  ASSERT_EQ(rig.bytes({0x90, 60, 0}, 20), 0u);
  ASSERT_EQ(rig.bytes({0x80, 60, 64}, 20), 0u);
  // Both notes are already released, so a third note off finds nothing and adds no event.
  EXPECT_EQ(rig.bytes({0x80, 60, 64}, 20), kMidiIgnored);
  events = rig.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].note.address.note_serial, first);
  EXPECT_EQ(events[1].note.address.note_serial, second);
  EXPECT_EQ(rig.adapter.held_notes(), 0u);
  EXPECT_FALSE(rig.adapter.idle());  // released notes stay until the core drops them
  Core empty;
  rig.adapter.synchronize(empty);
  EXPECT_TRUE(rig.adapter.idle());
}

TEST(MidiAdapter, OrderAndStickyFailures) {
  Rig rig;
  ASSERT_EQ(rig.bytes({0x90, 60, 100}, 100), 0u);
  // Frame 50 lies before frame 100 of the previous message and is refused. The count of 0 shows
  // that the first note's events are dropped too, so a failed block is not left half filled.
  EXPECT_EQ(rig.bytes({0x90, 61, 100}, 50), kMidiInvalid);
  EXPECT_EQ(rig.buffer.count(), 0u);
  EXPECT_EQ(rig.buffer.error(), uint32_t{ZS_STATUS_REFUSED});
  rig.buffer.clear();
  // Clearing the buffer isn't enough: this message is well formed and in order, yet the adapter
  // repeats its earlier failure.
  EXPECT_EQ(rig.bytes({0x90, 62, 100}, 200), kMidiInvalid);
  // reset() lifts the failure and also forgets the last frame, since frame 0 is accepted
  // afterwards.
  rig.adapter.reset();
  rig.buffer.clear();
  EXPECT_EQ(rig.bytes({0x90, 62, 100}, 0), 0u);
  // Omni on is unsupported and leaves the adapter failed.
  rig.take();
  EXPECT_EQ(rig.bytes({0xB0, 125, 0}, 1), kMidiUnsupported);
  rig.buffer.clear();
  EXPECT_EQ(rig.bytes({0x90, 63, 100}, 2), kMidiUnsupported);
}

TEST(MidiAdapter, SystemMessagesAreSkippedAndCounted) {
  Rig rig;
  ASSERT_EQ(rig.bytes({0x90, 60, 100}), 0u);
  // Frames rise by one because a step backwards would be refused. All five messages raise the skip
  // count, and the buffer keeps just the four events of the note on.
  EXPECT_EQ(rig.bytes({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, 1), kMidiIgnored);
  EXPECT_EQ(rig.bytes({0xF1, 0x10}, 2), kMidiIgnored);
  EXPECT_EQ(rig.bytes({0xF2, 0x10, 0x01}, 3), kMidiIgnored);
  EXPECT_EQ(rig.bytes({0xF3, 0x01}, 4), kMidiIgnored);
  EXPECT_EQ(rig.bytes({0xF6}, 5), kMidiIgnored);
  EXPECT_EQ(rig.adapter.skipped_system(), 5u);
  EXPECT_EQ(rig.buffer.count(), 4u);
  EXPECT_EQ(rig.buffer.error(), 0u);
  // Malformed data is still refused.
  EXPECT_EQ(rig.bytes({0x90, 0x80, 0x10}, 6), kMidiInvalid);
}

TEST(MidiAdapter, HeldNoteLimit) {
  Rig rig;
  // Holds keys 0 to 127 on channel 0, as i / 128 stays 0 in this range. Each note leaves four
  // events, so clearing in the loop keeps 512 of them from piling up.
  for (uint32_t i = 0; i < 128; ++i) {
    ASSERT_EQ(rig.bytes({uint8_t(0x90 | (i / 128)), uint8_t(i % 128), 100}), 0u) << i;
    rig.buffer.clear();
  }
  EXPECT_EQ(rig.bytes({0x91, 0, 100}), kMidiFull);
  EXPECT_EQ(rig.buffer.error(), uint32_t{ZS_STATUS_TOO_MANY});
  rig.buffer.clear();
  // Even a note off gets the sticky failure; reset() empties the adapter and makes room again.
  EXPECT_EQ(rig.bytes({0x80, 0, 0}), kMidiFull);
  rig.adapter.reset();
  rig.buffer.clear();
  EXPECT_EQ(rig.bytes({0x91, 0, 100}), 0u);
}

TEST(MidiAdapter, ReleaseNotesResendsControllers) {
  Rig rig;
  ASSERT_EQ(rig.bytes({0xB3, 1, 40}), 0u);
  ASSERT_EQ(rig.bytes({0xB3, 64, 127}), 0u);
  rig.take();
  // The next message on channel 3 is now preceded by that channel's controllers in rising number
  // order. The test never sent controller 11, so its 127 comes from the adapter. The resend
  // happens once: the second note starts directly with its note on.
  rig.adapter.release_notes();
  ASSERT_EQ(rig.bytes({0x93, 60, 100}), 0u);
  auto events = rig.take();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].controller.number, 1u);
  EXPECT_EQ(events[0].controller.value, 40u);
  EXPECT_EQ(events[1].controller.number, 11u);
  EXPECT_EQ(events[1].controller.value, 127u);
  EXPECT_EQ(events[2].controller.number, 64u);
  EXPECT_EQ(events[3].kind, ZS_EVENT_NOTE_ON);
  ASSERT_EQ(rig.bytes({0x93, 61, 100}), 0u);
  EXPECT_EQ(rig.take()[0].kind, ZS_EVENT_NOTE_ON);
}

TEST(MidiAdapter, Midi2NotesAndPerNoteControllers) {
  Rig rig(2);
  // Velocity 0 is a real note on; pitch attribute 7.9 of 15360 is 30 semitones.
  ASSERT_EQ(rig.words({0x40903C03, 0x00003C00}), 0u);
  auto events = rig.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, ZS_EVENT_NOTE_ON_ZERO);
  // Pitch expressions are offsets from the key, so pitch 30 on key 60 gives -30. The 30 is 0x3C00
  // / 512.
  EXPECT_EQ(events[1].expression.value, 30.0 - 60.0);
  // Per-note bend at full scale with the default 48 semitone range.
  ASSERT_EQ(rig.words({0x40603C00, 0xFFFFFFFF}, 1), 0u);
  events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  // The bend adds to the offset the note already has: 48 - 30 = 18.
  EXPECT_NEAR(events[0].expression.value, 48.0 - 30.0, 1e-9);
  // Key 0 played at pitch 127.99 with a 96 semitone per-note bend at full
  // scale is valid MIDI whose offset (224) exceeds what an event may carry:
  // clamped, not refused.
  ASSERT_EQ(rig.words({0x40200007, 0xC0000000}, 2), 0u);
  // The range word above is 7.25 fixed point: 0xC0000000 >> 25 = 96. The pitch here is 65535 /
  // 512, about 127.998, so on key 0 the bent offset comes to about 223.998.
  ASSERT_EQ(rig.words({0x40900003, 0x8000FFFF}, 2), 0u);
  ASSERT_EQ(rig.words({0x40600000, 0xFFFFFFFF}, 2), 0u);
  events = rig.take();
  ASSERT_EQ(events.back().kind, ZS_EVENT_NOTE_EXPRESSION);
  EXPECT_EQ(events.back().expression.value, MidiAdapter::kPitchLimit);
  EXPECT_EQ(rig.buffer.error(), 0u);
  // Group and protocol must match the binding.
  EXPECT_EQ(rig.words({0x41903C00, 0x80000000}, 3), kMidiInvalid);
}

TEST(MidiAdapter, MpeStreamFromMidoMatchesExpectedPitch) {
  Rig rig;
  const auto lines = test::midi_stream("mpe");
  // The reader returns no lines when its command can't be started, so the minimum counts keep this
  // test from passing without having compared anything.
  ASSERT_GT(lines.size(), 50u);
  uint32_t checked = 0;
  for (const auto& line : lines) {
    rig.buffer.clear();
    const uint32_t r = rig.bytes(line.bytes);
    ASSERT_LE(r, 1u) << line.expected;
    std::istringstream want(line.expected);
    std::string note_text, pitch_text;
    want >> note_text >> pitch_text;
    if (note_text == "-") continue;
    const uint32_t note = std::stoul(note_text);
    const double pitch = std::stod(pitch_text);
    bool found = false;
    // Checks each pitch expression (index 0) for the expected note. The flag catches a message
    // that should move the pitch but wrote no such event.
    for (uint32_t i = 0; i < rig.buffer.count(); ++i) {
      const ZS_Event& e = rig.buffer.events()[i];
      if (e.kind == ZS_EVENT_NOTE_EXPRESSION && e.expression.expression == 0 && e.expression.address.note == note) {
        EXPECT_NEAR(e.expression.value, pitch, 1e-9) << line.expected;
        found = true;
      }
    }
    EXPECT_TRUE(found) << line.expected;
    ++checked;
  }
  EXPECT_GT(checked, 40u);
}

TEST(MidiAdapter, ZoneMessages) {
  state::ExpressionPreferences p;
  p.mode = 2;
  // Seven lower members make channels 1 to 7 the members, with channel 0 as manager.
  p.lower_members = 7;
  p.upper_members = 0;
  Rig rig(1, p);
  EXPECT_EQ(rig.bytes({0xA4, 60, 10}), kMidiIgnored);  // poly pressure on a member
  EXPECT_EQ(rig.bytes({0xB0, 120, 0}), kMidiIgnored);  // all sound off on the manager
  // Bend range sent on a member lands on every member, never the manager.
  ASSERT_EQ(rig.bytes({0xB2, 101, 0}), 0u);
  ASSERT_EQ(rig.bytes({0xB2, 100, 0}), 0u);
  // Controllers 101 and 100 at 0 selected the bend range; this data entry sets it to 12 semitones.
  // The three messages together yield seven events, one for each member channel.
  ASSERT_EQ(rig.bytes({0xB2, 6, 12}), 0u);
  auto events = rig.take();
  ASSERT_EQ(events.size(), 7u);
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(events[i].kind, ZS_EVENT_BEND_RANGE);
    EXPECT_EQ(events[i].bend_range.channel, i + 1);
  }
  // Controller 38 carries the cents of the selected range, and 100 is refused.
  EXPECT_EQ(rig.bytes({0xB2, 38, 100}), kMidiInvalid);
}

TEST(MidiAdapter, HostNotes) {
  Rig rig(2);
  ZS_Event on{};
  on.size = sizeof(ZS_Event);
  on.kind = ZS_EVENT_NOTE_ON;
  on.note.address = {kKey, 7, 0, 0, 60, 0};
  on.note.velocity = 0.5;
  ASSERT_EQ(rig.adapter.semantic(on, rig.frames, rig.buffer), 0u);
  EXPECT_TRUE(rig.adapter.contains_host_note(7, 0, 60));
  rig.take();
  // The same host note again chokes the old one first.
  ASSERT_EQ(rig.adapter.semantic(on, rig.frames, rig.buffer), 0u);
  auto events = rig.take();
  EXPECT_EQ(events[0].kind, ZS_EVENT_NOTE_CHOKE);
  EXPECT_EQ(events[1].kind, ZS_EVENT_NOTE_ON);
  // A note off of any channel and key without identity releases notes
  // without a host id only.
  ASSERT_EQ(rig.words({0x40903E00, 0x80000000}), 0u);
  rig.take();
  ZS_Event off{};
  off.size = sizeof(ZS_Event);
  off.kind = ZS_EVENT_NOTE_OFF;
  // UINT64_MAX stands for no host id, 16 for any channel and 128 for any key; the last two lie
  // just past the valid ranges.
  off.note.address = {kKey, UINT64_MAX, 0, 16, 128, 0};
  ASSERT_EQ(rig.adapter.raw_semantic(off, rig.frames, rig.buffer), 0u);
  events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].note.address.note, 62u);
  // Host note 60 has an id and survives the note off, so it is the one choked next.
  EXPECT_EQ(rig.adapter.held_notes(), 1u);
  ASSERT_EQ(rig.adapter.choke_oldest_held(0, rig.frames, rig.buffer), 0u);
  EXPECT_EQ(rig.adapter.held_notes(), 0u);
}

TEST(MidiAdapter, TranslatesWithoutAllocating) {
  Rig rig;
  zendri::test::AllocTrap trap;
  for (uint8_t n = 0; n < 50; ++n) {
    // Plain arrays go straight to the adapter because Rig::bytes() takes a vector, whose own
    // allocation would disturb the count.
    const uint8_t on[] = {0x90, n, 100}, bend[] = {0xE0, n, 0x40};
    ASSERT_EQ(rig.adapter.midi1(on, 3, n, rig.frames, rig.buffer), 0u);
    ASSERT_EQ(rig.adapter.midi1(bend, 3, n, rig.frames, rig.buffer), 0u);
    rig.buffer.clear();
  }
  EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri_synth
