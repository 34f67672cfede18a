#include "synth/runtime/source_mixer.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

#include "synth/runtime/interpolate.h"
#include "synth/runtime/random.h"
#include "synth/runtime/table_slots.h"
#include "synth/runtime/unison_kernels.h"
#include "synth/runtime/vector_path.h"

// GCC 12 reports its own AVX-512 intrinsic headers as reading uninitialised
// values (the unused pass-through operand of the unmasked forms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zendri_synth::dsp {

namespace {

constexpr double kTwo64 = 18446744073709551616.0;
constexpr uint64_t kVoiceSeedStep = 0xD1342543DE82EF95ull;
constexpr uint64_t kSlotSeedStep = 0x94D049BB133111EBull;
constexpr uint64_t kSecondOscillator = 0x3C6EF372FE94F82Aull;
constexpr uint64_t kNoiseSeed = 0x632BE59BD9B4E019ull;

uint64_t to_increment(double cycles_per_sample) { return static_cast<uint64_t>(cycles_per_sample * kTwo64); }

// Between positions i and i + 1 of a table row whose entries are `stride`
// floats apart.
inline double row_at(const float* row, unsigned stride, unsigned i, double phi) {
  return lerp(row[i * stride], row[(i + 1) * stride], phi);
}

// Two neighbouring floats widened to doubles.
[[gnu::always_inline]] inline __m128d pair(const float* f) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f))));
}

struct SlotRead {
  uint64_t phase;
  unsigned lower, upper;
  double beta;
};

// Table: the shape's mode is 1 (else 0, the sine).
template <bool Table>
[[gnu::always_inline]] inline double wave_sample_as(const Resources& r, const SlotRead& s,
                                                    const SourceMixer::Shape& shape) {
  const unsigned i = static_cast<unsigned>(s.phase >> 53);
  const double phi = static_cast<double>(static_cast<uint32_t>(s.phase >> 21)) * 0x1p-32;
  constexpr unsigned kNext = Resources::kWaveShapes;  // the same shape one position on
  if constexpr (!Table) return shape.gain * row_at(&r.wave[0][i][2], kNext, 0, phi);
  // Shapes are interleaved per position: both shapes of both positions of a
  // level lie in eight neighbouring floats.
  // Shape pairs (a, b) go through the lerps as the two lanes of one SSE2
  // register: each lane is the same double operation as the scalar form.
  const float* lo = r.wave[s.lower][i] + shape.segment;
  const float* hi = r.wave[s.upper][i] + shape.segment;
  const __m128d p = _mm_set1_pd(phi);
  const __m128d lo0 = pair(lo), lo1 = pair(lo + kNext);
  const __m128d hi0 = pair(hi), hi1 = pair(hi + kNext);
  const __m128d lo_ab = _mm_add_pd(lo0, _mm_mul_pd(_mm_sub_pd(lo1, lo0), p));
  const __m128d hi_ab = _mm_add_pd(hi0, _mm_mul_pd(_mm_sub_pd(hi1, hi0), p));
  const __m128d ab = _mm_add_pd(lo_ab, _mm_mul_pd(_mm_sub_pd(hi_ab, lo_ab), _mm_set1_pd(s.beta)));
  const double a = _mm_cvtsd_f64(ab);
  const double b = _mm_cvtsd_f64(_mm_unpackhi_pd(ab, ab));
  return lerp(a, b, shape.blend);
}

[[gnu::always_inline]] inline double wave_sample(const Resources& r, const SlotRead& s, const SourceMixer::Shape& shape) {
  return shape.mode == 0 ? wave_sample_as<false>(r, s, shape) : wave_sample_as<true>(r, s, shape);
}

[[gnu::always_inline]] inline double shaped_sample(const Resources& r, const SlotRead& s, const SourceMixer::Shape& shape) {
  const double L = shape.mode == 0 ? 0.0 : (shape.segment + static_cast<double>(shape.blend)) / 3.0;
  const unsigned j = L < 0.5 ? 0 : 1;
  const double m = 2.0 * L - j;
  const unsigned q = static_cast<unsigned>(s.phase >> 54);
  const double phi = static_cast<double>((s.phase >> 22) & 0xFFFFFFFFu) * 0x1p-32;
  constexpr unsigned kStride = KickTables::kShapes;
  const auto mix = [&](unsigned sh) {
    const double lo = row_at(&r.kick.table[s.lower][0][sh], kStride, q, phi);
    const double hi = row_at(&r.kick.table[s.upper][0][sh], kStride, q, phi);
    return lerp(lo, hi, s.beta);
  };
  const double a = mix(j);
  const double b = mix(j + 1);
  return lerp(a, b, m);
}

}  // namespace

double SourceMixer::ratio(double offset) {
  if (offset != last_pitch) {
    last_pitch = offset;
    last_ratio = std::exp2(offset / 12.0);
  }
  return last_ratio;
}

double SourceMixer::kick_factor() {
  if (!sources->settings.kick) return 1.0;
  const double s = std::exp2(kick_pitch / 12.0);
  kick_pitch *= sources->kick_decay;
  if (kick_pitch < 1e-12) kick_pitch = 0.0;
  return s;
}

void SourceMixer::set_shape(unsigned o) {
  const OscillatorSettings& s = sources->settings.oscillators[o];
  const double p = std::clamp(s.position, 0.0, 3.0);
  shape[o].mode = s.mode;
  shape[o].segment = static_cast<uint32_t>(std::min(std::floor(p), 2.0));
  shape[o].blend = static_cast<float>(p - shape[o].segment);
  shape[o].gain = s.mode == 0 ? resources->sine_gain : 1.0f;
}

void SourceMixer::start_slot(unsigned o, unsigned k, unsigned note, uint64_t time) {
  const uint64_t slot_seed = seed + (o == 0 ? kGoldenGamma : kSecondOscillator) + k * kSlotSeedStep;
  oscillators[o].start(k, sources->settings.oscillators[o], sources->frequency[o][note] * sources->unison_ratio[o][k],
                       sources->sample_rate, slot_seed, time);
}

void SourceMixer::start_sub(unsigned note) {
  sub_phase = 0;
  const double f = std::max(std::min(sources->frequency[2][note], 0.45 * sources->sample_rate), 10.0);
  sub_increment = to_increment(f / sources->sample_rate);
}

void SourceMixer::start(const Resources& r, const PreparedSources& s, unsigned note, uint64_t voice_seed,
                        uint64_t counter, uint64_t time) {
  kick_pitch = 48.0;
  resources = &r;
  sources = &s;
  last_pitch = 0.0;
  last_ratio = 1.0;
  level[0] = level[1] = 1.0f;
  sub_gain = s.gain[2];
  noise_gain = s.gain[3];
  retuned = 1;
  seed = voice_seed + counter * kVoiceSeedStep;
  glide = 0;
  std::copy(&s.unison_pan[0][0][0], &s.unison_pan[0][0][0] + 16, &pan[0][0][0]);
  for (unsigned o = 0; o < 2; ++o) {
    const OscillatorSettings& os = s.settings.oscillators[o];
    oscillators[o].shaped = s.settings.shaped;
    oscillators[o].advance_to(time);
    set_shape(o);
    counts[o] = static_cast<uint8_t>(os.enabled ? os.unison : 0);
    for (unsigned k = 0; k < counts[o]; ++k) start_slot(o, k, note, time);
  }
  if (s.settings.sub_enabled) start_sub(note);
  noise_state = seed + kNoiseSeed;
}

void SourceMixer::configure(const Resources& r, const PreparedSources& s, unsigned note, double offset,
                            uint64_t time, unsigned glide_frames) {
  glide = std::max(glide, static_cast<uint32_t>(glide_frames));
  resources = &r;
  sources = &s;
  for (unsigned o = 0; o < 2; ++o) {
    oscillators[o].shaped = s.settings.shaped;
    oscillators[o].advance_to(time);
  }
  for (unsigned o = 0; o < 2; ++o) {
    const OscillatorSettings& os = s.settings.oscillators[o];
    const unsigned end = os.enabled ? os.unison : 0;
    for (unsigned k = counts[o]; k < end; ++k) start_slot(o, k, note, time);
    counts[o] = static_cast<uint8_t>(std::max<unsigned>(counts[o], end));
    set_shape(o);
  }
  if (glide_frames == 0) {
    if (s.settings.sub_enabled) start_sub(note);
    std::copy(&s.unison_pan[0][0][0], &s.unison_pan[0][0][0] + 16, &pan[0][0][0]);
    for (unsigned o = 0; o < 2; ++o) {
      const OscillatorSettings& os = s.settings.oscillators[o];
      counts[o] = static_cast<uint8_t>(os.enabled ? os.unison : 0);
    }
    sub_gain = s.gain[2];
    noise_gain = s.gain[3];
  }
  pitch(s, note, offset, 0);
}

void SourceMixer::retune_slot(unsigned o, unsigned k, unsigned note, double r, double slot_ratio, double semitones) {
  const PreparedSources& s = *sources;
  OscillatorGroup& g = oscillators[o];
  const double inc = std::clamp(r * s.frequency[o][note] * slot_ratio * s.inverse_rate, s.minimum_increment, 0.45);
  g.increment[k] = to_increment(inc);
  g.set_levels(k, s.headroom[o][note] - semitones / 12.0);
}

// Inline with the four-slot case first: a modulated fine tune retunes an
// oscillator every sample, and the other cases' set-up would cost it.
[[gnu::always_inline]] inline void SourceMixer::retune_slots(unsigned o, unsigned note, double r,
                                                             const double* ratios, const double* detunes,
                                                             double semitones) {
  const PreparedSources& s = *sources;
  OscillatorGroup& g = oscillators[o];
  const VectorPath path = vector_path();
  if (!g.shaped && counts[o] == 4 && path != VectorPath::portable)
    (path == VectorPath::avx512 ? retune_four_avx512 : retune_four_avx2)(
        g, r * s.frequency[o][note], s.inverse_rate, s.minimum_increment, s.headroom[o][note], semitones, ratios,
        detunes);
  else
    retune_other_slots(o, note, r, ratios, detunes, semitones);
}

void SourceMixer::retune_other_slots(unsigned o, unsigned note, double r, const double* ratios,
                                     const double* detunes, double semitones) {
  const PreparedSources& s = *sources;
  OscillatorGroup& g = oscillators[o];
  unsigned k = 0;
  if (!g.shaped) {
    // Two slots per SSE2 register, each lane the scalar retune's operations.
    const __m128d scale = _mm_set1_pd(r * s.frequency[o][note]);
    const __m128d inverse = _mm_set1_pd(s.inverse_rate);
    const __m128d low = _mm_set1_pd(s.minimum_increment), high = _mm_set1_pd(0.45);
    const __m128d headroom = _mm_set1_pd(s.headroom[o][note]);
    const __m128d shift = _mm_set1_pd(semitones);
    for (; k + 2 <= counts[o]; k += 2) {
      const __m128d inc = _mm_mul_pd(_mm_mul_pd(scale, _mm_loadu_pd(ratios + k)), inverse);
      // max(low, x) then min(high, x) keep x wherever a comparison is false,
      // as std::clamp does.
      const __m128d clamped = _mm_min_pd(high, _mm_max_pd(low, inc));
      const __m128d h =
          _mm_sub_pd(headroom, _mm_div_pd(_mm_add_pd(shift, _mm_loadu_pd(detunes + k)), _mm_set1_pd(12.0)));
      double increments[2], headrooms[2];
      _mm_storeu_pd(increments, clamped);
      _mm_storeu_pd(headrooms, h);
      for (unsigned j = 0; j < 2; ++j) {
        g.increment[k + j] = to_increment(increments[j]);
        const BandLevels b = band_levels_from(headrooms[j], 10.0, 9);
        g.lower_level[k + j] = b.lower;
        g.upper_level[k + j] = b.upper;
        g.level_blend[k + j] = b.blend;
      }
    }
  }
  for (; k < counts[o]; ++k) retune_slot(o, k, note, r, ratios[k], semitones + detunes[k]);
}

void SourceMixer::pitch(const PreparedSources& s, unsigned note, double offset, unsigned modulated) {
  sources = &s;
  retuned = 1;
  const double r = ratio(offset);
  for (unsigned o = 0; o < 2; ++o) {
    if (counts[o] == 0 || (modulated & oscillator_tuning(o))) continue;
    retune_slots(o, note, r, s.unison_ratio[o], s.unison_detune[o], offset);
  }
  if (s.settings.sub_enabled) retune_sub(r, note);
}

void SourceMixer::retune_sub(double r, unsigned note) {
  const PreparedSources& s = *sources;
  sub_increment = to_increment(std::clamp(r * s.frequency[2][note] * s.inverse_rate, s.minimum_increment, 0.45));
}

// Inline: the span loops take a curve for each oscillator at every sample.
[[gnu::always_inline]] inline const double* SourceMixer::take_curve(const SourceControl& c, unsigned o,
                                                                    bool tune_routed, uint32_t& segment,
                                                                    float& blend, float& lambda, bool& stale,
                                                                    const double*& detunes) {
  const PreparedSources::Curve* curve = c.curve[o];
  if (curve == nullptr) return nullptr;
  const uint32_t f = c.modulated;
  if (f & oscillator_position(o)) {
    segment = curve->segment;
    blend = curve->blend;
  }
  if ((f & oscillator_level(o)) && curve->level != lambda) {
    lambda = curve->level;
    stale = true;
  }
  const bool refresh = (c.refresh & 1) != 0;
  if (refresh || (f & oscillator_width(o))) {
    std::copy(curve->pan, curve->pan + 4, width_pan[o]);
    stale = true;
  }
  if (tune_routed && (refresh || (f & oscillator_tuning(o)))) {
    detunes = curve->detune;
    return curve->ratio;
  }
  if (c.retune == 1) {
    detunes = sources->unison_detune[o];
    return sources->unison_ratio[o];
  }
  return nullptr;
}

template <class Ratio>
[[gnu::always_inline]] inline void SourceMixer::sub_and_noise_sample(const SourceControl& c, unsigned note,
                                                                     const Ratio& ratio, Stereo& out) {
  if (c.modulated & (1u << kSlotSubLevel)) sub_gain = c.sub_level;
  if (c.modulated & (1u << kSlotNoiseLevel)) noise_gain = c.noise_level;
  if (sources->settings.sub_enabled && c.retune == 1) retune_sub(ratio(), note);
  double left = 0.0, right = 0.0;
  sub_and_noise(sub_gain, noise_gain, left, right);
  out.left += static_cast<float>(left);
  out.right += static_cast<float>(right);
}

namespace {

// One sample of oscillator o, specialised by table family, width modulation
// and glide so that the common case (wave table, no width, no glide) runs
// without per-slot branches.
template <bool Shaped, bool Width, bool Gliding>
void oscillator_sample(SourceMixer& m, unsigned o, double kick, double lambda, uint32_t glide_left, double& left_sum,
                       double& right_sum) {
  const Resources& r = *m.resources;
  const PreparedSources& s = *m.sources;
  OscillatorGroup& g = m.oscillators[o];
  const SourceMixer::Shape shape = m.shape[o];
  const unsigned count = m.counts[o];
  double left = left_sum, right = right_sum;
  uint64_t step[4] = {g.increment[0], g.increment[1], g.increment[2], g.increment[3]};
  for (unsigned k = 0; k < count; ++k) {
    SlotRead read{g.phase[k], g.lower_level[k], g.upper_level[k], g.level_blend[k]};
    double x;
    if constexpr (Shaped) {
      if (kick != 1.0) {
        // The kick sweep moves the pitch every sample, so the band limit follows it here.
        const double inc = std::min(kick * (static_cast<double>(g.increment[k]) / kTwo64), 0.45);
        const double h = std::clamp(std::log2(0.45 / inc), 0.0, 9.0);
        const unsigned whole = static_cast<unsigned>(h);
        read.upper = std::min(whole, 8u);
        read.lower = whole == 0 ? 0 : read.upper - 1;
        read.beta = std::min(h - read.upper, 1.0);
        step[k] = to_increment(inc);
      }
      x = shaped_sample(r, read, shape);
    } else {
      x = wave_sample(r, read, shape);
    }
    float* p = m.pan[o][k];
    if constexpr (Gliding) {
      const float* target = s.unison_pan[o][k];
      for (unsigned c = 0; c < 2; ++c)
        p[c] = glide_left == 1 ? target[c] : p[c] + (target[c] - p[c]) / static_cast<float>(glide_left);
    }
    if constexpr (!Width) {
      left += lambda * p[0] * x;
      right += lambda * p[1] * x;
    } else {
      const unsigned n = s.settings.oscillators[o].unison;
      double gain;
      if constexpr (Gliding)
        gain = lambda * std::sqrt((static_cast<double>(p[0]) * p[0] + static_cast<double>(p[1]) * p[1]) / 2.0);
      else
        gain = lambda * s.unison_gain[o];
      const unsigned mirror = k < n ? n - 1 - k : 0;
      left += m.width_pan[o][k] * gain * x;
      right += m.width_pan[o][mirror] * gain * x;
    }
  }
  for (unsigned k = 0; k < 4; ++k) g.phase[k] += step[k];
  g.time += 1;
  left_sum = left;
  right_sum = right;
}

// `count` samples of wave-table oscillator o at level 1 without width or
// glide, added to left[i] and right[i]: the operations of
// oscillator_sample<false, false, false> for each sample, a slot at a time
// (each sample's sum still adds in slot order) with the slot's phase held
// in a register.
template <bool Table>
void wave_span(SourceMixer& m, unsigned o, unsigned count, double* left, double* right) {
  const Resources& r = *m.resources;
  OscillatorGroup& g = m.oscillators[o];
  const SourceMixer::Shape shape = m.shape[o];
  const double lambda = 1.0;
  const unsigned slots = m.counts[o];
  for (unsigned k = 0; k < 4; ++k) {
    if (k < slots) {
      SlotRead read{g.phase[k], g.lower_level[k], g.upper_level[k], g.level_blend[k]};
      const uint64_t step = g.increment[k];
      const float* p = m.pan[o][k];
      const double gain_left = lambda * p[0], gain_right = lambda * p[1];
      if (Table && avx2_path()) {
        table_slot_span_avx2(r, read.phase, step, read.lower, read.upper, read.beta, shape.segment, shape.blend,
                             gain_left, gain_right, count, left, right);
      } else {
        for (unsigned i = 0; i < count; ++i) {
          const double x = wave_sample_as<Table>(r, read, shape);
          left[i] += gain_left * x;
          right[i] += gain_right * x;
          read.phase += step;
        }
      }
    }
    // Whole-number phases wrap alike however the steps are grouped.
    g.phase[k] += g.increment[k] * count;
  }
  g.time += count;
}

}  // namespace

// The gain of each slot and channel in the four-slot loop, as the general
// loop forms it: lambda times the unison pan, or the width pan times
// lambda times the unison gain with the right channel mirrored.
void SourceMixer::slot_gains(unsigned o, bool width, float lambda, double (&gains)[2][4]) const {
  if (!width) {
    for (unsigned k = 0; k < 4; ++k)
      for (unsigned ch = 0; ch < 2; ++ch) gains[ch][k] = static_cast<double>(lambda) * pan[o][k][ch];
    return;
  }
  const unsigned n = sources->settings.oscillators[o].unison;
  const double gain = static_cast<double>(lambda) * sources->unison_gain[o];
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned mirror = k < n ? n - 1 - k : 0;
    gains[0][k] = width_pan[o][k] * gain;
    gains[1][k] = width_pan[o][mirror] * gain;
  }
}

namespace {

// The common case of a span: a wave-table oscillator with exactly four
// sounding slots and no glide. The four slots are read
// side by side, then summed in slot order as the general loop does, and the
// slot gains lambda * pan come from the caller, which keeps them while the
// level and pans stay put.
[[gnu::always_inline]] inline void four_wave_slots(SourceMixer& m, unsigned o, const double (&gains)[2][4],
                                                   double& left_sum, double& right_sum) {
  const Resources& r = *m.resources;
  OscillatorGroup& g = m.oscillators[o];
  const SourceMixer::Shape shape = m.shape[o];
  double x[4];
  for (unsigned k = 0; k < 4; ++k)
    x[k] = wave_sample(r, SlotRead{g.phase[k], g.lower_level[k], g.upper_level[k], g.level_blend[k]}, shape);
  // (left, right) as one register: each lane adds in slot order.
  __m128d sum = _mm_set_pd(right_sum, left_sum);
  for (unsigned k = 0; k < 4; ++k)
    sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set_pd(gains[1][k], gains[0][k]), _mm_set1_pd(x[k])));
  for (unsigned k = 0; k < 4; ++k) g.phase[k] += g.increment[k];
  g.time += 1;
  left_sum = _mm_cvtsd_f64(sum);
  right_sum = _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
}

template <bool Shaped>
void oscillator_sample(SourceMixer& m, unsigned o, double kick, double lambda, bool width, uint32_t glide_left,
                       double& left, double& right) {
  if (glide_left > 0) {
    if (width) oscillator_sample<Shaped, true, true>(m, o, kick, lambda, glide_left, left, right);
    else oscillator_sample<Shaped, false, true>(m, o, kick, lambda, glide_left, left, right);
  } else {
    if (width) oscillator_sample<Shaped, true, false>(m, o, kick, lambda, glide_left, left, right);
    else oscillator_sample<Shaped, false, false>(m, o, kick, lambda, glide_left, left, right);
  }
}

}  // namespace

// Inline: `next` runs it for both oscillators every sample.
[[gnu::always_inline]] inline void SourceMixer::oscillator(unsigned o, double kick, double lambda, bool width,
                                                           uint32_t glide_left, double& left, double& right) {
  if (counts[o] == 0) {
    // A silent oscillator only keeps its slots' phases running.
    OscillatorGroup& g = oscillators[o];
    for (unsigned k = 0; k < 4; ++k) g.phase[k] += g.increment[k];
    g.time += 1;
    return;
  }
  if (oscillators[o].shaped) oscillator_sample<true>(*this, o, kick, lambda, width, glide_left, left, right);
  else oscillator_sample<false>(*this, o, kick, lambda, width, glide_left, left, right);
}

// Inline: the render pass runs it every sample.
[[gnu::always_inline]] inline void SourceMixer::sub_and_noise(double sub, double noise, double& left, double& right) {
  const PreparedSources& s = *sources;
  if (s.settings.sub_enabled) {
    const Resources& r = *resources;
    const unsigned i = static_cast<unsigned>(sub_phase >> 53);
    const double phi = static_cast<double>((sub_phase >> 21) & 0xFFFFFFFFu) * 0x1p-32;
    const double x = sub * r.sine_gain * row_at(&r.wave[0][0][2], Resources::kWaveShapes, i, phi);
    sub_phase += sub_increment;
    left += x;
    right += x;
  }
  if (s.settings.noise_enabled) {
    const uint64_t z = splitmix64_next(noise_state);
    const double n = static_cast<double>(static_cast<int64_t>(z >> 40) - (int64_t{1} << 23)) * 0x1p-23;
    left += noise * n;
    right += noise * n;
  }
}

Stereo SourceMixer::next() {
  const double kick = kick_factor();
  double left = 0.0, right = 0.0;
  for (unsigned o = 0; o < 2; ++o) oscillator(o, kick, 1.0, false, glide, left, right);
  if (glide > 0 && --glide == 0)
    for (unsigned o = 0; o < 2; ++o) {
      const OscillatorSettings& os = sources->settings.oscillators[o];
      counts[o] = static_cast<uint8_t>(os.enabled ? os.unison : 0);
    }
  // `next` plays the prepared sub and noise gains, whatever modulation set.
  sub_and_noise(sources->gain[2], sources->gain[3], left, right);
  return {static_cast<float>(left), static_cast<float>(right)};
}

void SourceMixer::next_span(Stereo* out, unsigned count) {
  count = std::min(count, kMaxSpan);
  if (glide > 0) {
    // The unison pans and slot counts move while a glide runs.
    for (unsigned i = 0; i < count; ++i) out[i] = next();
    return;
  }
  // The same operations as `next` in the same order for each sample, the
  // span taken an oscillator at a time so that its settings are looked at
  // once; the sums stay in doubles until the last.
  double kick[kMaxSpan], left[kMaxSpan], right[kMaxSpan];
  const bool sweep = sources->settings.kick;
  for (unsigned i = 0; i < count; ++i) {
    kick[i] = sweep ? kick_factor() : 1.0;
    left[i] = 0.0;
    right[i] = 0.0;
  }
  for (unsigned o = 0; o < 2; ++o) {
    OscillatorGroup& g = oscillators[o];
    if (counts[o] == 0) {
      // Whole-number phases wrap alike however the steps are grouped.
      for (unsigned k = 0; k < 4; ++k) g.phase[k] += g.increment[k] * count;
      g.time += count;
    } else if (g.shaped) {
      for (unsigned i = 0; i < count; ++i)
        oscillator_sample<true, false, false>(*this, o, kick[i], 1.0, 0, left[i], right[i]);
    } else if (shape[o].mode == 0) {
      wave_span<false>(*this, o, count, left, right);
    } else {
      wave_span<true>(*this, o, count, left, right);
    }
  }
  const PreparedSources& s = *sources;
  if (s.settings.sub_enabled || s.settings.noise_enabled)
    for (unsigned i = 0; i < count; ++i) sub_and_noise(s.gain[2], s.gain[3], left[i], right[i]);
  for (unsigned i = 0; i < count; ++i) out[i] = {static_cast<float>(left[i]), static_cast<float>(right[i])};
}

#define ZENDRI_SPAN_NAME four_tables_narrow
#define ZENDRI_SPAN_TARGET __attribute__((target("avx2")))
#define ZENDRI_SPAN_WIDE false
#include "synth/runtime/four_tables_span.inc"
#undef ZENDRI_SPAN_NAME
#undef ZENDRI_SPAN_TARGET
#undef ZENDRI_SPAN_WIDE

#define ZENDRI_SPAN_NAME four_tables_wide
#define ZENDRI_SPAN_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,avx2")))
#define ZENDRI_SPAN_WIDE true
#include "synth/runtime/four_tables_span.inc"
#undef ZENDRI_SPAN_NAME
#undef ZENDRI_SPAN_TARGET
#undef ZENDRI_SPAN_WIDE

void SourceMixer::render(Stereo* out, const SourceControl* controls, unsigned count,
                         const PreparedModulation& modulation, unsigned note, const ControlSummary* summary) {
  count = std::min(count, kMaxSpan);
  const PreparedSources& s = *sources;
  const uint32_t mask = modulation.active_mask();
  const bool avx2 = avx2_path();
  double kick[kMaxSpan], r[kMaxSpan];
  const bool four = !oscillators[0].shaped && glide == 0 && counts[0] == 4 && counts[1] == 4;
  // Both oscillators in Table mode with four slots take the whole sample in
  // one pass; the other cases take each oscillator over the span.
  const bool four_tables = avx2 && four && shape[0].mode == 1 && shape[1].mode == 1;
  for (unsigned i = 0; i < count && !four_tables; ++i) {
    out[i] = Stereo{};
    kick[i] = s.settings.shaped ? kick_factor() : 1.0;
    r[i] = ratio(controls[i].pitch);
  }
  // Per oscillator: whether its width and tuning are routed, and the slot
  // gains of the four-slot loop, kept while the level and pans stay put.
  // Unison pans move only while a glide runs, and the four-slot loop never
  // runs then; the width pans mark the gains stale when a curve changes them.
  struct Pass {
    bool width, tune;
    bool stale = true;
    float gains_level = 0.0f;
    double gains[2][4];
  } passes[2];
  for (unsigned o = 0; o < 2; ++o) {
    Pass& p = passes[o];
    p.width = (mask & oscillator_width(o)) != 0;
    p.tune = (mask & oscillator_tuning(o)) != 0;
  }
  // take_curve() with the retune through `retune_slots`.
  const auto control_and_retune = [&](unsigned o, unsigned i) __attribute__((always_inline)) {
    const double* detunes = nullptr;
    if (const double* ratios = take_curve(controls[i], o, passes[o].tune, shape[o].segment,
                                          shape[o].blend, level[o], passes[o].stale, detunes))
      retune_slots(o, note, r[i], ratios, detunes, controls[i].pitch);
  };
  const auto refresh_gains = [&](unsigned o) __attribute__((always_inline)) {
    Pass& p = passes[o];
    if (p.stale || level[o] != p.gains_level) {
      p.gains_level = level[o];
      p.stale = false;
      slot_gains(o, p.width, p.gains_level, p.gains);
    }
  };
  // Where no sample of the span moves the sub or noise gains or the sub's
  // pitch, the span's sub and noise come first, four samples at once.
  alignas(32) double steady_sub_and_noise[kMaxSpan];
  bool steady = false;
  if (four_tables) {
    constexpr uint32_t kGains = (1u << kSlotSubLevel) | (1u << kSlotNoiseLevel);
    // What any of the records moves.
    const ControlSummary moves = summary != nullptr ? *summary : ControlSummary::of(controls, count);
    steady = (moves.modulated & kGains) == 0 && !(s.settings.sub_enabled && moves.retune);
    const unsigned quiet = ~moves.curves & 3u;
    if (steady)
      sub_and_noise_avx2(*resources, sub_phase, sub_increment, sub_gain, s.settings.sub_enabled, noise_state,
                         noise_gain, s.settings.noise_enabled, count, steady_sub_and_noise);
    using Span = void (SourceMixer::*)(Stereo*, const SourceControl*, unsigned, uint32_t, unsigned, const double*);
    static constexpr Span kSpans[2][4] = {
        {&SourceMixer::four_tables_narrow<0>, &SourceMixer::four_tables_narrow<1>,
         &SourceMixer::four_tables_narrow<2>, &SourceMixer::four_tables_narrow<3>},
        {&SourceMixer::four_tables_wide<0>, &SourceMixer::four_tables_wide<1>, &SourceMixer::four_tables_wide<2>,
         &SourceMixer::four_tables_wide<3>}};
    (this->*kSpans[vector_path() == VectorPath::avx512][quiet])(out, controls, count, mask, note,
                                                                steady ? steady_sub_and_noise : nullptr);
  } else {
    for (unsigned o = 0; o < 2; ++o) {
      const OscillatorSettings& os = s.settings.oscillators[o];
      uint32_t g = glide;
      const bool fast = !oscillators[o].shaped;
      for (unsigned i = 0; i < count; ++i) {
        control_and_retune(o, i);
        double left = 0.0, right = 0.0;
        if (fast && g == 0 && counts[o] == 4) {
          refresh_gains(o);
          if (avx2 && shape[o].mode == 1)
            four_table_slots_avx2(*resources, oscillators[o], shape[o].segment, shape[o].blend, passes[o].gains,
                                  left, right);
          else
            four_wave_slots(*this, o, passes[o].gains, left, right);
        } else {
          oscillator(o, kick[i], level[o], passes[o].width, g, left, right);
        }
        out[i].left += static_cast<float>(left);
        out[i].right += static_cast<float>(right);
        if (g > 0 && --g == 0) counts[o] = static_cast<uint8_t>(os.enabled ? os.unison : 0);
      }
    }
    for (unsigned i = 0; i < count; ++i) sub_and_noise_sample(controls[i], note, [&] { return r[i]; }, out[i]);
  }
  glide = glide > count ? glide - count : 0;
  retuned = 0;
}

}  // namespace zendri_synth::dsp
