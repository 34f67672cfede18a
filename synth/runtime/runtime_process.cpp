// One block of the runtime: the caller's block checked, a prepared core
// adopted, events, raw MIDI and transport segments merged by frame through
// the stream adapters, the playing core rendered and the read-back filled.
// Audio thread; nothing allocates, locks or blocks.
#include <algorithm>

#include "synth/runtime/runtime.h"

namespace zendri_synth::plugin {
namespace {

// Takes a block through validation, generation adoption, merging, rendering and adapter
// synchronisation, then fills the read-back and publishes a snapshot. Merging is needed only when
// the runtime has MIDI streams; without them the caller's events go straight to the player. Once
// the block and read-back pointers are accepted on an active runtime, refusals share one handler
// that resets the player and adapters, so a block that fails halfway leaves no notes behind. The
// sidechain entry and the plain entry both end in the same function.
constexpr uint32_t kEnd = 0xFFFFFFFFu;

uint32_t event_group(const ZS_Event& e, bool& has) {
  has = true;
  switch (e.kind) {
    case ZS_EVENT_NOTE_ON:
    case ZS_EVENT_NOTE_OFF:
    case ZS_EVENT_NOTE_EXPRESSION:
    case ZS_EVENT_NOTE_ON_ZERO:
    case ZS_EVENT_NOTE_CHOKE:
      return e.note.address.group;
    case ZS_EVENT_CONTROLLER:
      return e.controller.group;
    case ZS_EVENT_ALL_NOTES_OFF:
    case ZS_EVENT_ALL_SOUND_OFF:
      // Channel 16 addresses every channel, so such an event is not claimed by one stream; it
      // passes the ownership check and merge applies it to the adapters.
      if (e.scope.channel == 16) has = false;
      return e.scope.group;
    case ZS_EVENT_RESET_CONTROLLERS:
      return e.scope.group;
    case ZS_EVENT_BEND_RANGE:
      return e.bend_range.group;
    default:
      has = false;
      return 0;
  }
}

uint64_t event_source(const ZS_Event& e) {
  switch (e.kind) {
    case ZS_EVENT_CONTROLLER: return e.controller.source_key;
    case ZS_EVENT_ALL_NOTES_OFF:
    case ZS_EVENT_ALL_SOUND_OFF:
    case ZS_EVENT_RESET_CONTROLLERS: return e.scope.source_key;
    case ZS_EVENT_BEND_RANGE: return e.bend_range.source_key;
    default: return e.note.address.source_key;
  }
}

// The code goes into the read-back and the status back to the caller, so one refusal status can
// carry different causes.
struct Outcome {
  uint32_t code;
  uint32_t status;
};

// Merges the block into the runtime's event buffer; {0, 0} on success.
Outcome merge(ZS_Runtime& r, const ZS_RuntimeBlock& b, bool stale) {
  r.events.clear();
  // A stale block loses its notes and raw MIDI but keeps its segments, so stops and jumps still
  // reach the adapters.
  const uint32_t event_count = stale ? 0 : b.event_count, raw_count = stale ? 0 : b.raw_count;
  uint32_t e = 0, m = 0, s = 0;
  const uint32_t streams = r.config.streams;
  while (e < event_count || m < raw_count || s < b.segment_count) {
    const uint32_t ef = e < event_count ? b.events[e].frame : kEnd;
    const uint32_t mf = m < raw_count ? b.raw[m].frame : kEnd;
    const uint32_t sf = s < b.segment_count ? b.segments[s].start_frame : kEnd;
    // Segments win ties. With a segment, an event and a raw entry all at frame 10, the segment
    // goes first, then the event, because the raw test below is strict, then the raw entry.
    if (s < b.segment_count && sf <= ef && sf <= mf) {
      const uint32_t flags = b.segments[s++].flags;
      for (uint32_t i = 0; i < streams; ++i) {
        if (flags & ZS_TRANSPORT_JUMP) r.adapters[i].release_notes();
        else if (flags & ZS_TRANSPORT_STOPPED) r.adapters[i].stop();
      }
      continue;
    }
    // An exhausted event list counts as kEnd, above any valid frame, so remaining raw entries are
    // taken here and the code below always has an event to read.
    if (m < raw_count && mf < ef) {
      const ZS_RawMidi& raw = b.raw[m++];
      MidiAdapter& a = r.adapters[raw.stream];
      const uint32_t result = raw.protocol == 1
                                  ? a.midi1(raw.data.bytes, raw.length, raw.frame, b.frames, r.events)
                                  : a.ump(raw.data.words, raw.length, raw.frame, b.frames, r.events);
      // Results 0 and 1 both let the block go on; a skipped system message is not a failure.
      if (result <= 1) continue;
      return result == kMidiFull ? Outcome{15, ZS_STATUS_TOO_MANY} : Outcome{5, ZS_STATUS_REFUSED};
    }
    const ZS_Event& ev = b.events[e++];
    if (belongs_to_raw(r, ev)) return {5, ZS_STATUS_REFUSED};
    if (ev.kind == ZS_EVENT_ALL_NOTES_OFF || ev.kind == ZS_EVENT_ALL_SOUND_OFF) {
      const bool notes_off = ev.kind == ZS_EVENT_ALL_NOTES_OFF;
      for (uint32_t i = 0; i < streams; ++i) {
        MidiAdapter& a = r.adapters[i];
        // Source key 0 addresses all sources, so every stream adapter follows.
        if (ev.scope.source_key == 0) {
          if (notes_off) a.stop();
          else a.reset();
        } else if (ev.scope.channel == 16 && a.source_key() == ev.scope.source_key &&
                   (ev.scope.group == 16 || ev.scope.group == a.group())) {
          if (notes_off) a.stop();
          else a.release_notes();
        }
      }
    }
    // The event is pushed after the adapters have been updated, and raw messages write to the same
    // buffer, so the output stays in merge order.
    if (r.events.push(ev, b.frames) != 0) return {15, ZS_STATUS_TOO_MANY};
  }
  return {0, 0};
}

}  // namespace

bool belongs_to_raw(const ZS_Runtime& r, const ZS_Event& e) {
  const uint32_t streams = r.config.streams;
  if (streams == 0) return false;
  // A controller reset for all sources would also touch the streams' controllers, so it is refused
  // whenever streams exist.
  if (e.kind == ZS_EVENT_RESET_CONTROLLERS && e.scope.source_key == 0) return true;
  bool has = false;
  const uint32_t group = event_group(e, has);
  if (!has) return false;
  const uint64_t source = event_source(e);
  for (uint32_t i = 0; i < streams; ++i) {
    const ZS_MidiStream& s = r.config.stream_bindings[i];
    if (s.source_key == source && s.group == group) return true;
  }
  return false;
}

uint32_t process_sidechain(ZS_Runtime* r, const ZS_RuntimeBlock* b, ZS_RuntimeReadback* readback,
                           const float* side_left, const float* side_right) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  // The block's fields can't be relied on here, so only the runtime is reset; neither outputs nor
  // read-back are written.
  if (b == nullptr || readback == nullptr || b->size != sizeof(ZS_RuntimeBlock)) {
    if (r->active) {
      r->player.reset();
      for (uint32_t i = 0; i < r->config.streams; ++i) r->adapters[i].reset();
      r->events.clear();
    }
    return ZS_STATUS_BAD_ARGUMENT;
  }
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  bool buffers_ok = false;
  auto fail = [&](uint32_t code, uint32_t status) {
    r->player.reset();
    for (uint32_t i = 0; i < r->config.streams; ++i) r->adapters[i].reset();
    r->events.clear();
    // Outputs are silenced only once their size and pointers have passed; an oversized block
    // leaves them untouched.
    if (buffers_ok && b->frames > 0) {
      std::fill(b->left, b->left + b->frames, 0.0f);
      std::fill(b->right, b->right + b->frames, 0.0f);
    }
    r->readback(*readback, code);
    r->publish_snapshot(code);
    return status;
  };
  const uint32_t frames = b->frames;
  if (frames > r->config.max_frames) return fail(3, ZS_STATUS_BAD_ARGUMENT);
  if (frames > 0 && (b->left == nullptr || b->right == nullptr || buffers_overlap(b->left, b->right, frames)))
    return fail(2, ZS_STATUS_BAD_ARGUMENT);
  buffers_ok = true;
  // Each count is bounded before the sum is taken, so the addition cannot wrap.
  if (b->reserved != 0 || b->event_count > ZS_MAX_EVENTS || b->raw_count > ZS_MAX_EVENTS ||
      b->event_count + b->raw_count > ZS_MAX_EVENTS || (b->raw_count > 0 && b->raw == nullptr))
    return fail(4, ZS_STATUS_REFUSED);
  if (zs_v1_validate_events(b->events, b->event_count, frames) != 0) return fail(4, ZS_STATUS_REFUSED);
  if (zs_v1_validate_transport(b->segments, b->segment_count, frames, r->config.sample_rate) != 0)
    return fail(12, ZS_STATUS_REFUSED);
  // Merge relies on raw entries being in frame order and on stream indices being in range.
  for (uint32_t i = 0; i < b->raw_count; ++i) {
    const ZS_RawMidi& m = b->raw[i];
    if (m.frame >= frames || m.stream >= r->config.streams || m.length < 1 || m.length > 4 ||
        (m.protocol != 1 && m.protocol != 2) || (i > 0 && m.frame < b->raw[i - 1].frame))
      return fail(4, ZS_STATUS_REFUSED);
  }
  // Adoption comes before the comparison: a block expecting generation 1 is stale if 2 is adopted
  // here. An expected generation of 0 accepts either.
  const uint64_t g = r->begin_block();
  const bool stale = b->expected_generation != 0 && b->expected_generation != g;
  const ZS_Event* events = stale ? nullptr : b->events;
  uint32_t count = stale ? 0 : b->event_count;
  if (r->config.streams > 0) {
    const Outcome merged = merge(*r, *b, stale);
    if (merged.code != 0) return fail(merged.code, merged.status);
    events = r->events.events();
    count = r->events.count();
  }
  const uint32_t c = r->player.process(b->left, b->right, frames, events, count, g, b->segments, b->segment_count,
                                       side_left, side_right);
  // A stale result from the player is no failure; the outcome below comes from this function's own
  // comparison.
  if (c != 0 && c != PatchPlayer::kStale) return fail(c, ZS_STATUS_CORE_FAILED);
  // Rendering may end voices, and the adapters learn of it here.
  for (uint32_t i = 0; i < r->config.streams; ++i) r->adapters[i].synchronize(r->player.playing_core());
  const uint32_t outcome = stale ? 14 : 0;
  r->readback(*readback, outcome);
  r->publish_snapshot(outcome);
  return stale ? ZS_STATUS_STALE_GENERATION : ZS_STATUS_OK;
}

uint32_t process(ZS_Runtime* r, const ZS_RuntimeBlock* b, ZS_RuntimeReadback* readback) {
  return process_sidechain(r, b, readback, nullptr, nullptr);
}

uint32_t sidechain_process(ZS_Runtime* r, const ZS_RuntimeBlock* b, const ZS_SidechainInput* input,
                           ZS_RuntimeReadback* readback) {
  if (input == nullptr) return process_sidechain(r, b, readback, nullptr, nullptr);
  if (input->size == sizeof(ZS_SidechainInput) && input->flags == 0)
    return process_sidechain(r, b, readback, input->left, input->right);
  if (b == nullptr) return process_sidechain(r, nullptr, readback, nullptr, nullptr);
  // Setting the reserved word on a copy sends a malformed sidechain through the normal refusal
  // path, which resets the runtime and silences the outputs, without changing the caller's block.
  ZS_RuntimeBlock refused = *b;
  refused.reserved = 1;
  return process_sidechain(r, &refused, readback, nullptr, nullptr);
}

}  // namespace zendri_synth::plugin
