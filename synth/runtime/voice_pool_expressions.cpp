// The single-pass renderer of blocks made only of per-note expressions:
// each voice is cut only at the frames of its own note's events instead of
// at every event of the block. The events take effect exactly as the
// ordinary loop applies them; only the span boundaries differ, and a voice
// renders the same samples however its spans are cut.
#include <algorithm>

#include "synth/runtime/voice_pool.h"

namespace zendri_synth::dsp {

namespace {

constexpr uint16_t kNoEvent = ZS_MAX_EVENTS;
constexpr uint32_t kMemo = 64;

bool same_address(const ZS_NoteAddress& a, const ZS_NoteAddress& b) {
  return a.source_key == b.source_key && a.note_serial == b.note_serial && a.group == b.group &&
         a.channel == b.channel && a.note == b.note && a.note_flag == b.note_flag;
}

}  // namespace

bool VoicePool::render_expressions(float* left, float* right, uint32_t frames, const ZS_Event* events,
                                   uint32_t count, const PreparedSources& sources, uint64_t seed, uint64_t clock,
                                   const Transport& transport) {
  PreparedModulation& modulation = *prepared_modulation;
  if (count < 16 || count > ZS_MAX_EVENTS || prepared_envelopes->amp_sustain == 0.0 ||
      (modulation.active_mask() & kEnvelopeSlots) != 0)
    return false;
  for (uint32_t i = 0; i < count; ++i)
    if (events[i].kind != ZS_EVENT_NOTE_EXPRESSION || events[i].expression.address.note_serial == 0 ||
        events[i].frame >= frames)
      return false;
  for (uint32_t s = 0; s < slots_used; ++s)
    if (slots[s].pending != kNoNote || slots[s].voice.amp.stage == EnvelopeState::kRelease) return false;

  PreparedLfos& lfos = *prepared_lfos;
  modulation.set_time(clock);
  lfos.seed = seed;
  lfos.position(clock, transport);
  lfos.span(clock, 0, frames, transport);

  // Events sorted to their voices through per-slot queues linked by index.
  uint16_t head[kSlots], tail[kSlots], next[ZS_MAX_EVENTS];
  uint32_t memo_event[kMemo], memo_note[kMemo];
  std::fill(head, head + kSlots, kNoEvent);
  std::fill(memo_event, memo_event + kMemo, ZS_MAX_EVENTS);
  for (uint32_t i = 0; i < count; ++i) {
    const ZS_EventExpression& x = events[i].expression;
    const ZS_NoteAddress& a = x.address;
    const uint64_t k = a.note_serial;
    const uint32_t bucket = static_cast<uint32_t>((k ^ (k >> 4) ^ (k >> 10)) % kMemo);
    uint32_t n;
    if (memo_event[bucket] != ZS_MAX_EVENTS && same_address(events[memo_event[bucket]].expression.address, a)) {
      n = memo_note[bucket];
    } else {
      n = registry.lookup(a.source_key, a.note_serial, a.note_flag);
      if (n != kNoNote) {
        const ZS_NoteAddress& b = registry.entry(n).address;
        if (b.group != a.group || b.channel != a.channel || b.note != a.note) n = kNoNote;
      }
      memo_event[bucket] = i;
      memo_note[bucket] = n;
    }
    if (n == kNoNote || x.expression > 3) continue;
    const uint32_t s = registry.entry(n).voice;
    if (s == kNoSlot) {
      express(n, x.expression, x.value, sources);
      continue;
    }
    next[i] = kNoEvent;
    if (head[s] == kNoEvent) head[s] = static_cast<uint16_t>(i);
    else next[tail[s]] = static_cast<uint16_t>(i);
    tail[s] = static_cast<uint16_t>(i);
  }

  std::fill(left, left + frames, 0.0f);
  std::fill(right, right + frames, 0.0f);
  const float g = gain();
  Stereo scratch[SourceMixer::kMaxSpan];
  // Renders slot s from w up to f; false when its voice finished on the way.
  auto run = [&](uint32_t s, uint32_t& w, uint32_t f) {
    Slot& slot = slots[s];
    while (w < f) {
      const uint32_t n = slot.voice.render(scratch, f - w, sources, *prepared_envelopes, *prepared_filter, lfos,
                                           modulation, registry.entry(slot.current).performance, clock + w,
                                           lfos.beats.data() + w);
      add_voice(left + w, right + w, scratch, n, g);
      w += n;
      if (!slot.voice.sounding()) {
        voice_ended(s);
        if (s < voice_count) free_mask |= 1ull << s;
        for (uint16_t i = head[s]; i != kNoEvent; i = next[i]) apply_expression(events[i], sources);
        head[s] = kNoEvent;
        return false;
      }
      if (n == 0) return false;
    }
    return true;
  };
  for (uint32_t h = 0; h < frames;) {
    const uint64_t t = clock + h;
    const uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(frames, h + (32 - t % 32)));
    for (uint32_t s = 0; s < slots_used; ++s) {
      Slot& slot = slots[s];
      if (!slot.voice.sounding() || slot.current == kNoNote) continue;
      uint32_t w = h;
      bool alive = true;
      while (alive && head[s] != kNoEvent && events[head[s]].frame < e) {
        // A voice that ends on the way hands this event and the rest of its
        // queue to the note as plain expression events.
        alive = run(s, w, events[head[s]].frame);
        if (!alive) break;
        const ZS_EventExpression& x = events[head[s]].expression;
        head[s] = next[head[s]];
        express(slot.current, x.expression, x.value, sources);
      }
      if (alive) run(s, w, e);
    }
    h = e;
  }
  // Events of voices that were silent from the start of a chunk on.
  for (uint32_t s = 0; s < slots_used; ++s)
    for (uint16_t i = head[s]; i != kNoEvent; i = next[i]) apply_expression(events[i], sources);
  heap_valid = false;
  return true;
}

}  // namespace zendri_synth::dsp
