/*
 * Turns note starts, note-offs and expressions into runtime events while keeping a table of the
 * notes that may still sound. A start takes a free entry and a new serial, and later events find
 * the entry and address the runtime by that serial. An entry has two stages: a note-off lifts the
 * key but leaves the entry live, so the release can still take expressions, and finish() frees it
 * once its voice is gone. Table changes follow the host's acceptance of the matching event, so a
 * refused event leaves its entry as it was.
 */
#include "adapters/synth/vst3/notes.h"

#include <cmath>
#include <cstring>

namespace zendri_synth::formats {
namespace {

// The memset clears the fields a caller does not set, so a choke goes out with velocity 0.
ZS_Event note_event(uint32_t kind, uint32_t frame, uint64_t serial, int32_t channel, int32_t pitch) {
  ZS_Event e;
  std::memset(&e, 0, sizeof e);
  e.size = sizeof e;
  e.frame = frame;
  e.kind = kind;
  e.note.address.source_key = kPublicSource;
  e.note.address.note_serial = serial;
  e.note.address.channel = static_cast<uint32_t>(channel);
  e.note.address.note = static_cast<uint32_t>(pitch);
  return e;
}

bool unit_value(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

}  // namespace

// `serial_` keeps counting, so a serial from before the clear is not handed out again.
void Notes::clear() { entries_.fill(Entry{}); }

bool Notes::on(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch, double velocity) {
  // Besides the ranges, this stops the serial before it could wrap round and repeat.
  if (note_id < -1 || channel < 0 || channel > 15 || pitch < 0 || pitch > 127 || !unit_value(velocity) ||
      serial_ > UINT64_MAX - 2) {
    host.invalid = true;
    return false;
  }
  if (note_id >= 0) {
    // A host that starts a note id again replaces the note that still sounds.
    for (Entry& e : entries_) {
      if (!e.live || e.note_id != note_id || e.channel != channel || e.pitch != pitch) continue;
      if (!host.event(note_event(ZS_EVENT_NOTE_CHOKE, frame, e.serial, channel, pitch))) return false;
      e.live = 0;
    }
  }
  // Searched after the chokes above, so a restarted note can reuse the entry it just gave up even
  // when the table was full.
  Entry* free = nullptr;
  for (Entry& e : entries_)
    if (!e.live) {
      free = &e;
      break;
    }
  if (free == nullptr) {
    host.invalid = true;
    return false;
  }
  ++serial_;
  // Velocity 0 is still a start, with its own event kind, and takes an entry like any other note;
  // it is not read as a note-off.
  ZS_Event start = note_event(velocity == 0.0 ? ZS_EVENT_NOTE_ON_ZERO : ZS_EVENT_NOTE_ON, frame, serial_, channel, pitch);
  start.note.velocity = velocity;
  if (!host.event(start)) return false;
  *free = {1, 1, note_id, static_cast<int16_t>(channel), static_cast<int16_t>(pitch), serial_};
  return true;
}

bool Notes::off_first(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch,
                      double velocity) {
  // With an id the exact note is known. Without one, only the oldest held note on the key ends:
  // starts with serials 2 and 3 need two note-offs, and 2 goes first.
  if (note_id >= 0) return off(host, frame, note_id, channel, pitch, velocity);
  Entry* oldest = nullptr;
  for (Entry& e : entries_)
    if (e.live && e.key_down && e.channel == channel && e.pitch == pitch && (oldest == nullptr || e.serial < oldest->serial))
      oldest = &e;
  // A note-off without a held note is normal input, not an error.
  if (oldest == nullptr) return true;
  ZS_Event end = note_event(ZS_EVENT_NOTE_OFF, frame, oldest->serial, channel, pitch);
  end.note.velocity = velocity;
  if (!host.event(end)) return false;
  oldest->key_down = 0;
  return true;
}

bool Notes::off(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch, double velocity) {
  for (Entry& e : entries_) {
    if (!e.live || !e.key_down || e.note_id != note_id || e.channel != channel || e.pitch != pitch) continue;
    ZS_Event end = note_event(ZS_EVENT_NOTE_OFF, frame, e.serial, channel, pitch);
    end.note.velocity = velocity;
    if (!host.event(end)) return false;
    e.key_down = 0;
  }
  return true;
}

// -1 matches anything for the id, channel or pitch. Released notes are included as long as they
// are live, and matching none is a success.
bool Notes::expression(Processor& host, uint32_t frame, int32_t note_id, int32_t channel, int32_t pitch,
                       uint32_t kind, double value) {
  if (note_id < -1 || channel < -1 || channel > 15 || pitch < -1 || pitch > 127) {
    host.invalid = true;
    return false;
  }
  for (Entry& e : entries_) {
    if (!e.live) continue;
    const bool id_ok = note_id == -1 || e.note_id == note_id;
    const bool channel_ok = channel == -1 || e.channel == channel;
    const bool pitch_ok = pitch == -1 || e.pitch == pitch;
    if (!(id_ok && channel_ok && pitch_ok)) continue;
    // Channel and pitch come from the entry, since the arguments may be -1.
    ZS_Event x = note_event(ZS_EVENT_NOTE_EXPRESSION, frame, e.serial, e.channel, e.pitch);
    x.expression.expression = kind;
    x.expression.value = value;
    if (!host.event(x)) return false;
  }
  return true;
}

// Queues no events; the caller sends the controller that silences the runtime.
void Notes::release_channel(int32_t channel) {
  for (Entry& e : entries_)
    if (e.channel == channel) e.key_down = 0;
}

bool Notes::waiting() const {
  for (const Entry& e : entries_)
    if (e.live && !e.key_down) return true;
  return false;
}

void Notes::finish(const Processor& host) {
  // The voices were read by the block itself (`collect_voices`).
  if (!host.collect_voices) return;
  // Held keys are kept even if their voice has ended, because their note-off is still to come.
  for (Entry& e : entries_) {
    if (!e.live || e.key_down) continue;
    bool sounding = false;
    for (unsigned i = 0; i < host.playing_count && !sounding; ++i) sounding = host.playing_serials[i] == e.serial;
    if (!sounding) e.live = 0;
  }
}

}  // namespace zendri_synth::formats
