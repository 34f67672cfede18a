/*
 * Turns a block of player events and transport segments into a new event list, with pattern steps
 * played from the latest key. process walks the block from one frame that needs work to the next:
 * at each it applies segments, then events, then a due gate end, then a due step. Steps and gates
 * are placed in beats read from the clock, while events carry frames within the block. The root,
 * step counter and gate end carry over between blocks. The first nonzero status ends the walk, and
 * a block in which the sequencer is off throughout keeps its input list.
 */
#include "synth/runtime/sequence_scheduler.h"

#include <cmath>
#include <cstring>

#include "synth/runtime/scope.h"

namespace zendri_synth::sequence {

namespace {

constexpr uint32_t kEnabled = 2048, kHold = 2049, kLength = 2050, kDivision = 2051, kSwing = 2052,
                   kFallback = 2053;

// Zeroes the whole record first, so callers set only the fields their kind of event needs.
ZS_Event blank(uint32_t kind, uint32_t frame) {
  ZS_Event e;
  std::memset(&e, 0, sizeof e);
  e.size = sizeof e;
  e.kind = kind;
  e.frame = frame;
  return e;
}

bool is_pedal(const ZS_Event& e) {
  return e.kind == ZS_EVENT_CONTROLLER && e.controller.controller == 0 && e.controller.number == 64;
}

// A control change 120..127 as the scope event it stands for.
bool as_scope(const ZS_Event& e, ZS_Event& out) {
  // On false `out` is left unwritten, so callers must then go on with the original event.
  if (e.kind != ZS_EVENT_CONTROLLER || e.controller.controller != 0 || e.controller.number < 120) return false;
  const uint32_t n = e.controller.number;
  out = blank(controller_scope_kind(n), e.frame);
  out.scope.source_key = e.controller.source_key;
  out.scope.group = e.controller.group;
  out.scope.channel = e.controller.channel;
  return true;
}

bool in_scope(const ZS_EventScope& s, const ZS_NoteAddress& a) {
  return scope_contains(s.source_key, s.group, s.channel, a.source_key, a.group, a.channel);
}

}  // namespace

Scheduler::Scheduler(double sample_rate) {
  clock.sample_rate = sample_rate;
  clock.reset(120.0);
  pattern = pending_pattern = state::Pattern{};
}

void Scheduler::configure(const state::Patch& patch) {
  pattern = patch.pattern;
  auto value = [&](uint32_t id) {
    double v = 0.0;
    state::parameter_value(patch, id, v);
    return v;
  };
  enabled = value(kEnabled) != 0.0;
  hold = value(kHold) != 0.0;
  length = next_length = static_cast<uint32_t>(value(kLength));
  division = next_division = static_cast<uint32_t>(value(kDivision));
  swing = next_swing = value(kSwing);
  fallback_tempo = value(kFallback);
  reset();
}

// The clock restarts at `fallback_tempo`, so configure has to set that before it calls here.
void Scheduler::reset() {
  triggers.clear();
  clock.reset(fallback_tempo);
  sample_clock = 0;
  next_serial = 1;
  generated_events = 0;
  step_index = 0;
  running = latched = sounding = close_at_gate = false;
  adopt_pending();
}

// While the pattern runs, the new one waits for the next step; a second submit before then
// replaces the first.
void Scheduler::submit(const state::Pattern& p, uint64_t generation) {
  pending_pattern = p;
  pending_generation = generation;
  pattern_pending = true;
  if (!running) adopt_pending();
}

void Scheduler::adopt_pending() {
  if (!pattern_pending) return;
  pattern = pending_pattern;
  pattern_generation = pending_generation;
  pattern_pending = false;
}

// Divisions 0 to 3 give 1, 1/2, 1/4 and 1/8 beat; 4 to 7 give two thirds of those. Division 2 is
// 0.25 beat, division 6 is 1/6.
double Scheduler::step_length() const {
  return (division < 4 ? 1.0 : 2.0 / 3.0) / static_cast<double>(1u << (division % 4));
}

// Swing delays odd steps only. At division 2 and swing 0.5, W is 0.125, so step 1 starts at beat
// 0.375 and step 2 still at 0.5, counted from the origin. Starts keep their order only while W is
// below the step length.
double Scheduler::start(int64_t x) const {
  const double W = swing / static_cast<double>(1u << (division % 4));
  return step_origin + static_cast<double>(x) * step_length() + ((x & 1) != 0 ? W : 0.0);
}

// After the first failure nothing more is written. Generated events also draw on `output_room`,
// which process sets to the slots left over by the input, so they cannot take the place of input
// events still to be passed on.
bool Scheduler::emit(const ZS_Event& e, bool generated) {
  if (status != 0) return false;
  if (output_count >= kOutput || (generated && output_room == 0)) {
    status = kOutputFull;
    return false;
  }
  output[output_count++] = e;
  if (generated) {
    --output_room;
    ++generated_events;
  }
  return true;
}

void Scheduler::emit_note(uint32_t kind, uint32_t frame, const ZS_NoteAddress& address, double velocity) {
  ZS_Event e = blank(kind, frame);
  e.note.address = address;
  e.note.velocity = velocity;
  emit(e, true);
}

// The note off uses the address the step was started with, so it ends that note even when the root
// has changed since.
void Scheduler::end_note(uint32_t frame) {
  if (!sounding) return;
  emit_note(ZS_EVENT_NOTE_OFF, frame, step_address, 0.0);
  sounding = close_at_gate = false;
}

void Scheduler::stop_pattern(uint32_t frame) {
  latched = false;
  end_note(frame);
  running = false;
  adopt_pending();
}

void Scheduler::close(uint32_t frame) { end_note(frame); }

void Scheduler::expression(const Trigger& t, const ZS_NoteAddress& address, uint32_t frame) {
  for (uint32_t i = 0; i < kExpressions; ++i) {
    if (!(t.expression_mask & (1u << i))) continue;
    ZS_Event e = blank(ZS_EVENT_NOTE_EXPRESSION, frame);
    e.expression.address = address;
    e.expression.expression = i;
    e.expression.value = t.expression_values[i];
    emit(e, true);
  }
}

// Takes over waiting settings before anything is measured, since step lengths depend on them, then
// picks the first step that starts at or after the current beat.
void Scheduler::align(uint64_t time) {
  length = next_length;
  division = next_division;
  swing = next_swing;
  settings_changed = false;
  const double b = beat(time);
  // With a host beat the steps lie on the host's grid, counted from beat 0; otherwise step 0
  // starts right now.
  step_origin = clock.host_beat ? 0.0 : b;
  const double L = step_length();
  int64_t x = static_cast<int64_t>(std::floor((b - step_origin) / L));
  // The floor ignores swing, so the guess is nudged until start(x - 1) < b <= start(x). At beat
  // 10.1 and division 2 the guess is 40, which starts at 10.0, so step 41 at 10.25 is chosen.
  for (int i = 0; i < 3 && start(x) < b; ++i) ++x;
  for (int i = 0; i < 3 && b <= start(x - 1); ++i) --x;
  step_counter = x;
  if (!(start(x - 1) < b && b <= start(x))) status = kUnplaceable;
}

// The latest key becomes the root without moving the grid of a running pattern; only a pattern
// that starts is aligned. With no key left, hold lets a running pattern go on from the old root.
void Scheduler::update_root(uint32_t frame, uint64_t time) {
  if (triggers.count() > 0) {
    root = triggers[triggers.count() - 1];
    latched = false;
    if (!running) {
      running = true;
      align(time);
    }
  } else if (hold && running) {
    latched = true;
  } else {
    stop_pattern(frame);
  }
}

// The keys re-evaluated after a scope event or a pedal: as after a note
// event, but a pattern that is not running and has no key stays as it is.
void Scheduler::reevaluate(uint32_t frame, uint64_t time) {
  if (triggers.count() > 0 || running) update_root(frame, time);
}

void Scheduler::play_step(uint32_t v, uint64_t t) {
  adopt_pending();
  if (settings_changed) {
    end_note(v);
    align(t);
    // The new grid may put its first step later than this frame; process then finds that frame
    // from the new counter.
    if (beat(t) < start(step_counter)) return;
  }
  const int64_t x = step_counter;
  const int64_t M = length;
  // The second modulo keeps steps before beat 0 in range: x = -3 with 16 steps gives 13. `length`
  // must not be zero.
  const uint32_t N = static_cast<uint32_t>(((x % M) + M) % M);
  step_index = N;
  const double s = start(x), e = start(x + 1);
  const state::Step& step = pattern.steps[N];
  const bool next_tie = pattern.steps[(N + 1) % M].kind == 2;
  // A tie prolongs a sounding note to the end of its own step and does nothing after a rest. While
  // another tie follows, the gate stays open and that tie sets the end.
  if (step.kind == 2) {
    if (sounding) {
      gate_end = e;
      close_at_gate = !next_tie;
    }
  } else {
    end_note(v);
    sounding = close_at_gate = false;
    if (step.kind == 1) {
      const Trigger& trigger = triggers.count() > 0 ? triggers[triggers.count() - 1] : root;
      const int64_t pitch = static_cast<int64_t>(trigger.address.note) + step.semitones;
      // Out of range, the step is silent but the counter still advances: key 120 plus 24 gives
      // 144, so no note.
      if (pitch >= 0 && pitch <= 127) {
        if (next_serial == ~0ull) {
          status = kExhausted;
          return;
        }
        // Source, group and channel stay those of the key; the serial, pitch and flag make the
        // step note distinct from it.
        step_address = trigger.address;
        step_address.note_serial = next_serial++;
        step_address.note = static_cast<uint32_t>(pitch);
        step_address.note_flag = 1;
        // This copy lets later expressions and chokes for the key find the sounding note even
        // after the key has gone.
        step_source = trigger;
        const bool silent = trigger.velocity == 0.0;
        emit_note(silent ? ZS_EVENT_NOTE_ON_ZERO : ZS_EVENT_NOTE_ON, v, step_address,
                  silent ? 0.0 : trigger.velocity * step.velocity / 127.0);
        expression(step_source, step_address, v);
        sounding = true;
        // A gate of 0.5 on a step from beat 0 to 0.25 ends at 0.125, which is 3000 frames at 120
        // beats per minute and 48 kHz.
        gate_end = s + step.gate * (e - s);
        close_at_gate = !next_tie;
      }
    }
  }
  step_counter = x + 1;
}

void Scheduler::transport(const ZS_TransportSegment& segment, uint64_t time) {
  // The clock moves first, because align below reads the beat from it.
  const uint32_t r = clock.transport(segment, time, fallback_tempo);
  if (segment.flags & (ZS_TRANSPORT_STOPPED | ZS_TRANSPORT_JUMP)) {
    end_note(segment.start_frame);
    running = latched = sounding = close_at_gate = false;
    adopt_pending();
    // Forgets pedals as well as keys, also while the sequencer is off.
    triggers.clear();
  } else if (enabled && running &&
             ((segment.flags & (ZS_TRANSPORT_STARTED | ZS_TRANSPORT_LOOP_RESTART)) != 0 || r == 1)) {
    end_note(segment.start_frame);
    align(time);
  }
}

void Scheduler::parameter(const ZS_Event& e, uint64_t time) {
  const double v = e.parameter.value;
  const uint32_t frame = e.frame;
  switch (e.parameter.parameter_id) {
    case kEnabled: {
      const bool on = v != 0.0;
      if (on == enabled) return;
      // The step note ends before any key is handed over, so its note off comes first in the
      // output.
      end_note(frame);
      running = false;
      adopt_pending();
      if (!on) {
        // Pedals and keys still down are handed to the voices as played.
        for (uint32_t p = 0; p < triggers.pedal_count(); ++p) {
          ZS_Event c = blank(ZS_EVENT_CONTROLLER, frame);
          c.controller.source_key = triggers.pedal(p).source_key;
          c.controller.resolution = 1;
          c.controller.group = triggers.pedal(p).group;
          c.controller.channel = triggers.pedal(p).channel;
          c.controller.number = 64;
          c.controller.value = 127;
          emit(c, true);
        }
        for (uint32_t i = 0; i < triggers.count(); ++i) {
          const Trigger& t = triggers[i];
          // Keys kept only by a pedal are already released, so they are not started again.
          if (!t.held) continue;
          emit_note(t.velocity == 0.0 ? ZS_EVENT_NOTE_ON_ZERO : ZS_EVENT_NOTE_ON, frame, t.address, t.velocity);
          expression(t, t.address, frame);
        }
        latched = false;
      }
      // Pedals stay listed, as they are tracked in both states.
      triggers.clear_triggers();
      enabled = on;
      return;
    }
    case kHold:
      hold = v != 0.0;
      if (enabled && running) {
        if (triggers.count() > 0) {
          root = triggers[triggers.count() - 1];
          latched = false;
        } else if (!hold) {
          stop_pattern(frame);
        } else {
          latched = true;
        }
      }
      return;
    case kLength:
      // Length, division and swing wait in their `next_` fields until align takes them, so the
      // current step finishes under the old ones.
      next_length = static_cast<uint32_t>(v);
      settings_changed = true;
      return;
    case kDivision:
      next_division = static_cast<uint32_t>(v);
      settings_changed = true;
      return;
    case kSwing:
      next_swing = v;
      settings_changed = true;
      return;
    case kFallback:
      fallback_tempo = v;
      if (!clock.host_tempo && clock.tempo != v) {
        // The beat is read under the old tempo and becomes the new starting point. From beat 0,
        // one second at 120 gives beat 2; a change to 60 then continues from 2 instead of falling
        // back to 1.
        clock.beat = beat(time);
        clock.tempo = v;
        clock.tempo_slope = 0.0;
        clock.anchor = static_cast<int64_t>(time);
      }
      return;
    default: return;
  }
}

void Scheduler::disabled_event(const ZS_Event& e) {
  ZS_Event scope;
  const ZS_Event& handled = as_scope(e, scope) ? scope : e;
  const uint32_t r = triggers.control(handled);
  if (r != 0) status = r;
}

void Scheduler::event(const ZS_Event& e, uint64_t time) {
  if (!enabled) {
    if (e.kind == ZS_EVENT_PARAMETER) {
      emit(e, false);
      parameter(e, time);
      return;
    }
    disabled_event(e);
    if (status == 0) emit(e, false);
    return;
  }
  const uint32_t frame = e.frame;
  switch (e.kind) {
    case ZS_EVENT_NOTE_ON:
    case ZS_EVENT_NOTE_ON_ZERO:
    case ZS_EVENT_NOTE_OFF: {
      // The flag marks the sequencer's own step notes, so while it is on such a note in the input
      // fails the block.
      if (e.note.address.note_flag != 0) {
        status = kSequencerNote;
        return;
      }
      if (e.kind == ZS_EVENT_NOTE_OFF) {
        triggers.off(e.note.address);
      } else {
        const uint32_t r = triggers.on(e);
        if (r != 0) {
          status = r;
          return;
        }
      }
      update_root(frame, time);
      return;
    }
    case ZS_EVENT_NOTE_EXPRESSION: {
      const ZS_EventExpression& x = e.expression;
      for (uint32_t i = 0; i < triggers.count(); ++i)
        if (matches(triggers[i].address, x.address)) triggers[i].express(x.expression, x.value);
      // The root is a copy that can outlive its key under hold, so it needs the value too.
      if (matches(root.address, x.address)) root.express(x.expression, x.value);
      if (sounding && matches(step_source.address, x.address)) {
        ZS_Event copy = e;
        copy.expression.address = step_address;
        // Not counted as generated: it takes the slot of the input event it replaces.
        emit(copy, false);
      }
      return;
    }
    case ZS_EVENT_PARAMETER:
      // Passed on before it is applied, so the events that the change generates follow it.
      emit(e, false);
      parameter(e, time);
      return;
    case ZS_EVENT_NOTE_CHOKE: {
      triggers.remove_matching(e.note.address);
      if (sounding && matches(step_source.address, e.note.address)) {
        ZS_Event copy = e;
        copy.note.address = step_address;
        // Counted as generated, because the original choke is passed on as well. The choke ends
        // the step note, so no note off follows.
        emit(copy, true);
        sounding = close_at_gate = false;
      }
      // Clearing `running` keeps hold from latching a choked root; update_root then starts afresh
      // from a remaining key or stops.
      if (matches(root.address, e.note.address)) running = latched = false;
      update_root(frame, time);
      emit(e, false);
      return;
    }
    default: break;
  }
  ZS_Event converted;
  const ZS_Event& h = as_scope(e, converted) ? converted : e;
  // Updates keys and pedals first, since the decisions below depend on which keys remain. The
  // converted event serves only for this; the original is what gets passed on.
  const uint32_t r = triggers.control(h);
  if (r != 0) {
    status = r;
    return;
  }
  if (h.kind == ZS_EVENT_ALL_SOUND_OFF) {
    if (sounding && in_scope(h.scope, step_source.address)) close(frame);
    if (h.scope.source_key == 0 || in_scope(h.scope, root.address)) running = latched = false;
  }
  if (h.kind == ZS_EVENT_RESET_CONTROLLERS && (h.scope.source_key == 0 || in_scope(h.scope, root.address)))
    root.forget_expressions();
  if (h.kind == ZS_EVENT_ALL_NOTES_OFF || h.kind == ZS_EVENT_ALL_SOUND_OFF || h.kind == ZS_EVENT_RESET_CONTROLLERS ||
      is_pedal(h))
    reevaluate(frame, time);
  emit(e, false);
}

// Events and segments must be sorted by frame. When the sequencer ran and succeeded, `events`
// points into `output`, which the next call overwrites; on failure the caller's list and count
// stay as they were.
uint32_t Scheduler::process(uint32_t frames, const ZS_Event*& events, uint32_t& count,
                            const ZS_TransportSegment* segments, uint32_t segment_count) {
  status = 0;
  output_count = 0;
  output_room = count < kOutput ? kOutput - count : 0;
  // Written as a subtraction so that the sum cannot overflow.
  if (sample_clock > kClockLimit || frames > kClockLimit - sample_clock) return kExhausted;
  bool runs = enabled;
  // A block that switches the sequencer on partway needs the full walk too.
  for (uint32_t i = 0; i < count && !runs; ++i)
    runs = events[i].kind == ZS_EVENT_PARAMETER && events[i].parameter.parameter_id == kEnabled &&
           events[i].parameter.value != 0.0;
  if (!runs) {
    uint32_t s = 0;
    // Applies stops and jumps up to a frame, so a segment is handled before an event at the same
    // frame.
    auto look = [&](uint32_t upto, bool all) {
      for (; s < segment_count && (all || segments[s].start_frame <= upto); ++s)
        if (segments[s].flags & (ZS_TRANSPORT_STOPPED | ZS_TRANSPORT_JUMP)) triggers.clear();
    };
    for (uint32_t i = 0; i < count; ++i) {
      const ZS_Event& e = events[i];
      look(e.frame, false);
      if (e.kind == ZS_EVENT_PARAMETER) {
        // Emits nothing here: the sequencer is off and no event in this block turns it on.
        parameter(e, sample_clock + e.frame);
        continue;
      }
      ZS_Event scope;
      const uint32_t r = triggers.control(as_scope(e, scope) ? scope : e);
      if (r != 0) return r;
    }
    look(0, true);
    sample_clock += frames;
    return 0;
  }

  // An empty segment tells the clock that no host is present, so it runs free.
  if (segment_count == 0) {
    ZS_TransportSegment none;
    std::memset(&none, 0, sizeof none);
    transport(none, sample_clock);
  }
  uint32_t v = 0, si = 0, ei = 0;
  while (v < frames && status == 0) {
    const uint64_t t = sample_clock + v;
    for (; si < segment_count && segments[si].start_frame <= v && status == 0; ++si) transport(segments[si], t);
    for (; ei < count && events[ei].frame <= v && status == 0; ++ei) event(events[ei], t);
    if (status != 0) break;
    if (enabled) {
      // The gate is checked before the step, so a note off precedes a note on at the same frame.
      if (close_at_gate && gate_end <= beat(t)) end_note(v);
      if (running && start(step_counter) <= beat(t)) play_step(v, t);
    }
    uint32_t c = frames;
    if (si < segment_count && segments[si].start_frame < c) c = segments[si].start_frame;
    if (ei < count && events[ei].frame < c) c = events[ei].frame;
    if (enabled && running) {
      double target = start(step_counter);
      if (close_at_gate && gate_end < target) target = gate_end;
      // Something is still due at the frame just handled, such as a second step; leaving `c` at
      // `v` ends the block as unplaceable below.
      if (beat(t) >= target) {
        c = v;
      } else if (c - v > 1 && beat(sample_clock + c - 1) >= target) {
        // Finds the first frame whose beat reaches the target, which relies on the beat not
        // falling within the stretch. From beat 0 at 120 and 48 kHz, a target of 0.125 gives 3000.
        uint32_t lo = 1, hi = c - v - 1;  // beat(v + hi) reaches the target
        while (lo < hi) {
          const uint32_t mid = lo + (hi - lo) / 2;
          if (beat(t + mid) >= target) hi = mid;
          else lo = mid + 1;
        }
        c = v + lo;
      }
    }
    if (status != 0) break;
    if (c <= v) {
      status = kUnplaceable;
      break;
    }
    v = c;
  }
  sample_clock += frames;
  if (status == 0) {
    events = output;
    count = output_count;
  }
  return status;
}

}  // namespace zendri_synth::sequence
