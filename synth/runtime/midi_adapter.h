// Turns one MIDI input stream (MIDI 1.0 bytes or Universal MIDI Packets) into
// the runtime's note, controller, per-note expression and scope events, one
// block at a time. It keeps the controller state of its group's 16 channels
// with the MPE zones and tracks every note it started until the core no
// longer sounds it. The state is one heap block made by prepare; everything
// else works in place on the audio thread.
#pragma once

#include <cstdint>
#include <memory>

#include "synth/runtime/event_buffer.h"
#include "synth/runtime/midi_decode.h"
#include "synth/runtime/mpe_channels.h"

namespace zendri_synth {

class Core;

class MidiAdapter {
 public:
  static constexpr uint32_t kMaxNotes = 256;
  static constexpr uint32_t kMaxHeld = 128;
  static constexpr uint32_t kMaxKeys = 256;
  static constexpr uint16_t kNone = 256;
  static constexpr uint64_t kSerialLimit = 1ull << 60;
  // Per-note pitch offsets beyond this many semitones are clamped so that
  // extreme but valid MIDI still makes a valid event.
  static constexpr double kPitchLimit = 192.0;

  struct State;

  MidiAdapter();
  ~MidiAdapter();
  MidiAdapter(const MidiAdapter&) = delete;
  MidiAdapter& operator=(const MidiAdapter&) = delete;

  bool prepare(uint64_t source_key, uint32_t group, uint32_t protocol,
               const state::ExpressionPreferences& preferences);
  void release();
  bool prepared() const { return state_ != nullptr; }
  bool idle() const;
  uint32_t held_notes() const;
  uint64_t owned_heap_bytes() const;
  // System messages the synth has no use for, skipped since prepare.
  uint64_t skipped_system() const;
  bool rebind(uint64_t source_key, uint32_t group, uint32_t protocol);
  void reset();
  void release_notes();
  void stop();

  uint32_t midi1(const uint8_t* bytes, uint32_t length, uint32_t frame, uint32_t frames,
                 contract::EventBuffer& buffer);
  uint32_t ump(const uint32_t* words, uint32_t count, uint32_t frame, uint32_t frames,
               contract::EventBuffer& buffer);
  uint32_t accept(MidiStatus decoded, const MidiMessage& message, uint32_t frame, uint32_t frames,
                  contract::EventBuffer& buffer);
  uint32_t semantic(const ZS_Event& e, uint32_t frames, contract::EventBuffer& buffer);
  uint32_t raw_semantic(const ZS_Event& e, uint32_t frames, contract::EventBuffer& buffer);
  bool contains_host_note(uint64_t host_note, uint32_t channel, uint32_t note) const;
  uint32_t choke_oldest_held(uint32_t frame, uint32_t frames, contract::EventBuffer& buffer);
  void synchronize(const Core& core);

  uint64_t source_key() const;
  uint32_t group() const;
  uint32_t protocol() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zendri_synth
