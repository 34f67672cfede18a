// Controller state of every MIDI channel that has sent the voice pool a
// channel controller (pitch bend with its range, channel pressure, timbre,
// modulation wheel, expression), keyed by sender, group and channel so that
// channels of different senders never mix. Fixed storage; audio thread only.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"

namespace zendri_synth::dsp {

class ChannelPerformance {
 public:
  static constexpr uint32_t kChannels = 128;
  static constexpr uint32_t kAny = 16;  // group or channel wildcard of reset
  // Answers of event besides 0.
  static constexpr uint32_t kRefused = 4;
  static constexpr uint32_t kFull = 11;

  struct Channel {
    uint64_t source_key = 0;
    uint32_t group = 0;
    uint32_t channel = 0;
    double bend = 0.0;  // semitones: bend_range * bend_position
    double pressure = 0.0;
    double timbre = 0.5;
    double mod_wheel = 0.0;
    double expression = 1.0;
    uint8_t reserved[24] = {};
    double bend_position = 0.0;  // -1 .. 1
    double bend_range = 2.0;     // semitones
  };

  // Applies a controller event (kind 2) or a pitch-bend range event (kind
  // 10): 0, 4 a controller outside the rules (nothing changes), 11 a new
  // channel is needed and all 128 are in use.
  uint32_t event(const ZS_Event& e);
  // Removes (remove true) or returns to defaults the records of a scope;
  // group and channel 16 match any, source key 0 matches every record.
  void reset(uint64_t source_key, uint32_t group, uint32_t channel, bool remove);
  // The record with exactly this key, or null.
  const Channel* find(uint64_t source_key, uint32_t group, uint32_t channel) const;

  uint32_t count() const { return count_; }
  const Channel& channel(uint32_t position) const { return channels_[position]; }

 private:
  Channel channels_[kChannels];
  uint32_t count_ = 0;
};

}  // namespace zendri_synth::dsp
