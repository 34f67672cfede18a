// A voice pool on a core's prepared parts for one patch, with builders of
// the note events the pool takes, for the pool's tests and benchmark.
#pragma once

#include <cmath>
#include <memory>

#include "synth/runtime/test_events.h"
#include "synth/runtime/voice_pool.h"
#include "synth/runtime/voice_rig.h"

namespace zendri_synth::test {

struct PoolRig {
  VoiceRig parts;
  std::unique_ptr<dsp::VoicePool> pool;
  uint32_t control_period;
  uint64_t clock = 0;

  PoolRig(const state::Patch& patch, uint32_t voices, double rate = 48000.0)
      : parts(shared_resources(), patch, rate),
        control_period(static_cast<uint32_t>(std::ceil(0.002 * rate))) {
    VoiceSettings settings;
    parts.ok = parts.ok && extract_voice_settings(patch, settings) == 0;
    pool = std::make_unique<dsp::VoicePool>(parts.envelopes, parts.filter, *parts.lfos, *parts.modulation, voices,
                                            settings, rate);
  }

  uint32_t apply(const ZS_Event& e) {
    return pool->event(e, parts.resources, *parts.sources, parts.seed, clock, control_period);
  }
  // Renders `frames` into the buffers from frame `from`, advancing the clock.
  void render(float* left, float* right, uint32_t from, uint32_t to) {
    pool->render(left, right, from, to, parts.resources, *parts.sources, parts.seed, clock, dsp::Transport{});
    clock += to - from;
  }
};

inline ZS_Event note_event(uint32_t kind, uint32_t key, double velocity, uint64_t serial = 0, uint64_t source = 1,
                           uint32_t channel = 0, uint32_t flag = 0) {
  ZS_Event e = event(kind);
  e.note.address = {source, serial, 0, channel, key, flag};
  e.note.velocity = velocity;
  return e;
}

inline ZS_Event expression_event(uint32_t frame, uint32_t key, uint64_t serial, uint32_t index, double value,
                                 uint64_t source = 1, uint32_t channel = 0) {
  ZS_Event e = event(ZS_EVENT_NOTE_EXPRESSION, frame);
  e.expression.address = {source, serial, 0, channel, key, 0};
  e.expression.expression = index;
  e.expression.value = value;
  return e;
}

// A MIDI 1.0 controller (control change unless `kind` says otherwise).
inline ZS_Event control_change(uint32_t number, uint32_t value, uint64_t source = 1, uint32_t channel = 0,
                               uint32_t kind = 0) {
  ZS_Event e = controller(1, kind, number, value);
  e.controller.source_key = source;
  e.controller.channel = channel;
  return e;
}

}  // namespace zendri_synth::test
