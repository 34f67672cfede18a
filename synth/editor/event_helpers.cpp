// Pure helpers for hosts and adapters that build the runtime's events:
// controller scaling, note-on velocity 0 as a note-off, and the beat at a
// frame of a transport segment. No state; any thread.
#include <cstring>

#include "synth/editor/editor_api.h"

namespace {

// The controller part of an event, from its source key on.
struct ControllerAddress {
  uint64_t source_key;
  uint32_t resolution;
  uint32_t group;
  uint32_t channel;
  uint32_t controller;
  uint32_t number;
};
// Equal distances from source key to number keep this copy in step with ZS_Event, since the caller
// passes only an address inside one.
static_assert(offsetof(ZS_Event, controller.number) - offsetof(ZS_Event, controller.source_key) ==
              offsetof(ControllerAddress, number));

}  // namespace

extern "C" {

// Scales a raw controller value to -1..1 for a bend and 0..1 otherwise. A refused call leaves out
// untouched.
uint32_t zs_v1_controller_value(const void* address, uint32_t raw, double* out) {
  if (address == nullptr || out == nullptr) return ZS_STATUS_REFUSED;
  ControllerAddress a;
  std::memcpy(&a, address, sizeof a);
  // Controller 0 carries a number from 0 to 127; kinds 1 and 2 must have number 0.
  if (a.source_key == 0 || (a.resolution != 1 && a.resolution != 2) || a.group > 15 || a.channel > 15 ||
      a.controller > 2 || (a.controller == 0 ? a.number > 127 : a.number != 0))
    return ZS_STATUS_REFUSED;
  const bool bend = a.controller == 1;
  const double full = a.resolution == 2 ? 4294967295.0 : bend ? 16383.0 : 127.0;
  if (static_cast<double>(raw) > full) return ZS_STATUS_REFUSED;
  const double value = static_cast<double>(raw);
  if (bend) {
    // The two sides of a bend have different lengths, so each is divided by its own. At resolution
    // 1, 0 gives -1, 8192 gives 0 and 16383 gives 8191 / 8191 = 1.
    const double centre = a.resolution == 2 ? 2147483648.0 : 8192.0;
    *out = value < centre ? (value - centre) / centre : (value - centre) / (full - centre);
  } else {
    *out = value / full;
  }
  return ZS_STATUS_OK;
}

uint32_t zs_v1_canonicalize_event(ZS_Event* event, uint32_t frames) {
  if (event == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (event->kind == ZS_EVENT_NOTE_ON && event->note.velocity == 0.0) {
    // The change is validated on a copy, so a refused event keeps its original kind.
    ZS_Event off = *event;
    off.kind = ZS_EVENT_NOTE_OFF;
    const uint32_t status = zs_v1_validate_events(&off, 1, frames);
    if (status == ZS_STATUS_OK) *event = off;
    return status;
  }
  return zs_v1_validate_events(event, 1, frames);
}

uint32_t zs_v1_beat_at(const ZS_TransportSegment* segment, uint32_t frame, double* out, double sample_rate) {
  if (segment == nullptr || out == nullptr || frame > ZS_MAX_BLOCK_FRAMES) return ZS_STATUS_BAD_ARGUMENT;
  if (!(segment->flags & ZS_TRANSPORT_BEAT)) return ZS_STATUS_REFUSED;
  // The segment is validated alone from frame 0, over at least one frame so that frame 0 can be
  // asked for.
  ZS_TransportSegment alone = *segment;
  alone.start_frame = 0;
  if (zs_v1_validate_transport(&alone, 1, frame > 0 ? frame : 1, sample_rate) != ZS_STATUS_OK)
    return ZS_STATUS_REFUSED;
  // Counts frames from the tempo origin, where segment->beat holds. The beat is the integral of
  // the tempo: at 120 and 48000 Hz, 4800 frames add 120 * 4800 / 2880000 = 0.2.
  const double n = static_cast<double>(frame) + static_cast<double>(segment->position - segment->tempo_origin);
  *out = segment->beat + (segment->tempo * n + segment->tempo_slope * n * n / 2.0) / (sample_rate * 60.0);
  return ZS_STATUS_OK;
}

}  // extern "C"
