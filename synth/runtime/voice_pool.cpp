// Slot choice, steal order, pending starts, release with the sustain pedal,
// the Mono and Legato rules and the pool's bulk operations.
#include "synth/runtime/voice_pool.h"

#include <bit>
#include <cmath>

#include "synth/runtime/scope.h"

namespace zendri_synth::dsp {

// Places notes on voices and keeps three structures in step: the registry's note entries, the
// slots, and a heap that ranks slots for stealing. In Poly a note first becomes its slot's pending
// note; it starts at once on a silent slot, or later through start_pending when the old sound has
// ended. In the single-voice modes settle_mono gives slot 0 to the newest held key. Code that
// changes one slot's rank calls fix_heap, while bulk changes clear heap_valid so that the next
// steal rebuilds the heap. An entry's voice and pending fields mirror the slot, so both sides must
// change together.
VoicePool::VoicePool(const PreparedEnvelopes& envelopes, PreparedFilter& filter, PreparedLfos& lfos,
                     PreparedModulation& modulation, uint32_t voices, const VoiceSettings& settings,
                     double sample_rate)
    : prepared_envelopes(&envelopes),
      prepared_filter(&filter),
      prepared_lfos(&lfos),
      prepared_modulation(&modulation),
      voice_count(voices < 1 ? 1 : voices > kSlots ? kSlots : voices),
      mode(settings.mode),
      glide_ms(settings.glide_ms),
      unscaled(settings.output_stage),
      glide_samples(static_cast<uint32_t>(std::ceil(sample_rate * settings.glide_ms / 1000.0))) {
  // With 8 voices this is 0xFF. Bits from voice_count upward must stay clear, or start_poly would
  // pick a slot that the heap does not cover.
  free_mask = all_slots();
}

// A slot that sounds without a current note ranks as the oldest.
bool VoicePool::before(uint32_t a, uint32_t b) const {
  const Slot& x = slots[a];
  const Slot& y = slots[b];
  // Slots with a waiting note come last, so one is taken again only when every slot has one; then
  // the oldest waiting note is the one replaced.
  const bool xp = x.pending != kNoNote, yp = y.pending != kNoNote;
  if (xp != yp) return !xp;
  if (xp) return registry.entry(x.pending).stamp < registry.entry(y.pending).stamp;
  // Release outranks loudness: a releasing voice at level 0.9 goes before a sustained one at 0.1.
  // If both or neither are releasing, the quieter goes first, then the older stamp.
  const bool xr = x.voice.amp.stage == EnvelopeState::kRelease, yr = y.voice.amp.stage == EnvelopeState::kRelease;
  if (xr != yr) return xr;
  if (x.voice.amp.level != y.voice.amp.level) return x.voice.amp.level < y.voice.amp.level;
  const uint64_t sx = x.current != kNoNote ? registry.entry(x.current).stamp : 0;
  const uint64_t sy = y.current != kNoNote ? registry.entry(y.current).stamp : 0;
  return sx < sy;
}

// heap maps a position to a slot and heap_position maps the slot back; fix_heap finds a slot
// through the second, so both must change together.
void VoicePool::swap_heap(uint32_t p, uint32_t q) {
  const uint32_t a = heap[p], b = heap[q];
  heap[p] = b;
  heap[q] = a;
  heap_position[b] = p;
  heap_position[a] = q;
}

void VoicePool::ensure_heap() {
  if (heap_valid) return;
  for (uint32_t i = 0; i < voice_count; ++i) heap[i] = heap_position[i] = i;
  // Positions with children are sifted from the last to the root; with 5 voices those are 1 and 0.
  if (voice_count > 1)
    for (uint32_t p = voice_count / 2; p-- > 0;) down(p);
  heap_valid = true;
}

void VoicePool::down(uint32_t p) {
  for (;;) {
    const uint32_t l = 2 * p + 1;
    if (l >= voice_count) return;
    uint32_t c = l;
    if (l + 1 < voice_count && before(heap[l + 1], heap[l])) c = l + 1;
    if (!before(heap[c], heap[p])) return;
    swap_heap(p, c);
    p = c;
  }
}

// Restores the order after the rank of slot s alone has changed: the slot climbs while it ranks
// before its parent, then sinks as far as needed. Changes to several slots at once need heap_valid
// cleared instead.
void VoicePool::fix_heap(uint32_t s) {
  if (!heap_valid || s >= voice_count) return;
  uint32_t p = heap_position[s];
  while (p > 0 && before(heap[p], heap[(p - 1) / 2])) {
    swap_heap(p, (p - 1) / 2);
    p = (p - 1) / 2;
  }
  down(p);
}

void VoicePool::pitch_catch_up(Voice& voice, const Performance& performance, const PreparedSources& sources) const {
  voice.perform(performance, sources, Voice::kAllSources, prepared_modulation->active_mask());
}

// The voice sounding on the slot is left as it is. pending must be cleared before fix_heap, which
// ranks by it.
void VoicePool::discard_pending(Slot& slot) {
  if (slot.pending == kNoNote) return;
  registry.unbind(slot.pending);
  slot.pending = kNoNote;
  fix_heap(static_cast<uint32_t>(&slot - slots));
}

// The slot's former current note must be unbound by now, because current is overwritten here
// without touching that note's entry.
void VoicePool::start_pending(uint32_t s, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                              uint64_t clock) {
  Slot& slot = slots[s];
  if (slot.pending == kNoNote) return;
  const uint32_t note = slot.pending;
  slot.current = note;
  slot.pending = kNoNote;
  NoteRegistry::Entry& e = registry.entry(note);
  e.voice = s;
  e.pending = 0;
  // Stamps begin at 1, so the first note passes 0 here.
  slot.voice.start(e.address, e.performance, *prepared_modulation, *prepared_envelopes, *prepared_filter,
                   *prepared_lfos, resources, sources, seed, e.stamp - 1, clock);
  pitch_catch_up(slot.voice, e.performance, sources);
}

void VoicePool::start_poly(uint32_t note, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                           uint64_t clock, uint32_t control_period) {
  uint32_t s;
  // Taking the lowest free slot keeps slots_used, the bound of the per-slot loops, small: a mask
  // of 0b0110 gives slot 1 and leaves 0b0100.
  if (free_mask != 0) {
    s = static_cast<uint32_t>(std::countr_zero(free_mask));
    free_mask &= free_mask - 1;
    heap_valid = false;
  } else {
    ensure_heap();
    s = heap[0];
    ++steal_count;
  }
  if (s + 1 > slots_used) slots_used = s + 1;
  Slot& slot = slots[s];
  // When every slot has a waiting note, the stolen one still holds its own; that note loses its
  // place here before the new one takes it.
  discard_pending(slot);
  NoteRegistry::Entry& e = registry.entry(note);
  slot.pending = note;
  slot.pending_velocity = e.performance.velocity;
  e.voice = s;
  e.pending = 1;
  // On a sounding slot the note waits until render sees the shortened voice end; on a silent slot
  // it starts within this call.
  if (slot.voice.sounding()) slot.voice.shorten_release(control_period);
  else start_pending(s, resources, sources, seed, clock);
  fix_heap(s);
}

bool VoicePool::hold_holds(const ZS_NoteAddress& a) const {
  for (uint32_t h = 0; h < hold_count; ++h) {
    const HoldEntry& e = holds[h];
    if (scope_contains(e.source_key, e.group, e.channel, a.source_key, a.group, a.channel)) return true;
  }
  return false;
}

// A slot without a current note has no entry to read, so it releases with default performance
// values.
void VoicePool::release_voice(Slot& slot) {
  static const Performance kResting{};
  const Performance& p = slot.current != kNoNote ? registry.entry(slot.current).performance : kResting;
  slot.voice.release(*prepared_envelopes, *prepared_modulation, p);
}

// In the single-voice modes this just lifts the key, and the settle_mono call that follows decides
// what slot 0 does. In Poly a pedal keeps the note bound and sounding until pedal_up; notes with a
// nonzero note_flag ignore pedals.
void VoicePool::off(uint32_t note, double release_velocity) {
  NoteRegistry::Entry& e = registry.entry(note);
  e.performance.release_velocity = release_velocity;
  const uint32_t s = e.voice;
  const bool pending = e.pending != 0;
  const ZS_NoteAddress address = e.address;
  registry.key_up(note);  // may free the entry: `e` is not read after this
  if (mode != 0 || s == kNoSlot) return;
  if (address.note_flag == 0 && hold_holds(address)) return;
  Slot& slot = slots[s];
  // A key released before its note has started drops the note unheard, while the old sound on the
  // slot runs to its end.
  if (pending) {
    registry.unbind(note);
    slot.pending = kNoNote;
  } else {
    release_voice(slot);
  }
  fix_heap(s);
}

void VoicePool::select_mono(uint32_t note, bool legato, const Resources& resources, const PreparedSources& sources,
                            uint64_t seed, uint64_t clock) {
  Slot& slot = slots[0];
  // settle_mono also calls this when the newest key has not changed; without this return the
  // playing note would be retargeted to itself.
  if (slot.current == note) return;
  const bool sounding = slot.voice.sounding();
  if (slot.current != kNoNote) registry.unbind(slot.current);
  slot.current = note;
  NoteRegistry::Entry& e = registry.entry(note);
  e.voice = 0;
  e.pending = 0;
  slots_used = 1;
  free_mask &= ~1ull;
  if (sounding) {
    // Mode 1 restarts on each change of note, the other single-voice mode only when the note is
    // not legato. Glide depends on legato alone, so in mode 1 a note played over a held key both
    // glides and restarts.
    const bool restart = mode == 1 ? true : !legato;
    slot.voice.retarget(e.address, e.performance, sources, *prepared_envelopes, *prepared_lfos, *prepared_modulation,
                        e.stamp - 1, clock, legato ? glide_samples : 0, restart);
  } else {
    slot.voice.start(e.address, e.performance, *prepared_modulation, *prepared_envelopes, *prepared_filter,
                     *prepared_lfos, resources, sources, seed, e.stamp - 1, clock);
    pitch_catch_up(slot.voice, e.performance, sources);
  }
}

void VoicePool::settle_mono(const Resources& resources, const PreparedSources& sources, uint64_t seed,
                            uint64_t clock) {
  if (mode == 0) return;
  if (registry.held_count() > 0) {
    // The highest stamp wins: with 3, 5 and 8 held, releasing 8 brings back 5.
    uint32_t newest = registry.held(0);
    for (uint32_t p = 1; p < registry.held_count(); ++p) {
      const uint32_t n = registry.held(p);
      if (registry.entry(n).stamp > registry.entry(newest).stamp) newest = n;
    }
    select_mono(newest, slots[0].voice.sounding(), resources, sources, seed, clock);
    return;
  }
  Slot& slot = slots[0];
  if (!slot.voice.sounding()) return;
  // With no key left down, a pedal can keep the last note sounding; pedal_up releases it later.
  if (slot.current != kNoNote) {
    const ZS_NoteAddress& a = registry.entry(slot.current).address;
    if (a.note_flag == 0 && hold_holds(a)) return;
  }
  release_voice(slot);
}

// Silences voices at once, without a release. next_stamp and steal_count are kept; scope_event
// resets them itself.
void VoicePool::clear() {
  for (uint32_t s = 0; s < slots_used; ++s) {
    Slot& slot = slots[s];
    slot.voice.clear();
    slot.current = slot.pending = kNoNote;
    slot.pending_velocity = 0.0;
  }
  registry.clear();
  channels.reset(0, kAny, kAny, true);
  slots_used = 0;
  hold_count = 0;
  heap_valid = false;
  free_mask = all_slots();
}

void VoicePool::stop(bool sequencer_only) {
  // Goes backward because key_up takes notes out of the held list while it is being read.
  for (uint32_t p = registry.held_count(); p-- > 0;) {
    const uint32_t n = registry.held(p);
    if (!sequencer_only || registry.entry(n).address.note_flag != 0) registry.key_up(n);
  }
  // Computed after the loop above, so it sees just the keys that remain down; while there are
  // some, slot 0 is not released here.
  const bool mono_keys = sequencer_only && mode != 0 && registry.held_count() > 0;
  for (uint32_t s = 0; s < slots_used; ++s) {
    Slot& slot = slots[s];
    if (slot.pending != kNoNote &&
        (!sequencer_only || registry.entry(slot.pending).address.note_flag != 0)) {
      registry.unbind(slot.pending);
      slot.pending = kNoNote;
      fix_heap(s);
    }
    if (mono_keys) continue;
    // Pedals are not consulted, so sustained notes release as well.
    if (slot.voice.sounding() && (!sequencer_only || slot.voice.address.note_flag != 0)) release_voice(slot);
  }
  if (!sequencer_only) hold_count = 0;
  heap_valid = false;
}

void VoicePool::configure(const Resources& resources, const PreparedSources& sources, uint64_t clock,
                          uint32_t ramp_frames) {
  for (uint32_t s = 0; s < slots_used; ++s) {
    Voice& v = slots[s].voice;
    if (v.sounding()) v.mixer.configure(resources, sources, v.key(), v.pitch - v.key(), clock, ramp_frames);
  }
}

// Copies the channel's values into the active notes in scope, except those that a note expression
// has set on the note itself: bits 1, 2 and 4 of override_mask guard pitch, pressure and timbre.
// Mod wheel and expression always follow the channel.
void VoicePool::refresh(uint64_t source_key, uint32_t group, uint32_t channel, const PreparedSources& sources,
                        bool clear_overrides) {
  for (uint32_t p = 0; p < registry.active_count(); ++p) {
    const uint32_t n = registry.active(p);
    NoteRegistry::Entry& e = registry.entry(n);
    const ZS_NoteAddress& a = e.address;
    if (!scope_contains(source_key, group, channel, a.source_key, a.group, a.channel)) continue;
    Performance& perf = e.performance;
    if (clear_overrides) perf.override_mask = 0;
    const ChannelPerformance::Channel* c = channels.find(a.source_key, a.group, a.channel);
    // A channel without an entry counts as at rest, so its notes go back to default values instead
    // of keeping old ones.
    const ChannelPerformance::Channel resting{};
    if (c == nullptr) c = &resting;
    if (!(perf.override_mask & 1u)) perf.pitch = c->bend;
    if (!(perf.override_mask & 2u)) perf.pressure = c->pressure;
    if (!(perf.override_mask & 4u)) perf.timbre = c->timbre;
    perf.mod_wheel = c->mod_wheel;
    perf.expression = c->expression;
    // A pending note just stores the values; start_pending reads them when it starts the voice.
    if (e.voice != kNoSlot && !e.pending) pitch_catch_up(slots[e.voice].voice, perf, sources);
  }
}

}  // namespace zendri_synth::dsp
