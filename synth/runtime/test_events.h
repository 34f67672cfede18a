// Builders of valid events and segments for the runtime's tests.
#pragma once

#include <cstring>

#include "synth/runtime/records.h"

namespace zendri_synth::test {

// Zeroes the whole record before stamping size, kind and frame, so a payload field that a test
// leaves alone reads as zero. The other event builders start from this one and fill in their own
// payload; a test can change the returned copy further.
inline ZS_Event event(uint32_t kind, uint32_t frame = 0) {
  ZS_Event e;
  std::memset(&e, 0, sizeof e);
  e.size = sizeof e;
  e.kind = kind;
  e.frame = frame;
  return e;
}

inline ZS_Event note(uint32_t kind, uint32_t frame, uint32_t key, double velocity) {
  ZS_Event e = event(kind, frame);
  // Only the key varies here, so two notes built with the same key, such as an on and its off,
  // carry equal addresses.
  e.note.address = {0x5345515545524e31ull, 7, 0, 0, key, 0};
  e.note.velocity = velocity;
  return e;
}

inline ZS_Event parameter(uint32_t id, double value, uint32_t frame = 0) {
  ZS_Event e = event(ZS_EVENT_PARAMETER, frame);
  e.parameter.parameter_id = id;
  e.parameter.value = value;
  return e;
}

// Takes no frame, so the event falls on frame 0; its source key is fixed at 1.
inline ZS_Event controller(uint32_t resolution, uint32_t controller, uint32_t number, uint32_t value) {
  ZS_Event e = event(ZS_EVENT_CONTROLLER);
  e.controller.source_key = 1;
  e.controller.resolution = resolution;
  e.controller.controller = controller;
  e.controller.number = number;
  e.controller.value = value;
  return e;
}

inline ZS_Event scope(uint32_t kind, uint64_t source, uint32_t group, uint32_t channel) {
  ZS_Event e = event(kind);
  e.scope.source_key = source;
  e.scope.group = group;
  e.scope.channel = channel;
  return e;
}

// A playing segment at 120 BPM with position and tempo.
inline ZS_TransportSegment segment(uint32_t start = 0) {
  ZS_TransportSegment s;
  std::memset(&s, 0, sizeof s);
  s.start_frame = start;
  // The position flag is set with no position written: the zeros from the memset serve as the
  // position, whatever the start frame.
  s.flags = ZS_TRANSPORT_PLAYING | ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_POSITION;
  s.tempo = 120.0;
  return s;
}

}  // namespace zendri_synth::test
