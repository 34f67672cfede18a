// A core's modulation matrix: the patch's routes compiled per destination
// slot, the base position of every modulatable parameter with its
// automation ramp, the four macros with their 5 ms ramps, and the per-voice
// evaluation of a destination from the voice's source values. Everything is
// in the parameter's normalised space 0..1. Built off the audio thread; the
// queries, macro and automation changes run on the audio thread and never
// allocate.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/runtime/envelopes.h"
#include "synth/runtime/note_registry.h"
#include "synth/runtime/parameter_ramp.h"
#include "synth/runtime/patch_settings.h"
#include "synth/runtime/resources.h"
#include "synth/runtime/source_settings.h"
#include "synth/runtime/vector_path.h"

namespace zendri_synth::dsp {

inline constexpr unsigned kModulationSources = 16;
inline constexpr unsigned kModulationSlots = 25;

enum ModulationSource : unsigned {
  kSourceMacro1 = 0,
  kSourceVolumeEnvelope = 4,
  kSourceNoteEnvelope = 5,
  kSourceLfo1 = 6,
  kSourceLfo2 = 7,
  kSourceVelocity = 8,
  kSourcePlayedPitch = 9,
  kSourcePressure = 10,
  kSourceTimbre = 11,
  kSourceModWheel = 12,
  kSourceExpression = 13,
  kSourceRandom = 14,
  kSourceRoundRobin = 15,
};

enum ModulationSlot : unsigned {
  kSlotPan = 0,
  kSlotSubLevel = 11,
  kSlotNoiseLevel = 12,
  kSlotCutoff = 13,
  kSlotResonance = 14,
  kSlotAmpAttack = 15,
  kSlotAmpSustain = 17,
  kSlotEnvAttack = 19,
  kSlotEnvSustain = 21,
  kSlotLfo1Depth = 23,
  kSlotLfo2Depth = 24,
};

// Parameter id of every destination slot, in slot order.
extern const uint32_t kSlotParameters[kModulationSlots];
// Slot of a parameter id, or kModulationSlots when it has none.
unsigned modulation_slot(uint32_t parameter_id);

// The five slots of oscillator o (0, 1): position, fine, level, spread, width.
constexpr uint32_t oscillator_slots(unsigned o) { return 0x1Fu << (5 * o + 1); }
// Each of them alone, and the two that retune the oscillator.
constexpr uint32_t oscillator_position(unsigned o) { return 1u << (5 * o + 1); }
constexpr uint32_t oscillator_fine(unsigned o) { return 1u << (5 * o + 2); }
constexpr uint32_t oscillator_level(unsigned o) { return 1u << (5 * o + 3); }
constexpr uint32_t oscillator_spread(unsigned o) { return 1u << (5 * o + 4); }
constexpr uint32_t oscillator_width(unsigned o) { return 1u << (5 * o + 5); }
constexpr uint32_t oscillator_tuning(unsigned o) { return oscillator_fine(o) | oscillator_spread(o); }
constexpr uint32_t kSourceSlots = 0x1FFEu;     // slots 1..12
constexpr uint32_t kEnvelopeSlots = 0x7F8000u;  // slots 15..22
constexpr uint32_t kLfoDepthSlots = 3u << 23;

using ModulationFrame = double[kModulationSlots];

struct ModulationInputs {
  double values[kModulationSources] = {};
  uint64_t time = 0;
};

// Per-sample values that the core precomputes for a span with only macro,
// level and automation changes: the slot bases, the macros, the change
// counter valid at that time, the macro-ramping flag, and the core's output
// gain for the frame.
struct ControlFrames {
  struct Frame {
    double bases[kModulationSlots];
    double macros[4];
    uint64_t stamp;
    uint8_t macro_ramping;
    double gain = 1.0;
  };
  uint64_t start = 0;  // time of frames[0]
  uint32_t count = 0;
  const Frame* frames = nullptr;
  const Frame* at(uint64_t t) const {
    return frames != nullptr && t >= start && t - start < count ? &frames[t - start] : nullptr;
  }
};

struct AutomationAnswer {
  double current;
  double target;
  double step;
};

class PreparedModulation {
 public:
  struct Route {
    uint32_t source;
    uint32_t slot;
    double amount;
  };
  struct OscillatorRoute {
    double amount;
    uint8_t source;
    uint8_t slot;  // 0..4 within the oscillator
    uint8_t last;  // the slot's final route
  };
  // An oscillator's five values come from its bases and its routes.
  struct OscillatorRouting {
    const double* bases;  // null when a control frame or automation may move them
    const OscillatorRoute* routes;
    const OscillatorRoute* end;
  };

  PreparedModulation(const ModulationSettings& modulation, const SourceSettings& sources,
                     const EnvelopeSettings& envelopes, const FilterSettings& filter, const LfosSettings& lfos,
                     double sample_rate, const ControlTables& tables);

  void publish(const ModulationSettings& settings);
  void reset();
  double parameter(uint32_t macro_id, double value, uint64_t t);
  AutomationAnswer automate(uint32_t parameter_id, double value, uint64_t t);

  void begin(ModulationFrame& frame, uint64_t t) const;
  bool macro_ramping(uint64_t t) const;
  ModulationInputs inputs(const Performance& performance, unsigned note, double volume_envelope,
                          double note_envelope, float lfo1, float lfo2, double random, uint64_t t,
                          double round_robin) const;
  // Brings a record that inputs() made for the same voice and performance
  // to time t with new envelope and LFO values: the same record inputs()
  // would make there.
  void update_inputs(ModulationInputs& inputs, double volume_envelope, double note_envelope, float lfo1, float lfo2,
                     uint64_t t) const;
  double evaluate(unsigned slot, const ModulationInputs& inputs) const;
  void oscillator_values(unsigned oscillator, const ModulationInputs& inputs, double out[5]) const;
  // The same for an oscillator whose routes all read one source, at `value`.
  void oscillator_values(unsigned oscillator, double value, uint64_t t, double out[5]) const;
  PreparedEnvelopes envelopes(const PreparedEnvelopes& prepared, const Performance& performance, unsigned note,
                              double random, uint64_t t, double round_robin) const;

  // The base of a slot at time t (control frame, automation ramp or static base).
  double base_at(unsigned slot, uint64_t t) const;
  double macro_at(unsigned macro, uint64_t t) const;
  // The change counter valid at time t.
  uint64_t stamp_at(uint64_t t) const;

  const ModulationSettings& settings() const { return settings_; }
  uint32_t active_mask() const { return active_mask_; }
  uint32_t automated_mask() const { return automated_mask_; }
  uint32_t source_reach(unsigned source) const { return reach_[source]; }
  uint32_t slot_sources(unsigned slot) const { return slot_sources_[slot]; }
  // Sources reaching any of oscillator o's five slots.
  uint32_t oscillator_sources(unsigned o) const { return oscillator_sources_[o]; }
  uint32_t macro_route_count() const { return macro_routes_; }
  // Compiled routes: the macro routes first, then the others.
  uint32_t route_count() const { return route_count_; }
  const Route& route(uint32_t i) const { return routes_[i]; }
  uint32_t macro_reach() const { return macro_reach_; }
  double static_base(unsigned slot) const { return base_[slot]; }
  uint64_t stamp() const { return stamp_; }
  uint64_t automation_changes() const { return automation_changes_; }
  uint64_t automation_end() const { return automation_end_; }
  // Every macro ramp has reached its target by this time.
  uint64_t macro_end() const { return macro_until_; }
  float output_gain() const { return output_gain_; }
  double sample_rate() const { return sample_rate_; }
  const float* level_table() const { return level_; }
  const double* pitch_ratio_table() const { return pitch_ratio_; }
  const ControlFrames* control_frames() const { return frames_; }
  OscillatorRouting oscillator_routing(unsigned o) const {
    const bool still = frames_ == nullptr && !(automated_mask_ & oscillator_slots(o));
    return {still ? base_ + 5 * o + 1 : nullptr, oscillator_routes_[o],
            oscillator_routes_[o] + oscillator_route_count_[o]};
  }
  void set_control_frames(const ControlFrames* frames) { frames_ = frames; }
  // The sample time of the block being rendered; note-offs between renders
  // take their envelope times at it.
  uint64_t time() const { return time_; }
  void set_time(uint64_t t) { time_ = t; }

 private:
  template <typename Source>
  void routed_values(unsigned oscillator, uint64_t t, const Source& source, double out[5]) const;
  bool macro_ramping_at(uint64_t t) const;
  void activate(unsigned slot);

  ModulationSettings settings_;
  Route routes_[state::kMaxRoutes];
  uint32_t route_count_ = 0;
  uint32_t macro_routes_ = 0;
  uint32_t macro_reach_ = 0;
  uint8_t slot_route_count_[kModulationSlots] = {};
  uint8_t slot_routes_[kModulationSlots][state::kMaxRoutes] = {};
  double base_[kModulationSlots] = {};
  ParameterRamp automation_[kModulationSlots];
  uint32_t automated_mask_ = 0;
  uint8_t active_list_[kModulationSlots] = {};
  uint32_t active_count_ = 0;
  uint32_t active_mask_ = 0;
  uint32_t reach_[kModulationSources] = {};
  uint32_t slot_sources_[kModulationSlots] = {};
  uint32_t oscillator_sources_[2] = {};
  uint32_t oscillator_routed_[2] = {};  // bit j: oscillator slot j has routes
  // Per oscillator, the routes of its five slots flattened in slot order and,
  // within a slot, compiled order: a modulated oscillator walks them every
  // sample.
  OscillatorRoute oscillator_routes_[2][state::kMaxRoutes] = {};
  uint32_t oscillator_route_count_[2] = {};
  ParameterRamp macros_[4];
  uint32_t macro_length_ = 0;
  uint64_t macro_until_ = 0;
  float output_gain_ = 1.0f;
  double sample_rate_ = 48000.0;
  uint64_t stamp_ = 0;
  uint64_t automation_changes_ = 0;
  uint64_t automation_end_ = 0;
  const float* level_ = nullptr;
  const double* pitch_ratio_ = nullptr;
  const ControlFrames* frames_ = nullptr;
  uint64_t time_ = 0;
};

// Inline: the voices evaluate destinations every sample.
inline double PreparedModulation::base_at(unsigned slot, uint64_t t) const {
  if (const ControlFrames::Frame* f = frames_ ? frames_->at(t) : nullptr) return f->bases[slot];
  if (automated_mask_ & (1u << slot)) return automation_[slot].at(t);
  return base_[slot];
}

inline double PreparedModulation::macro_at(unsigned macro, uint64_t t) const {
  if (const ControlFrames::Frame* f = frames_ ? frames_->at(t) : nullptr) return f->macros[macro];
  // Every ramp has reached its target (the settings value) by macro_until_.
  if (t >= macro_until_) return settings_.macros[macro];
  return macros_[macro].at(t);
}

// Inline: the voices ask every sample; mostly no macro ramps.
inline bool PreparedModulation::macro_ramping(uint64_t t) const {
  if (frames_ == nullptr && (macro_routes_ == 0 || t >= macro_until_)) return false;
  return macro_ramping_at(t);
}

inline uint64_t PreparedModulation::stamp_at(uint64_t t) const {
  if (const ControlFrames::Frame* f = frames_ ? frames_->at(t) : nullptr) return f->stamp;
  return stamp_;
}

inline ModulationInputs PreparedModulation::inputs(const Performance& p, unsigned note, double volume_envelope,
                                                   double note_envelope, float lfo1, float lfo2, double random,
                                                   uint64_t t, double round_robin) const {
  constexpr double kInverse127 = 0.007874015748031496;
  ModulationInputs in;
  for (unsigned m = 0; m < 4; ++m) in.values[m] = macro_routes_ == 0 ? 0.0 : macro_at(m, t);
  in.values[kSourceVolumeEnvelope] = volume_envelope;
  in.values[kSourceNoteEnvelope] = note_envelope;
  in.values[kSourceLfo1] = lfo1;
  in.values[kSourceLfo2] = lfo2;
  in.values[kSourceVelocity] = p.velocity;
  in.values[kSourcePlayedPitch] = note * kInverse127;
  in.values[kSourcePressure] = p.pressure;
  in.values[kSourceTimbre] = p.timbre;
  in.values[kSourceModWheel] = p.mod_wheel;
  in.values[kSourceExpression] = p.expression;
  in.values[kSourceRandom] = random;
  in.values[kSourceRoundRobin] = round_robin;
  in.time = t;
  return in;
}

inline void PreparedModulation::update_inputs(ModulationInputs& in, double volume_envelope, double note_envelope,
                                              float lfo1, float lfo2, uint64_t t) const {
  if (macro_routes_ != 0) {
    if (const ControlFrames::Frame* f = frames_ ? frames_->at(t) : nullptr)
      for (unsigned m = 0; m < 4; ++m) in.values[m] = f->macros[m];
    else if (t >= macro_until_)
      for (unsigned m = 0; m < 4; ++m) in.values[m] = settings_.macros[m];
    else
      for (unsigned m = 0; m < 4; ++m) in.values[m] = macros_[m].at(t);
  }
  in.values[kSourceVolumeEnvelope] = volume_envelope;
  in.values[kSourceNoteEnvelope] = note_envelope;
  in.values[kSourceLfo1] = lfo1;
  in.values[kSourceLfo2] = lfo2;
  in.time = t;
}

inline double PreparedModulation::evaluate(unsigned slot, const ModulationInputs& in) const {
  const double base = base_at(slot, in.time);
  const unsigned n = slot_route_count_[slot];
  if (n == 0) return base;
  double value = base;
  for (unsigned j = 0; j < n; ++j) {
    const Route& r = routes_[slot_routes_[slot][j]];
    value = fused_multiply_add(r.amount, in.values[r.source], value);
  }
  return std::min(std::max(value, 0.0), 1.0);
}

namespace modulation_detail {

// Each routed slot: its value plus amount x source for each of its routes,
// then clamped; the instruction chosen once rather than per route.
template <bool Fma, typename Route, typename Source>
[[gnu::always_inline]] inline void apply_oscillator_routes(const Route* r, const Route* end, const Source& source,
                                                           double out[5]) {
  while (r != end) {
    double value = out[r->slot];
    for (;; ++r) {
      const double x = source(r->source);
      if constexpr (Fma) asm("vfmadd231sd %2, %1, %0" : "+x"(value) : "x"(r->amount), "x"(x));
      else value = std::fma(r->amount, x, value);
      if (r->last) break;
    }
    out[r->slot] = std::min(std::max(value, 0.0), 1.0);
    ++r;
  }
}

}  // namespace modulation_detail

// Inline: the curve of a modulated oscillator asks every sample.
template <typename Source>
[[gnu::always_inline]] inline void PreparedModulation::routed_values(unsigned o, uint64_t t, const Source& source,
                                                                     double out[5]) const {
  // evaluate() for five neighbouring slots: the bases at once, then the
  // routes of the routed slots alone (a modulated oscillator asks every
  // sample).
  const unsigned first = 5 * o + 1;
  if (const ControlFrames::Frame* f = frames_ ? frames_->at(t) : nullptr) {
    std::memcpy(out, f->bases + first, 5 * sizeof(double));
  } else {
    std::memcpy(out, base_ + first, 5 * sizeof(double));
    for (uint32_t bits = (automated_mask_ >> first) & 0x1Fu; bits != 0; bits &= bits - 1) {
      const unsigned j = static_cast<unsigned>(std::countr_zero(bits));
      out[j] = automation_[first + j].at(t);
    }
  }
  const OscillatorRoute* r = oscillator_routes_[o];
  const OscillatorRoute* const end = r + oscillator_route_count_[o];
  if (avx2_path()) modulation_detail::apply_oscillator_routes<true>(r, end, source, out);
  else modulation_detail::apply_oscillator_routes<false>(r, end, source, out);
}

[[gnu::always_inline]] inline void PreparedModulation::oscillator_values(unsigned o, const ModulationInputs& in,
                                                                         double out[5]) const {
  routed_values(o, in.time, [&in](unsigned source) { return in.values[source]; }, out);
}

[[gnu::always_inline]] inline void PreparedModulation::oscillator_values(unsigned o, double value, uint64_t t,
                                                                         double out[5]) const {
  routed_values(o, t, [value](unsigned) { return value; }, out);
}

}  // namespace zendri_synth::dsp
