// The two block checks. Every rule is written so that a NaN fails it (ranges
// are tested as "lo <= x && x <= hi"), and -0.0 passes where 0 does.
#include <cmath>

#include "synth/runtime/records.h"
#include "synth/state/parameters.h"
#include "synth/state/patch.h"

namespace {

// The runtime's step record is the patch model's step, byte for byte.
static_assert(sizeof(ZS_RuntimeStep) == sizeof(zendri_synth::state::Step) &&
              offsetof(ZS_RuntimeStep, gate) == offsetof(zendri_synth::state::Step, gate));
static_assert(sizeof(ZS_RuntimePattern) == sizeof(zendri_synth::state::Pattern));

bool in_range(double x, double lo, double hi) { return lo <= x && x <= hi; }

// Source key 0 is refused because in an event scope it stands for every source, and a note must
// come from one.
bool address_valid(const ZS_NoteAddress& a) {
  return a.source_key != 0 && a.group <= 15 && a.channel <= 15 && a.note <= 127 && a.note_flag <= 1;
}

bool parameter_known(uint32_t id) { return zendri_synth::parameter_row(id) != zendri_synth::kNoRow; }

// Scope of kinds 7..9: source key 0 means every source, then group and channel must be 0.
bool scope_valid(const ZS_EventScope& s) {
  // A scope's group and channel may go up to 16, one above the 15 that a note address allows.
  if (s.group > 16 || s.channel > 16) return false;
  return s.source_key != 0 || (s.group == 0 && s.channel == 0);
}

// Returns 0 for an accepted body, else a nonzero status. The header fields and the frame order are
// left to `zs_v1_validate_events`.
uint32_t event_status(const ZS_Event& e) {
  constexpr uint32_t refused = ZS_STATUS_REFUSED;
  switch (e.kind) {
    case ZS_EVENT_NOTE_ON:
      // Velocity 0 fails here and passes only under the kind `ZS_EVENT_NOTE_ON_ZERO`, so an
      // accepted note-on has a positive velocity.
      return address_valid(e.note.address) && e.note.velocity > 0.0 && e.note.velocity <= 1.0 ? 0 : refused;
    case ZS_EVENT_NOTE_OFF:
      return address_valid(e.note.address) && in_range(e.note.velocity, 0.0, 1.0) ? 0 : refused;
    case ZS_EVENT_NOTE_ON_ZERO:
    case ZS_EVENT_NOTE_CHOKE:
      return address_valid(e.note.address) && e.note.velocity == 0.0 ? 0 : refused;
    case ZS_EVENT_CONTROLLER: {
      const ZS_EventController& c = e.controller;
      if (c.source_key == 0 || (c.resolution != 1 && c.resolution != 2) || c.group > 15 || c.channel > 15 ||
          c.controller > 2)
        return refused;
      // Only controller 0 uses `number`; for 1 and 2 it must be 0.
      if (c.controller == 0 ? c.number > 127 : c.number != 0) return refused;
      // At resolution 1 the limit is 14 bits for controller 1 and 7 bits for the others: value 128
      // passes for controller 1 and is refused for controller 0. Resolution 2 sets no limit here.
      if (c.resolution == 1 && c.value > (c.controller == 1 ? 16383u : 127u)) return refused;
      return 0;
    }
    case ZS_EVENT_NOTE_EXPRESSION: {
      const ZS_EventExpression& x = e.expression;
      if (!address_valid(x.address) || x.expression > 3) return refused;
      // Expression 0 has its own signed range: 12.0 passes there and is refused for 1 to 3.
      const bool ok = x.expression == 0 ? in_range(x.value, -192.0, 192.0) : in_range(x.value, 0.0, 1.0);
      return ok ? 0 : refused;
    }
    case ZS_EVENT_PARAMETER: {
      const ZS_EventParameter& p = e.parameter;
      if (!parameter_known(p.parameter_id) || p.origin > 3) return refused;
      // The parameter's own check decides on the value, and its status goes back to the caller
      // unchanged.
      return static_cast<uint32_t>(zs_v1_validate_parameter(p.parameter_id, p.value));
    }
    case ZS_EVENT_GESTURE_BEGIN:
    case ZS_EVENT_GESTURE_END: {
      const ZS_EventParameter& p = e.parameter;
      return parameter_known(p.parameter_id) && p.origin <= 3 && p.gesture != 0 && p.value == 0.0 ? 0 : refused;
    }
    case ZS_EVENT_ALL_NOTES_OFF:
    case ZS_EVENT_ALL_SOUND_OFF:
    case ZS_EVENT_RESET_CONTROLLERS:
      return scope_valid(e.scope) ? 0 : refused;
    case ZS_EVENT_BEND_RANGE: {
      const ZS_EventBendRange& b = e.bend_range;
      return b.source_key != 0 && b.group <= 15 && b.channel <= 15 && in_range(b.semitones, 0.0, 96.0) ? 0
                                                                                                          : refused;
    }
    default:
      return refused;
  }
}

// At 2^50, the difference of two positions stays within 2^51, so it cannot overflow int64_t and
// converts to double exactly.
constexpr int64_t kPositionLimit = int64_t{1} << 50;
// This is 2^32 frames, about 24.9 hours at 48000 Hz.
constexpr double kDistanceLimit = 4294967296.0;

bool rate_supported(double rate) { return rate == 44100.0 || rate == 48000.0 || rate == 96000.0; }

// One segment over a span of n frames: true when it obeys every rule.
bool segment_valid(const ZS_TransportSegment& s, uint32_t n, double rate) {
  if (n == 0 || !rate_supported(rate) || s.flags >= 1024) return false;
  if (s.position > kPositionLimit || s.position < -kPositionLimit) return false;
  if (s.tempo_origin > kPositionLimit || s.tempo_origin < -kPositionLimit) return false;
  if (!in_range(s.beat, -1e9, 1e9) || !std::isfinite(s.tempo) || !std::isfinite(s.tempo_slope) ||
      !std::isfinite(s.loop_start) || !std::isfinite(s.loop_end))
    return false;
  const uint32_t f = s.flags;
  // The flags form a chain: beat needs tempo, and tempo needs position. The loop test below asks
  // only for beat and so gets all three.
  if ((f & ZS_TRANSPORT_BEAT) && !(f & ZS_TRANSPORT_TEMPO)) return false;
  if ((f & ZS_TRANSPORT_TEMPO) && !(f & ZS_TRANSPORT_POSITION)) return false;
  // Fields whose flag is off must be zero, here and in the branches below.
  if (!(f & ZS_TRANSPORT_POSITION) && (s.position != 0 || s.tempo_origin != 0)) return false;
  if (f & ZS_TRANSPORT_TEMPO) {
    if (!(f & ZS_TRANSPORT_BEAT) && s.beat != 0.0) return false;
    // Subtract as integers before converting; the limits tested above keep this exact.
    const double distance = static_cast<double>(s.position - s.tempo_origin);
    if (distance > kDistanceLimit || distance < -kDistanceLimit) return false;
    if (!in_range(s.tempo, 1.0, 1000.0)) return false;
    // The tempo must hold at the first frame and at the frame just after the last.
    const double first = s.tempo + s.tempo_slope * distance;
    // Tempo is linear in frames, so testing both ends covers those between. With tempo 999, slope
    // 0.01, distance 0 and 512 frames, `after` is 1004.12 and the segment is refused.
    const double after = s.tempo + s.tempo_slope * (static_cast<double>(n) + distance);
    if (!in_range(first, 1.0, 1000.0) || !in_range(after, 1.0, 1000.0)) return false;
  } else if (s.tempo_origin != 0 || s.tempo != 0.0 || s.tempo_slope != 0.0 || s.beat != 0.0) {
    return false;
  }
  if (f & ZS_TRANSPORT_LOOP) {
    if (!(f & ZS_TRANSPORT_BEAT) || !(s.loop_start < s.loop_end) || !in_range(s.loop_start, -1e9, 1e9) ||
        !in_range(s.loop_end, -1e9, 1e9))
      return false;
  } else if (s.loop_start != 0.0 || s.loop_end != 0.0) {
    return false;
  }
  if (f & ZS_TRANSPORT_METER) {
    const uint32_t num = s.meter_numerator, den = s.meter_denominator;
    // The mask test accepts powers of two: 8 & 7 is 0, while 6 & 5 is 4. Zero would pass it too,
    // so `den < 1` has to be tested as well.
    if (num < 1 || num > 32 || den < 1 || den > 32 || (den & (den - 1)) != 0) return false;
  } else if (s.meter_numerator != 0 || s.meter_denominator != 0) {
    return false;
  }
  // Both flags may be off, but not both on.
  if ((f & ZS_TRANSPORT_PLAYING) && (f & ZS_TRANSPORT_STOPPED)) return false;
  if ((f & ZS_TRANSPORT_STARTED) && !(f & ZS_TRANSPORT_PLAYING)) return false;
  if ((f & ZS_TRANSPORT_LOOP_RESTART) && !(f & ZS_TRANSPORT_LOOP)) return false;
  return true;
}

}  // namespace

extern "C" {

uint32_t zs_v1_validate_events(const ZS_Event* events, uint32_t count, uint32_t frames) {
  // The count is tested before the pointer, so too large a count gives this status even with a
  // null array.
  if (count > ZS_MAX_EVENTS) return ZS_STATUS_TOO_MANY;
  // An empty list may come with a null pointer and zero frames.
  if (frames > ZS_MAX_BLOCK_FRAMES || (count != 0 && (events == nullptr || frames == 0)))
    return ZS_STATUS_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    const ZS_Event& e = events[i];
    // Events on the same frame are allowed; only a step back is refused.
    if (i > 0 && e.frame < events[i - 1].frame) return ZS_STATUS_REFUSED;
    if (e.size != sizeof(ZS_Event) || e.reserved != 0 || e.frame >= frames) return ZS_STATUS_REFUSED;
    if (const uint32_t status = event_status(e)) return status;
  }
  return ZS_STATUS_OK;
}

uint32_t zs_v1_validate_transport(const ZS_TransportSegment* segments, uint32_t count, uint32_t frames,
                                  double sample_rate) {
  if (count > ZS_MAX_SEGMENTS) return ZS_STATUS_TOO_MANY;
  if (frames > ZS_MAX_BLOCK_FRAMES || !rate_supported(sample_rate) ||
      (count != 0 && (segments == nullptr || frames == 0)))
    return ZS_STATUS_BAD_ARGUMENT;
  if (count == 0) return ZS_STATUS_OK;
  // With the first start at 0 and each segment ending where the next begins, the segments cover
  // the block without gaps.
  if (segments[0].start_frame != 0) return ZS_STATUS_REFUSED;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t start = segments[i].start_frame;
    // In a block of 512 frames, starts 0 and 200 give spans of 200 and 312.
    const uint32_t end = i + 1 < count ? segments[i + 1].start_frame : frames;
    // Refuses repeated or falling starts, and keeps the unsigned `end - start` below from wrapping
    // or being 0.
    if (end > frames || start >= end) return ZS_STATUS_REFUSED;
    if (!segment_valid(segments[i], end - start, sample_rate)) return ZS_STATUS_REFUSED;
  }
  return ZS_STATUS_OK;
}

}  // extern "C"
