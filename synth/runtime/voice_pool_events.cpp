// How the voice pool takes the core's events, renders its voices in chunks
// aligned on the sample clock, passes filter changes to sounding voices and
// reports its counts and slot snapshots.
#include <algorithm>

#include <xmmintrin.h>

#include "synth/runtime/filter_runs.h"
#include "synth/runtime/scope.h"
#include "synth/runtime/voice_pool.h"

namespace zendri_synth::dsp {

namespace {

// Turns the core's events into changes of notes, pedals and slots, and turns the slots into sound.
// event sends each kind to its handler, and note offs and chokes end in settle_mono, which acts in
// the single-voice modes. A handler that silences a single slot must unbind its note, start the
// pending note if there is one, and otherwise set the slot's free_mask bit; render does the same
// when a voice ends inside a block. render also clears heap_valid, because rendering moves the
// levels that rank slots for stealing.
const Performance kResting{};

bool in_scope(const ZS_NoteAddress& a, uint64_t key, uint32_t group, uint32_t channel) {
  return scope_contains(key, group, channel, a.source_key, a.group, a.channel);
}

}  // namespace

void add_voice(float* left, float* right, const Stereo* span, uint32_t frames, float g) {
  // Four frames at a time, each lane the scalar multiply and add; all of
  // the left channel before the right, so that outputs that overlap sum as
  // the scalar loops would.
  static_assert(sizeof(Stereo) == 2 * sizeof(float));
  const float* x = reinterpret_cast<const float*>(span);
  const __m128 gain = _mm_set1_ps(g);
  for (unsigned channel = 0; channel < 2; ++channel) {
    float* out = channel == 0 ? left : right;
    uint32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
      // The two loads hold L0 R0 L1 R1 and L2 R2 L3 R3, and the shuffle picks L0 to L3 or R0 to
      // R3. Ten frames take two such steps, then the scalar loop adds the last two. The loads are
      // unaligned because render passes outputs at arbitrary frame offsets.
      const __m128 a = _mm_loadu_ps(x + 2 * i), b = _mm_loadu_ps(x + 2 * i + 4);
      const __m128 v = channel == 0 ? _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))
                                    : _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_mul_ps(gain, v)));
    }
    for (; i < frames; ++i) out[i] += g * (channel == 0 ? span[i].left : span[i].right);
  }
}

// Eight Poly voices get 0.125 each. In the other modes slot 0 sounds alone, so its level is not
// divided.
float VoicePool::gain() const {
  return unscaled || mode != 0 ? 1.0f : 1.0f / static_cast<float>(voice_count);
}

uint32_t VoicePool::note_on(const ZS_Event& e, const Resources& resources, const PreparedSources& sources,
                            uint64_t seed, uint64_t clock, uint32_t control_period) {
  // Stamps order notes by age, so the counter must not wrap. The note is refused before anything
  // has changed.
  if (next_stamp == ~0ull) return kStampsExhausted;
  const ZS_NoteAddress& a = e.note.address;
  uint32_t note = kNoNote;
  // A refused add returns before next_stamp moves, so stamps are spent on accepted notes only.
  const uint32_t added = registry.add(a, next_stamp, note);
  if (added != 0) return added;
  Performance& perf = registry.entry(note).performance;
  // The note starts with its channel's present bend, pressure and controllers, and refresh carries
  // later changes to it.
  if (const ChannelPerformance::Channel* c = channels.find(a.source_key, a.group, a.channel)) {
    perf.pitch = c->bend;
    perf.pressure = c->pressure;
    perf.timbre = c->timbre;
    perf.mod_wheel = c->mod_wheel;
    perf.expression = c->expression;
  }
  perf.velocity = e.note.velocity;
  ++next_stamp;
  // The new note is already in the held list, so a count above 1 means that another key is down
  // and the note is legato.
  if (mode != 0) select_mono(note, registry.held_count() > 1, resources, sources, seed, clock);
  else start_poly(note, resources, sources, seed, clock, control_period);
  return 0;
}

void VoicePool::pedal_up(uint64_t key, uint32_t group, uint32_t channel) {
  uint32_t h = 0;
  while (h < hold_count &&
         !(holds[h].source_key == key && holds[h].group == group && holds[h].channel == channel))
    ++h;
  if (h == hold_count) return;
  // The last entry fills the gap, so a loop that calls this while walking the pedals must go
  // backward.
  holds[h] = holds[--hold_count];
  // Keys that are still down keep their notes; the pedal gives up just those whose key has gone
  // up.
  auto owned = [&](uint32_t n) {
    const NoteRegistry::Entry& e = registry.entry(n);
    return !e.held && e.address.source_key == key && e.address.group == group && e.address.channel == channel;
  };
  for (uint32_t s = 0; s < slots_used; ++s) {
    Slot& slot = slots[s];
    if (slot.voice.sounding() && slot.current != kNoNote && owned(slot.current)) {
      release_voice(slot);
      fix_heap(s);
    }
    // A waiting note whose key went up under the pedal is dropped before it sounds.
    if (slot.pending != kNoNote && owned(slot.pending)) {
      registry.unbind(slot.pending);
      slot.pending = kNoNote;
      fix_heap(s);
    }
  }
}

uint32_t VoicePool::pedal(const ZS_EventController& c) {
  if (!pedal_down(c.resolution, c.value)) {
    pedal_up(c.source_key, c.group, c.channel);
    return 0;
  }
  // Repeated pedal-down values share one entry, so a single pedal-up clears it, and a full table
  // still accepts a pedal that is already down.
  for (uint32_t h = 0; h < hold_count; ++h)
    if (holds[h].source_key == c.source_key && holds[h].group == c.group && holds[h].channel == c.channel) return 0;
  if (hold_count == kHolds) return kHoldsFull;
  holds[hold_count++] = {c.source_key, c.group, c.channel};
  return 0;
}

uint32_t VoicePool::scope_event(uint32_t kind, uint64_t key, uint32_t group, uint32_t channel,
                                const Resources& resources, const PreparedSources& sources, uint64_t seed,
                                uint64_t clock) {
  if (kind == ZS_EVENT_ALL_NOTES_OFF) {
    // Goes backward because each off shortens the held list. Since off asks the pedals, sustained
    // notes sound on until their pedal lifts.
    for (uint32_t p = registry.held_count(); p-- > 0;) {
      const uint32_t n = registry.held(p);
      if (p < registry.held_count() && in_scope(registry.entry(n).address, key, group, channel)) off(n, 0.0);
    }
    // In the single-voice modes off just lifts keys, so the voice moves once, after the last of
    // them, and not through each older key in turn.
    settle_mono(resources, sources, seed, clock);
    return 0;
  }
  if (kind == ZS_EVENT_ALL_SOUND_OFF) {
    // Key 0 resets the whole pool, whatever the group and channel. Stamps can begin at 1 again
    // because clear has emptied the registry they are compared in.
    if (key == 0) {
      clear();
      next_stamp = 1;
      steal_count = 0;
      return 0;
    }
    channels.reset(key, group, channel, true);
    // Several slots may change below; with the heap marked invalid, fix_heap returns at once and
    // the next steal rebuilds it.
    heap_valid = false;
    for (uint32_t p = registry.held_count(); p-- > 0;) {
      const uint32_t n = registry.held(p);
      if (in_scope(registry.entry(n).address, key, group, channel)) registry.key_up(n);
    }
    // Going backward, the entry moved into the gap is one that has been tested already.
    for (uint32_t h = hold_count; h-- > 0;) {
      const HoldEntry& e = holds[h];
      if (scope_contains(key, group, channel, e.source_key, e.group, e.channel)) holds[h] = holds[--hold_count];
    }
    for (uint32_t s = 0; s < slots_used; ++s) {
      Slot& slot = slots[s];
      // The pending note is tested first: if it were in scope and left here, start_pending below
      // would sound it right after the slot is silenced. A pending note out of scope starts at
      // once in the emptied slot.
      if (slot.pending != kNoNote && in_scope(registry.entry(slot.pending).address, key, group, channel)) {
        registry.unbind(slot.pending);
        slot.pending = kNoNote;
        fix_heap(s);
      }
      if (slot.voice.sounding() && in_scope(slot.voice.address, key, group, channel)) {
        slot.voice.clear();
        if (slot.current != kNoNote) registry.unbind(slot.current);
        slot.current = kNoNote;
        start_pending(s, resources, sources, seed, clock);
        if (!slot.voice.sounding() && s < voice_count) free_mask |= 1ull << s;
      }
    }
    // Keys outside the scope may still be down, and the newest of them then takes slot 0.
    settle_mono(resources, sources, seed, clock);
    return 0;
  }
  // Reset controllers.
  channels.reset(key, group, channel, false);
  // Passing true also drops the values set by note expressions, so the notes follow their channel
  // again.
  refresh(key, group, channel, sources, true);
  // pedal_up removes the entry and releases the notes it sustained; it fills the gap from the end,
  // which this loop has already passed.
  for (uint32_t h = hold_count; h-- > 0;) {
    if (h >= hold_count) continue;
    const HoldEntry e = holds[h];
    if (scope_contains(key, group, channel, e.source_key, e.group, e.channel)) pedal_up(e.source_key, e.group, e.channel);
  }
  return 0;
}

void VoicePool::express(uint32_t note, uint32_t x, double v, const PreparedSources& sources) {
  NoteRegistry::Entry& e = registry.entry(note);
  Performance& perf = e.performance;
  // Expression 1 sets bit value 2, the one refresh tests before it writes pressure. From then on
  // the channel's pressure leaves this note alone until the overrides are cleared.
  perf.override_mask |= 1u << x;
  switch (x) {
    case 0: perf.pitch = v; break;
    case 1: perf.pressure = v; break;
    case 2: perf.timbre = v; break;
    default: perf.smoothing = v; break;
  }
  // A note without a slot, or one still waiting, just stores the value; its voice reads it at the
  // start.
  if (e.voice == kNoSlot || e.pending) return;
  const unsigned dirty = x == 1 ? 1024u : x == 2 ? 2048u : 0u;
  slots[e.voice].voice.perform(perf, sources, dirty, prepared_modulation->active_mask());
}

void VoicePool::apply_expression(const ZS_Event& e, const PreparedSources& sources) {
  const ZS_EventExpression& x = e.expression;
  if (x.expression > 3) return;  // the validators refuse it; never an index past the four values
  const ZS_NoteAddress& a = x.address;
  // A nonzero serial names one note. If it is no longer registered, or its group, channel or key
  // disagrees, the event is ignored.
  if (a.note_serial != 0) {
    const uint32_t n = registry.lookup(a.source_key, a.note_serial, a.note_flag);
    if (n == kNoNote) return;
    const ZS_NoteAddress& b = registry.entry(n).address;
    if (b.group == a.group && b.channel == a.channel && b.note == a.note) express(n, x.expression, x.value, sources);
    return;
  }
  // With serial 0 the address may match several active notes, and each of them takes the value.
  for (uint32_t p = 0; p < registry.active_count(); ++p) {
    const uint32_t n = registry.active(p);
    const ZS_NoteAddress& b = registry.entry(n).address;
    if (b.source_key == a.source_key && b.group == a.group && b.channel == a.channel && b.note_flag == a.note_flag &&
        b.note == a.note)
      express(n, x.expression, x.value, sources);
  }
}

// Cuts one note off without a release and without asking the pedals.
void VoicePool::choke(const ZS_Event& e, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                      uint64_t clock) {
  const ZS_NoteAddress& a = e.note.address;
  uint32_t n;
  if (a.note_serial != 0) {
    n = registry.lookup(a.source_key, a.note_serial, a.note_flag);
    if (n == kNoNote) return;
    const ZS_NoteAddress& b = registry.entry(n).address;
    if (b.group != a.group || b.channel != a.channel || b.note != a.note) return;
  } else {
    n = registry.find_off(a);
    if (n == kNoNote) return;
  }
  // Read before key_up, which may free the entry.
  const uint32_t s = registry.entry(n).voice;
  registry.key_up(n);
  // In the single-voice modes a held key that is not the current note has no slot, so lifting the
  // key was enough.
  if (s >= voice_count) return;
  heap_valid = false;
  Slot& slot = slots[s];
  // A choked pending note leaves the slot's old sound to run out. A choked current note empties
  // the slot, so the waiting note starts within this event.
  if (slot.pending == n) {
    discard_pending(slot);
  } else if (slot.current == n) {
    slot.voice.clear();
    registry.unbind(n);
    slot.current = kNoNote;
    start_pending(s, resources, sources, seed, clock);
    if (!slot.voice.sounding()) free_mask |= 1ull << s;
  }
}

uint32_t VoicePool::event(const ZS_Event& e, const Resources& resources, const PreparedSources& sources,
                          uint64_t seed, uint64_t clock, uint32_t control_period) {
  switch (e.kind) {
    case ZS_EVENT_NOTE_ON:
    case ZS_EVENT_NOTE_ON_ZERO: return note_on(e, resources, sources, seed, clock, control_period);
    case ZS_EVENT_NOTE_OFF: {
      const uint32_t n = registry.find_off(e.note.address);
      if (n != kNoNote) off(n, e.note.velocity);
      // Must follow off, because the next key is chosen from the held list without the released
      // one.
      settle_mono(resources, sources, seed, clock);
      return 0;
    }
    case ZS_EVENT_CONTROLLER: {
      const ZS_EventController& c = e.controller;
      // Number 64 and those from 120 up are handled here, while 1, 11 and 74 go on to the channel
      // table. A nonzero controller field skips these tests and goes there directly.
      if (c.controller == 0) {
        if (c.number == 64) return pedal(c);
        if (c.number >= 120)
          return scope_event(controller_scope_kind(c.number), c.source_key, c.group, c.channel, resources, sources,
                             seed, clock);
        // Controllers without a meaning here leave every note alone.
        if (c.number != 1 && c.number != 11 && c.number != 74) return 0;
      }
      [[fallthrough]];
    }
    case ZS_EVENT_BEND_RANGE: {
      // The table takes the change first, since refresh copies from it; a refused event leaves the
      // notes as they are.
      const uint32_t status = channels.event(e);
      if (status != 0) return status;
      // Controllers fall through to this case, so the kind decides which member of the event holds
      // the scope.
      if (e.kind == ZS_EVENT_BEND_RANGE)
        refresh(e.bend_range.source_key, e.bend_range.group, e.bend_range.channel, sources, false);
      else
        refresh(e.controller.source_key, e.controller.group, e.controller.channel, sources, false);
      return 0;
    }
    case ZS_EVENT_NOTE_EXPRESSION: apply_expression(e, sources); return 0;
    case ZS_EVENT_ALL_NOTES_OFF:
    case ZS_EVENT_ALL_SOUND_OFF:
    case ZS_EVENT_RESET_CONTROLLERS:
      return scope_event(e.kind, e.scope.source_key, e.scope.group, e.scope.channel, resources, sources, seed,
                         clock);
    case ZS_EVENT_NOTE_CHOKE:
      choke(e, resources, sources, seed, clock);
      settle_mono(resources, sources, seed, clock);
      return 0;
    default: return kUnsupportedKind;
  }
}

double VoicePool::beat_of(uint32_t f, uint32_t from, uint64_t clock, const Transport& transport) const {
  const PreparedLfos& l = *prepared_lfos;
  const ZS_TransportSegment* s = transport.segment;
  // Without a segment that carries a beat, beats count from clock 0 at the set tempo: at tempo 120
  // and 48000 Hz, frame 24000 gives 120 * 24000 / 2880000 = 1.
  if (s == nullptr || !(s->flags & ZS_TRANSPORT_BEAT))
    return l.settings.tempo * static_cast<double>(clock + f - from) / (60.0 * l.sample_rate);
  // d is the distance in frames from the tempo's origin. While the transport is not playing,
  // frames inside this block add nothing, so the beat stands still.
  const double d = static_cast<double>(s->position - s->tempo_origin) + static_cast<double>(transport.played) +
                   ((s->flags & ZS_TRANSPORT_PLAYING) ? static_cast<double>(f - from) : 0.0);
  // A tempo that changes linearly integrates to the half d squared term. With beat 4, tempo 120
  // and slope 0 at 48000 Hz, 24000 frames give beat 5.
  return s->beat + (s->tempo * d + s->tempo_slope * d * d / 2.0) / (60.0 * l.sample_rate);
}

void VoicePool::voice_ended(uint32_t s) {
  Slot& slot = slots[s];
  if (slot.current != kNoNote) registry.unbind(slot.current);
  slot.current = kNoNote;
}

void VoicePool::render(float* left, float* right, uint32_t from, uint32_t to, const Resources& resources,
                       const PreparedSources& sources, uint64_t seed, uint64_t clock, const Transport& transport) {
  if (from >= to) return;
  PreparedModulation& modulation = *prepared_modulation;
  PreparedLfos& lfos = *prepared_lfos;
  modulation.set_time(clock);
  lfos.seed = seed;
  lfos.position(clock, transport);
  lfos.span(clock, from, to, transport);
  heap_valid = false;
  // Voices are added to the outputs, so the range must start at zero; frames outside it are left
  // alone.
  std::fill(left + from, left + to, 0.0f);
  std::fill(right + from, right + to, 0.0f);
  const float g = gain();
  Stereo scratch[SourceMixer::kMaxSpan];
  // Voices whose whole span ends in a held filter run leave it here until
  // as many wait as the vector path runs side by side; then the runs go
  // together and the spans into the mix in slot order, before any later
  // voice's, so the sums are the same as one voice at a time.
  const unsigned group = filter_group_size();
  // group must not exceed the four runs and spans kept here.
  Voice::FilterRun runs[4];
  Voice::FilterRun* waiting[4];
  Stereo spans[4][SourceMixer::kMaxSpan];
  unsigned held = 0;
  uint32_t h = from;
  uint32_t end = from;
  // Uses h and end as they stand at the call, so waiting voices must be flushed before h moves to
  // the next chunk.
  const auto flush = [&] {
    if (held == 0) return;
    run_filters(waiting, held);
    for (unsigned m = 0; m < held; ++m) add_voice(left + h, right + h, spans[m], end - h, g);
    held = 0;
  };
  while (h < to) {
    const uint64_t t = clock + (h - from);
    // Chunks end on multiples of 32 of the clock, not of the block: at clock 70 a chunk has 32 - 6
    // = 26 frames and ends at 96. A block boundary elsewhere adds a cut but does not move these.
    end = static_cast<uint32_t>(std::min<uint64_t>(to, h + (32 - t % 32)));
    for (uint32_t s = 0; s < slots_used; ++s) {
      Slot& slot = slots[s];
      uint32_t w = h;
      // One slot can play more than one voice in a chunk: if the old sound ends after 10 of 32
      // frames, the pending note fills the other 22.
      while (w < end && slot.voice.sounding()) {
        const Performance& perf = slot.current != kNoNote ? registry.entry(slot.current).performance : kResting;
        // Only a voice at the very start of the chunk may wait, since flush adds each waiting span
        // from h to end.
        const bool may_hold = group > 1 && w == h;
        Stereo* const span = may_hold ? spans[held] : scratch;
        const uint32_t n = slot.voice.render(span, end - w, sources, *prepared_envelopes, *prepared_filter, lfos,
                                             modulation, perf, clock + (w - from), lfos.beats.data() + w,
                                             may_hold ? &runs[held] : nullptr);
        if (may_hold && runs[held].voice != nullptr) {
          // Left only by a voice that sounds through the span.
          waiting[held] = &runs[held];
          if (++held == group) flush();
          break;
        }
        // Earlier slots that wait are mixed first to keep the slot order. This voice's own span
        // survives, as it lies past the held ones or in scratch.
        flush();
        add_voice(left + w, right + w, span, n, g);
        if (!slot.voice.sounding()) {
          // Must come before start_pending, which overwrites current without unbinding it.
          voice_ended(s);
          // The next voice starts inside the block, so synced LFOs need the beat at that frame and
          // not at the block's start.
          if (lfos.synced_active) lfos.beat = beat_of(w + n, from, clock, transport);
          start_pending(s, resources, sources, seed, clock + (w + n - from));
          if (!slot.voice.sounding()) {
            if (s < voice_count) free_mask |= 1ull << s;
            break;
          }
        }
        w += n;
        // With n at 0, w does not advance, and the loop would not end for a voice that still
        // sounds.
        if (n == 0) break;
      }
    }
    flush();
    h = end;
  }
}

uint32_t VoicePool::filter_parameter(uint32_t id, double value) {
  PreparedFilter& f = *prepared_filter;
  const uint32_t status = f.parameter(id, value);
  // A refused parameter returns before a voice has been touched.
  if (status != 0) return status;
  const uint32_t length = f.glide_frames;
  for (uint32_t s = 0; s < slots_used; ++s) {
    Voice& v = slots[s].voice;
    if (!v.sounding()) continue;
    if (id == 1024 || id == 1025) v.weight_fade = length;
    const float targets[3] = {f.cutoff_position, f.resonance_position, f.key_tracking};
    LinearSmoother* smoothers[3] = {&v.cutoff, &v.resonance, &v.key_tracking};
    // A smoother already heading for the right target is left alone: restarting it would stretch a
    // glide in progress, for example that of the resonance when only the cutoff changes.
    for (unsigned k = 0; k < 3; ++k)
      if (smoothers[k]->target != targets[k]) smoothers[k]->glide_to(targets[k], length);
  }
  return 0;
}

VoiceCounts VoicePool::counts() const {
  VoiceCounts c{voice_count, 0, registry.held_count(), 0, 0, steal_count, 0, 0};
  for (uint32_t s = 0; s < slots_used; ++s) {
    const Slot& slot = slots[s];
    // A stolen slot counts as both pending and active until its old sound ends, so the two numbers
    // can add up to more than voice_count.
    if (slot.pending != kNoNote) ++c.pending;
    if (!slot.voice.sounding()) continue;
    ++c.active;
    if (slot.voice.amp.stage == EnvelopeState::kRelease) ++c.releasing;
    // Counts of 4 and 4 add 8 oscillator slots, and an enabled sub makes that 9 source slots.
    const uint32_t oscillators = slot.voice.mixer.counts[0] + slot.voice.mixer.counts[1];
    c.oscillator_slots += oscillators;
    const PreparedSources* prepared = slot.voice.mixer.sources;
    c.source_slots += oscillators + (prepared != nullptr && prepared->settings.sub_enabled ? 1 : 0);
  }
  return c;
}

bool VoicePool::snapshot(uint32_t s, VoiceSnapshot& out) const {
  // An index out of range leaves out untouched. Otherwise out is cleared first, so the fields of
  // an absent note keep their defaults.
  if (s >= voice_count) return false;
  out = VoiceSnapshot{};
  const Slot& slot = slots[s];
  out.active = slot.voice.sounding();
  out.has_pending = slot.pending != kNoNote;
  if (out.active) {
    out.releasing = slot.voice.amp.stage == EnvelopeState::kRelease;
    if (slot.current != kNoNote) {
      const NoteRegistry::Entry& e = registry.entry(slot.current);
      out.current_address = e.address;
      out.current_stamp = e.stamp;
      // This tells about the key, not the sound: a note kept by a pedal is active with held at 0
      // and releasing at 0.
      out.held = e.held;
      out.current = e.performance;
    }
  }
  if (out.has_pending) {
    const NoteRegistry::Entry& e = registry.entry(slot.pending);
    out.pending_address = e.address;
    out.pending_stamp = e.stamp;
    out.pending = e.performance;
  }
  return true;
}

}  // namespace zendri_synth::dsp
