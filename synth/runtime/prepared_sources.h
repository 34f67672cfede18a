// A core's prepared sound sources: its working copy of the source settings,
// per-note base frequencies and band-limit headrooms, gains, the unison
// detune and pan layout, and a cache of modulated oscillator controls shared
// by every voice of the core. The oscillator group is the running phase
// state of one oscillator's four unison slots inside a voice.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/runtime/interpolate.h"
#include "synth/runtime/modulation.h"
#include "synth/runtime/random.h"
#include "synth/runtime/source_settings.h"

namespace zendri_synth::dsp {

// Band-limit level choice for a headroom of h octaves.
struct BandLevels {
  uint8_t lower;
  uint8_t upper;
  float blend;
};

// Inline: retuning runs it for every slot at every pitch change.
inline BandLevels band_levels_from(double h, double cap, uint8_t top) {
  h = std::clamp(h, 0.0, cap);
  const unsigned whole = static_cast<unsigned>(h);  // the floor: h >= 0
  const uint8_t upper = static_cast<uint8_t>(std::min<unsigned>(whole, top));
  const uint8_t lower = whole == 0 ? 0 : static_cast<uint8_t>(upper - 1);
  return {lower, upper, static_cast<float>(std::min(h - upper, 1.0))};
}

inline BandLevels band_levels(double headroom, bool shaped, uint64_t increment) {
  // Shaped tables have one level less; their choice follows the integer
  // increment actually played.
  if (shaped) return band_levels_from(std::log2(0.45 / (static_cast<double>(increment) / 0x1p64)), 9.0, 8);
  return band_levels_from(headroom, 10.0, 9);
}

struct OscillatorGroup {
  uint64_t phase[4] = {};
  uint64_t increment[4] = {};
  uint64_t time = 0;
  float level_blend[4] = {};
  uint8_t lower_level[4] = {};
  uint8_t upper_level[4] = {};
  uint32_t active = 0;
  uint8_t shaped = 0;

  void start(unsigned slot, const OscillatorSettings& settings, double frequency, double sample_rate,
             uint64_t seed, uint64_t time);
  // Brings every slot's phase up to `t`.
  void advance_to(uint64_t t);
  void set_levels(unsigned slot, double headroom) {
    const BandLevels b = band_levels(headroom, shaped, increment[slot]);
    lower_level[slot] = b.lower;
    upper_level[slot] = b.upper;
    level_blend[slot] = b.blend;
  }
};

// A modulated oscillator's controls at one sample, as the prepared sources'
// cache keeps them (PreparedSources::Curve).
struct SourceCurve {
  double values[5] = {};  // position, fine, level, spread, width (normalised)
  double ratio[4] = {};
  double detune[4] = {};
  float pan[4] = {};
  float level = 1.0f;
  uint32_t segment = 0;
  float blend = 0.0f;
  uint64_t time = ~0ull;
  uint64_t stamp = ~0ull;
  uint64_t generation = ~0ull;
  uint64_t epoch = 0;
  double input = 0.0;
  uint32_t source = 16;
};

// Control of one output sample of `SourceMixer::render`.
struct SourceControl {
  const SourceCurve* curve[2];
  double pitch;        // semitones above the note
  uint32_t modulated;  // destinations whose values this record carries
  float sub_level;
  float noise_level;
  uint8_t refresh;     // bit 0: take width and pitch from the curves
  uint8_t retune;      // the pitch changed at this sample
};

// What any of a span's control records moves: their destinations, whether
// one retunes, and (bit o) whether one takes a curve of oscillator o.
struct ControlSummary {
  uint32_t modulated = 0;
  bool retune = false;
  unsigned curves = 0;

  static ControlSummary of(const SourceControl* controls, unsigned count) {
    // Without branches: the pointers' bits ORed.
    ControlSummary s;
    uintptr_t curves[2] = {};
    for (unsigned i = 0; i < count; ++i) {
      const SourceControl& c = controls[i];
      s.modulated |= c.modulated;
      s.retune |= c.retune == 1;
      curves[0] |= reinterpret_cast<uintptr_t>(c.curve[0]);
      curves[1] |= reinterpret_cast<uintptr_t>(c.curve[1]);
    }
    s.curves = (curves[0] != 0 ? 1u : 0u) | (curves[1] != 0 ? 2u : 0u);
    return s;
  }
  ControlSummary with(const ControlSummary& other) const {
    return {modulated | other.modulated, retune || other.retune, curves | other.curves};
  }
};

class PreparedSources {
 public:
  // What an oscillator's curves share: its unison positions, the detune
  // ratio table, the level table when its level is routed (else null), its
  // gain, and its fine tune when that is routed.
  struct CurveSetup {
    const double* positions;
    const double* ratio_table;
    const float* level_table;
    float gain;
    bool fine_routed;
    double fine;
  };

  using Curve = SourceCurve;

  struct Curves {
    static constexpr unsigned kStep = 32;
    static constexpr unsigned kShared = 64;
    Curve step[2][kStep];
    Curve shared[2][kShared];
    // Uncached results of a shared lookup that found its table full within
    // one epoch, one per oscillator and sample position of a span.
    Curve overflow[2][kStep];
    uint64_t overflows = 0;
    // Counts rewrites of an entry's key: a curve found at a count stays the
    // one its key finds while the count holds.
    uint64_t key_writes = 0;
  };

  // The source controls of samples 1 .. frames - 1 of a quiet span in
  // which only LFOs move, and each reached oscillator reads one LFO alone,
  // as the voice that made them claimed them. The next voices of the same
  // span whose LFOs give the same outputs there would claim the same curves,
  // and take these (VoiceRender.VoicesOfASpanShareItsControlsOnlyWhileTheirCurvesHold).
  struct QuietSpan {
    const PreparedSources* owner = nullptr;  // a copy's curves are another object's
    const void* modulation = nullptr;
    uint64_t time = ~0ull;
    uint64_t generation = 0;
    uint64_t stamp = 0;
    uint64_t key_writes = 0;
    unsigned frames = 0;
    uint32_t changed[2] = {};  // bit i: the LFO's output changed at sample i
    uint32_t reach[2] = {};    // the active destinations each LFO reaches
    float lfo[2][Curves::kStep] = {};  // each changing LFO's outputs, in whole groups of four
    // Each sample's controls from 1, at the maker's pitch; a taker of the
    // same pitch reads them here, with its own first sample put in 0.
    SourceControl controls[Curves::kStep] = {};
    ControlSummary summary;  // of the records from 1
    uint64_t taken = 0;  // spans other voices took
  };

  PreparedSources(const SourceSettings& settings, double sample_rate);

  void refresh();
  void prepare_unison();
  const Curve* curve(const PreparedModulation& modulation, const ModulationInputs& inputs, unsigned oscillator,
                     uint64_t time, bool shared) const;
  // curve() with the work left for later: the found entry, or the entry
  // keyed for these inputs with `pending` set, whose values `settle` makes
  // before anything reads them.
  Curve* claim(const PreparedModulation& modulation, const ModulationInputs& inputs, unsigned oscillator,
               uint64_t time, bool shared, bool& pending) const;
  // claim() as a call.
  Curve* claim_call(const PreparedModulation& modulation, const ModulationInputs& inputs, unsigned oscillator,
                    uint64_t time, bool shared, bool& pending) const;
  // The values of claimed entries of one oscillator, all at once.
  void settle(const PreparedModulation& modulation, unsigned oscillator, Curve* const* curves, unsigned count) const;
  void calculate(Curve& curve, const PreparedModulation& modulation, unsigned oscillator) const;
  CurveSetup curve_setup(const PreparedModulation& modulation, unsigned oscillator) const;

 private:
  Curve* curve_of_several(const PreparedModulation& modulation, const ModulationInputs& inputs, unsigned o,
                                uint64_t time, uint64_t stamp) const;
  Curve* overflow_curve(const PreparedModulation& modulation, const ModulationInputs& inputs, unsigned o,
                              uint64_t time, uint64_t stamp, unsigned source, double input) const;

 public:

  uint64_t generation = 0;
  mutable uint64_t epoch = 0;
  mutable Curves curves;
  mutable QuietSpan quiet_span;
  SourceSettings settings;
  double frequency[3][128] = {};
  double headroom[2][128] = {};
  float gain[4] = {};
  double sample_rate;
  double kick_decay;
  double inverse_rate;
  double minimum_increment;
  double unison_detune[2][4] = {};
  double unison_ratio[2][4] = {};
  double unison_position[2][4] = {};
  float unison_gain[2] = {};
  float unison_pan[2][4][2] = {};
};

// Inline: a modulated oscillator claims a curve every sample.
[[gnu::always_inline]] inline PreparedSources::Curve* PreparedSources::claim(const PreparedModulation& modulation, const ModulationInputs& inputs,
                                               unsigned o, uint64_t time, bool shared, bool& pending) const {
  const uint32_t sources = modulation.oscillator_sources(o);
  const uint64_t stamp = modulation.stamp_at(time);
  if ((sources & (sources - 1)) != 0) return curve_of_several(modulation, inputs, o, time, stamp);
  // One source (a bit below 16) or none.
  unsigned s = 16;
  double x = 0.0;
  if (sources != 0) {
    s = static_cast<unsigned>(std::countr_zero(sources));
    x = inputs.values[s];
  }
  Curve* c = nullptr;
  if (shared) {
    const uint64_t b = std::bit_cast<uint64_t>(x);
    unsigned slot = static_cast<unsigned>(((b ^ (b >> 32)) * kGoldenGamma) >> 58);
    // At most one pass over the table: a table whose every entry is live in
    // this epoch without a match would otherwise be probed forever.
    for (unsigned probe = 0; probe < Curves::kShared; ++probe, slot = (slot + 1) % Curves::kShared) {
      Curve& e = curves.shared[o][slot];
      if (e.epoch != epoch ||
          (e.generation == generation && e.stamp == stamp && e.source == s && e.input == x)) {
        c = &e;
        break;
      }
    }
    if (c == nullptr) return overflow_curve(modulation, inputs, o, time, stamp, s, x);
  } else {
    c = &curves.step[o][time % Curves::kStep];
    if (c->time != time) c->generation = ~0ull;  // a different time is a miss
  }
  c->epoch = epoch;
  if (c->generation == generation && c->stamp == stamp && c->source == s && c->input == x) return c;
  c->time = time;
  c->generation = generation;
  c->stamp = stamp;
  c->source = s;
  c->input = x;
  ++curves.key_writes;
  pending = true;
  return c;
}

// The scalar part of a curve: shape segment and blend, level, and the
// fine-tune offset e and spread its slots take.
[[gnu::always_inline]] inline void curve_head(PreparedSources::Curve& c, const PreparedSources::CurveSetup& s,
                                              double& e, double& spread) {
  // Truncation is the floor here: both indices are clamped to be >= 0.
  const double x = std::clamp(3.0 * c.values[0], 0.0, 3.0);
  c.segment = std::min(static_cast<unsigned>(x), 2u);
  c.blend = static_cast<float>(x - c.segment);
  if (const float* L = s.level_table) {
    c.level = static_cast<float>(table_at(L, std::clamp(c.values[2], 0.0, 1.0), 2048) / s.gain);
  } else {
    c.level = 1.0f;
  }
  e = s.fine_routed ? ((200.0 * c.values[1] - 100.0) - s.fine) / 100.0 : 0.0;
  spread = 0.3 * c.values[3];
}

}  // namespace zendri_synth::dsp
