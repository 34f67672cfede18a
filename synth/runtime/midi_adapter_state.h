// The inside of a MIDI adapter, shared by its note handling and its channel
// messages.
#pragma once

#include "synth/runtime/midi_adapter.h"

namespace zendri_synth {

// Notes and keys are packed at the front of their arrays, with note_index and key_index finding
// them by channel and key. Any code that moves an entry must update the index.
struct MidiAdapter::State {
  struct Note {
    ZS_NoteAddress address;
    // Absolute, in semitones; expression subtracts the key.
    double pitch;
    // From -1 to 1, scaled by note_bend_range.
    double note_bend;
    double note_pressure;
    double note_timbre;
    double note_bend_range;
    // Already in semitones, unlike note_bend. These three are copies that freeze on release, as
    // member_values decides.
    double channel_bend;
    double channel_pressure;
    double channel_timbre;
    // Slots of the neighbours on the same channel and key, or kNone.
    uint16_t previous;
    uint16_t next;
    uint8_t held;
    // Cleared when per-note management detaches the note from its key's record.
    uint8_t attached;
    // The host's id, or 0 if it gave none.
    uint64_t host_note;
  };
  struct KeyExpression {
    uint32_t channel;
    uint32_t note;
    double pitch;
    double bend;
    double pressure;
    double timbre;
  };

  uint64_t source_key = 0;
  uint64_t serial_counter = 1;
  uint32_t group = 0;
  uint32_t protocol = 1;
  uint32_t note_count = 0;
  uint32_t held_count = 0;
  uint32_t key_count = 0;
  // One bit per channel whose controllers go out before its next note on.
  uint32_t resend_mask = 0;
  dsp::MpeChannels channels;
  Note notes[kMaxNotes];
  KeyExpression keys[kMaxKeys];
  // 16 channels of 128 keys, indexed by channel * 128 + key; kNone marks an empty place.
  uint16_t key_index[2048];
  uint16_t note_index[2048];
  uint32_t last_frame = 0;
  bool frame_seen = false;
  // 0 while working, otherwise the failure code, until clear.
  uint32_t status = 0;
  uint64_t skipped_system = 0;

  // The block being translated.
  contract::EventBuffer* buffer = nullptr;
  uint32_t frame = 0;
  uint32_t frames = 0;

  void clear();
  bool midi1() const { return protocol == 1; }
  uint32_t fail(uint32_t code);
  bool push(const ZS_Event& e);
  // An event of `kind` at the message's frame, body empty.
  ZS_Event make(uint32_t kind) const;
  ZS_Event scoped(uint32_t kind, uint32_t channel) const;
  bool push_controller(uint32_t channel, uint32_t number, uint32_t value);

  uint32_t note(const MidiMessage& m, uint64_t host_note, const double* velocity);
  uint32_t per_note(const MidiMessage& m);
  bool expression(Note& n, uint32_t mask);
  void member_values(Note& n);
  void remove_note(uint32_t slot);
  void release_held(Note& n);
  int32_t find_key(uint32_t channel, uint32_t note) const;
  void remove_keys(uint32_t mask);
  uint32_t oldest(uint32_t channel, uint32_t note, bool held_only, bool any_host, uint64_t host) const;
  uint32_t target(const ZS_Event& e, Note& n);

  uint32_t control(const MidiMessage& m);
  bool scope_event(uint32_t kind, uint32_t mask);
  uint32_t set_range(uint32_t channel, double range);
  bool refresh(uint32_t mask);
  uint32_t invalid() { return fail(kMidiInvalid); }
};

}  // namespace zendri_synth
