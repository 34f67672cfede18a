// The adapter's channel-wide messages: control changes with the MIDI 1.0
// RPN state and the MPE configuration message, pitch bend, channel pressure,
// MIDI 2.0 registered controllers, the channel mode messages, scope events
// and pitch-bend ranges.
#include <cmath>

#include "synth/runtime/midi_adapter_state.h"

namespace zendri_synth {

// Sends one event for each channel in the mask, then updates the table. If a push fails, the table
// is left alone although earlier channels' events may be in the buffer. All notes off only
// releases notes, while all sound off also removes them and the key records; other kinds just
// send.
bool MidiAdapter::State::scope_event(uint32_t kind, uint32_t mask) {
  for (uint32_t c = 0; c < 16; ++c)
    if ((mask & (1u << c)) && !push(scoped(kind, c))) return false;
  if (kind == ZS_EVENT_ALL_NOTES_OFF) {
    for (uint32_t i = 0; i < note_count; ++i)
      if (mask & (1u << notes[i].address.channel)) release_held(notes[i]);
  } else if (kind == ZS_EVENT_ALL_SOUND_OFF) {
    // Runs downwards because remove_note fills the gap from the end, and releases first so that
    // held_count stays right.
    for (uint32_t i = note_count; i-- > 0;)
      if (mask & (1u << notes[i].address.channel)) {
        release_held(notes[i]);
        remove_note(i);
      }
    remove_keys(mask);
  }
  return true;
}

bool MidiAdapter::State::refresh(uint32_t mask) {
  for (uint32_t i = 0; i < note_count; ++i)
    if ((mask & (1u << notes[i].address.channel)) && !expression(notes[i], 7)) return false;
  return true;
}

// Sets the pitch-bend range, 0 to 96 semitones, for the channels zone_members returns. It is
// stored before the notes are sent again, since expression multiplies by it: a bend of 0.5 goes
// from 1 to 24 semitones when the range changes from 2 to 48.
uint32_t MidiAdapter::State::set_range(uint32_t channel, double range) {
  if (!std::isfinite(range) || range < 0.0 || range > 96.0) return invalid();
  channels.range(channel, range);
  const uint32_t zone = channels.zone_members(channel);
  for (uint32_t c = 0; c < 16; ++c) {
    if (!(zone & (1u << c))) continue;
    ZS_Event e = scoped(ZS_EVENT_BEND_RANGE, c);
    e.bend_range.semitones = range;
    if (!push(e)) return status;
  }
  for (uint32_t i = 0; i < note_count; ++i)
    if ((zone & (1u << notes[i].address.channel)) && !expression(notes[i], 1)) return status;
  return kMidiAccepted;
}

uint32_t MidiAdapter::State::control(const MidiMessage& m) {
  const uint32_t c = m.channel;
  dsp::MpeChannels::Channel& ch = channels.channels[c];
  const double full = midi1() ? 127.0 : 4294967295.0;
  if (m.kind == kMidiRegisteredController) {
    if (m.second_index == 7) {
      // The per-note bend range has 25 fraction bits, so 0x60000000 is 48 semitones. It applies to
      // this channel alone, and detached notes keep their old range.
      const double range = m.value * std::ldexp(1.0, -25);
      if (!std::isfinite(range) || range > 96.0) return invalid();
      ch.note_bend_range = range;
      for (uint32_t i = 0; i < note_count; ++i) {
        if (notes[i].address.channel != c) continue;
        if (notes[i].attached) notes[i].note_bend_range = range;
        if (!expression(notes[i], 1)) return status;
      }
      return kMidiAccepted;
    }
    // Semitones are in the top 7 bits and cents in the next 7: 2 and 50 make a range of 2.5.
    const uint32_t cents = (m.value >> 18) & 0x7F;
    if (cents >= 100) return invalid();
    return set_range(c, (m.value >> 25) + cents / 100.0);
  }
  if (m.kind == kMidiPitchBend || m.kind == kMidiChannelPressure ||
      (m.kind == kMidiControlChange && m.index == 74)) {
    uint32_t mask = 1;
    if (m.kind == kMidiPitchBend) {
      const double center = midi1() ? 8192.0 : 2147483648.0;
      const double v = m.value;
      // The upper half has one step less, so it is divided by one less: in MIDI 1.0, 0 gives -1,
      // 8192 gives 0 and 16383 gives 1.
      ch.bend = v < center ? (v - center) / center : (v - center) / (center - 1.0);
    } else if (m.kind == kMidiChannelPressure) {
      ch.pressure = m.value / full;
      mask = 2;
    } else {
      ch.timbre = m.value / full;
      mask = 4;
    }
    const uint32_t scope = channels.scope_mask(c);
    // Released notes are sent too; member_values decides whether they still follow the channel.
    for (uint32_t i = 0; i < note_count; ++i)
      if ((scope & (1u << notes[i].address.channel)) && !expression(notes[i], mask)) return status;
    return kMidiAccepted;
  }
  const uint32_t number = m.index;
  if (midi1()) {
    switch (number) {
      case 101:
      case 100: {
        (number == 101 ? ch.rpn_msb : ch.rpn_lsb) = m.value;
        // Loads the entry fields from the current range, so that a lone coarse or fine value keeps
        // the other part: at 2.5, controller 6 with value 12 gives 12.5.
        const double whole = std::floor(ch.bend_range);
        ch.entry_semitones = static_cast<uint32_t>(whole);
        ch.entry_cents = static_cast<uint32_t>(std::lround((ch.bend_range - whole) * 100.0));
        return kMidiAccepted;
      }
      case 99:
      case 98:
        // Choosing a non-registered parameter deselects the registered one, so data entry that
        // follows is ignored.
        ch.rpn_msb = ch.rpn_lsb = 127;
        return kMidiIgnored;
      case 6:
      case 38:
        if (ch.rpn_msb != 0) return kMidiIgnored;
        if (ch.rpn_lsb == 0) {
          (number == 6 ? ch.entry_semitones : ch.entry_cents) = m.value;
          // Each half takes effect as it arrives, so sending both sets the range twice.
          if (ch.entry_cents >= 100) return invalid();
          return set_range(c, ch.entry_semitones + ch.entry_cents / 100.0);
        }
        if (ch.rpn_lsb == 6) {
          // The MPE configuration message counts only as controller 6 on the first or last
          // channel, the two possible managers.
          if (number != 6 || (c != 0 && c != 15)) return kMidiIgnored;
          if (m.value > 15) return invalid();
          // Configure returns the channels to silence, so that no note or key record there
          // outlives the old zone layout.
          const uint32_t reset = channels.configure(c, m.value);
          return scope_event(ZS_EVENT_ALL_SOUND_OFF, reset) ? kMidiAccepted : status;
        }
        return kMidiIgnored;
      default:
        break;
    }
  }
  switch (number) {
    case 123:
    case 124:
    case 127:
      return scope_event(ZS_EVENT_ALL_NOTES_OFF, channels.scope_mask(c)) ? kMidiAccepted : status;
    case 125:
    case 126:
      // These modes are refused, and the status sticks like any other failure.
      status = kMidiUnsupported;
      buffer->mark_failed(ZS_STATUS_REFUSED);
      return kMidiUnsupported;
    case 122:
      return kMidiIgnored;
    case 1:
    case 11:
    case 64: {
      // Member channels do not take these controllers themselves; they get them through the
      // manager's scope.
      if (channels.member(c)) return kMidiIgnored;
      const uint32_t scope = channels.scope_mask(c);
      for (uint32_t i = 0; i < 16; ++i) {
        if (!(scope & (1u << i))) continue;
        // Stored for each channel as well as sent, because note sends them again after
        // release_notes.
        dsp::MpeChannels::Channel& target = channels.channels[i];
        (number == 1 ? target.cc1 : number == 11 ? target.cc11 : target.cc64) = m.value;
        if (!push_controller(i, number, m.value)) return status;
      }
      return kMidiAccepted;
    }
    case 120:
    case 121: {
      if (number == 120 && channels.manager_of(c) == c) return kMidiIgnored;
      const uint32_t scope = channels.scope_mask(c);
      for (uint32_t i = 0; i < 16; ++i)
        if (scope & (1u << i)) channels.clear_controllers(i, midi1());
      if (number == 120) return scope_event(ZS_EVENT_ALL_SOUND_OFF, scope) ? kMidiAccepted : status;
      // Only pressure is reset in the key records; per-note pitch, bend and timbre stay.
      for (uint32_t k = 0; k < key_count; ++k)
        if (scope & (1u << keys[k].channel)) keys[k].pressure = 0.0;
      for (uint32_t i = 0; i < note_count; ++i) {
        Note& n = notes[i];
        if (!(scope & (1u << n.address.channel))) continue;
        n.note_pressure = 0.0;
        // Written directly, since a released note on a member channel no longer copies its channel
        // and would keep the old values.
        n.channel_bend = n.channel_pressure = 0.0;
        n.channel_timbre = 0.5;
      }
      if (!scope_event(ZS_EVENT_RESET_CONTROLLERS, scope)) return status;
      // Sent after the reset event, so the core ends with the values computed here.
      return refresh(scope) ? kMidiAccepted : status;
    }
    default:
      return kMidiIgnored;
  }
}

}  // namespace zendri_synth
