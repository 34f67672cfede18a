/*
 * Turns events and transport segments into blocks of stereo audio, timed by a clock that counts
 * frames. Core wraps one State in a memory mapping of its own, which prepare or prepare_patch must
 * build before process can render. A block passes through the sequencer, is cut into spans at
 * event and segment frames, and each span runs through the voice pool, the reverb and the output
 * gain; process then applies the output stage and the ducking. Parameters that cannot ramp fade
 * the output out, are committed in silence and fade it back in. A block that fails resets the
 * state.
 */
#include "synth/runtime/core.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "synth/runtime/source_settings.h"

namespace zendri_synth {
namespace {

constexpr uint32_t kSequencerOn = 2048;
constexpr uint32_t kOutputLevel = 1;
constexpr uint32_t kGlide = 17;
constexpr uint32_t kVelocityResponse = 1284;


// A block holding any other number of controller 0 fails as a whole in render_block, so callers
// have to drop those numbers beforehand.
bool accepted_controller(uint32_t number) {
  switch (number) {
    case 1: case 11: case 64: case 74: case 120: case 121: case 123: return true;
    default: return false;
  }
}

// Ids that parameter() hands to modulation.automate; others go on to the later cases there.
bool modulation_destination(uint32_t id) {
  switch (id) {
    case 2: case 258: case 260: case 261: case 263: case 264: case 514: case 516: case 517: case 519: case 520:
    case 769: case 785: case 1026: case 1027: case 1542: case 1558: return true;
    default: return (id >= 1280 && id <= 1283) || (id >= 1296 && id <= 1299);
  }
}

// Maps -60 to 6 dB onto 0 to 1, so 0 dB is 60 / 66. A value outside that range, or one not finite,
// gives 0.
double level_position(double db) { return std::isfinite(db) && db >= -60.0 && db <= 6.0 ? (db + 60.0) / 66.0 : 0.0; }

}  // namespace

bool supported_rate(double rate) { return rate == 44100.0 || rate == 48000.0 || rate == 96000.0; }

// Compares half-open ranges, so buffers that merely touch do not overlap, and neither do ranges of
// 0 frames.
bool buffers_overlap(const float* a, const float* b, uint32_t frames) { return a < b + frames && b < a + frames; }

// Rounds up: 5 ms at 44100 Hz is 220.5 frames and gives 221.
uint32_t frames_for_ms(double sample_rate, double ms) {
  return static_cast<uint32_t>(std::ceil(sample_rate * ms / 1000.0));
}

// Undoes level_position and turns the decibels into a factor: position 60 / 66 is 0 dB, a factor
// of 1. The result is divided by carried, for which output_gain passes modulation.output_gain().
double output_level_gain(double position, double carried) {
  return std::pow(10.0, (66.0 * position - 60.0) / 20.0) / carried;
}

// Members are initialised in the order they are declared, not in the order of the list. Resources
// must therefore stand before the filter, LFOs and modulation, which read its control data, and
// the pool after the stages it is built from.
struct Core::State {
  State(std::shared_ptr<const Resources> r, const SourceSettings& source, uint32_t voices, const VoiceSettings& voice,
        const EnvelopeSettings& envelope, const FilterSettings& filter_settings, double sample_rate,
        const LfosSettings& lfo, const ModulationSettings& modulation_settings, uint32_t frames)
      : resources(std::move(r)),
        sources(source, sample_rate),
        envelope_settings(envelope),
        envelopes(dsp::prepare_envelopes(envelope, sample_rate)),
        filter(filter_settings, resources->control, sample_rate),
        lfos(lfo, sample_rate, resources->control, frames),
        modulation(modulation_settings, source, envelope, filter_settings, lfo, sample_rate, resources->control),
        pool(envelopes, filter, lfos, modulation, voices, voice, sample_rate),
        voice_settings(voice),
        reverb(sample_rate),
        ducking(sample_rate),
        sequencer(sample_rate),
        rate(sample_rate),
        voice_count(voices),
        max_frames(frames),
        control_period(static_cast<uint32_t>(std::ceil(0.002 * sample_rate))),
        fade_frames(frames_for_ms(sample_rate, 5.0)) {}

  state::Patch patch{};
  bool has_patch = false;
  dsp::Automation automation;
  std::shared_ptr<const Resources> resources;
  dsp::PreparedSources sources;
  EnvelopeSettings envelope_settings;
  dsp::PreparedEnvelopes envelopes;
  dsp::PreparedFilter filter;
  dsp::PreparedLfos lfos;
  dsp::PreparedModulation modulation;
  dsp::VoicePool pool;
  VoiceSettings voice_settings;
  ZS_TransportSegment segment{};
  dsp::Transport transport;
  dsp::effects::Reverb reverb;
  ducking::Stage ducking;
  sequence::Scheduler sequencer;
  std::atomic<uint32_t> pattern_word{0};  // 0 idle, 1 being written, 2 ready
  // The handed fields are written only while pattern_word is 1 and read only while it is 2, so the
  // word's acquire and release are all the locking they need.
  state::Pattern handed_pattern{};
  uint64_t handed_generation = 0;
  uint64_t pattern_counter = 1;
  double rate;
  uint32_t voice_count;
  uint32_t max_frames;
  // 2 ms rounded up: 96 frames at 48000 Hz, 89 at 44100 Hz.
  uint32_t control_period;
  uint32_t fade_frames;
  uint64_t seed = 1;
  uint64_t clock = 0;
  double pan = 0.0;  // the pan parameter, kept for the output
  dsp::ControlFrames::Frame control[32];
  std::size_t bytes = 0;

  void initialize_controls(const VoiceSettings& voice, const EnvelopeSettings& envelope,
                           const ModulationSettings& modulation_settings);
  void rewrite_bases();
  void routing_usage();
  void reset_controls();
  void reset(uint64_t s);
  void parameter(const ZS_Event& e) { parameter(e, clock); }
  void parameter(const ZS_Event& e, uint64_t c);
  bool control_event(const ZS_Event& e) const;
  bool render_controls(float* left, float* right, uint32_t frames, const ZS_Event* events, uint32_t count,
                       uint32_t offset);
  void commit_topology();
  void apply_segment(const ZS_TransportSegment& s);
  uint32_t apply_event(const ZS_Event& e);
  void commit_when_due();
  void render(float* left, float* right, uint32_t first, uint32_t end);
  void finish_output(float* left, float* right, uint32_t frames);
  uint32_t render_block(float* left, float* right, uint32_t frames, const ZS_Event* events, uint64_t count,
                        const ZS_TransportSegment* segments, uint64_t segment_count);
  // The clock moves with every rendered span, but played only while the current segment is
  // playing, because transport_state adds it to that segment's position.
  void advance(uint32_t frames) {
    clock += frames;
    if (transport.segment != nullptr && (segment.flags & ZS_TRANSPORT_PLAYING)) transport.played += frames;
  }
  // The pending flag is tested as well as the fade, so that a finished fade-out keeps the output
  // silent until the change is committed.
  double output_gain(uint64_t t) const {
    double g = output_level_gain(automation.level.at(t), modulation.output_gain());
    if (!automation.fade.at_rest() || automation.topology_pending) g *= automation.fade.at(t);
    return g;
  }
};

void Core::State::initialize_controls(const VoiceSettings& voice, const EnvelopeSettings& envelope,
                                      const ModulationSettings& modulation_settings) {
  automation.level.rest(level_position(modulation_settings.level));
  // The glide ramp runs on 0 to 1 over its range of 2000 ms, so 500 ms is stored as 0.25;
  // apply_event multiplies it back.
  automation.glide.rest(voice.glide_ms / 2000.0);
  automation.velocity.rest(envelope.velocity);
  pan = modulation_settings.pan;
  routing_usage();
  rewrite_bases();
}

// The patch copy states what the stages use: voice mode, glide, the sources
// and the LFOs are written back from the settings where they are in range.
void Core::State::rewrite_bases() {
  // A value out of range is not written, which leaves what the patch already had.
  auto put = [&](uint32_t id, double value) {
    if (parameter_valid(id, value)) state::set_parameter(patch, id, value);
  };
  put(16, voice_settings.mode);
  put(17, voice_settings.glide_ms);
  uint32_t count = 0;
  const ZS_ParameterInfo* table = zs_v1_parameters(&count);
  for (uint32_t i = 0; i < count; ++i) {
    double value = 0.0;
    if (source_parameter_value(sources.settings, table[i].id, value) ||
        lfo_parameter_value(lfos.settings, table[i].id, value))
      put(table[i].id, value);
  }
}

// Works out which modulators have a listener. An LFO is active only if it is enabled and also
// routed, by its own setting or by a modulation route. These flags are derived, so this has to run
// again after each change to the LFO settings.
void Core::State::routing_usage() {
  bool envelope = filter.settings.env_amount != 0.0 || envelope_settings.env_routed;
  bool lfo[2] = {lfos.settings.lfo[0].routed, lfos.settings.lfo[1].routed};
  for (uint32_t i = 0; i < modulation.route_count(); ++i) {
    const uint32_t source = modulation.route(i).source;
    if (source == dsp::kSourceNoteEnvelope) envelope = true;
    if (source == dsp::kSourceLfo1) lfo[0] = true;
    if (source == dsp::kSourceLfo2) lfo[1] = true;
  }
  envelopes.mod_used = envelope ? 1 : 0;
  lfos.active = lfos.synced_active = false;
  for (unsigned n = 0; n < 2; ++n) {
    if (!lfos.settings.lfo[n].enabled || !lfo[n]) continue;
    lfos.active = true;
    lfos.synced_active = lfos.synced_active || lfos.settings.lfo[n].sync;
  }
}

void Core::State::reset_controls() {
  // Commits first: a change still waiting for its fade is already in the patch, and the automation
  // reset would otherwise drop it before the stages had it.
  commit_topology();
  automation.reset();
  automation.topology_pending = 0;
  lfos.configure(clock);
  routing_usage();
  // The reverb derives its noise seed from the core seed itself.
  reverb.reset(seed);
}

void Core::State::reset(uint64_t s) {
  seed = s;
  lfos.seed = s;
  // The clock goes to 0 before reset_controls, which configures the LFOs from it.
  clock = 0;
  reset_controls();
  ducking.configure(patch);
  pool.clear();
  sequencer.reset();
  // A pattern handed over but not yet taken is picked up here, so a reset does not lose it.
  if (pattern_word.load(std::memory_order_acquire) == 2) {
    sequencer.submit(handed_pattern, handed_generation);
    pattern_word.store(0, std::memory_order_release);
  }
  // The patch shows the pattern that will play: the waiting one if there is one, else the current
  // one.
  patch.pattern = sequencer.pattern_pending ? sequencer.pending_pattern : sequencer.pattern;
  modulation.reset();
  segment = {};
  transport = {};
}

// Brings the stages up to date with the integer parameters marked in automation.changed, reading
// their values from the patch. Changes are gathered in copies, so several source parameters that
// changed together cost one refresh. An id is tried as voice mode, then as a source, then as an
// LFO setting.
void Core::State::commit_topology() {
  bool sources_changed = false, lfos_changed = false;
  SourceSettings source_copy = sources.settings;
  LfosSettings lfo_copy = lfos.settings;
  uint32_t count = 0;
  const ZS_ParameterInfo* table = zs_v1_parameters(&count);
  for (uint32_t i = 0; i < count && i < kParameterCount; ++i) {
    if (!automation.changed[i]) continue;
    automation.changed[i] = 0;
    double x = 0.0;
    if (state::parameter_value(patch, table[i].id, x) != 0) continue;
    if (table[i].id == 16) {
      // Voices are cleared before the mode changes, so none started under the old mode runs on in
      // the new one.
      pool.clear();
      pool.mode = static_cast<uint32_t>(x);
    } else if (set_source_parameter(source_copy, table[i].id, x) == 0) {
      sources_changed = true;
    } else if (set_lfo_parameter(lfo_copy, table[i].id, x) == 0) {
      lfos_changed = true;
    }
  }
  if (sources_changed) {
    sources.settings = source_copy;
    sources.refresh();
    // A ramp of 0 frames suits both callers' cases: the output has faded to silence, or the state
    // is being reset.
    pool.configure(*resources, sources, clock, 0);
  }
  if (lfos_changed) {
    lfos.settings = lfo_copy;
    lfos.configure(clock);
    routing_usage();
  }
}

// Applies one parameter or gesture event at frame c; the first case that takes the id ends the
// search. The value enters the patch at once, so base_parameter and snapshot show the target while
// the sound may still be moving towards it. The id must be in the parameter table, because info is
// used without a test; render_block checks this before it applies anything.
void Core::State::parameter(const ZS_Event& e, uint64_t c) {
  const ZS_EventParameter& p = e.parameter;
  const ZS_ParameterInfo* info = zs_v1_parameter(p.parameter_id);
  dsp::GestureSlot& slot = automation.gestures[parameter_row(p.parameter_id)];
  if (e.kind == ZS_EVENT_GESTURE_BEGIN) {
    slot = {p.gesture, p.origin};
    return;
  }
  if (e.kind == ZS_EVENT_GESTURE_END) {
    // Token and origin must both match, so a late end of an older gesture cannot clear a newer
    // one.
    if (slot.token == p.gesture && slot.origin == p.origin) slot = {};
    return;
  }
  const uint32_t id = p.parameter_id;
  const double v = p.value;
  // The old value is read before the patch is overwritten, because the sequencer switch needs
  // both.
  double previous = 0.0;
  state::parameter_value(patch, id, previous);
  state::set_parameter(patch, id, v);
  if (id == kSequencerOn) {
    // Only a real change acts, so sending the current value again leaves the notes alone.
    if (v != previous) {
      pool.stop(v == 0.0);
      if (v == 0.0) pool.settle_mono(*resources, sources, seed, c);
    }
    return;
  }
  // For these ids, and for 2560 to 2564 below, only the patch copy changes here. The sequencer and
  // the ducking are given the block's events themselves.
  if (id >= 2049 && id <= 2052) return;
  if (reverb.change(id, v, c)) return;
  if (id >= 2560 && id <= 2564) return;
  const bool integer = info->kind == 2;
  // An integer cannot ramp, so it waits for a fade-out of 5 ms; at 48000 Hz the commit falls 240
  // frames after c. Further integers that arrive during the fade are only marked and share that
  // commit. The four ids excepted here are handled below without a fade.
  if (integer && id != 262 && id != 518 && id != 1024 && id != 1025) {
    automation.changed[parameter_row(id)] = 1;
    if (!automation.topology_pending) {
      automation.fade.set(0.0, c, fade_frames);
      automation.commit_frame = c + fade_frames;
      automation.topology_pending = 1;
    }
    return;
  }
  if (id >= 2304 && id <= 2307) {
    modulation.parameter(id, v, c);
    return;
  }
  if (modulation_destination(id)) {
    modulation.automate(id, v, c);
    if (id == 2) pan = v;
    return;
  }
  if (id == kOutputLevel || id == kGlide || id == kVelocityResponse) {
    double normalized = 0.0;
    zs_v1_to_normalized(id, &normalized, v);
    dsp::ParameterRamp& ramp =
        id == kOutputLevel ? automation.level : (id == kGlide ? automation.glide : automation.velocity);
    ramp.set(id == kOutputLevel ? level_position(v) : normalized, c, frames_for_ms(rate, info->ramp_ms));
    return;
  }
  if (id == 1024 || id == 1025 || id == 1028) {
    pool.filter_parameter(id, v);
    return;
  }
  if (set_source_parameter(sources.settings, id, v) == 0) {
    // These two integers passed the fade by: the pool is given the parameter's own ramp time to
    // move to the new setting.
    if (id == 262 || id == 518) {
      sources.prepare_unison();
      pool.configure(*resources, sources, c, frames_for_ms(rate, info->ramp_ms));
    }
    return;
  }
  // Works on a copy, so an id that is no LFO setting leaves the running settings as they were.
  LfosSettings lfo_copy = lfos.settings;
  if (set_lfo_parameter(lfo_copy, id, v) == 0) {
    lfos.settings = lfo_copy;
    lfos.configure(c);
    routing_usage();
  }
}

// Tells whether render_controls may take the event inside a span. Nothing qualifies during a fade
// or a pending change, or while an envelope slot is active. A modulation parameter qualifies only
// if its slot is already active, so the event that first activates one goes through apply_event.
bool Core::State::control_event(const ZS_Event& e) const {
  const uint32_t mask = modulation.active_mask();
  if (automation.topology_pending || !automation.fade.at_rest() || (mask & dsp::kEnvelopeSlots) != 0) return false;
  if (e.kind == ZS_EVENT_GESTURE_BEGIN || e.kind == ZS_EVENT_GESTURE_END) return true;
  if (e.kind != ZS_EVENT_PARAMETER) return false;
  const uint32_t id = e.parameter.parameter_id;
  if (id == kOutputLevel || (id >= 2304 && id <= 2307)) return true;
  const unsigned slot = dsp::modulation_slot(id);
  return id <= 1558 && slot < dsp::kModulationSlots && (mask & (1u << slot)) != 0;
}

bool Core::State::render_controls(float* left, float* right, uint32_t frames, const ZS_Event* events,
                                  uint32_t count, uint32_t offset) {
  if (count == 0) return false;
  // All events are checked before anything is touched, so after false the caller can render the
  // same span another way.
  for (uint32_t i = 0; i < count; ++i)
    if (!control_event(events[i])) return false;
  uint32_t next = 0, done = 0;
  // The gain is computed afresh at the start of each span; afterwards only a
  // moving level ramp changes it.
  double gain = output_gain(clock);
  while (done < frames) {
    // Chunks end where the clock is a multiple of 32, and the control table holds no more: from
    // clock 50 the first chunk has 32 - 18 = 14 frames.
    const uint32_t chunk = std::min<uint32_t>(32 - static_cast<uint32_t>(clock % 32), frames - done);
    // Event frames count from the start of the block, while done + j counts from the start of this
    // span; offset joins the two. An event is applied before the values of its own frame are read,
    // so it takes effect on exactly that frame.
    for (uint32_t j = 0; j < chunk; ++j) {
      const uint64_t c = clock + j;
      while (next < count && events[next].frame == offset + done + j) parameter(events[next++], c);
      dsp::ControlFrames::Frame& f = control[j];
      for (unsigned d = 0; d < dsp::kModulationSlots; ++d) f.bases[d] = modulation.base_at(d, c);
      for (unsigned m = 0; m < 4; ++m) f.macros[m] = modulation.macro_at(m, c);
      f.stamp = modulation.stamp();
      f.macro_ramping = modulation.macro_ramping(c) ? 1 : 0;
      if (!automation.level.ended_by(c)) gain = output_gain(c);
      f.gain = gain;
    }
    const dsp::ControlFrames table{clock, chunk, control};
    modulation.set_control_frames(&table);
    pool.render(left, right, done, done + chunk, *resources, sources, seed, clock, transport);
    // The table is a local of this loop, so modulation must let go of it before the chunk ends.
    modulation.set_control_frames(nullptr);
    // No fade is passed, because control_event refuses every event while one is running.
    reverb.process(left + done, right + done, chunk, clock, modulation.output_gain(), nullptr);
    for (uint32_t j = 0; j < chunk; ++j) {
      const float g = static_cast<float>(control[j].gain);
      left[done + j] *= g;
      right[done + j] *= g;
    }
    advance(chunk);
    done += chunk;
    if (automation.level.ended_by(clock)) automation.level.settle();
  }
  return true;
}

void Core::State::apply_segment(const ZS_TransportSegment& s) {
  // The segment is copied, because transport_state still reads it after the caller's array may be
  // gone.
  segment = s;
  transport.segment = &segment;
  transport.played = 0;
  // The first flag that matches wins: a jump starts again from clock 0 with no voices and makes
  // the other two superfluous.
  if (s.flags & ZS_TRANSPORT_JUMP) {
    clock = 0;
    reset_controls();
    pool.clear();
    modulation.reset();
  } else if (s.flags & ZS_TRANSPORT_STOPPED) {
    pool.stop(false);
  } else if (s.flags & ZS_TRANSPORT_LOOP_RESTART) {
    pool.stop(true);
    pool.settle_mono(*resources, sources, seed, clock);
  }
  // Comes last, so the LFOs are placed by the clock and segment that now apply.
  lfos.position(clock, transport);
}

uint32_t Core::State::apply_event(const ZS_Event& e) {
  if (e.kind >= ZS_EVENT_PARAMETER && e.kind <= ZS_EVENT_GESTURE_END) {
    parameter(e);
    return 0;
  }
  // Source key 0 means every source, so this panic also restarts the clock, the controls and the
  // modulation; a panic for one source goes only to the pool.
  if (e.kind == ZS_EVENT_ALL_SOUND_OFF && e.scope.source_key == 0) {
    reset_controls();
    clock = 0;
    modulation.reset();
  }
  // Turns the ramp position back into frames: 0.25 is 500 ms, or 24000 frames at 48000 Hz.
  pool.glide_samples = static_cast<uint32_t>(std::ceil(automation.glide.at(clock) * 2000.0 * rate / 1000.0));
  // The response a note starts with is the automated one, not the patch's.
  envelopes.velocity_response = automation.velocity.at(clock);
  lfos.position(clock, transport);
  return pool.event(e, *resources, sources, seed, clock, control_period);
}

// A pending change is committed as soon as the clock reaches its frame, also
// when that frame is the end of the span just rendered: the events at that
// frame (a note on among them) come after the commit, never before it.
void Core::State::commit_when_due() {
  if (!automation.topology_pending || clock < automation.commit_frame) return;
  commit_topology();
  automation.fade.set(1.0, clock, fade_frames);
  // Makes the rise begin at exactly 0, whatever value set() took as its start.
  automation.fade.start = 0.0;
  automation.topology_pending = 0;
}

// Renders frames first to end with no event inside. A pending change splits the range at its
// commit frame; the commit on entry and after each span ensures that a frame still pending lies
// ahead of the clock, so a span is never empty.
void Core::State::render(float* left, float* right, uint32_t first, uint32_t end) {
  commit_when_due();
  while (first < end) {
    uint32_t span = end - first;
    if (automation.topology_pending)
      span = static_cast<uint32_t>(std::min<uint64_t>(span, automation.commit_frame - clock));
    pool.render(left, right, first, first + span, *resources, sources, seed, clock, transport);
    // Read before the clock moves, so reverb and gain agree on whether this span is fading.
    const bool fading = !automation.fade.at_rest() || automation.topology_pending;
    reverb.process(left + first, right + first, span, clock, modulation.output_gain(),
                   fading ? &automation.fade : nullptr);
    // The gain is computed for each frame only while the level or the fade moves; otherwise one
    // value serves the whole span.
    if (!automation.level.ended_by(clock) || fading) {
      for (uint32_t i = 0; i < span; ++i) {
        const float g = static_cast<float>(output_gain(clock + i));
        left[first + i] *= g;
        right[first + i] *= g;
      }
    } else {
      const float g = static_cast<float>(output_gain(clock));
      if (g != 1.0f)
        for (uint32_t i = 0; i < span; ++i) {
          left[first + i] *= g;
          right[first + i] *= g;
        }
    }
    advance(span);
    first += span;
    if (automation.level.ended_by(clock)) automation.level.settle();
    commit_when_due();
    // Putting a finished fade to rest lets later blocks use the one-pass routes again.
    if (!automation.topology_pending && automation.fade.ended_by(clock)) automation.fade.rest(1.0);
  }
}

// Applies the fixed gain and a soft limit. Peaks up to 0.75 pass unchanged; above that the result
// bends towards 0.89, so a peak of 0.89 comes out as 0.75 + 0.14 * 0.14 / 0.28 = 0.82. Both
// channels are scaled by the louder one's factor, which keeps the stereo balance.
void Core::State::finish_output(float* left, float* right, uint32_t frames) {
  if (!voice_settings.output_stage) return;
  const float g = voice_settings.output_gain;
  for (uint32_t i = 0; i < frames; ++i) {
    float l = left[i] * g, r = right[i] * g;
    const float m = std::max(std::fabs(l), std::fabs(r));
    if (m > 0.75f) {
      const float scale = (0.75f + 0.14f * (m - 0.75f) / (m - 0.75f + 0.14f)) / m;
      l *= scale;
      r *= scale;
    }
    left[i] = l;
    right[i] = r;
  }
}

// Checks the whole block before rendering, then takes the fastest route that fits: control events
// in one span, note expressions in one pass, or the general loop. The first two refusals write
// nothing, since the buffers cannot hold the block; the later ones go through fail, which resets
// and fills both buffers with silence.
uint32_t Core::State::render_block(float* left, float* right, uint32_t frames, const ZS_Event* events,
                                   uint64_t count, const ZS_TransportSegment* segments, uint64_t segment_count) {
  auto fail = [&](uint32_t status) {
    reset(seed);
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    return status;
  };
  if (frames > max_frames) {
    reset(seed);
    return kTooManyFrames;
  }
  if (frames > 0 && (left == nullptr || right == nullptr || buffers_overlap(left, right, frames))) {
    reset(seed);
    return kBadBuffers;
  }
  if (count > ZS_MAX_EVENTS || zs_v1_validate_events(events, static_cast<uint32_t>(count), frames) != 0)
    return fail(kBadEvents);
  if (segment_count > ZS_MAX_SEGMENTS ||
      zs_v1_validate_transport(segments, static_cast<uint32_t>(segment_count), frames, rate) != 0)
    return fail(kBadTransport);
  // Well-formed events may still name an unknown parameter or an unsupported controller. They are
  // refused here, before the first one is applied, so that no block is half done.
  for (uint64_t i = 0; i < count; ++i) {
    const ZS_Event& e = events[i];
    bool ok = e.kind <= ZS_EVENT_NOTE_CHOKE;
    if (e.kind >= ZS_EVENT_PARAMETER && e.kind <= ZS_EVENT_GESTURE_END)
      ok = zs_v1_parameter(e.parameter.parameter_id) != nullptr;
    if (e.kind == ZS_EVENT_CONTROLLER && e.controller.controller == 0) ok = accepted_controller(e.controller.number);
    if (!ok) return fail(kUnsupportedEvent);
  }
  if (frames == 0) return 0;
  // The 50 ms margin leaves room for frames computed beyond the block, such as a commit that lies
  // 5 ms ahead.
  if (clock > UINT64_MAX - frames - frames_for_ms(rate, 50.0)) return fail(kClockExhausted);
  if (pattern_word.load(std::memory_order_acquire) == 2) {
    sequencer.submit(handed_pattern, handed_generation);
    pattern_word.store(0, std::memory_order_release);
  }
  const uint64_t generation = sequencer.pattern_generation;
  uint32_t n = static_cast<uint32_t>(count);
  const uint32_t s = sequencer.process(frames, events, n, segments, static_cast<uint32_t>(segment_count));
  if (s != 0) return fail(s);
  if (sequencer.pattern_generation != generation) patch.pattern = sequencer.pattern;

  transport = {};
  uint32_t next_segment = 0;
  const uint32_t early = ZS_TRANSPORT_STOPPED | ZS_TRANSPORT_JUMP | ZS_TRANSPORT_LOOP_RESTART;
  // A lone segment with no stop, jump or loop restart needs no action at its start. It is put in
  // place now, so the block can still take a one-pass route.
  if (segment_count == 1 && (segments[0].flags & early) == 0) {
    segment = segments[0];
    transport.segment = &segment;
    lfos.position(clock, transport);
    next_segment = 1;
  }
  if (next_segment == segment_count && render_controls(left, right, frames, events, n, 0)) return 0;
  // A block of per-note expressions only, with nothing ramping, renders in
  // one pass through the pool's expression renderer.
  if (next_segment == segment_count && n > 0 && !automation.topology_pending && automation.fade.at_rest() &&
      automation.level.ended_by(clock) &&
      pool.render_expressions(left, right, frames, events, n, sources, seed, clock, transport)) {
    reverb.process(left, right, frames, clock, modulation.output_gain());
    const float g = static_cast<float>(output_gain(clock));
    if (g != 1.0f)
      for (uint32_t i = 0; i < frames; ++i) {
        left[i] *= g;
        right[i] *= g;
      }
    advance(frames);
    return 0;
  }
  uint32_t t = 0, e = 0;
  // Each round renders up to the next event or segment and then applies it; one that has run out
  // counts as lying at the end of the block. If both fall on the same frame the segment goes
  // first, and the events follow in the next round.
  while (e < n || next_segment < segment_count) {
    const uint32_t ef = e < n ? events[e].frame : frames;
    const uint32_t sf = next_segment < segment_count ? segments[next_segment].start_frame : frames;
    if (e < n && ef < sf) {
      // A run of control events renders sample-accurately up to the next
      // event it cannot take or the next segment.
      uint32_t end = e;
      while (end < n && control_event(events[end])) ++end;
      // The run stops at the next segment or at the first event it cannot take. With control
      // events at 10 and 20, a note at 100 and no segment, o is 100: both are rendered in one call
      // and the note is left for the next round.
      const uint32_t o = std::min(sf, end < n ? events[end].frame : frames);
      uint32_t k = e;
      while (k < end && events[k].frame < o) ++k;
      if (k > e && render_controls(left + t, right + t, o - t, events + e, k - e, t)) {
        e = k;
        t = o;
        continue;
      }
    }
    const uint32_t o = std::min(ef, sf);
    if (o > t) render(left, right, t, o);
    t = std::max(t, o);
    if (next_segment < segment_count && sf <= ef) {
      apply_segment(segments[next_segment++]);
      continue;
    }
    // All events of one frame are applied before any more audio is rendered.
    while (e < n && events[e].frame == ef) {
      const uint32_t r = apply_event(events[e++]);
      if (r != 0) return fail(r);
    }
  }
  if (t < frames) render(left, right, t, frames);
  return 0;
}

Core::~Core() { clear(); }

void Core::clear() {
  if (state_ == nullptr) return;
  // The size is stored inside the State, so it is read before the destructor runs. The object was
  // built in mapped memory, so it is destroyed by hand and then unmapped.
  const std::size_t bytes = state_->bytes;
  state_->~State();
  munmap(state_, bytes);
  state_ = nullptr;
}

// Drops the old state first, so a refusal leaves the Core empty rather than on its former
// settings. All settings are checked before memory is mapped.
bool Core::prepare(uint32_t max_frames, std::shared_ptr<const Resources> resources, const SourceSettings& sources,
                   uint32_t voices, const VoiceSettings& voice, const EnvelopeSettings& envelopes,
                   const FilterSettings& filter, double sample_rate, const LfosSettings& lfos,
                   const ModulationSettings& modulation) {
  clear();
  if (!supported_rate(sample_rate) || max_frames < 1 || max_frames > ZS_MAX_BLOCK_FRAMES || voices < 1 ||
      voices > 64 || resources == nullptr)
    return false;
  if (validate_sources(sources) != 0 || voice.mode > 2 || !std::isfinite(voice.glide_ms) || voice.glide_ms < 0.0 ||
      voice.glide_ms > 2000.0 || (voice.output_gain != 1.0f && voice.output_gain != 4.0f) ||
      validate_envelopes(envelopes) != 0 || validate_filter(filter) != 0 || validate_lfos(lfos) != 0 ||
      validate_modulation(modulation) != 0)
    return false;
  const std::size_t bytes = sizeof(State);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  try {
    state_ = new (memory) State(std::move(resources), sources, voices, voice, envelopes, filter, sample_rate, lfos,
                                modulation, max_frames);
  } catch (...) {
    // If the constructor throws, state_ is still null and nothing else would release the mapping.
    munmap(memory, bytes);
    return false;
  }
  State& s = *state_;
  s.bytes = bytes;
  s.pool.mode = voice.mode;
  s.pool.unscaled = voice.output_stage;
  s.initialize_controls(voice, envelopes, modulation);
  return true;
}

// Splits the patch into the settings prepare needs and then stores the patch itself, without which
// base_parameter and snapshot return false. An invalid patch also leaves the Core empty.
bool Core::prepare_patch(uint32_t max_frames, std::shared_ptr<const Resources> resources, const state::Patch& patch,
                         uint32_t voices, double sample_rate) {
  clear();
  if (state::validate_patch(patch) != 0) return false;
  SourceSettings sources;
  VoiceSettings voice;
  EnvelopeSettings envelopes;
  FilterSettings filter;
  LfosSettings lfos;
  ModulationSettings modulation;
  if (extract_sources(patch, sources) != 0 || extract_voice_settings(patch, voice) != 0 ||
      extract_envelopes(patch, envelopes) != 0 || extract_filter(patch, filter) != 0 ||
      extract_lfos(patch, lfos) != 0 || extract_modulation(patch, modulation) != 0)
    return false;
  if (!prepare(max_frames, std::move(resources), sources, voices, voice, envelopes, filter, sample_rate, lfos,
               modulation))
    return false;
  State& s = *state_;
  s.patch = patch;
  // prepare has already written the bases, but into the default patch that was just replaced, so
  // they are written again.
  s.rewrite_bases();
  s.has_patch = true;
  s.sequencer.configure(patch);
  s.reverb.configure(patch);
  s.ducking.configure(patch);
  // Comes after the stages are configured, so the first block starts at clock 0 with the patch's
  // seed.
  s.reset(patch.seed);
  return true;
}

void Core::reset(uint64_t seed) {
  if (state_ != nullptr) state_->reset(seed);
}

uint64_t Core::seed() const { return state_ != nullptr ? state_->seed : 0; }

uint32_t Core::process(float* left, float* right, uint32_t frames, const ZS_Event* events, uint64_t event_count,
                       const ZS_TransportSegment* segments, uint64_t segment_count, const float* side_left,
                       const float* side_right) {
  if (state_ == nullptr) return kEmpty;
  State& s = *state_;
  // Says whether the outputs can be written at all; on a refusal below they are silenced only
  // then.
  const bool usable = left != nullptr && right != nullptr && frames <= s.max_frames && !buffers_overlap(left, right, frames);
  // The side input comes as a pair or not at all. It may not share memory with the outputs,
  // because the ducking reads it after they have been rendered.
  if ((side_left == nullptr) != (side_right == nullptr) ||
      (frames > 0 && side_left != nullptr &&
       (!usable || buffers_overlap(side_left, left, frames) || buffers_overlap(side_left, right, frames) ||
        buffers_overlap(side_right, left, frames) || buffers_overlap(side_right, right, frames)))) {
    s.reset(s.seed);
    if (usable) {
      std::fill(left, left + frames, 0.0f);
      std::fill(right, right + frames, 0.0f);
    }
    return kBadBuffers;
  }
  const uint32_t status = s.render_block(left, right, frames, events, event_count, segments, segment_count);
  if (status != 0) {
    s.ducking.configure(s.patch);
    return status;
  }
  if (frames == 0) return 0;
  s.finish_output(left, right, frames);
  s.ducking.process(left, right, frames, side_left, side_right, events, static_cast<uint32_t>(event_count), segments,
                    static_cast<uint32_t>(segment_count));
  return 0;
}

// Moves time on without rendering, which is allowed only when render_state reports code 0. The
// core's and the sequencer's clocks advance together, so they stay in step.
uint32_t Core::advance_idle(uint64_t frames) {
  if (state_ == nullptr) return kEmpty;
  State& s = *state_;
  if ((render_state() & 0xffffffffu) != 0) return kStillSounding;
  // Both sums are checked without forming them, so no clock wraps.
  if (frames > UINT64_MAX - s.clock ||
      s.sequencer.sample_clock >= sequence::Scheduler::kIdleClockLimit ||
      frames >= sequence::Scheduler::kIdleClockLimit - s.sequencer.sample_clock) {
    s.reset(s.seed);
    return kClockExhausted;
  }
  s.clock += frames;
  s.sequencer.sample_clock += frames;
  s.ducking.idle();
  s.transport = {};
  return 0;
}

void Core::panic_source(uint64_t source_key) {
  // Key 0 would mean every source, and this call is for one only.
  if (state_ == nullptr || source_key == 0) return;
  State& s = *state_;
  ZS_Event e{};
  e.size = sizeof(ZS_Event);
  e.kind = ZS_EVENT_ALL_SOUND_OFF;
  // 16 stands for any group and any channel.
  e.scope = {source_key, 16, 16, {}};
  // The sequencer forgets the source's keys first; what it lists in answer
  // (its own notes ending) reaches the voices with the panic itself.
  sequence::Scheduler& q = s.sequencer;
  q.output_count = 0;
  q.output_room = 2;
  q.status = 0;
  q.event(e, q.sample_clock);
  for (uint32_t i = 0; i < q.output_count; ++i) s.pool.event(q.output[i], *s.resources, s.sources, s.seed, s.clock,
                                                            s.control_period);
  q.output_count = 0;
}

// Leaves a pattern for the next block or reset to take. It answers 1 while the previous one has
// not been taken, 3 without a state and 4 when the generation numbers are used up. The caller can
// compare generation with the one in sequence_state to see when the pattern is in use.
uint32_t Core::hand_pattern(const state::Pattern& pattern, uint64_t& generation) {
  if (state_ == nullptr) return 3;
  if (state_->pattern_counter == UINT64_MAX) return 4;
  uint32_t idle = 0;
  if (!state_->pattern_word.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return 1;
  state_->handed_pattern = pattern;
  state_->handed_generation = generation = state_->pattern_counter++;
  state_->pattern_word.store(2, std::memory_order_release);
  return 0;
}

// Packs a code into the low 32 bits and the frames left into the high 32. Code 0 is silent, 1 is
// sounding with no known end (frames all ones), and 2 ends within the frames given: a lone release
// with 480 frames left and no reverb gives 480 and 2.
uint64_t Core::render_state() const {
  if (state_ == nullptr) return 0;
  const State& s = *state_;
  constexpr uint64_t kUnknown = 0xffffffffull << 32;
  if (s.sequencer.running) return kUnknown | 1;
  uint64_t code = 0, frames = 0;
  for (uint32_t i = 0; i < s.pool.slots_used && i < s.voice_count; ++i) {
    const auto& slot = s.pool.slot(i);
    const int32_t stage = slot.voice.amp.stage;
    // A waiting note, or a stage other than idle or release, may go on for as long as its key is
    // held.
    if (slot.pending != dsp::VoicePool::kNoNote ||
        (stage != dsp::EnvelopeState::kIdle && stage != dsp::EnvelopeState::kRelease))
      return kUnknown | 1;
    if (stage == dsp::EnvelopeState::kRelease) {
      code = 2;
      frames = std::max<uint64_t>(frames, slot.voice.amp.left);
    }
  }
  const bool reverb_on = s.reverb.amount_target() != 0.0 && s.reverb.active();
  const bool plate_rings = s.reverb.active() && !s.reverb.asleep();
  // The reverb still gets input until the last release ends, so its whole tail is added. With no
  // voice left, the quiet frames already passed are taken off the tail instead.
  if (code == 2 && (reverb_on || plate_rings)) {
    frames += s.reverb.tail_limit();
  } else if (code == 0 && plate_rings) {
    code = 2;
    frames = s.reverb.tail_limit() > s.reverb.quiet_frames() ? s.reverb.tail_limit() - s.reverb.quiet_frames() : 0;
  }
  if (s.automation.topology_pending || !s.automation.fade.at_rest()) {
    code = 2;
    // A pending change still has its fade back in to come: at 48000 Hz, one begun at frame 1000
    // commits at 1240 and ends at 1480.
    const uint64_t end = s.automation.topology_pending ? s.automation.commit_frame + s.fade_frames
                                                       : s.automation.fade.start_frame + s.automation.fade.length;
    frames = std::max<uint64_t>(frames, end > s.clock ? end - s.clock : 0);
  }
  return (std::min<uint64_t>(frames, 0xffffffffu) << 32) | code;
}

// Gives a parameter's patch value and the value one voice hears after modulation. It is false
// unless that voice sounds and has a current note; base may have been written even then.
bool Core::effective_parameter(uint32_t voice, uint32_t id, double& base, double& effective) const {
  if (state_ == nullptr || id > 1558 || voice >= state_->voice_count) return false;
  const unsigned destination = dsp::modulation_slot(id);
  if (destination >= dsp::kModulationSlots || !base_parameter(id, base)) return false;
  const State& s = *state_;
  const auto& slot = s.pool.slot(voice);
  if (!slot.voice.sounding() || slot.current == dsp::VoicePool::kNoNote) return false;
  effective = slot.voice.effective(s.modulation, s.pool.notes().entry(slot.current).performance, destination, s.clock);
  return true;
}

bool Core::base_parameter(uint32_t id, double& out) const {
  return state_ != nullptr && state_->has_patch && state::parameter_value(state_->patch, id, out) == 0;
}

bool Core::gesture(uint32_t id, uint64_t& token, uint32_t& origin) const {
  if (state_ == nullptr || zs_v1_parameter(id) == nullptr) return false;
  const dsp::GestureSlot& g = state_->automation.gestures[parameter_row(id)];
  token = g.token;
  origin = g.origin;
  return true;
}

bool Core::snapshot(state::Patch& out) const {
  if (state_ == nullptr || !state_->has_patch) return false;
  out = state_->patch;
  return true;
}

SequenceState Core::sequence_state() const {
  SequenceState r;
  if (state_ == nullptr) return r;
  const sequence::Scheduler& q = state_->sequencer;
  r.enabled = q.enabled;
  r.running = q.running;
  r.free_running = q.clock.host_beat ? 0 : 1;
  r.latched = q.latched;
  r.sounding = q.sounding;
  r.step = q.step_index;
  r.held_keys = q.triggers.count();
  r.pattern_generation = q.pattern_generation;
  r.generated_events = q.generated_events;
  return r;
}

TransportState Core::transport_state() const {
  TransportState r;
  if (state_ == nullptr || state_->transport.segment == nullptr) return r;
  const ZS_TransportSegment& g = state_->segment;
  const uint64_t played = state_->transport.played;
  r.flags = g.flags & 0x3f;
  if (g.flags & ZS_TRANSPORT_POSITION) r.position = g.position + static_cast<int64_t>(played);
  // d is the distance in frames from the tempo's origin. The beat adds up the tempo over that
  // distance, hence the halved square for the slope: a steady 120 at 48000 Hz over 24000 frames
  // gives 120 * 24000 / (60 * 48000) = 1 beat.
  const double d = static_cast<double>(g.position - g.tempo_origin) + static_cast<double>(played);
  if (g.flags & ZS_TRANSPORT_TEMPO) {
    r.tempo = g.tempo + g.tempo_slope * d;
    if (g.flags & ZS_TRANSPORT_BEAT)
      r.beat = g.beat + (g.tempo * d + g.tempo_slope * d * d / 2.0) / (60.0 * state_->rate);
  }
  return r;
}

VoiceCounts Core::voice_counts() const { return state_ != nullptr ? state_->pool.counts() : VoiceCounts{}; }

bool Core::voice_snapshot(uint32_t index, VoiceSnapshot& out) const {
  return state_ != nullptr && index < state_->voice_count && state_->pool.snapshot(index, out);
}

// Collects the serials of one source and group from the voices, current and waiting, and from an
// enabled sequencer. At most capacity are written and the rest are dropped without being counted.
// The same serial may appear twice, because a voice and the sequencer can both hold it.
uint32_t Core::known_serials(uint64_t source_key, uint32_t group, uint64_t* out, uint32_t capacity) const {
  if (state_ == nullptr) return 0;
  uint32_t n = 0;
  auto add = [&](const ZS_NoteAddress& a) {
    if (n < capacity && a.source_key == source_key && a.group == group && a.note_flag == 0) out[n++] = a.note_serial;
  };
  const State& s = *state_;
  for (uint32_t i = 0; i < s.voice_count; ++i) {
    VoiceSnapshot v;
    if (!s.pool.snapshot(i, v)) continue;
    if (v.active) add(v.current_address);
    if (v.has_pending) add(v.pending_address);
  }
  const sequence::Scheduler& q = s.sequencer;
  if (q.enabled) {
    for (uint32_t i = 0; i < q.triggers.count(); ++i) add(q.triggers[i].address);
    if (q.sounding) {
      add(q.root.address);
      add(q.step_source.address);
    }
  }
  return n;
}

uint32_t Core::wet_latency_frames() const {
  return state_ != nullptr && state_->reverb.active() ? dsp::effects::Reverb::kLatency96k : 0;
}
uint32_t Core::reverb_seed() const { return state_ != nullptr ? state_->reverb.seed() : 0; }
bool Core::ducking_input_present() const { return state_ != nullptr && state_->ducking.input_present(); }
double Core::ducking_minimum_gain() const { return state_ != nullptr ? state_->ducking.minimum_gain() : 1.0; }
uint64_t Core::ducking_faults() const { return state_ != nullptr ? state_->ducking.faults() : 0; }
uint32_t Core::voices() const { return state_ != nullptr ? state_->voice_count : 0; }
std::size_t Core::mapped_bytes() const { return state_ != nullptr ? state_->bytes : 0; }
// Counts the LFOs' beat table alone; the State itself lies in the mapping that mapped_bytes
// reports.
std::size_t Core::heap_bytes() const {
  return state_ != nullptr ? state_->lfos.beats.capacity() * sizeof(double) : 0;
}

}  // namespace zendri_synth
