// Turns one MIDI 1.0 byte message or one Universal MIDI Packet into a flat
// record, answering whether it was accepted, understood but without use,
// unsupported or malformed. Pure functions: no state, no allocation.
#pragma once

#include <cstdint>

namespace zendri_synth {

enum MidiStatus : uint32_t {
  kMidiAccepted = 0,
  kMidiIgnored = 1,
  kMidiUnsupported = 2,
  kMidiInvalid = 3,
  kMidiFull = 4,
  kMidiUnprepared = 5,
  kMidiExhausted = 6,
};

enum MidiKind : uint32_t {
  kMidiNoteOn = 0,
  kMidiNoteOff = 1,
  kMidiControlChange = 2,
  kMidiPitchBend = 3,
  kMidiChannelPressure = 4,
  kMidiPolyPressure = 5,
  kMidiPerNoteBend = 6,
  kMidiPerNoteController = 7,
  kMidiPerNoteManagement = 8,
  kMidiRegisteredController = 9,
  kMidiProgramChange = 10,
  kMidiSystemReset = 11,
  // With an unsupported answer: a well-formed system message (exclusive,
  // common) that the synth does not use, which a stream may skip.
  kMidiOtherSystem = 12,
};

struct MidiMessage {
  uint32_t kind;
  uint32_t protocol;
  uint32_t group;
  uint32_t channel;
  uint32_t index;
  uint32_t second_index;
  uint32_t reserved;
  uint32_t value;
  uint32_t attribute_type;
  uint32_t attribute_data;
};

MidiStatus decode_midi1(const uint8_t* bytes, uint32_t length, uint32_t group, MidiMessage& out);
MidiStatus decode_ump(const uint32_t* words, uint32_t count, MidiMessage& out);

}  // namespace zendri_synth
