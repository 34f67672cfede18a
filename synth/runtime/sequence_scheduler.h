// The synth's step sequencer. While it is on, the keys the player holds no
// longer sound themselves: the latest held key becomes the root, and the
// patch's 16-step pattern plays transposed to it, in time with the host's
// transport or at the audition tempo. `process` rewrites a block's event
// list: the player's note events are consumed, other events pass through in
// order and the step notes are inserted at their frames. Audio thread only
// (but `configure` and `reset`); nothing allocates.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"
#include "synth/runtime/sequence_clock.h"
#include "synth/state/patch.h"

namespace zendri_synth::sequence {

class Scheduler {
 public:
  static constexpr uint32_t kOutput = ZS_MAX_EVENTS;
  // Status codes of process besides 0.
  static constexpr uint32_t kSequencerNote = 4;
  static constexpr uint32_t kExhausted = 10;
  static constexpr uint32_t kUnplaceable = 12;
  static constexpr uint32_t kOutputFull = 15;
  static constexpr uint64_t kClockLimit = 0x7ffffffdffffffffull;
  // An idle advance keeps the clock this far below the limit, so that the
  // largest block still fits after it.
  static constexpr uint64_t kIdleClockLimit = 0x7ffffffdffffe000ull;

  explicit Scheduler(double sample_rate);

  void configure(const state::Patch& patch);
  void reset();
  uint32_t process(uint32_t frames, const ZS_Event*& events, uint32_t& count, const ZS_TransportSegment* segments,
                   uint32_t segment_count);
  void event(const ZS_Event& e, uint64_t time);
  void parameter(const ZS_Event& e, uint64_t time);
  void transport(const ZS_TransportSegment& segment, uint64_t time);
  void align(uint64_t time);
  void update_root(uint32_t frame, uint64_t time);
  void close(uint32_t frame);
  void expression(const Trigger& trigger, const ZS_NoteAddress& address, uint32_t frame);
  // Installs a pattern to be adopted at the next step boundary.
  void submit(const state::Pattern& pattern, uint64_t generation);

  // Step x's start beat under the settings in use.
  double start(int64_t x) const;
  double step_length() const;

  Clock clock;
  Triggers triggers;
  state::Pattern pattern;
  state::Pattern pending_pattern;
  bool pattern_pending = false;
  uint64_t pattern_generation = 0;
  uint64_t pending_generation = 0;
  uint32_t length = 16, next_length = 16;
  uint32_t division = 2, next_division = 2;
  double swing = 0.0, next_swing = 0.0;
  bool settings_changed = false;
  bool enabled = false;
  bool hold = false;
  double fallback_tempo = 120.0;
  bool running = false, latched = false, sounding = false, close_at_gate = false;
  double step_origin = 0.0;
  int64_t step_counter = 0;
  double gate_end = 0.0;
  uint32_t step_index = 0;
  Trigger root;
  Trigger step_source;
  ZS_NoteAddress step_address{};
  uint64_t next_serial = 1;
  uint64_t sample_clock = 0;
  uint64_t generated_events = 0;
  ZS_Event output[kOutput];
  uint32_t output_count = 0;
  uint32_t output_room = 0;
  uint32_t status = 0;

 private:
  double beat(uint64_t time) const { return clock.beat_at(static_cast<int64_t>(time)); }
  void adopt_pending();
  void end_note(uint32_t frame);
  void stop_pattern(uint32_t frame);
  void play_step(uint32_t frame, uint64_t time);
  void reevaluate(uint32_t frame, uint64_t time);
  bool emit(const ZS_Event& e, bool generated);
  void emit_note(uint32_t kind, uint32_t frame, const ZS_NoteAddress& address, double velocity);
  void disabled_event(const ZS_Event& e);
};

}  // namespace zendri_synth::sequence
