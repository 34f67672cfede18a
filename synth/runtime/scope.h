// The scope rules that every stage of the synth shares: which notes, holds
// and channel records an event's (source key, group, channel) reaches, what
// a control change 120..127 stands for, and when a sustain pedal is down.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"

namespace zendri_synth {

// Source key 0 reaches everything; otherwise the key must match, and the
// group and channel too unless the scope's is 16 (any).
constexpr bool scope_contains(uint64_t key, uint32_t group, uint32_t channel, uint64_t source_key, uint32_t g,
                              uint32_t c) {
  return key == 0 || (key == source_key && (group == 16 || group == g) && (channel == 16 || channel == c));
}

// The scope event a control change 120..127 stands for: 120 all sound off,
// 121 reset controllers, the others all notes off.
constexpr uint32_t controller_scope_kind(uint32_t number) {
  return number == 120 ? ZS_EVENT_ALL_SOUND_OFF : number == 121 ? ZS_EVENT_RESET_CONTROLLERS : ZS_EVENT_ALL_NOTES_OFF;
}

// A sustain pedal value is down from the middle of its range.
constexpr bool pedal_down(uint32_t resolution, uint32_t value) {
  return resolution == 2 ? value >= 2147483648u : value >= 64;
}

}  // namespace zendri_synth
