/*
 * Translates decoded MIDI messages and host events into core events, while keeping a table of the
 * notes it started. midi1 and ump decode and pass on to accept, which checks frame order, group
 * and protocol, then routes to note, per_note or control; semantic and raw_semantic bring host
 * events to the same table. These entry points store the buffer and frame in State, where the
 * event helpers read them. A failure sticks in status, and accept refuses input until clear runs.
 * Released notes stay listed while they ring; synchronize drops those the core no longer knows.
 * Nothing works before prepare succeeds.
 */
#include "synth/runtime/midi_adapter.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "synth/runtime/core.h"
#include "synth/runtime/midi_adapter_state.h"

namespace zendri_synth {
namespace {

bool preferences_valid(const state::ExpressionPreferences& p) {
  if (p.mode > 2 || p.lower_members > 15 || p.upper_members > 15) return false;
  // Two zones also need two manager channels out of the 16, so 7 + 7 members fit while 8 + 7 are
  // refused.
  if (p.lower_members != 0 && p.upper_members != 0 && p.lower_members + p.upper_members > 14) return false;
  // Mode 2 needs at least one zone with members.
  if (p.mode == 2 && p.lower_members == 0 && p.upper_members == 0) return false;
  for (double r : p.bend_ranges)
    if (!std::isfinite(r) || r < 0.0 || r > 96.0) return false;
  return true;
}

}  // namespace

using Note = MidiAdapter::State::Note;

// Forgets notes, key records, controllers and the sticky status without sending an event. The
// source key, group, protocol and skipped_system survive. Protocol and preferences must be set
// beforehand, because channels.initialize reads both.
void MidiAdapter::State::clear() {
  note_count = held_count = key_count = 0;
  resend_mask = 0;
  status = 0;
  frame_seen = false;
  serial_counter = 1;
  std::fill(std::begin(key_index), std::end(key_index), kNone);
  std::fill(std::begin(note_index), std::end(note_index), kNone);
  channels.initialize(channels.preferences, midi1());
}

// Records the code as the sticky status and marks the buffer failed, so the failure shows both in
// the return value and in the block.
uint32_t MidiAdapter::State::fail(uint32_t code) {
  status = code;
  if (buffer != nullptr) buffer->mark_failed(code == kMidiFull ? ZS_STATUS_TOO_MANY : ZS_STATUS_REFUSED);
  return code;
}

// On false the status is already set, so callers just return it. Needs buffer and frames from the
// current entry point.
bool MidiAdapter::State::push(const ZS_Event& e) {
  const uint32_t r = buffer->push(e, frames);
  if (r == 0) return true;
  status = r == ZS_STATUS_TOO_MANY ? kMidiFull : kMidiInvalid;
  return false;
}

ZS_Event MidiAdapter::State::make(uint32_t kind) const {
  ZS_Event e{};
  e.size = sizeof(ZS_Event);
  e.frame = frame;
  e.kind = kind;
  return e;
}

ZS_Event MidiAdapter::State::scoped(uint32_t kind, uint32_t channel) const {
  ZS_Event e = make(kind);
  e.scope.source_key = source_key;
  e.scope.group = group;
  e.scope.channel = channel;
  return e;
}

// The value goes out in the protocol's own scale, which is why the resolution field carries the
// protocol.
bool MidiAdapter::State::push_controller(uint32_t channel, uint32_t number, uint32_t value) {
  ZS_Event e = make(ZS_EVENT_CONTROLLER);
  e.controller.source_key = source_key;
  e.controller.resolution = protocol;
  e.controller.group = group;
  e.controller.channel = channel;
  e.controller.controller = 0;
  e.controller.number = number;
  e.controller.value = value;
  return push(e);
}

// Copies the channel's values into the note while it is held, or for as long as its channel
// belongs to no zone. A released note on a member channel keeps its last copy, so a new note that
// reuses the channel does not bend the old one's tail. A released note on the manager channel
// itself still follows the bend, but its pressure and timbre stay frozen.
void MidiAdapter::State::member_values(Note& n) {
  const uint32_t c = n.address.channel;
  const dsp::MpeChannels::Channel& ch = channels.channels[c];
  const uint32_t manager = channels.manager_of(c);
  if (n.held || manager == dsp::MpeChannels::kNoManager) {
    n.channel_bend = ch.bend * ch.bend_range;
    n.channel_pressure = ch.pressure;
    n.channel_timbre = ch.timbre;
  } else if (manager == c) {
    n.channel_bend = ch.bend * ch.bend_range;
  }
}

// Combines note, channel and manager values and sends one event for each mask bit: 1 pitch, 2
// pressure, 4 timbre. Pitch is an offset in semitones from the key: a channel bend of 0.5 at range
// 48 with a manager bend of -1 at range 2 gives 24 - 2 = 22.
bool MidiAdapter::State::expression(Note& n, uint32_t mask) {
  member_values(n);
  double pitch = n.note_bend * n.note_bend_range + (n.pitch - n.address.note) + n.channel_bend;
  // Pressures do not add up; the strongest source wins.
  double pressure = std::max(n.note_pressure, n.channel_pressure);
  // Timbre rests at 0.5, so each further source adds only its distance from 0.5: 0.5 and 0.7 give
  // 0.7, and a manager at 0.4 then lowers it to 0.6.
  double timbre = n.note_timbre + n.channel_timbre - 0.5;
  if (channels.member(n.address.channel)) {
    const dsp::MpeChannels::Channel& m = channels.channels[channels.manager_of(n.address.channel)];
    pitch += m.bend * m.bend_range;
    pressure = std::max(pressure, m.pressure);
    timbre += m.timbre - 0.5;
  }
  const double values[3] = {std::clamp(pitch, -kPitchLimit, kPitchLimit), pressure, std::clamp(timbre, 0.0, 1.0)};
  for (uint32_t x = 0; x < 3; ++x) {
    if (!(mask & (1u << x))) continue;
    ZS_Event e = make(ZS_EVENT_NOTE_EXPRESSION);
    e.expression.address = n.address;
    e.expression.expression = x;
    e.expression.value = values[x];
    if (!push(e)) return false;
  }
  return true;
}

// Unlinks the note from its key's list and moves the last note into the gap. Slots therefore
// change: loops that remove must run downwards, and a Note reference is stale afterwards.
// held_count is not touched, so a held note must be released or uncounted by the caller.
void MidiAdapter::State::remove_note(uint32_t slot) {
  Note& n = notes[slot];
  const uint32_t index = n.address.channel * 128 + n.address.note;
  if (n.previous != kNone) notes[n.previous].next = n.next;
  else note_index[index] = n.next;
  if (n.next != kNone) notes[n.next].previous = n.previous;
  // The unlinking above has to come first: the last note may be a neighbour in the same list, and
  // its links must be current before they are copied.
  const uint32_t last = --note_count;
  if (slot != last) {
    notes[slot] = notes[last];
    Note& moved = notes[slot];
    if (moved.previous != kNone) notes[moved.previous].next = static_cast<uint16_t>(slot);
    else note_index[moved.address.channel * 128 + moved.address.note] = static_cast<uint16_t>(slot);
    if (moved.next != kNone) notes[moved.next].previous = static_cast<uint16_t>(slot);
  }
}

void MidiAdapter::State::release_held(Note& n) {
  if (!n.held) return;
  // Takes the final channel values while the note still counts as held; after held is cleared, a
  // member channel's values would no longer be copied.
  member_values(n);
  n.held = 0;
  --held_count;
}

int32_t MidiAdapter::State::find_key(uint32_t channel, uint32_t note) const {
  const uint16_t k = key_index[channel * 128 + note];
  // kNone equals kMaxKeys, so it can't be mistaken for a real slot, 0 to 255.
  return k == kNone ? -1 : k;
}

void MidiAdapter::State::remove_keys(uint32_t mask) {
  // Counting down means the record moved into the gap has already been checked and kept.
  for (uint32_t i = key_count; i-- > 0;) {
    if (!(mask & (1u << keys[i].channel))) continue;
    key_index[keys[i].channel * 128 + keys[i].note] = kNone;
    const uint32_t last = --key_count;
    if (i != last) {
      keys[i] = keys[last];
      key_index[keys[i].channel * 128 + keys[i].note] = static_cast<uint16_t>(i);
    }
  }
}

// Finds the note with the lowest serial on one key, or kNone. held_only skips notes that are
// already released; host is compared only when any_host is false.
uint32_t MidiAdapter::State::oldest(uint32_t channel, uint32_t note, bool held_only, bool any_host,
                                    uint64_t host) const {
  uint32_t best = kNone;
  for (uint16_t s = note_index[channel * 128 + note]; s != kNone; s = notes[s].next) {
    const Note& n = notes[s];
    if (held_only && !n.held) continue;
    if (!any_host && n.host_note != host) continue;
    if (best == kNone || n.address.note_serial < notes[best].address.note_serial) best = s;
  }
  return best;
}

// Handles note on and note off. A host event passes its velocity through the pointer; with null
// the velocity comes from the message value.
uint32_t MidiAdapter::State::note(const MidiMessage& m, uint64_t host_note, const double* velocity) {
  const uint32_t c = m.channel;
  if (m.kind == kMidiNoteOff) {
    // With the same key struck twice, the first note off ends the earlier note and the second the
    // later one. A note off without a held note is ignored.
    const uint32_t s = oldest(c, m.index, true, true, 0);
    if (s == kNone) return kMidiIgnored;
    Note& n = notes[s];
    // The entry stays in the table after release, since the core may still sound the note.
    release_held(n);
    ZS_Event e = make(ZS_EVENT_NOTE_OFF);
    e.note.address = n.address;
    e.note.velocity = m.value / (midi1() ? 127.0 : 65535.0);
    return push(e) ? kMidiAccepted : status;
  }
  // After release_notes the core gets the kept controllers again, before the first note on each
  // channel. The bit is cleared only once all three are sent.
  if (resend_mask & (1u << c)) {
    const dsp::MpeChannels::Channel& ch = channels.channels[c];
    if (!push_controller(c, 1, ch.cc1) || !push_controller(c, 11, ch.cc11) || !push_controller(c, 64, ch.cc64))
      return status;
    resend_mask &= ~(1u << c);
  }
  if (held_count >= kMaxHeld || note_count >= kMaxNotes) return fail(kMidiFull);
  // Below this limit the counter still fits in 64 bits after the shift by 4 that makes room for
  // the group.
  if (serial_counter >= kSerialLimit) {
    status = kMidiExhausted;
    buffer->mark_failed(ZS_STATUS_REFUSED);
    return kMidiExhausted;
  }
  const uint32_t slot = note_count++;
  ++held_count;
  Note& n = notes[slot];
  n = {};
  // Counter 5 in group 3 gives serial 5 * 16 + 3 = 83. Later notes get higher serials, which is
  // what oldest relies on.
  n.address = {source_key, (serial_counter++ << 4) | group, group, c, m.index, 0};
  n.held = n.attached = 1;
  n.host_note = host_note;
  const uint32_t index = c * 128 + m.index;
  // New notes go to the head of their key's list.
  n.previous = kNone;
  n.next = note_index[index];
  if (n.next != kNone) notes[n.next].previous = static_cast<uint16_t>(slot);
  note_index[index] = static_cast<uint16_t>(slot);
  // A key record outlives its notes, so per-note values sent before the note on apply to it.
  // Without a record the note starts at its key's pitch, unbent, without pressure and with centred
  // timbre.
  const int32_t k = find_key(c, m.index);
  n.pitch = k >= 0 ? keys[k].pitch : m.index;
  n.note_bend = k >= 0 ? keys[k].bend : 0.0;
  n.note_pressure = k >= 0 ? keys[k].pressure : 0.0;
  n.note_timbre = k >= 0 ? keys[k].timbre : 0.5;
  n.note_bend_range = channels.channels[c].note_bend_range;
  // Placeholders only: the note is held, so the expression call below loads the channel's current
  // values.
  n.channel_bend = n.channel_pressure = 0.0;
  n.channel_timbre = 0.5;
  // The note's own pitch attribute overrides the key record. It has 9 fraction bits: 30976 / 512 =
  // 60.5.
  if (m.protocol == 2 && m.attribute_type == 3) n.pitch = m.attribute_data / 512.0;
  ZS_Event e = make(ZS_EVENT_NOTE_ON);
  e.note.address = n.address;
  if (velocity != nullptr) {
    e.kind = *velocity == 0.0 ? ZS_EVENT_NOTE_ON_ZERO : ZS_EVENT_NOTE_ON;
    e.note.velocity = *velocity;
  } else {
    e.note.velocity = m.value / (midi1() ? 127.0 : 65535.0);
    // In MIDI 2.0 a note on with velocity 0 is a real note, so it gets a kind of its own.
    e.kind = m.protocol == 2 && m.value == 0 ? ZS_EVENT_NOTE_ON_ZERO : ZS_EVENT_NOTE_ON;
  }
  if (!push(e)) return status;
  // All three expressions follow the note on at the same frame, so the core already has the
  // address they refer to.
  return expression(n, 7) ? kMidiAccepted : status;
}

// Stores a per-note message in the key's record, then applies it to the attached notes on that
// key. The record is made on demand, even when no note sounds, and is used by later note ons.
uint32_t MidiAdapter::State::per_note(const MidiMessage& m) {
  const uint32_t c = m.channel, key = m.index;
  // On an MPE member channel, pressure comes from channel pressure, so polyphonic pressure is
  // ignored there.
  if (m.kind == kMidiPolyPressure && channels.member(c)) return kMidiIgnored;
  if (m.kind == kMidiPerNoteManagement && m.value == 0) return kMidiIgnored;
  int32_t k = find_key(c, key);
  if (k < 0) {
    if (key_count >= kMaxKeys) return fail(kMidiFull);
    k = static_cast<int32_t>(key_count++);
    keys[k] = {c, key, static_cast<double>(key), 0.0, 0.0, 0.5};
    key_index[c * 128 + key] = static_cast<uint16_t>(k);
  }
  KeyExpression& r = keys[k];
  uint32_t mask = 0;
  switch (m.kind) {
    case kMidiPolyPressure:
      r.pressure = m.value / (midi1() ? 127.0 : 4294967295.0);
      mask = 2;
      break;
    case kMidiPerNoteBend:
      mask = 8;  // bend alone; sent as the pitch expression
      // The two halves are scaled separately so that both ends are exact: 0 gives -1, 0x80000000
      // gives 0 and 0xFFFFFFFF gives 1.
      r.bend = m.value < 0x80000000u ? (static_cast<double>(m.value) - 2147483648.0) / 2147483648.0
                                     : (static_cast<double>(m.value) - 2147483648.0) / 2147483647.0;
      break;
    case kMidiPerNoteController:
      if (m.second_index == 3) {
        // An absolute pitch in semitones with 25 fraction bits: 0x79000000 gives 60.5.
        r.pitch = m.value * std::ldexp(1.0, -25);
        mask = 1;
      } else {
        r.timbre = m.value / 4294967295.0;
        mask = 4;
      }
      break;
    default:  // per-note management
      // Detaching comes before the reset. With both bits set, sounding notes keep their values and
      // only later notes see the fresh record; with bit 1 alone the reset reaches the attached
      // notes as well.
      if (m.value & 2)
        for (uint16_t s = note_index[c * 128 + key]; s != kNone; s = notes[s].next) notes[s].attached = 0;
      if (!(m.value & 1)) return kMidiAccepted;
      r = {c, key, static_cast<double>(key), 0.0, 0.0, 0.5};
      mask = 7;
      break;
  }
  for (uint16_t s = note_index[c * 128 + key]; s != kNone; s = notes[s].next) {
    Note& n = notes[s];
    if (!n.attached) continue;
    if (mask == 7) {
      n.pitch = r.pitch;
      n.note_bend = r.bend;
      n.note_pressure = r.pressure;
      n.note_timbre = r.timbre;
    } else if (mask == 2) {
      n.note_pressure = r.pressure;
    } else if (mask == 4) {
      // Only the changed value is copied, so the others keep what the note on or a host event gave
      // them.
      n.note_timbre = r.timbre;
    } else if (mask == 8) {
      // The pitch stays as it is, since a note on attribute may have tuned this note away from the
      // key record.
      n.note_bend = r.bend;
    } else {
      n.pitch = r.pitch;
    }
    if (!expression(n, mask == 8 ? 1 : mask)) return status;
  }
  return kMidiAccepted;
}

// Applies a host event to one listed note, under the adapter's own address and serial rather than
// the host's. After a choke the caller must remove the note.
uint32_t MidiAdapter::State::target(const ZS_Event& e, Note& n) {
  if (e.kind == ZS_EVENT_NOTE_EXPRESSION) {
    const double v = e.expression.value;
    switch (e.expression.expression) {
      // The host sends an offset from the key while the note stores an absolute pitch. Going
      // through expression keeps the channel and manager bends in the result.
      case 0: n.pitch = v + n.address.note; return expression(n, 1) ? kMidiAccepted : status;
      case 1: n.note_pressure = v; return expression(n, 2) ? kMidiAccepted : status;
      case 2: n.note_timbre = v; return expression(n, 4) ? kMidiAccepted : status;
      default: {
        ZS_Event out = e;
        out.expression.address = n.address;
        return push(out) ? kMidiAccepted : status;
      }
    }
  }
  release_held(n);
  ZS_Event out = e;
  out.note.address = n.address;
  if (!push(out)) return status;
  return kMidiAccepted;
}

// ---------------------------------------------------------------------------

MidiAdapter::MidiAdapter() = default;
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares the type.
MidiAdapter::~MidiAdapter() = default;

bool MidiAdapter::prepare(uint64_t source_key, uint32_t group, uint32_t protocol,
                          const state::ExpressionPreferences& preferences) {
  // The old state goes first, so a failed prepare leaves the adapter unprepared.
  state_.reset();
  if (source_key == 0 || group > 15 || (protocol != 1 && protocol != 2) || !preferences_valid(preferences))
    return false;
  std::unique_ptr<State> s(new (std::nothrow) State);
  if (s == nullptr) return false;
  s->source_key = source_key;
  s->group = group;
  s->protocol = protocol;
  s->channels.preferences = preferences;
  s->clear();
  state_ = std::move(s);
  return true;
}

void MidiAdapter::release() { state_.reset(); }
// False without a state, and also while released notes are still listed.
bool MidiAdapter::idle() const { return state_ != nullptr && state_->note_count == 0; }
uint32_t MidiAdapter::held_notes() const { return state_ != nullptr ? state_->held_count : 0; }
uint64_t MidiAdapter::owned_heap_bytes() const { return state_ != nullptr ? sizeof(State) : 0; }
uint64_t MidiAdapter::skipped_system() const { return state_ != nullptr ? state_->skipped_system : 0; }
uint64_t MidiAdapter::source_key() const { return state_ != nullptr ? state_->source_key : 0; }
uint32_t MidiAdapter::group() const { return state_ != nullptr ? state_->group : 0; }
uint32_t MidiAdapter::protocol() const { return state_ != nullptr ? state_->protocol : 0; }

// Keeps the preferences and the heap block. It needs an idle adapter, because clear drops the note
// table and restarts the serials.
bool MidiAdapter::rebind(uint64_t source_key, uint32_t group, uint32_t protocol) {
  if (!idle() || source_key == 0 || group > 15 || (protocol != 1 && protocol != 2)) return false;
  state_->source_key = source_key;
  state_->group = group;
  state_->protocol = protocol;
  state_->clear();
  return true;
}

void MidiAdapter::reset() {
  if (state_ != nullptr) state_->clear();
}

// Drops notes and key records without sending events but keeps the channel state. The copy must be
// taken before clear, which would initialize the channels again.
void MidiAdapter::release_notes() {
  if (state_ == nullptr) return;
  const dsp::MpeChannels kept = state_->channels;
  state_->clear();
  state_->channels = kept;
  state_->resend_mask = 0xFFFF;
}

// Marks the held notes released without sending note offs. They stay listed until synchronize
// finds that the core has dropped them, and the next block may start at any frame.
void MidiAdapter::stop() {
  if (state_ == nullptr) return;
  State& s = *state_;
  for (uint32_t i = 0; i < s.note_count; ++i)
    if (s.notes[i].held) {
      s.member_values(s.notes[i]);
      s.notes[i].held = 0;
    }
  s.held_count = 0;
  s.frame_seen = false;
}

uint32_t MidiAdapter::midi1(const uint8_t* bytes, uint32_t length, uint32_t frame, uint32_t frames,
                            contract::EventBuffer& buffer) {
  MidiMessage m{};
  const MidiStatus r = decode_midi1(bytes, length, state_ != nullptr ? state_->group : 0, m);
  return accept(r, m, frame, frames, buffer);
}

uint32_t MidiAdapter::ump(const uint32_t* words, uint32_t count, uint32_t frame, uint32_t frames,
                          contract::EventBuffer& buffer) {
  MidiMessage m{};
  const MidiStatus r = decode_ump(words, count, m);
  return accept(r, m, frame, frames, buffer);
}

uint32_t MidiAdapter::accept(MidiStatus decoded, const MidiMessage& m, uint32_t frame, uint32_t frames,
                             contract::EventBuffer& buffer) {
  if (state_ == nullptr) {
    buffer.mark_failed(ZS_STATUS_BAD_ARGUMENT);
    return kMidiUnprepared;
  }
  State& s = *state_;
  s.buffer = &buffer;
  s.frame = frame;
  s.frames = frames;
  // The first failure keeps being reported, and each further buffer is marked failed too, until
  // clear resets the status.
  if (s.status != 0) {
    buffer.mark_failed(ZS_STATUS_REFUSED);
    return s.status;
  }
  // Frames may repeat but not go back within a block; synchronize and stop lift the order for the
  // next one.
  if (buffer.error() != 0 || frame >= frames || frames < 1 || frames > ZS_MAX_BLOCK_FRAMES ||
      (s.frame_seen && frame < s.last_frame))
    return s.invalid();
  s.last_frame = frame;
  s.frame_seen = true;
  if (decoded == kMidiIgnored) return kMidiIgnored;
  // System messages the synth has no use for (exclusive, time code, song
  // position and select, tune request) pass by: a stream that carries them
  // must not silence the instrument. They are counted.
  if (decoded == kMidiUnsupported && m.kind == kMidiOtherSystem) {
    ++s.skipped_system;
    return kMidiIgnored;
  }
  if (decoded != kMidiAccepted) return s.fail(decoded);
  // A system reset passes whatever its protocol, but its group must still match.
  if (m.group != s.group || (m.protocol != s.protocol && m.kind != kMidiSystemReset)) return s.invalid();
  switch (m.kind) {
    case kMidiPolyPressure:
    case kMidiPerNoteBend:
    case kMidiPerNoteController:
    case kMidiPerNoteManagement:
      return s.per_note(m);
    case kMidiNoteOn:
    case kMidiNoteOff:
      return s.note(m, 0, nullptr);
    case kMidiSystemReset:
      // Clears the notes and key records of all 16 channels; afterwards the channels return to the
      // prepared preferences.
      if (!s.scope_event(ZS_EVENT_ALL_SOUND_OFF, 0xFFFF)) return s.status;
      s.channels.initialize(s.channels.preferences, s.midi1());
      return kMidiAccepted;
    default:
      return s.control(m);
  }
}

// Takes a host's note event. A nonzero serial in it is the host's own id for the note; 0 means the
// oldest note on that key.
uint32_t MidiAdapter::semantic(const ZS_Event& e, uint32_t frames, contract::EventBuffer& buffer) {
  if (state_ == nullptr) return kMidiUnprepared;
  State& s = *state_;
  s.buffer = &buffer;
  s.frames = frames;
  s.frame = e.frame;
  if (s.status != 0) {
    buffer.mark_failed(s.status == kMidiFull ? ZS_STATUS_TOO_MANY : ZS_STATUS_REFUSED);
    return s.status;
  }
  const ZS_NoteAddress& a = e.note.address;
  const bool note_kind = e.kind == ZS_EVENT_NOTE_ON || e.kind == ZS_EVENT_NOTE_OFF ||
                         e.kind == ZS_EVENT_NOTE_EXPRESSION || e.kind == ZS_EVENT_NOTE_ON_ZERO ||
                         e.kind == ZS_EVENT_NOTE_CHOKE;
  if (zs_v1_validate_events(&e, 1, frames) != 0 || (s.frame_seen && e.frame < s.last_frame) ||
      (note_kind && (a.source_key != s.source_key || a.group != s.group || a.note_flag != 0)))
    return s.invalid();
  s.last_frame = e.frame;
  s.frame_seen = true;
  const uint64_t h = a.note_serial;
  switch (e.kind) {
    case ZS_EVENT_NOTE_OFF:
    case ZS_EVENT_NOTE_EXPRESSION:
    case ZS_EVENT_NOTE_CHOKE: {
      if (h != 0 && !contains_host_note(h, a.channel, a.note)) return kMidiIgnored;
      // A note off looks for held notes only, while expression and choke also reach notes that are
      // released but still ringing.
      const uint32_t slot = s.oldest(a.channel, a.note, e.kind == ZS_EVENT_NOTE_OFF, h == 0, h);
      if (slot == kNone) return kMidiIgnored;
      const uint32_t r = s.target(e, s.notes[slot]);
      // A choked note is dropped at once; a note off leaves its entry for synchronize.
      if (r == kMidiAccepted && e.kind == ZS_EVENT_NOTE_CHOKE) s.remove_note(slot);
      return r;
    }
    case ZS_EVENT_NOTE_ON:
    case ZS_EVENT_NOTE_ON_ZERO: {
      if (h == UINT64_MAX) return s.invalid();
      if (h != 0)
        for (uint32_t i = s.note_count; i-- > 0;) {
          State::Note& n = s.notes[i];
          if (n.host_note != h || n.address.channel != a.channel || n.address.note != a.note) continue;
          ZS_Event choke = s.make(ZS_EVENT_NOTE_CHOKE);
          choke.note.address = n.address;
          // remove_note does not adjust the count, so a held note is uncounted here.
          if (n.held) --s.held_count;
          if (!s.push(choke)) return s.status;
          s.remove_note(i);
        }
      // The message value stays 0 because the velocity is passed separately, and without an
      // attribute the pitch comes from the key or its record.
      MidiMessage m{};
      m.kind = kMidiNoteOn;
      m.protocol = s.protocol;
      m.group = s.group;
      m.channel = a.channel;
      m.index = a.note;
      const double v = e.note.velocity;
      return s.note(m, h, &v);
    }
    default:
      s.status = kMidiUnsupported;
      buffer.mark_failed(ZS_STATUS_REFUSED);
      return kMidiUnsupported;
  }
}

// Applies a note off, expression or choke to every matching note without a host id, not just the
// oldest. Channel 16 and note 128 are wildcards: channel 16 with note 60 reaches key 60 on all
// channels. No match still counts as accepted.
uint32_t MidiAdapter::raw_semantic(const ZS_Event& e, uint32_t frames, contract::EventBuffer& buffer) {
  if (state_ == nullptr) return kMidiUnprepared;
  State& s = *state_;
  s.buffer = &buffer;
  s.frames = frames;
  s.frame = e.frame;
  const ZS_NoteAddress& a = e.note.address;
  // The copy is validated with channel and note 0, so the wildcard values are not judged as real
  // addresses.
  ZS_Event check = e;
  check.note.address.channel = 0;
  check.note.address.note = 0;
  if (s.status != 0 ||
      (e.kind != ZS_EVENT_NOTE_OFF && e.kind != ZS_EVENT_NOTE_EXPRESSION && e.kind != ZS_EVENT_NOTE_CHOKE) ||
      a.channel > 16 || a.note > 128 || a.source_key != s.source_key || a.group != s.group || a.note_flag != 0 ||
      zs_v1_validate_events(&check, 1, frames) != 0 || (s.frame_seen && e.frame < s.last_frame))
    return s.invalid();
  s.last_frame = e.frame;
  s.frame_seen = true;
  for (uint32_t i = s.note_count; i-- > 0;) {
    State::Note& n = s.notes[i];
    if (n.host_note != 0 || (a.channel != 16 && n.address.channel != a.channel) ||
        (a.note != 128 && n.address.note != a.note))
      continue;
    if (e.kind == ZS_EVENT_NOTE_OFF && !n.held) continue;
    const uint32_t r = s.target(e, n);
    if (r != kMidiAccepted) return r;
    if (e.kind == ZS_EVENT_NOTE_CHOKE) s.remove_note(i);
  }
  return kMidiAccepted;
}

bool MidiAdapter::contains_host_note(uint64_t host_note, uint32_t channel, uint32_t note) const {
  if (host_note == 0 || state_ == nullptr) return false;
  for (uint32_t i = 0; i < state_->note_count; ++i) {
    const State::Note& n = state_->notes[i];
    if (n.host_note == host_note && n.address.channel == channel && n.address.note == note) return true;
  }
  return false;
}

// Ends the held note with the lowest serial across all channels, and returns ignored if none is
// held.
uint32_t MidiAdapter::choke_oldest_held(uint32_t frame, uint32_t frames, contract::EventBuffer& buffer) {
  if (state_ == nullptr) return kMidiUnprepared;
  State& s = *state_;
  s.buffer = &buffer;
  s.frame = frame;
  s.frames = frames;
  uint32_t best = kNone;
  for (uint32_t i = 0; i < s.note_count; ++i)
    if (s.notes[i].held && (best == kNone || s.notes[i].address.note_serial < s.notes[best].address.note_serial))
      best = i;
  if (best == kNone) return kMidiIgnored;
  ZS_Event e = s.make(ZS_EVENT_NOTE_CHOKE);
  e.note.address = s.notes[best].address;
  // The table changes only after the choke is in the buffer, so a failed push leaves the note
  // listed.
  if (!s.push(e)) return s.status;
  --s.held_count;
  s.remove_note(best);
  return kMidiAccepted;
}

// Drops released notes whose serial the core no longer reports; held notes stay regardless. It
// also lets frames start again from 0. Run it between blocks, once the core has taken the events:
// a released note it has not yet seen would be dropped.
void MidiAdapter::synchronize(const Core& core) {
  if (state_ == nullptr) return;
  State& s = *state_;
  s.frame_seen = false;
  if (s.note_count == s.held_count) return;
  uint64_t serials[2 * 64 + 2 * 128 + 2];
  const uint32_t count = core.known_serials(s.source_key, s.group, serials, std::size(serials));
  // Sorted for the binary search below.
  std::sort(serials, serials + count);
  for (uint32_t i = s.note_count; i-- > 0;) {
    if (s.notes[i].held) continue;
    if (!std::binary_search(serials, serials + count, s.notes[i].address.note_serial)) s.remove_note(i);
  }
}

}  // namespace zendri_synth
