// The voice pool's memory of notes: every started note with its address,
// start stamp, slot binding and per-note performance values, found again by
// serial through an open-addressing hash or, for senders without serials, by
// address among the held keys. Fixed arrays, no allocation; audio thread only.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"

namespace zendri_synth {

// The per-note values a voice reads while it plays.
struct Performance {
  double pitch = 0.0;  // semitones: channel bend or per-note pitch
  double pressure = 0.0;
  double timbre = 0.5;
  double mod_wheel = 0.0;
  double expression = 1.0;
  double velocity = 0.0;
  double release_velocity = 0.0;
  double smoothing = 0.0;      // per-note expression 3: output smoothing
  uint32_t override_mask = 0;  // bit i: per-note expression i received
};

namespace dsp {

class NoteRegistry {
 public:
  static constexpr uint32_t kEntries = 256;
  static constexpr uint32_t kHeld = 128;
  static constexpr uint32_t kHashSlots = 512;
  static constexpr uint32_t kNone = 256;       // no entry / empty hash slot
  static constexpr uint32_t kNoVoice = 64;
  // Answers of add besides 0.
  static constexpr uint32_t kDuplicate = 7;
  static constexpr uint32_t kFull = 8;

  struct Entry {
    ZS_NoteAddress address{};
    uint64_t stamp = 0;
    uint32_t voice = kNoVoice;
    uint32_t held_position = 0;
    uint32_t active_position = 0;
    uint32_t hash_slot = 0;
    uint8_t held = 0;
    uint8_t pending = 0;
    Performance performance;
  };

  NoteRegistry();

  // Registers a held note: 0 (index written), 7 a note with the same key is
  // in use, 8 the registry is full.
  uint32_t add(const ZS_NoteAddress& address, uint64_t stamp, uint32_t& index);
  // The held note a note-off with this address means, or kNone.
  uint32_t find_off(const ZS_NoteAddress& address) const;
  // The entry in use with this key (serial not 0), or kNone.
  uint32_t lookup(uint64_t source_key, uint64_t serial, uint32_t note_flag) const;
  void key_up(uint32_t index);
  void unbind(uint32_t index);
  // Releases every entry in use.
  void clear();

  Entry& entry(uint32_t index) { return entries_[index]; }
  const Entry& entry(uint32_t index) const { return entries_[index]; }
  uint32_t active_count() const { return active_count_; }
  uint32_t active(uint32_t position) const { return active_[position]; }
  uint32_t held_count() const { return held_count_; }
  uint32_t held(uint32_t position) const { return held_list_[position]; }
  uint32_t free_count() const { return free_count_; }

  static uint32_t home_slot(uint64_t source_key, uint64_t serial, uint32_t note_flag);

 private:
  void release(uint32_t index);
  void erase_hash(uint32_t hole);

  Entry entries_[kEntries];
  uint32_t free_[kEntries];
  uint32_t active_[kEntries];
  uint32_t held_list_[kHeld];
  uint32_t hash_[kHashSlots];
  uint32_t free_count_ = kEntries;
  uint32_t active_count_ = 0;
  uint32_t held_count_ = 0;
};

}  // namespace dsp
}  // namespace zendri_synth
