/*
 * Carries a voice through its note events: start, release, pitch change and takeover by another
 * key, plus a query for a modulated parameter's present value. Start, release and retarget first
 * obtain an envelope record through stage_record, which depends on the voice's key, random and
 * round-robin values, so a new note sets those before asking for it. Pitch is kept as an absolute
 * key number and handed to the mixer as an offset from the note's key.
 */
#include "synth/runtime/voice.h"

#include <cmath>

#include "synth/runtime/random.h"
#include "synth/state/parameters.h"

namespace zendri_synth::dsp {

// Indexed by serial modulo 8. The signs alternate and the eight values sum to zero, so a full
// round has no bias.
const double kRoundRobin[8] = {-0.75, 0.25, -0.25, 0.75, -1.0, 0.5, -0.5, 1.0};

// Both values follow from seed and serial alone, so the same note repeats exactly. The shift keeps
// 53 bits, which the scaling maps to 0 up to just under 2 and the subtraction to -1 up to just
// under 1; 2^52, for example, gives 0. The cast to float can round the very top up to 1.
void Voice::take_note_values(uint64_t seed, uint64_t serial) {
  const uint64_t z = (seed ^ ((serial + 1) * 0x94D049BB133111EBull)) + kGoldenGamma;
  random = static_cast<float>(static_cast<double>(splitmix64_mix(z) >> 11) * 0x1p-52 - 1.0);
  round_robin = static_cast<uint8_t>(serial % 8);
}

// The result refers either to the caller's envelopes or to `scratch`, so both must outlive its
// use. `scratch` is filled only when an envelope destination is modulated.
const PreparedEnvelopes& Voice::stage_record(const PreparedEnvelopes& envelopes, const PreparedModulation& modulation,
                                             const Performance& performance, uint64_t time,
                                             PreparedEnvelopes& scratch) const {
  if (!(modulation.active_mask() & kEnvelopeSlots)) return envelopes;
  scratch = modulation.envelopes(envelopes, performance, key(), random, time, round_robin_value());
  return scratch;
}

// Starts the amplitude attack from the current level toward the velocity's
// peak, and the modulation attack when the note envelope is routed.
void Voice::attack(const PreparedEnvelopes& record, double v) {
  const double response = record.velocity_response;
  // Full velocity always peaks at 0.125. With a response of 0.5, velocity 0.5 gives (0.25 + 0.5) *
  // 0.125 = 0.09375, and a response of 0 ignores velocity. Zero velocity is taken apart because
  // the formula would otherwise leave it audible.
  amp.peak = v == 0.0 ? 0.0 : (response * v + 1.0 - response) * 0.125;
  amp.enter(EnvelopeState::kAttack, record.amp_attack, amp.peak);
  if (record.mod_used) {
    mod.peak = 1.0;
    mod.enter(EnvelopeState::kAttack, record.mod_attack, 1.0);
  }
}

void Voice::start(const ZS_NoteAddress& note, const Performance& performance, const PreparedModulation& modulation,
                  const PreparedEnvelopes& envelopes, const PreparedFilter& filter, const PreparedLfos& prepared_lfos,
                  const Resources& resources, const PreparedSources& sources, uint64_t seed, uint64_t serial,
                  uint64_t time) {
  address = note;
  take_note_values(seed, serial);
  PreparedEnvelopes scratch;
  const PreparedEnvelopes& record = stage_record(envelopes, modulation, performance, time, scratch);
  for (unsigned s = 0; s < kModulationSlots; ++s) destinations[s] = modulation.static_base(s);
  stamp = ~0ull;
  dirty_sources = kAllSources;
  lfos.start(prepared_lfos, time, serial);
  for (float& v : filter_state) v = 0.0f;
  filter_a1 = filter_a2 = filter_a3 = filter_k = 0.0f;
  weight_fade = 0;
  filter_faults = 0;
  damping = 0.0;
  warp = 0.0;
  last_cutoff = last_resonance = -1.0f;
  for (unsigned w = 0; w < 4; ++w) weights[w] = filter.weights[w];
  // Value and target are equal with no frames left, so the smoothers begin at rest instead of
  // gliding from the previous note's settings.
  cutoff = {filter.cutoff_position, filter.cutoff_position, 0.0f, 0};
  resonance = {filter.resonance_position, filter.resonance_position, 0.0f, 0};
  key_tracking = {filter.key_tracking, filter.key_tracking, 0.0f, 0};
  amp.idle();
  mod.idle();
  // The performance pitch is not yet in `pitch`. The next perform() sees the difference from 0 and
  // adds it: note 60 with a performance pitch of 2 becomes 62.
  applied_pitch = 0.0;
  zero_velocity = performance.velocity == 0.0;
  pitch = glide_target = note.note;
  glide_step = 0.0;
  glide_left = 0;
  last_output = Stereo{};
  mixer.start(resources, sources, note.note, seed, serial, time);
  attack(record, performance.velocity);
}

void Voice::release(const PreparedEnvelopes& envelopes, const PreparedModulation& modulation,
                    const Performance& performance) {
  PreparedEnvelopes scratch;
  const PreparedEnvelopes& record = stage_record(envelopes, modulation, performance, modulation.time(), scratch);
  // An envelope already releasing is left alone, so a repeated release does not start its fall
  // again.
  if (amp.stage != EnvelopeState::kIdle && amp.stage != EnvelopeState::kRelease)
    amp.enter(EnvelopeState::kRelease, record.amp_release, 0.0);
  if (mod.stage != EnvelopeState::kIdle && mod.stage != EnvelopeState::kRelease)
    mod.enter(EnvelopeState::kRelease, record.mod_release, 0.0);
}

// Brings both envelopes to zero in at most n samples. It never lengthens a release: one with 100
// samples left ignores a request for 200.
void Voice::shorten_release(unsigned n) {
  // Zero would divide by zero in the step below.
  if (n == 0) n = 1;
  for (EnvelopeState* e : {&amp, &mod}) {
    if (e->stage == EnvelopeState::kIdle || (e->stage == EnvelopeState::kRelease && n >= e->left)) continue;
    e->stage = EnvelopeState::kRelease;
    e->left = n;
    e->coefficient = 0.0;
    e->target = 0.0;
    // An even share of the level for each sample: 0.125 over 64 samples gives -0.001953125.
    e->aim = -e->level / n;
  }
}

void Voice::perform(const Performance& performance, const PreparedSources& sources, unsigned changed,
                    unsigned modulated) {
  // Recorded before the early return, as sources can change while the pitch stays put.
  dirty_sources |= changed;
  if (performance.pitch == applied_pitch) return;
  // Moving pitch and target by the same amount keeps a running glide's step and remaining frames
  // valid.
  const double d = performance.pitch - applied_pitch;
  pitch += d;
  glide_target += d;
  applied_pitch = performance.pitch;
  mixer.pitch(sources, key(), pitch - key(), modulated);
}

// Hands a voice to another note without clearing its filter state. With `glide` the pitch travels
// there over that many frames; with `restart` the LFOs and envelopes begin anew.
void Voice::retarget(const ZS_NoteAddress& note, const Performance& performance, const PreparedSources& sources,
                     const PreparedEnvelopes& envelopes, const PreparedLfos& prepared_lfos,
                     const PreparedModulation& modulation, uint64_t serial, uint64_t time, unsigned glide,
                     bool restart) {
  address = note;  // the stage record is taken for the new key
  take_note_values(prepared_lfos.seed, serial);
  PreparedEnvelopes scratch;
  const PreparedEnvelopes& record = stage_record(envelopes, modulation, performance, time, scratch);
  dirty_sources = kAllSources;
  if (restart) {
    lfos.start(prepared_lfos, time, serial);
    mixer.kick_pitch = 48.0;
  }
  applied_pitch = performance.pitch;
  const double p = performance.pitch + note.note;
  if (glide > 0 && pitch != p) {
    glide_left = glide;
    glide_target = p;
    // From 60 to 67 over 700 frames this is 0.01 a frame.
    glide_step = (p - pitch) / glide;
  } else {
    pitch = glide_target = p;
    glide_step = 0.0;
    glide_left = 0;
  }
  mixer.pitch(sources, note.note, pitch - note.note, modulation.active_mask());
  const double v = performance.velocity;
  if (v == 0.0) {
    amp.level = 0.0;
    amp.peak = 0.0;
    // A silent note still enters its attack, so sounding() stays true; peak and aim are zero so
    // the level does not rise.
    amp.enter(EnvelopeState::kAttack, record.amp_attack, 0.0);
    amp.aim = 0.0;
    if (record.mod_used) {
      mod.peak = 1.0;
      mod.enter(EnvelopeState::kAttack, record.mod_attack, 1.0);
    }
  } else if (restart || zero_velocity || amp.stage == EnvelopeState::kRelease) {
    // Otherwise the envelopes run on, as in legato. A previous note that was silent or releasing
    // has no held level to continue from, so it attacks afresh.
    attack(record, v);
  }
  // Updated last, because the branch above still needs the previous note's flag.
  zero_velocity = v == 0.0;
}

double Voice::effective(const PreparedModulation& modulation, const Performance& performance, unsigned destination,
                        uint64_t time) const {
  if (destination >= kModulationSlots) return 0.0;
  ModulationFrame frame;
  modulation.begin(frame, time);
  // The factor 8 undoes the 0.125 peak scale, so the amplitude envelope reads as 0 to 1.
  const ModulationInputs in = modulation.inputs(performance, key(), 8.0 * amp.level, mod.level, lfos.output[0],
                                                lfos.output[1], random, time, round_robin_value());
  const uint32_t mask = modulation.active_mask();
  for (uint32_t i = modulation.macro_route_count(); i < modulation.route_count(); ++i) {
    const PreparedModulation::Route& r = modulation.route(i);
    frame[r.slot] += r.amount * in.values[r.source];
  }
  const uint32_t id = kSlotParameters[destination];
  const ZS_ParameterInfo* row = zs_v1_parameter(id);
  if (row == nullptr) return 0.0;
  double x = modulation.static_base(destination);
  if (mask & (1u << destination)) x = std::min(std::max(frame[destination], 0.0), 1.0);
  // A NaN passes through the clamp above unchanged and is caught here.
  if (!std::isfinite(x) || x < 0.0 || x > 1.0) return 0.0;
  double v;
  // The position works on the ratio: 20 to 20000 at 0.5 gives about 632. Integers round to
  // nearest, so 1 to 8 at 0.5 gives 5.
  if (row->kind == kLogarithmic) v = row->minimum * std::pow(row->maximum / row->minimum, x);
  else if (row->kind == kInteger) v = std::floor(row->minimum + (row->maximum - row->minimum) * x + 0.5);
  else v = row->minimum + (row->maximum - row->minimum) * x;
  return std::min(std::max(v, row->minimum), row->maximum);
}

}  // namespace zendri_synth::dsp
