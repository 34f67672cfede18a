// The controller state of the 16 channels of one MIDI group and the MPE zone
// layout: a lower zone managed from channel 0 and an upper zone managed from
// channel 15. Part of a MIDI adapter's state; audio thread only.
#pragma once

#include <cstdint>

#include "synth/state/patch.h"

namespace zendri_synth::dsp {

class MpeChannels {
 public:
  static constexpr uint32_t kNoManager = 16;

  struct Channel {
    double bend = 0.0;
    double pressure = 0.0;
    double timbre = 0.5;
    double bend_range = 2.0;
    double note_bend_range = 48.0;
    uint32_t cc1 = 0;
    uint32_t cc11 = 127;
    uint32_t cc64 = 0;
    uint32_t rpn_msb = 127;
    uint32_t rpn_lsb = 127;
    uint32_t entry_semitones = 0;
    uint32_t entry_cents = 0;
  };

  void initialize(const state::ExpressionPreferences& preferences, bool midi1);
  uint32_t configure(uint32_t manager, uint32_t members);
  void range(uint32_t channel, double semitones);

  uint32_t manager_of(uint32_t channel) const { return manager_under(channel, lower_members, upper_members); }
  bool member(uint32_t channel) const {
    const uint32_t m = manager_of(channel);
    return m != kNoManager && m != channel;
  }
  // The channels a message on `channel` reaches: a manager's whole zone,
  // otherwise the channel alone.
  uint32_t scope_mask(uint32_t channel) const;
  // Bit c set for every channel of the zone that `channel` belongs to (the
  // channel alone outside zones).
  uint32_t zone_members(uint32_t channel) const;
  // Controller values back to their defaults; the bend ranges stay.
  void clear_controllers(uint32_t channel, bool midi1);

  Channel channels[16];
  state::ExpressionPreferences preferences;
  uint32_t lower_members = 0;
  uint32_t upper_members = 0;

 private:
  static uint32_t manager_under(uint32_t channel, uint32_t lower, uint32_t upper) {
    if (lower != 0 && channel <= lower) return 0;
    if (upper != 0 && channel >= 15 - upper) return 15;
    return kNoManager;
  }
  bool midi1_ = true;
};

}  // namespace zendri_synth::dsp
