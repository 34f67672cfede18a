// The host's notes as the synth plug-in tracks them: each note start gets a
// runtime note serial, note-offs and expressions find their note by host note
// id, channel and pitch, and an entry is freed once the runtime no longer
// plays its voice. Audio thread only; fixed storage.
#pragma once

#include <array>
#include <cstdint>

#include "adapters/synth/processor.h"

namespace zendri_synth::formats {

class Notes {
 public:
  static constexpr unsigned kEntries = 256;
  struct Entry {
    uint8_t live = 0;
    uint8_t key_down = 0;
    int32_t note_id = -1;
    int16_t channel = 0;
    int16_t pitch = 0;
    uint64_t serial = 0;
  };

  void clear();
  bool on(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch, double velocity);
  bool off_first(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch, double velocity);
  bool off(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch, double velocity);
  bool expression(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch, uint32_t kind,
                  double value);
  // Some released note may still sound: the next block should list the
  // voices (Processor::collect_voices).
  bool waiting() const;
  // Frees the entries of released notes whose voices the block found ended.
  void finish(const Processor& host);
  // Marks every note of the channel released (all sound off, all notes off).
  void release_channel(int32_t channel);

  const std::array<Entry, kEntries>& entries() const { return entries_; }
  uint64_t serial() const { return serial_; }

 private:
  std::array<Entry, kEntries> entries_{};
  uint64_t serial_ = 0;
};

// Runtime expression kinds.
inline constexpr uint32_t kTuning = 0, kPressure = 1, kBrightness = 2;

}  // namespace zendri_synth::formats
