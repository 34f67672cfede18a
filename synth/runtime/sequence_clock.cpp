/*
 * Tracks musical time and the notes sounding against it. A clock keeps one linear tempo segment,
 * anchored at a sample time, which transport updates replace and beat queries evaluate. Beside it,
 * a fixed-size list holds triggers in arrival order, with a second list of the pedals now down. A
 * trigger stays listed while its key is held or a down pedal covers its exact source, group and
 * channel. Nonzero codes from the trigger methods mean the event was refused and nothing changed.
 */
#include "synth/runtime/sequence_clock.h"

namespace zendri_synth::sequence {

void Clock::reset(double fallback_tempo) {
  beat = 0.0;
  tempo = fallback_tempo != 120.0 ? fallback_tempo : 120.0;
  tempo_slope = 0.0;
  anchor = 0;
  host_beat = host_tempo = false;
}

// Integrates tempo over the samples since the anchor, so the slope is tempo change per sample. At
// 48000 Hz, tempo 120 and slope 0, 24000 samples add 120 * 24000 / 2880000 = 1 beat.
double Clock::beat_at(int64_t time) const {
  const double d = static_cast<double>(time - anchor);
  return beat + (tempo * d + tempo_slope * d * d / 2.0) / (60.0 * sample_rate);
}

// Returns 1 only when the host starts or stops supplying a beat; tempo changes and beat jumps
// return 0.
uint32_t Clock::transport(const ZS_TransportSegment& s, uint64_t time, double fallback_tempo) {
  const bool playing = (s.flags & ZS_TRANSPORT_PLAYING) != 0;
  const bool B = playing && (s.flags & ZS_TRANSPORT_BEAT);
  const bool P = playing && (s.flags & ZS_TRANSPORT_TEMPO);
  if (!B && !P && !host_beat && !host_tempo && tempo == fallback_tempo) return 0;
  const int64_t t = static_cast<int64_t>(time);
  const int64_t o = P ? s.tempo_origin - s.position : 0;
  // The time at which the position reaches the tempo origin, which may lie before or after this
  // call.
  const int64_t A = t + o;
  const double T = P ? s.tempo : fallback_tempo;
  const double S = P ? s.tempo_slope : 0.0;
  if (B == host_beat && A == anchor) {
    if (T == tempo && S == tempo_slope) {
      if (B && s.beat != beat) beat = s.beat;
      host_tempo = P;
      return 0;
    }
  }
  // Must be read before the segment fields below are overwritten.
  const double old_beat = beat_at(t);
  const double e = static_cast<double>(t - A);
  anchor = A;
  tempo = T;
  tempo_slope = S;
  // Without a host beat, solves backwards so the beat at this time does not jump. With old beat 4
  // and an anchor one beat earlier, it stores 3.
  beat = B ? s.beat : old_beat - (T * e + S * e * e / 2.0) / (60.0 * sample_rate);
  const bool changed = host_beat != B;
  host_beat = B;
  host_tempo = P;
  return changed ? 1 : 0;
}

// The second address is the query; its serial 0 accepts any serial.
bool matches(const ZS_NoteAddress& a, const ZS_NoteAddress& q) {
  return a.source_key == q.source_key && a.note_flag == q.note_flag && a.group == q.group &&
         a.channel == q.channel && a.note == q.note && (q.note_serial == 0 || q.note_serial == a.note_serial);
}

bool Triggers::covered(const Trigger& t) const {
  for (uint32_t p = 0; p < pedal_count_; ++p)
    if (pedals_[p].source_key == t.address.source_key && pedals_[p].group == t.address.group &&
        pedals_[p].channel == t.address.channel)
      return true;
  return false;
}

// Shifts rather than swaps, because note-offs rely on oldest-first order.
void Triggers::remove(uint32_t index) {
  for (uint32_t i = index + 1; i < count_; ++i) triggers_[i - 1] = triggers_[i];
  --count_;
}

uint32_t Triggers::on(const ZS_Event& e) {
  const ZS_NoteAddress& a = e.note.address;
  // A nonzero serial must be unique per source and note flag, even among released notes a pedal
  // sustains. Serial 0 may repeat, stacking triggers.
  if (a.note_serial != 0)
    for (uint32_t i = 0; i < count_; ++i) {
      const ZS_NoteAddress& b = triggers_[i].address;
      if (b.source_key == a.source_key && b.note_serial == a.note_serial && b.note_flag == a.note_flag) return 7;
    }
  if (count_ == kCapacity) return 8;
  Trigger& t = triggers_[count_++];
  t = Trigger{};
  t.address = a;
  t.velocity = e.kind == ZS_EVENT_NOTE_ON_ZERO ? 0.0 : e.note.velocity;
  t.held = true;
  return 0;
}

// Releases one trigger, the oldest held match. Skipping released ones lets a second note-off reach
// the second of two stacked notes.
void Triggers::off(const ZS_NoteAddress& a) {
  for (uint32_t i = 0; i < count_; ++i) {
    Trigger& t = triggers_[i];
    const ZS_NoteAddress& b = t.address;
    if (!t.held || b.source_key != a.source_key || b.note_flag != a.note_flag || b.group != a.group ||
        b.channel != a.channel || b.note != a.note || (a.note_serial != 0 && b.note_serial != a.note_serial))
      continue;
    t.held = false;
    if (!covered(t)) remove(i);
    return;
  }
}

void Triggers::remove_matching(const ZS_NoteAddress& query) {
  // Runs backwards so removal never skips an entry.
  for (uint32_t i = count_; i-- > 0;)
    if (matches(triggers_[i].address, query)) remove(i);
}

uint32_t Triggers::control(const ZS_Event& e) {
  if (e.kind == ZS_EVENT_CONTROLLER && e.controller.controller == 0 && e.controller.number == 64) {
    const ZS_EventController& c = e.controller;
    const bool down = pedal_down(c.resolution, c.value);
    uint32_t p = 0;
    while (p < pedal_count_ && !(pedals_[p].source_key == c.source_key && pedals_[p].group == c.group &&
                                 pedals_[p].channel == c.channel))
      ++p;
    if (p < pedal_count_) {
      if (!down) {
        // The pedal must leave the list before the sweep, or its notes would still count as
        // covered.
        pedals_[p] = pedals_[--pedal_count_];
        for (uint32_t i = count_; i-- > 0;)
          if (!triggers_[i].held && !covered(triggers_[i])) remove(i);
      }
    } else if (down) {
      if (pedal_count_ == kCapacity) return 9;
      pedals_[pedal_count_++] = {c.source_key, c.group, c.channel};
    }
    return 0;
  }
  if (e.kind == ZS_EVENT_ALL_SOUND_OFF || e.kind == ZS_EVENT_RESET_CONTROLLERS) {
    const ZS_EventScope& s = e.scope;
    for (uint32_t p = pedal_count_; p-- > 0;)
      if (scope_contains(s.source_key, s.group, s.channel, pedals_[p].source_key, pedals_[p].group,
                         pedals_[p].channel))
        pedals_[p] = pedals_[--pedal_count_];
    for (uint32_t i = count_; i-- > 0;) {
      Trigger& t = triggers_[i];
      if (!scope_contains(s.source_key, s.group, s.channel, t.address.source_key, t.address.group,
                          t.address.channel))
        continue;
      // A reset spares held keys but drops sustained ones, whose pedals were just removed.
      if (e.kind == ZS_EVENT_RESET_CONTROLLERS && t.held) t.forget_expressions();
      else remove(i);
    }
    return 0;
  }
  if (e.kind == ZS_EVENT_ALL_NOTES_OFF) {
    const ZS_EventScope& s = e.scope;
    for (uint32_t i = count_; i-- > 0;) {
      Trigger& t = triggers_[i];
      if (!scope_contains(s.source_key, s.group, s.channel, t.address.source_key, t.address.group,
                          t.address.channel))
        continue;
      t.held = false;
      // Notes under a down pedal survive until it lifts.
      if (!covered(t)) remove(i);
    }
  }
  return 0;
}

}  // namespace zendri_synth::sequence
