/*
 * Checks a message's length, reserved bits and data ranges, then copies its fields into a
 * MidiMessage. Packets of types 1 and 2 are unpacked into bytes and handed to decode_midi1, so
 * both transports share one set of rules; type 4 packets are decoded in place and keep their wider
 * values. Callers must look at the status before the record: a refusal may leave it untouched or
 * partly filled.
 */
#include "synth/runtime/midi_decode.h"

namespace zendri_synth {

MidiStatus decode_midi1(const uint8_t* bytes, uint32_t length, uint32_t group, MidiMessage& out) {
  if (bytes == nullptr || length == 0 || group > 15) return kMidiInvalid;
  out = {};
  out.protocol = 1;
  out.group = group;
  const uint8_t status = bytes[0];
  if (status >= 0xF0) {
    if (length == 1 && status == 0xFF) {
      out.kind = kMidiSystemReset;
      return kMidiAccepted;
    }
    // These real-time bytes leave kind at 0, which equals kMidiNoteOn, so the status alone tells
    // that there is no note here.
    if (length == 1 && (status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC || status == 0xFE))
      return kMidiIgnored;
    out.kind = kMidiOtherSystem;
    return kMidiUnsupported;
  }
  if (status < 0x80) return kMidiInvalid;
  // Statuses 0xC0 to 0xDF (program change and channel pressure) carry one data byte, the other
  // channel messages two.
  const uint32_t expected = status >= 0xC0 && status <= 0xDF ? 2 : 3;
  if (length != expected) return kMidiInvalid;
  for (uint32_t i = 1; i < length; ++i)
    if (bytes[i] >= 0x80) return kMidiInvalid;
  out.channel = status & 0x0F;
  out.index = bytes[1];
  // In a two-byte message index and value are the same byte: C5 10 gives 16 for both.
  out.value = bytes[length - 1];
  switch (status >> 4) {
    case 0x8: out.kind = kMidiNoteOff; break;
    case 0x9: out.kind = out.value == 0 ? kMidiNoteOff : kMidiNoteOn; break;
    case 0xA: out.kind = kMidiPolyPressure; break;
    case 0xB:
      out.kind = kMidiControlChange;
      out.second_index = bytes[1];
      break;
    case 0xC:
      out.kind = kMidiProgramChange;
      return kMidiIgnored;
    case 0xD: out.kind = kMidiChannelPressure; break;
    default:
      out.kind = kMidiPitchBend;
      // The low seven bits come first: E0 00 40 gives 0 | (64 << 7) = 8192, the centre.
      out.value = bytes[1] | (uint32_t{bytes[2]} << 7);
      break;
  }
  return kMidiAccepted;
}

MidiStatus decode_ump(const uint32_t* words, uint32_t count, MidiMessage& out) {
  if (words == nullptr || count == 0) return kMidiInvalid;
  const uint32_t w = words[0];
  const uint32_t type = w >> 28, group = (w >> 24) & 0xF;
  if (type == 1 || type == 2) {
    if (count != 1) return kMidiInvalid;
    const uint8_t status = (w >> 16) & 0xFF, d1 = (w >> 8) & 0xFF, d2 = w & 0xFF;
    // Type 1 holds system messages and type 2 channel messages. A type 2 status below 0x80 passes
    // here and is refused by decode_midi1.
    if ((type == 1 && status < 0xF0) || (type == 2 && status >= 0xF0)) return kMidiInvalid;
    if (type == 1 && (d1 != 0 || d2 != 0)) return kMidiInvalid;
    const bool short_message = status >= 0xC0 && status <= 0xDF;
    // A two-byte message leaves the last byte of the word unused, and it must be zero.
    if (type == 2 && short_message && d2 != 0) return kMidiInvalid;
    const uint8_t bytes[3] = {status, d1, d2};
    return decode_midi1(bytes, type == 1 ? 1 : (short_message ? 2 : 3), group, out);
  }
  if (type != 4) {
    out = {};
    out.group = group;
    // Data (exclusive) messages: well formed as far as we read them.
    if (type == 3 || type == 5) out.kind = kMidiOtherSystem;
    return kMidiUnsupported;
  }
  if (count != 2) return kMidiInvalid;
  const uint32_t opcode = (w >> 20) & 0xF, b1 = (w >> 8) & 0xFF, b2 = w & 0xFF, data = words[1];
  out = {};
  out.protocol = 2;
  out.group = group;
  out.channel = (w >> 16) & 0xF;
  out.index = b1;
  out.second_index = b2;
  out.value = data;
  switch (opcode) {
    case 0x8:
    case 0x9:
      if (b1 > 127) return kMidiInvalid;
      if (b2 != 0 && b2 != 3) return kMidiUnsupported;
      out.kind = opcode == 0x9 ? kMidiNoteOn : kMidiNoteOff;
      // The upper half is a 16-bit velocity and the lower half the attribute: 0x80003C00 gives
      // 0x8000 and 0x3C00. Unlike in MIDI 1.0, velocity 0 remains a note on.
      out.value = data >> 16;
      out.attribute_type = b2;
      out.attribute_data = data & 0xFFFF;
      return kMidiAccepted;
    case 0xA:
    case 0x6:
      if (b2 != 0 || b1 > 127) return kMidiInvalid;
      out.kind = opcode == 0xA ? kMidiPolyPressure : kMidiPerNoteBend;
      return kMidiAccepted;
    case 0xB:
      if (b2 != 0 || b1 > 127) return kMidiInvalid;
      out.kind = kMidiControlChange;
      out.second_index = b1;
      return kMidiAccepted;
    case 0xD:
    case 0xE:
      if (b1 != 0 || b2 != 0) return kMidiInvalid;
      out.kind = opcode == 0xD ? kMidiChannelPressure : kMidiPitchBend;
      return kMidiAccepted;
    case 0xF:
      if (b2 > 3 || b1 > 127 || data != 0) return kMidiInvalid;
      out.kind = kMidiPerNoteManagement;
      out.value = b2;
      return kMidiAccepted;
    case 0x0:
      if (b1 > 127) return kMidiInvalid;
      if (b2 != 3 && b2 != 74) return kMidiUnsupported;
      out.kind = kMidiPerNoteController;
      return kMidiAccepted;
    case 0x2:
      // The range check comes first, so a byte above 127 is invalid while a legal but unused
      // controller is merely unsupported. second_index keeps b2, which tells controllers 0 and 7
      // apart.
      if ((b1 & 0x80) || (b2 & 0x80)) return kMidiInvalid;
      if (b1 != 0 || (b2 != 0 && b2 != 7)) return kMidiUnsupported;
      out.kind = kMidiRegisteredController;
      out.index = 0;
      return kMidiAccepted;
    case 0xC:
      // The program sits in the top data byte and the bank in the low two. Bit 0 of b2 says
      // whether the bank counts; when it is clear, the bank bytes must be zero.
      if ((b2 & 0xFE) || b1 != 0 || (data & 0x80808080u) || (data & 0x00FF0000u)) return kMidiInvalid;
      if (!(b2 & 1) && (data & 0x7F7F) != 0) return kMidiInvalid;
      out.kind = kMidiProgramChange;
      return kMidiIgnored;
    default:
      return kMidiUnsupported;
  }
}

}  // namespace zendri_synth
