/*
 * Checks the decoders against channel messages read by mido and against hand-written tables of
 * bytes and packets. The mido test also wraps each message in a MIDI 1.0 packet and expects the
 * same result from decode_ump. In the tables the status is compared first, and it decides which
 * fields are worth comparing, since a refused message may leave its record unfilled.
 */
#include "synth/runtime/midi_decode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "synth/runtime/midi_stream_reader.h"

namespace zendri_synth {
namespace {

TEST(MidiDecode, AgreesWithMidoOnChannelMessages) {
  const auto lines = test::midi_stream("decode");
  // An exact count, because the reader returns no lines when its command can't be started and the
  // loop would then pass without testing anything.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    MidiMessage m{};
    const MidiStatus r = decode_midi1(line.bytes.data(), static_cast<uint32_t>(line.bytes.size()), 3, m);
    std::istringstream want(line.expected);
    uint32_t kind, channel, index, value;
    want >> kind >> channel >> index >> value;
    // Program changes are decoded in full but answered as ignored, so their fields are still
    // compared below.
    EXPECT_EQ(r, kind == kMidiProgramChange ? kMidiIgnored : kMidiAccepted) << line.expected;
    EXPECT_EQ(m.kind, kind) << line.expected;
    EXPECT_EQ(m.channel, channel);
    EXPECT_EQ(m.group, 3u);
    EXPECT_EQ(m.value, value) << line.expected;
    // Pitch bend and channel pressure have no index of their own; the decoder leaves their first
    // data byte there, so the field is not compared.
    if (kind != kMidiPitchBend && kind != kMidiChannelPressure) { EXPECT_EQ(m.index, index); }
    // The same message in a MIDI 1.0 packet of group 3 decodes alike.
    uint32_t word = 0x23000000u | uint32_t{line.bytes[0]} << 16 | uint32_t{line.bytes[1]} << 8;
    // For a two-byte message the low byte must stay zero, or decode_ump refuses the packet. C5 10
    // in group 3 becomes 0x23C51000.
    if (line.bytes.size() == 3) word |= line.bytes[2];
    MidiMessage p{};
    EXPECT_EQ(decode_ump(&word, 1, p), r);
    EXPECT_EQ(p.kind, m.kind);
    EXPECT_EQ(p.value, m.value);
  }
}

TEST(MidiDecode, ByteMessages) {
  // A kind of 0 beside a status other than accepted means that kind and value are not compared.
  // Beside an accepted status it would mean kMidiNoteOn.
  struct Case {
    std::vector<uint8_t> bytes;
    MidiStatus status;
    uint32_t kind, value;
  };
  const Case cases[] = {
      {{0x90, 0x40, 0x00}, kMidiAccepted, kMidiNoteOff, 0},
      {{0x90, 0x40}, kMidiInvalid, 0, 0},
      {{0xE0, 0x00, 0x40}, kMidiAccepted, kMidiPitchBend, 8192},
      {{0xC5, 0x10}, kMidiIgnored, kMidiProgramChange, 16},
      {{0xF8}, kMidiIgnored, 0, 0},
      {{0xF9}, kMidiUnsupported, kMidiOtherSystem, 0},
      {{0xF0, 0x7E, 0xF7}, kMidiUnsupported, kMidiOtherSystem, 0},
      {{0xF2, 0x01, 0x02}, kMidiUnsupported, kMidiOtherSystem, 0},
      {{0xFF}, kMidiAccepted, kMidiSystemReset, 0},
      {{0x40, 0x40, 0x40}, kMidiInvalid, 0, 0},
      {{0x90, 0x80, 0x40}, kMidiInvalid, 0, 0},
  };
  for (const Case& c : cases) {
    MidiMessage m{};
    const MidiStatus r = decode_midi1(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0, m);
    EXPECT_EQ(r, c.status) << int(c.bytes[0]);
    // The second condition keeps ignored and unsupported messages in the comparison when their row
    // names a kind, such as the program change with value 16.
    if (r == kMidiAccepted || c.kind != 0) {
      EXPECT_EQ(m.kind, c.kind) << int(c.bytes[0]);
      EXPECT_EQ(m.value, c.value) << int(c.bytes[0]);
    }
  }
  MidiMessage m{};
  EXPECT_EQ(decode_midi1(nullptr, 3, 0, m), kMidiInvalid);
  const uint8_t on[] = {0x90, 60, 100};
  // Groups run from 0 to 15, so 16 is refused although the bytes are a valid note on.
  EXPECT_EQ(decode_midi1(on, 3, 16, m), kMidiInvalid);
}

// Packets written by hand from the packet format's bit layout.
TEST(MidiDecode, UniversalPackets) {
  // The fields after status follow the order of the comparisons below. Reading 0x40833C00,
  // 0x12340000 by hand gives type 4, group 0, opcode 8, channel 3 and note 60, with 0x1234 in the
  // upper half of the second word as velocity.
  struct Case {
    std::vector<uint32_t> words;
    MidiStatus status;
    uint32_t kind, group, channel, index, value, attribute_type, attribute_data;
  };
  // Several rows come in pairs that differ in one field, to pin the border between answers:
  // attribute type 3 is accepted and 1 unsupported, management flags 3 are accepted and 4 invalid,
  // and a controller bank of 1 is unsupported while 0x80 is invalid.
  const Case cases[] = {
      {{0x20904064}, kMidiAccepted, kMidiNoteOn, 0, 0, 0x40, 0x64, 0, 0},
      {{0x10F80000}, kMidiIgnored, 0, 0, 0, 0, 0, 0, 0},
      {{0x10F20100}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x10FF0000}, kMidiAccepted, kMidiSystemReset, 0, 0, 0, 0, 0, 0},
      {{0x20904064, 0}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x21C51000}, kMidiIgnored, kMidiProgramChange, 1, 5, 0x10, 0x10, 0, 0},
      {{0x21C51001}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      // MIDI 2.0 note on, group 5, channel 2, note 60, velocity 0x8000, pitch 7.9 = 30.0.
      {{0x45923C03, 0x80003C00}, kMidiAccepted, kMidiNoteOn, 5, 2, 60, 0x8000, 3, 0x3C00},
      {{0x45923C01, 0x80003C00}, kMidiUnsupported, 0, 0, 0, 0, 0, 0, 0},
      {{0x45923C00}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x40833C00, 0x12340000}, kMidiAccepted, kMidiNoteOff, 0, 3, 60, 0x1234, 0, 0},
      {{0x40A03C00, 0xFFFFFFFF}, kMidiAccepted, kMidiPolyPressure, 0, 0, 60, 0xFFFFFFFF, 0, 0},
      {{0x40A03C01, 0xFFFFFFFF}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x40603C00, 0x80000000}, kMidiAccepted, kMidiPerNoteBend, 0, 0, 60, 0x80000000, 0, 0},
      {{0x40B04A00, 0x12345678}, kMidiAccepted, kMidiControlChange, 0, 0, 74, 0x12345678, 0, 0},
      {{0x40E00000, 0x80000000}, kMidiAccepted, kMidiPitchBend, 0, 0, 0, 0x80000000, 0, 0},
      {{0x40E00100, 0x80000000}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x40F03C03, 0}, kMidiAccepted, kMidiPerNoteManagement, 0, 0, 60, 3, 0, 0},
      {{0x40F03C04, 0}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x40003C03, 0x3C000000}, kMidiAccepted, kMidiPerNoteController, 0, 0, 60, 0x3C000000, 0, 0},
      {{0x40003C05, 0}, kMidiUnsupported, 0, 0, 0, 0, 0, 0, 0},
      {{0x40200007, 0x02000000}, kMidiAccepted, kMidiRegisteredController, 0, 0, 0, 0x02000000, 0, 0},
      {{0x40200107, 0}, kMidiUnsupported, 0, 0, 0, 0, 0, 0, 0},
      {{0x40208007, 0}, kMidiInvalid, 0, 0, 0, 0, 0, 0, 0},
      {{0x40100000, 0}, kMidiUnsupported, 0, 0, 0, 0, 0, 0, 0},
      {{0x30010203, 0}, kMidiUnsupported, kMidiOtherSystem, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MidiMessage m{};
    const MidiStatus r = decode_ump(c.words.data(), static_cast<uint32_t>(c.words.size()), m);
    // ASSERT ends the test at the first wrong status, as the fields mean nothing without the right
    // one. The first word is printed in hex to identify the row.
    ASSERT_EQ(r, c.status) << std::hex << c.words[0];
    if (r == kMidiInvalid || (r == kMidiUnsupported && c.kind == 0)) continue;
    EXPECT_EQ(m.kind, c.kind) << std::hex << c.words[0];
    // An unsupported row that names a kind is compared by kind alone.
    if (r == kMidiUnsupported) continue;
    EXPECT_EQ(m.group, c.group);
    EXPECT_EQ(m.channel, c.channel);
    EXPECT_EQ(m.index, c.index);
    EXPECT_EQ(m.value, c.value) << std::hex << c.words[0];
    EXPECT_EQ(m.attribute_type, c.attribute_type);
    EXPECT_EQ(m.attribute_data, c.attribute_data);
  }
}

}  // namespace
}  // namespace zendri_synth
