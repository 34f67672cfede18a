/*
 * Keeps the modulated parameters as normalised positions in numbered slots and combines their base
 * values, automation ramps, macros and routes. publish() turns the settings into compact route
 * lists and masks, with macro routes first; begin() then fills a frame with bases and macro
 * contributions, and envelopes() adds the remaining routes to rebuild a note's stages. parameter()
 * and automate() start ramps at a given frame, and reset() ends them at their targets. The masks,
 * counts and route order set by publish() are what the readers rely on.
 */
#include "synth/runtime/modulation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "synth/state/parameters.h"

namespace zendri_synth::dsp {

// The order matters: slot 0 is pan, slots 1 to 5 and 6 to 10 are the two oscillators, and each
// envelope takes four neighbouring slots in the order attack, decay, sustain, release. Index
// arithmetic below depends on this, and the masks need one bit per slot.
const uint32_t kSlotParameters[kModulationSlots] = {2,    258,  260,  261,  263,  264,  514,  516,  517,
                                                    519,  520,  769,  785,  1026, 1027, 1280, 1281, 1282,
                                                    1283, 1296, 1297, 1298, 1299, 1542, 1558};

// Returns kModulationSlots for an id without a slot; callers must test for it before shifting or
// indexing.
unsigned modulation_slot(uint32_t id) {
  for (unsigned s = 0; s < kModulationSlots; ++s)
    if (kSlotParameters[s] == id) return s;
  return kModulationSlots;
}

namespace {

// A parameter's normalised position; 0 for a value the table refuses.
double position(uint32_t id, double value) {
  double out = 0.0;
  return zs_v1_to_normalized(id, &out, value) == 0 ? out : 0.0;
}

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

}  // namespace

// Macro ramps last 5 ms, rounded up to whole frames: at 44100 Hz 220.5 becomes 221. publish() runs
// last and supplies the pan base, the routes and the resting macros.
PreparedModulation::PreparedModulation(const ModulationSettings& modulation, const SourceSettings& sources,
                                       const EnvelopeSettings& envelopes, const FilterSettings& filter,
                                       const LfosSettings& lfos, double sample_rate, const ControlTables& tables)
    : settings_(modulation),
      macro_length_(static_cast<uint32_t>(std::ceil(0.005 * sample_rate))),
      sample_rate_(sample_rate),
      level_(tables.level),
      pitch_ratio_(tables.pitch_ratio) {
  for (unsigned o = 0; o < 2; ++o) {
    const OscillatorSettings& s = sources.oscillators[o];
    const uint32_t id = o == 0 ? 256 : 512;
    const double values[5] = {s.position, s.fine, s.level, s.spread, s.width};
    const uint32_t ids[5] = {id + 2, id + 4, id + 5, id + 7, id + 8};
    for (unsigned j = 0; j < 5; ++j) base_[5 * o + 1 + j] = position(ids[j], values[j]);
  }
  base_[kSlotSubLevel] = position(769, sources.sub_level);
  base_[kSlotNoiseLevel] = position(785, sources.noise_level);
  base_[kSlotCutoff] = position(1026, filter.cutoff);
  base_[kSlotResonance] = position(1027, filter.resonance);
  const double env[8] = {envelopes.amp_attack, envelopes.amp_decay, envelopes.amp_sustain, envelopes.amp_release,
                         envelopes.env_attack, envelopes.env_decay, envelopes.env_sustain, envelopes.env_release};
  for (unsigned j = 0; j < 8; ++j) base_[kSlotAmpAttack + j] = position(kSlotParameters[kSlotAmpAttack + j], env[j]);
  base_[kSlotLfo1Depth] = position(1542, lfos.lfo[0].amount);
  base_[kSlotLfo2Depth] = position(1558, lfos.lfo[1].amount);
  publish(modulation);
}

// The mask check keeps a slot from entering the list twice, so the list can't outgrow the number
// of slots.
void PreparedModulation::activate(unsigned slot) {
  if (active_mask_ & (1u << slot)) return;
  active_mask_ |= 1u << slot;
  active_list_[active_count_++] = static_cast<uint8_t>(slot);
}

void PreparedModulation::publish(const ModulationSettings& settings) {
  settings_ = settings;
  route_count_ = macro_routes_ = 0;
  macro_reach_ = active_mask_ = 0;
  active_count_ = 0;
  std::fill(std::begin(slot_route_count_), std::end(slot_route_count_), 0);
  std::fill(std::begin(reach_), std::end(reach_), 0u);
  std::fill(std::begin(slot_sources_), std::end(slot_sources_), 0u);
  // Macro routes first, then the others, each group in route order.
  for (int macro_pass = 1; macro_pass >= 0; --macro_pass) {
    for (uint32_t i = 0; i < settings.route_count && i < state::kMaxRoutes; ++i) {
      // A route is dropped when it is disabled, has a zero or non-finite amount, or names an
      // unknown source or target. Sources 0 to 3 are the macros, and the last condition leaves
      // each route to its own pass.
      const state::Route& r = settings.routes[i];
      const unsigned slot = modulation_slot(r.target);
      if (!r.enabled || r.amount == 0.0 || !std::isfinite(r.amount) || r.source >= kModulationSources ||
          slot == kModulationSlots || (r.source < 4) != (macro_pass == 1))
        continue;
      // Stores the index the route is about to get, so this must come before route_count_ is
      // raised.
      slot_routes_[slot][slot_route_count_[slot]++] = static_cast<uint8_t>(route_count_);
      routes_[route_count_++] = {r.source, slot, r.amount};
      reach_[r.source] |= 1u << slot;
      slot_sources_[slot] |= 1u << r.source;
      if (r.source < 4) {
        ++macro_routes_;
        macro_reach_ |= 1u << slot;
      }
      activate(slot);
    }
  }
  // Automation outlives a publish. Its slots are activated again even without a route, because
  // begin() reads the ramp just for active slots and the LFO depths.
  for (unsigned s = 0; s < kModulationSlots; ++s)
    if (automated_mask_ & (1u << s)) activate(s);
  // Flattens each oscillator's routes into one list, grouped by parameter, with the final field
  // marking the last route of a group. For o = 1 and j = 3 the slot is 8 (id 517) and its bit in
  // the routed mask is 2.
  for (unsigned o = 0; o < 2; ++o) {
    oscillator_sources_[o] = oscillator_routed_[o] = 0;
    oscillator_route_count_[o] = 0;
    for (unsigned j = 1; j <= 5; ++j) {
      const unsigned slot = 5 * o + j;
      oscillator_sources_[o] |= slot_sources_[slot];
      if (slot_sources_[slot] != 0) oscillator_routed_[o] |= 1u << (j - 1);
      for (unsigned k = 0; k < slot_route_count_[slot]; ++k) {
        const Route& r = routes_[slot_routes_[slot][k]];
        oscillator_routes_[o][oscillator_route_count_[o]++] = {
            r.amount, static_cast<uint8_t>(r.source), static_cast<uint8_t>(j - 1),
            static_cast<uint8_t>(k + 1 == slot_route_count_[slot])};
      }
    }
  }
  base_[kSlotPan] = position(2, settings.pan);
  ++stamp_;
  // Decibels to linear gain: -20 gives 0.1.
  output_gain_ = static_cast<float>(std::pow(10.0, settings.level / 20.0));
  reset();
}

// Ends running ramps at once: automated slots and macros rest at their latest targets, so nothing
// is ramping afterwards.
void PreparedModulation::reset() {
  for (unsigned s = 0; s < kModulationSlots; ++s)
    if (automated_mask_ & (1u << s)) automation_[s].rest(automation_[s].target);
  for (unsigned m = 0; m < 4; ++m) macros_[m].rest(settings_.macros[m]);
  macro_until_ = 0;
  automation_end_ = 0;
}

// Ids 2304 to 2307 are macros 0 to 3; other ids change nothing. The value is also stored in the
// settings so that a later reset() rests there. The end mark takes the maximum because another
// macro may still be ramping.
double PreparedModulation::parameter(uint32_t macro_id, double value, uint64_t t) {
  if (macro_id < 2304 || macro_id > 2307) return value;
  const unsigned m = macro_id - 2304;
  if (reach_[m] != 0) ++stamp_;
  macros_[m].set(value, t, macro_length_);
  settings_.macros[m] = value;
  macro_until_ = std::max(macro_until_, t + macro_length_);
  return value;
}

AutomationAnswer PreparedModulation::automate(uint32_t id, double value, uint64_t t) {
  const unsigned slot = modulation_slot(id);
  if (slot == kModulationSlots) return {value, value, 0.0};
  ParameterRamp& ramp = automation_[slot];
  // On its first automation a slot must start from its prepared base, so this has to run before
  // base_ and the mask are updated below.
  if (!(automated_mask_ & (1u << slot))) ramp.rest(base_[slot]);
  const double target = position(id, value);
  const ZS_ParameterInfo* row = zs_v1_parameter(id);
  const uint32_t length = static_cast<uint32_t>(std::ceil(row->ramp_ms * sample_rate_ / 1000.0));
  ramp.set(target, t, length);
  base_[slot] = target;
  automated_mask_ |= 1u << slot;
  activate(slot);
  ++automation_changes_;
  automation_end_ = std::max(automation_end_, t + length);
  // Gives the position at t, the target and the step per frame. A length of 0 answers with step 0,
  // which avoids a division by zero.
  return {ramp.at(t), target, length == 0 ? 0.0 : (target - ramp.start) / length};
}


// Slots other than the LFO depths may leave here outside 0 to 1, since further routes can still be
// added before clamping. A base of 0.5 with a macro at 0.5 routed by 0.4 gives 0.7; an LFO depth
// that reaches 1.3 is cut to 1.
void PreparedModulation::begin(ModulationFrame& frame, uint64_t t) const {
  for (unsigned s = 0; s < kModulationSlots; ++s)
    frame[s] = (active_mask_ | kLfoDepthSlots) & (1u << s) ? base_at(s, t) : base_[s];
  for (uint32_t i = 0; i < macro_routes_; ++i)
    frame[routes_[i].slot] += routes_[i].amount * macro_at(routes_[i].source, t);
  frame[kSlotLfo1Depth] = clamp01(frame[kSlotLfo1Depth]);
  frame[kSlotLfo2Depth] = clamp01(frame[kSlotLfo2Depth]);
}

bool PreparedModulation::macro_ramping_at(uint64_t t) const {
  if (const ControlFrames::Frame* f = frames_ ? frames_->at(t) : nullptr) return f->macro_ramping != 0;
  if (macro_routes_ == 0 || t >= macro_until_) return false;
  // Testing t against start_frame first matters, as the unsigned difference would otherwise wrap.
  // A ramp of 240 frames from frame 1000 counts up to 1239 and no longer at 1240.
  for (const ParameterRamp& r : macros_)
    if (r.start != r.target && t >= r.start_frame && t - r.start_frame < r.length) return true;
  return false;
}

PreparedEnvelopes PreparedModulation::envelopes(const PreparedEnvelopes& prepared, const Performance& p,
                                                unsigned note, double random, uint64_t t,
                                                double round_robin) const {
  ModulationFrame frame;
  begin(frame, t);
  const ModulationInputs in = inputs(p, note, 0.0, 0.0, 0.0f, 0.0f, random, t, round_robin);
  // Starts after the macro routes, which begin() has already added; counting them again would
  // double them. Sources 4 to 7 contribute 0 here.
  for (uint32_t i = macro_routes_; i < route_count_; ++i) {
    const Route& r = routes_[i];
    const double v = r.source >= 4 && r.source < 8 ? 0.0 : in.values[r.source];
    frame[r.slot] += r.amount * v;
  }
  for (unsigned s = 0; s < kModulationSlots; ++s)
    if (active_mask_ & (1u << s)) frame[s] = clamp01(frame[s]);
  PreparedEnvelopes out = prepared;
  const auto rebuild = [&](unsigned first, EnvelopeStage& attack, EnvelopeStage& decay, double& sustain,
                           EnvelopeStage& release) {
    // Covers the group's four neighbouring slots. If none is active, the prepared stages stay as
    // copied.
    if (!(active_mask_ & (0xFu << first))) return;
    // Maps a position exponentially: 0 gives 0.1, 0.5 about 31.6 and 1 gives 10000. The decay and
    // release curves start at 1 and end at 10000 and 20000, while sustain is the position itself.
    // The clamps also catch rounding at the ends.
    attack = envelope_stage(std::clamp(0.1 * std::pow(100000.0, frame[first]), 0.1, 10000.0), sample_rate_);
    decay = envelope_stage(std::clamp(std::pow(10000.0, frame[first + 1]), 1.0, 10000.0), sample_rate_);
    sustain = frame[first + 2];
    release = envelope_stage(std::clamp(std::pow(20000.0, frame[first + 3]), 1.0, 20000.0), sample_rate_);
  };
  rebuild(kSlotAmpAttack, out.amp_attack, out.amp_decay, out.amp_sustain, out.amp_release);
  rebuild(kSlotEnvAttack, out.mod_attack, out.mod_decay, out.mod_sustain, out.mod_release);
  return out;
}

}  // namespace zendri_synth::dsp
