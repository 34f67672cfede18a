/*
 * Splits 16 channels into zones and keeps each channel's controller state in step with that
 * layout. The layout is just two member counts, from which a channel's manager is derived on every
 * query, so the counts must be updated before channels are reset. initialize() has to run first
 * because configure() reads the preferences it stores.
 */
#include "synth/runtime/mpe_channels.h"

#include <algorithm>

namespace zendri_synth::dsp {

// Zones from the preferences apply only with midi1 and mode 2; otherwise all channels start
// outside zones with bend range 0 of the preferences.
void MpeChannels::initialize(const state::ExpressionPreferences& p, bool midi1) {
  preferences = p;
  midi1_ = midi1;
  lower_members = upper_members = 0;
  if (midi1 && p.mode == 2) {
    lower_members = p.lower_members;
    upper_members = p.upper_members;
  }
  for (uint32_t c = 0; c < 16; ++c) {
    Channel& ch = channels[c] = Channel{};
    // Full scale, in 7 bits or in 32.
    ch.cc11 = midi1 ? 127u : 0xFFFFFFFFu;
    const uint32_t m = manager_of(c);
    if (m == 0 && c == 0) ch.bend_range = p.bend_ranges[1];
    else if (m == 15 && c == 15) ch.bend_range = p.bend_ranges[2];
    else if (m != kNoManager) ch.bend_range = p.bend_ranges[3];
    else ch.bend_range = p.bend_ranges[0];
  }
}

// Resizes one zone and returns the mask of channels it reset; mode 1 refuses and returns 0.
uint32_t MpeChannels::configure(uint32_t manager, uint32_t members) {
  if (preferences.mode == 1) return 0;
  const uint32_t lower0 = lower_members, upper0 = upper_members;
  if (manager == 0) {
    lower_members = members;
    // Two managers leave 14 channels for members: 10 lower members cut an upper zone of 6 to 4.
    // Testing for 14 first also keeps the unsigned subtraction from wrapping. The other zone never
    // grows.
    if (members != 0 && upper_members != 0) upper_members = members >= 14 ? 0 : std::min(upper_members, 14 - members);
  } else {
    upper_members = members;
    if (members != 0 && lower_members != 0) lower_members = members >= 14 ? 0 : std::min(lower_members, 14 - members);
  }
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 16; ++c) {
    const uint32_t before = manager_under(c, lower0, upper0), now = manager_of(c);
    // Channels outside this zone before and after, with an unchanged manager, keep their state.
    // Repeating the same size still resets the whole zone.
    if (before != manager && now != manager && before == now) continue;
    mask |= 1u << c;
    Channel& ch = channels[c] = Channel{};
    ch.cc11 = 127;
    ch.bend_range = now == c ? 2.0 : (now != kNoManager ? 48.0 : preferences.bend_ranges[0]);
  }
  return mask;
}

// A member yields all members without their manager; a manager yields only itself, so range() sets
// the two separately.
uint32_t MpeChannels::zone_members(uint32_t channel) const {
  const uint32_t m = manager_of(channel);
  if (m == kNoManager || m == channel) return 1u << channel;
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 16; ++c)
    if (c != m && manager_of(c) == m) mask |= 1u << c;
  return mask;
}

uint32_t MpeChannels::scope_mask(uint32_t channel) const {
  // kNoManager is 16 and matches no channel, so channels outside zones take this return as well.
  if (manager_of(channel) != channel) return 1u << channel;
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 16; ++c)
    if (manager_of(c) == channel) mask |= 1u << c;
  return mask;
}

void MpeChannels::range(uint32_t channel, double semitones) {
  const uint32_t mask = zone_members(channel);
  for (uint32_t c = 0; c < 16; ++c)
    if (mask & (1u << c)) channels[c].bend_range = semitones;
}

void MpeChannels::clear_controllers(uint32_t channel, bool midi1) {
  Channel& ch = channels[channel];
  ch.bend = 0.0;
  ch.pressure = 0.0;
  ch.timbre = 0.5;
  ch.cc1 = 0;
  ch.cc11 = midi1 ? 127u : 0xFFFFFFFFu;
  ch.cc64 = 0;
  // 127/127 is MIDI's null parameter number, so no parameter stays selected for later data entry.
  ch.rpn_msb = ch.rpn_lsb = 127;
  ch.entry_semitones = ch.entry_cents = 0;
}

}  // namespace zendri_synth::dsp
