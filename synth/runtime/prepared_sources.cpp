/*
 * Prepares the pitch, gain and unison layout of the sound sources and computes the modulated
 * curves that voices look up. refresh() rebuilds everything from the settings and ends in
 * prepare_unison(), whose new generation makes older cached curves miss. A lookup claims an entry
 * by its key and, on a miss, settle() or calculate() fills it, through vector kernels where the
 * processor path allows and SSE2 otherwise. An oscillator group keeps phases as 64-bit fractions
 * of a cycle that wrap by themselves.
 */
#include "synth/runtime/prepared_sources.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <emmintrin.h>

#include "synth/runtime/interpolate.h"
#include "synth/runtime/random.h"
#include "synth/runtime/unison_kernels.h"
#include "synth/runtime/vector_path.h"

namespace zendri_synth::dsp {

namespace {

constexpr double kTwo64 = 18446744073709551616.0;

// A fraction of a cycle in [0, 1) as a 64-bit phase.
uint64_t to_phase(double turns) {
  // A full turn would be 2^64, which does not fit the cast, so it becomes phase 0. A quarter turn
  // gives 2^62.
  const double p = turns * kTwo64;
  return p >= kTwo64 ? 0 : static_cast<uint64_t>(p);
}


// The curves on the vector path in force.
void vector_curves(PreparedSources::Curve* const* list, unsigned count, const PreparedSources::CurveSetup& setup,
                   const PreparedModulation::OscillatorRouting& routing) {
  // Every path but AVX-512 goes to the AVX2 kernel, so the caller must have checked avx2_path()
  // first.
  if (vector_path() == VectorPath::avx512) curves_avx512(list, count, setup, routing);
  else curves_avx2(list, count, setup, routing);
}

}  // namespace

void OscillatorGroup::advance_to(uint64_t t) {
  // Unsigned overflow drops whole cycles, so one multiplication covers a gap of any length.
  for (unsigned k = 0; k < 4; ++k) phase[k] += increment[k] * (t - time);
  time = t;
}

// Starts one slot but sets the time of the whole group, so the other slots must already stand at
// t, by advance_to(), or they lose the samples in between.
void OscillatorGroup::start(unsigned slot, const OscillatorSettings& s, double frequency, double sample_rate,
                            uint64_t seed, uint64_t t) {
  const double p = s.phase >= 1.0 ? 0.0 : s.phase;
  // Mode 2 lets a slot that already sounds run on; its first start falls through to the set phase.
  if (s.phase_mode == 2 && (active & (1u << slot))) {
    phase[slot] += increment[slot] * (t - time);
  } else if (s.phase_mode == 1) {
    // The top 53 bits make a fraction in [0, 1) that a double holds exactly, and the same seed
    // gives the same phase. A draw of 0.75 with a set phase of 0.5 makes 1.25 turns, so 0.25.
    const double u = static_cast<double>(splitmix64_mix(seed + kGoldenGamma) >> 11) * 0x1p-53;
    const double turns = u + p;
    phase[slot] = to_phase(turns - std::floor(turns));
  } else {
    phase[slot] = to_phase(p);
  }
  const double f = std::max(std::min(frequency, 0.45 * sample_rate), 10.0);
  increment[slot] = static_cast<uint64_t>(f / sample_rate * kTwo64);
  // Must follow the increment, from which shaped tables choose their level. Unshaped, 440 Hz at 48
  // kHz has log2(21600 / 440) = 5.62 octaves of headroom: levels 4 and 5, blend 0.62.
  set_levels(slot, std::log2(0.45 * sample_rate / f));
  time = t;
  active |= 1u << slot;
}

// The kick decay is a factor per sample that falls to 1/e in 12 ms.
PreparedSources::PreparedSources(const SourceSettings& s, double rate)
    : settings(s),
      sample_rate(rate),
      kick_decay(std::exp(-1.0 / (0.012 * rate))),
      inverse_rate(1.0 / rate),
      minimum_increment(10.0 / rate) {
  refresh();
}

void PreparedSources::refresh() {
  const double levels[4] = {settings.oscillators[0].level, settings.oscillators[1].level, settings.sub_level,
                            settings.noise_level};
  // Comes before prepare_unison(), which builds these gains into its pans.
  for (unsigned i = 0; i < 4; ++i) gain[i] = static_cast<float>(std::pow(10.0, levels[i] / 20.0));
  for (unsigned n = 0; n < 128; ++n) {
    for (unsigned o = 0; o < 2; ++o) {
      const OscillatorSettings& s = settings.oscillators[o];
      // Coarse 12 and fine 50 at note 69 give 12.5 semitones, so about 905.8 Hz.
      frequency[o][n] = 440.0 * std::pow(2.0, (s.coarse + s.fine / 100.0 + n - 69.0) / 12.0);
      headroom[o][n] = std::log2(0.45 * sample_rate / frequency[o][n]);
    }
    frequency[2][n] = 440.0 * std::pow(2.0, settings.sub_octave + (n - 69.0) / 12.0);
  }
  prepare_unison();
}

void PreparedSources::prepare_unison() {
  // Cached curves hold ratios and pans made from the old layout; the new number keeps them from
  // matching.
  ++generation;
  for (unsigned o = 0; o < 2; ++o) {
    const OscillatorSettings& s = settings.oscillators[o];
    const unsigned n = s.unison;
    const double g = gain[o];
    unison_gain[o] = static_cast<float>(g / n);
    for (unsigned k = 0; k < 4; ++k) {
      // Spreads n slots evenly over -1 to 1: three give -1, 0 and 1. A single slot sits at 0,
      // which also avoids dividing by zero. Slots from n on run past 1, so the position and pan
      // are clamped, and their pan gains are 0.
      const double u = n == 1 ? 0.0 : 2.0 * k / (n - 1.0) - 1.0;
      unison_position[o][k] = std::clamp(u, -1.0, 1.0);
      unison_detune[o][k] = u * s.spread / 100.0;
      unison_ratio[o][k] = std::pow(2.0, unison_detune[o][k] / 12.0);
      const double r = std::clamp(u * s.width, -1.0, 1.0);
      const bool sounding = k < n && s.enabled;
      // The squares of both sides add up to 2 (g / n)^2 wherever the slot is panned, so its power
      // stays the same.
      unison_pan[o][k][0] = sounding ? static_cast<float>(std::sqrt(1.0 - r) * g / n) : 0.0f;
      unison_pan[o][k][1] = sounding ? static_cast<float>(std::sqrt(1.0 + r) * g / n) : 0.0f;
    }
  }
}

PreparedSources::CurveSetup PreparedSources::curve_setup(const PreparedModulation& modulation, unsigned o) const {
  const uint32_t mask = modulation.active_mask();
  // A null level table makes curve_head() leave the level at 1.
  return {unison_position[o], modulation.pitch_ratio_table(),
          mask & oscillator_level(o) ? modulation.level_table() : nullptr, gain[o],
          (mask & oscillator_fine(o)) != 0, settings.oscillators[o].fine};
}

// Expects c.values to be filled in already; the null routing tells the AVX2 kernel the same.
void PreparedSources::calculate(Curve& c, const PreparedModulation& modulation, unsigned o) const {
  const CurveSetup setup = curve_setup(modulation, o);
  if (avx2_path()) {
    curve_avx2(c, setup, {nullptr, nullptr, nullptr});
    return;
  }
  double e, spread;
  curve_head(c, setup, e, spread);
  const double* R = setup.ratio_table;
  // The four slots' arithmetic first, two slots to an SSE2 register (each
  // lane the scalar operations; square root and division round the same),
  // then the table reads.
  double y[4];
  const __m128d offset = _mm_set1_pd(e), scale = _mm_set1_pd(spread), width = _mm_set1_pd(c.values[4]);
  const __m128d one = _mm_set1_pd(1.0);
  for (unsigned k = 0; k < 4; k += 2) {
    const __m128d position = _mm_loadu_pd(&unison_position[o][k]);
    const __m128d detune = _mm_add_pd(offset, _mm_mul_pd(position, scale));
    _mm_storeu_pd(&c.detune[k], detune);
    // Positions are clamped to -1 to 1, so the root's argument stays at 0 or above for widths up
    // to 1.
    const __m128 pan = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_sub_pd(one, _mm_mul_pd(position, width))));
    _mm_storel_pi(reinterpret_cast<__m64*>(&c.pan[k]), pan);
    // The table spans -2.3 to 2.3 semitones in 1024 steps, so a detune of 0 lands on 512. Fine
    // tuning can move a slot by 2 semitones when fine is within 100 cents, and the spread adds at
    // most 0.3.
    const __m128d u = _mm_div_pd(_mm_mul_pd(_mm_add_pd(detune, _mm_set1_pd(2.3)), _mm_set1_pd(1024.0)),
                                 _mm_set1_pd(4.6));
    // max(0, u) then min(1024, u) keep u wherever a comparison is false, as
    // std::clamp does.
    _mm_storeu_pd(&y[k], _mm_min_pd(_mm_set1_pd(1024.0), _mm_max_pd(_mm_setzero_pd(), u)));
  }
  // At y = 1024 the index stops at 1023 with a fraction of 1, so R[1024] is the last entry read.
  for (unsigned k = 0; k < 4; ++k) {
    // Truncation is the floor: y is clamped to be >= 0.
    const unsigned i = std::min(static_cast<unsigned>(y[k]), 1023u);
    c.ratio[k] = lerp(R[i], R[i + 1], y[k] - i);
  }
}

// Out of line: the common lookups (one source or none) stay lean.
PreparedSources::Curve* PreparedSources::curve_of_several(const PreparedModulation& modulation,
                                                                const ModulationInputs& inputs, unsigned o,
                                                                uint64_t time, uint64_t stamp) const {
  // With several sources no single input can be the key, so the five resulting values are compared
  // instead and must be made before the lookup.
  double values[5];
  modulation.oscillator_values(o, inputs, values);
  Curve& c = curves.step[o][time % Curves::kStep];
  if (c.time == time && c.generation == generation && c.stamp == stamp && std::equal(values, values + 5, c.values))
    return &c;
  ++curves.key_writes;
  c.time = time;
  c.generation = generation;
  c.stamp = stamp;
  std::copy(values, values + 5, c.values);
  // Replaces the index of a single source, so a one-source claim cannot match this entry.
  c.source = 16;
  calculate(c, modulation, o);
  return &c;
}

// Computed for this lookup alone and never found again.
PreparedSources::Curve* PreparedSources::overflow_curve(const PreparedModulation& modulation,
                                                              const ModulationInputs& inputs, unsigned o,
                                                              uint64_t time, uint64_t stamp, unsigned source,
                                                              double input) const {
  ++curves.overflows;
  // The slot is reused by the next overflow of this oscillator at the same time modulo 32, so the
  // result must be read before then.
  Curve& scratch = curves.overflow[o][time % Curves::kStep];
  scratch = Curve{};
  scratch.time = time;
  scratch.stamp = stamp;
  scratch.source = source;
  scratch.input = input;
  modulation.oscillator_values(o, inputs, scratch.values);
  calculate(scratch, modulation, o);
  return &scratch;
}

const PreparedSources::Curve* PreparedSources::curve(const PreparedModulation& modulation,
                                                     const ModulationInputs& inputs, unsigned o, uint64_t time,
                                                     bool shared) const {
  bool pending = false;
  Curve* c = claim(modulation, inputs, o, time, shared, pending);
  // A pending entry has its key but not yet its values, so it is filled before the caller sees it.
  if (pending) settle(modulation, o, &c, 1);
  return c;
}

PreparedSources::Curve* PreparedSources::claim_call(const PreparedModulation& modulation,
                                                    const ModulationInputs& inputs, unsigned o, uint64_t time,
                                                    bool shared, bool& pending) const {
  return claim(modulation, inputs, o, time, shared, pending);
}

// Every route of a claimed entry's oscillator reads its one source, whose
// value the entry keeps as its input.
void PreparedSources::settle(const PreparedModulation& modulation, unsigned o, Curve* const* list,
                             unsigned count) const {
  // The whole list must belong to oscillator o, as one routing and one setup serve all its
  // entries.
  const PreparedModulation::OscillatorRouting routing = modulation.oscillator_routing(o);
  const bool avx2 = avx2_path();
  // The AVX2 kernel makes the values itself from still bases.
  if (!avx2 || routing.bases == nullptr)
    for (unsigned n = 0; n < count; ++n)
      modulation.oscillator_values(o, list[n]->input, list[n]->time, list[n]->values);
  if (avx2) {
    vector_curves(list, count, curve_setup(modulation, o), routing);
    return;
  }
  for (unsigned n = 0; n < count; ++n) calculate(*list[n], modulation, o);
}

}  // namespace zendri_synth::dsp
