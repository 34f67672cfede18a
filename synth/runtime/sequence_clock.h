// The step sequencer's building blocks: a musical clock on the sequencer's
// own sample clock that follows a playing host transport and otherwise runs
// free at the audition tempo without ever jumping; the held keys in order of
// arrival with the sustain pedals per channel; and the rule by which a note
// address names a stored note. Plain values; nothing allocates.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"
#include "synth/runtime/scope.h"

namespace zendri_synth::sequence {

struct Clock {
  double sample_rate = 48000.0;
  double beat = 0.0;
  double tempo = 120.0;
  double tempo_slope = 0.0;
  int64_t anchor = 0;
  bool host_beat = false;
  bool host_tempo = false;

  // Beat 0 at 120 beats per minute (or the fallback tempo), free running.
  void reset(double fallback_tempo);
  double beat_at(int64_t time) const;
  // 1 when `host_beat` changed.
  uint32_t transport(const ZS_TransportSegment& segment, uint64_t time, double fallback_tempo);
};

bool matches(const ZS_NoteAddress& stored, const ZS_NoteAddress& query);

// Expressions a trigger keeps for replay onto its step notes: pitch,
// pressure, timbre and output smoothing, every index a note expression event
// may carry.
inline constexpr uint32_t kExpressions = 4;

struct Trigger {
  ZS_NoteAddress address{};
  double velocity = 0.0;
  double expression_values[kExpressions] = {};
  uint32_t expression_mask = 0;
  bool held = false;

  // Stores expression x; indexes past the stored ones are not kept.
  void express(uint32_t x, double value) {
    if (x >= kExpressions) return;
    expression_values[x] = value;
    expression_mask |= 1u << x;
  }
  void forget_expressions() {
    for (double& v : expression_values) v = 0.0;
    expression_mask = 0;
  }
};

struct PedalEntry {
  uint64_t source_key;
  uint32_t group;
  uint32_t channel;
};

class Triggers {
 public:
  static constexpr uint32_t kCapacity = 128;

  uint32_t on(const ZS_Event& e);
  void off(const ZS_NoteAddress& address);
  uint32_t control(const ZS_Event& e);
  // Removes every trigger whose address `matches` the query.
  void remove_matching(const ZS_NoteAddress& query);
  void clear_triggers() { count_ = 0; }
  void clear() { count_ = pedal_count_ = 0; }

  uint32_t count() const { return count_; }
  uint32_t pedal_count() const { return pedal_count_; }
  Trigger& operator[](uint32_t i) { return triggers_[i]; }
  const Trigger& operator[](uint32_t i) const { return triggers_[i]; }
  const PedalEntry& pedal(uint32_t i) const { return pedals_[i]; }
  bool covered(const Trigger& t) const;

 private:
  void remove(uint32_t index);

  Trigger triggers_[kCapacity];
  PedalEntry pedals_[kCapacity] = {};
  uint32_t count_ = 0;
  uint32_t pedal_count_ = 0;
};

}  // namespace zendri_synth::sequence
