// Rendering of one voice: the per-sample control path (glide, envelopes,
// modulation, LFOs), the sources, and the filter and output stage.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#include "synth/runtime/filter_runs.h"
#include "synth/runtime/interpolate.h"
#include "synth/runtime/lfo_kernels.h"
#include "synth/runtime/random.h"
#include "synth/runtime/voice.h"

namespace zendri_synth::dsp {

namespace {

// 12 * log2(1000): semitones per normalised cutoff unit.
constexpr double kSemitonesPerCutoff = 119.58941141594505;
constexpr uint64_t kHoldKeys[2] = {0xD1B54A32D192ED03ull, 0xA36A9465A325DA06ull};

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// std::floor without the library call that the baseline instruction set
// needs: the same value for every input, -0.0 included.
inline double floor_of(double x) {
  if (!(std::fabs(x) < 0x1p52)) return std::floor(x);  // whole already, or not finite
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1.0 : t == x ? x : t;
}

// The 2049-point level curve at a normalised level.
float level_curve_gain(const float* table, double x) { return static_cast<float>(table_at(table, clamp01(x), 2048)); }

// Steps an envelope one sample and applies its stage transitions; the decay
// goes to `record_decay` toward peak * sustain. Answers false when it ended.
[[gnu::always_inline]] inline bool step_envelope(EnvelopeState& e, const EnvelopeStage& decay, double sustain) {
  if (!e.step()) return true;
  switch (e.stage) {
    case EnvelopeState::kAttack: e.enter(EnvelopeState::kDecay, decay, e.peak * sustain); return true;
    case EnvelopeState::kDecay:
      e.stage = e.level == 0.0 ? EnvelopeState::kIdle : EnvelopeState::kSustain;
      return e.stage != EnvelopeState::kIdle;
    default: e.stage = EnvelopeState::kIdle; return false;
  }
}

// The claimed curves of a two-pass span, whose values wait for the end of
// its control pass, where they are made together.
struct WaitingCurves {
  PreparedSources::Curve* curve[2][SourceMixer::kMaxSpan];
  unsigned count[2] = {0, 0};
};

// Claims oscillator o's curve at time t for the control pass.
template <bool Inline>
[[gnu::always_inline]] inline const PreparedSources::Curve* claim_curve(WaitingCurves& waiting,
                                                                        const PreparedSources& sources,
                                                                        const PreparedModulation& modulation,
                                                                        const ModulationInputs& in, unsigned o,
                                                                        uint64_t t, bool shared) {
  bool pending = false;
  PreparedSources::Curve* found = Inline ? sources.claim(modulation, in, o, t, shared, pending)
                                         : sources.claim_call(modulation, in, o, t, shared, pending);
  if (pending) waiting.curve[o][waiting.count[o]++] = found;
  return found;
}

// The source control for the destinations m; `refresh` takes both
// oscillators' curves whole, which look(o, shared) finds.
template <class Look>
[[gnu::always_inline]] inline void make_control(SourceControl& out, const PreparedModulation& modulation,
                                                const ModulationInputs& in, uint32_t m, bool refresh, bool glided,
                                                double semitones, const Look& look) {
  // Every field written once, each by a plain store: a record zeroed and
  // then copied whole takes string instructions, slow to start.
  const PreparedSources::Curve* curve[2] = {nullptr, nullptr};
  if (refresh) {
    for (unsigned o = 0; o < 2; ++o) curve[o] = look(o, !(m & oscillator_slots(o)));
  } else {
    if (m & oscillator_slots(0)) curve[0] = look(0, false);
    if (m & oscillator_slots(1)) curve[1] = look(1, false);
  }
  out.curve[0] = curve[0];
  out.curve[1] = curve[1];
  out.pitch = semitones;
  out.modulated = m;
  out.sub_level = m & (1u << kSlotSubLevel)
                      ? level_curve_gain(modulation.level_table(), modulation.evaluate(kSlotSubLevel, in))
                      : 0.0f;
  out.noise_level = m & (1u << kSlotNoiseLevel)
                        ? level_curve_gain(modulation.level_table(), modulation.evaluate(kSlotNoiseLevel, in))
                        : 0.0f;
  out.refresh = refresh ? 1 : 0;
  out.retune = refresh && glided ? 1 : 0;
}

// What a sample's filter inputs take besides the voice, held in locals: the
// stores to the records would otherwise have them read again every sample.
struct ValueTerms {
  uint32_t mask;
  double expression;
  double still_pan;
  double cutoff_position;
  double resonance_position;
};

[[gnu::always_inline]] inline void make_values(const Voice& voice, const ValueTerms& k, Voice::FilterInputs& v) {
  v.gain = voice.amp.level * k.expression;
  v.pan = k.mask & (1u << kSlotPan) ? 2.0 * voice.destinations[kSlotPan] - 1.0 : k.still_pan;
  v.envelope = voice.mod.level;
  v.pitch = voice.pitch;
  v.cutoff_offset = k.mask & (1u << kSlotCutoff) ? voice.destinations[kSlotCutoff] - k.cutoff_position : 0.0;
  v.resonance_offset =
      k.mask & (1u << kSlotResonance) ? voice.destinations[kSlotResonance] - k.resonance_position : 0.0;
}

// The LFOs of a quiet span past its first sample.
struct QuietLfos {
  const float* output[2];  // [n][i]: LFO n's output at sample i
  const uint32_t* due;     // [i]: the destinations the outputs that changed at sample i reach
  uint32_t moving;         // the destinations they reach over the span
};

// The envelopes of a quiet span that still move: the active destinations
// each reaches.
struct QuietEnvelopes {
  uint32_t amp_reach;
  uint32_t mod_reach;
  bool mod_used;
};

// The control pass of samples 1 .. frames - 1 of a quiet span: nothing
// moves but the envelopes' levels (`Step`) and what the LFOs reach. Its own
// function, where its few values stay in registers. Without `Steered` (no
// routed source) there are no source controls to make.
template <bool Step, bool Steered>
[[gnu::noinline]] void quiet_controls(Voice& voice, const PreparedSources& sources,
                                      const PreparedModulation& modulation, ModulationInputs& in,
                                      const QuietLfos& lfo_terms, const QuietEnvelopes& envelope_terms,
                                      const ValueTerms& value_terms, bool uniform, SourceControl* controls,
                                      Voice::FilterInputs* values, WaitingCurves& waiting, uint64_t time,
                                      unsigned frames, double semitones) {
  // Copies made here, not passed by value: a record passed by value is
  // copied by a string instruction, slow to start.
  const QuietLfos lfo = lfo_terms;
  const QuietEnvelopes envelopes = envelope_terms;
  const ValueTerms terms = value_terms;
  const uint32_t moving = Step ? lfo.moving | envelopes.amp_reach | envelopes.mod_reach : lfo.moving;
  const uint32_t evaluated = moving & ~(kSourceSlots | kLfoDepthSlots);
  for (unsigned i = 1; i < frames; ++i) {
    const uint64_t t = time + i;
    in.time = t;
    uint32_t due = lfo.due[i];
    if constexpr (Step) {
      const double amp_before = voice.amp.level, mod_before = voice.mod.level;
      voice.amp.step();
      if (envelopes.mod_used) voice.mod.step();
      if (voice.amp.level != amp_before) due |= envelopes.amp_reach;
      if (voice.mod.level != mod_before) due |= envelopes.mod_reach;
      in.values[kSourceVolumeEnvelope] = 8.0 * voice.amp.level;
      in.values[kSourceNoteEnvelope] = voice.mod.level;
    }
    in.values[kSourceLfo1] = lfo.output[0][i];
    in.values[kSourceLfo2] = lfo.output[1][i];
    for (uint32_t bits = due & evaluated; bits != 0; bits &= bits - 1) {
      const unsigned d = static_cast<unsigned>(std::countr_zero(bits));
      voice.destinations[d] = modulation.evaluate(d, in);
    }
    if (!uniform) make_values(voice, terms, values[i]);
    if constexpr (Steered)
      make_control(controls[i], modulation, in, due & ~kLfoDepthSlots, false, false, semitones,
                   [&](unsigned o, bool shared) __attribute__((always_inline)) {
                     return claim_curve<true>(waiting, sources, modulation, in, o, t, shared);
                   });
  }
}

std::atomic<bool> span_sharing{true};
static_assert(SourceMixer::kMaxSpan <= PreparedSources::Curves::kStep, "a kept span holds every sample's controls");

// What the controls of a quiet span's samples past its first follow from
// when only LFOs move: the span, and each LFO's changes, reach and outputs.
struct LfoSpan {
  uint64_t time;
  unsigned frames;
  uint32_t changed[2];
  uint32_t reach[2];
  const float* output[2];  // [n][i]: LFO n's output at sample i, in whole groups of four
};

// Whether the samples past a quiet span's first can take another voice's
// control pass: the envelopes hold, nothing the LFOs reach is evaluated per
// voice (no filter input, sub or noise level), and each oscillator they
// reach reads that LFO alone. Then a sample's controls are the curves its
// LFO value claims, which every voice of the span claims alike, and the
// voice's own pitch. Serves held notes under a free-running LFO (or notes
// that started together); VoiceRender.VoicesOfASpanShareItsControlsOnlyWhileTheirCurvesHold
// and VectorPaths.WholeCoresGiveTheSameBitsOnEveryPath prove it equal to
// each voice's own pass.
bool shareable_span(const PreparedModulation& modulation, uint32_t moving, bool holding) {
  if (!holding || !span_sharing.load(std::memory_order_relaxed)) return false;
  if (moving & ~(kSourceSlots | kLfoDepthSlots)) return false;
  if (moving & ((1u << kSlotSubLevel) | (1u << kSlotNoiseLevel))) return false;
  for (unsigned o = 0; o < 2; ++o)
    if ((moving & oscillator_slots(o)) && std::popcount(modulation.oscillator_sources(o)) != 1) return false;
  return true;
}

// Whether every sample's filter inputs have the first one's bits.
bool same_inputs(const Voice::FilterInputs* values, unsigned count) {
  static_assert(sizeof(Voice::FilterInputs) == 6 * sizeof(double), "no padding between the inputs");
  for (unsigned i = 1; i < count; ++i)
    if (std::memcmp(&values[i], &values[0], sizeof(Voice::FilterInputs)) != 0) return false;
  return true;
}

// The same bits in groups of four, from 0 up to `padded`.
bool same_bits(const float* a, const float* b, unsigned padded) {
  __m128i same = _mm_set1_epi32(-1);
  for (unsigned i = 0; i < padded; i += 4)
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  return _mm_movemask_epi8(same) == 0xFFFF;
}

// The controls of samples 1 .. frames - 1 from the span another voice
// made, when its LFOs gave the same outputs and no curve key changed since:
// the kept records themselves, behind this voice's first, when they have its
// pitch, else copies at its pitch in `controls`, and in `summary` what the
// span's records move. Null when there is none.
const SourceControl* take_shared_span(const PreparedSources& sources, const PreparedModulation& modulation,
                                      const LfoSpan& k, double semitones, SourceControl* controls,
                                      ControlSummary& summary) {
  PreparedSources::QuietSpan& q = sources.quiet_span;
  if (q.owner != &sources || q.modulation != &modulation || q.time != k.time || q.frames != k.frames ||
      q.generation != sources.generation || q.stamp != modulation.stamp() ||
      q.key_writes != sources.curves.key_writes)
    return nullptr;
  const unsigned padded = (k.frames + 3) & ~3u;
  for (unsigned n = 0; n < 2; ++n)
    if (q.changed[n] != k.changed[n] || q.reach[n] != k.reach[n] ||
        (k.changed[n] != 0 && !same_bits(q.lfo[n], k.output[n], padded)))
      return nullptr;
  ++q.taken;
  summary = q.summary.with(ControlSummary::of(controls, 1));
  if (std::bit_cast<uint64_t>(q.controls[1].pitch) == std::bit_cast<uint64_t>(semitones)) {
    q.controls[0] = controls[0];
    return q.controls;
  }
  // Each record as three stores: the curves, then the pitch, the
  // destinations and a sub level of 0, then the rest, all 0 (the noise
  // level, no refresh or retune).
  static_assert(offsetof(SourceControl, curve) == 0 && offsetof(SourceControl, pitch) == 16 &&
                offsetof(SourceControl, modulated) == 24 && offsetof(SourceControl, sub_level) == 28 &&
                offsetof(SourceControl, noise_level) == 32 && offsetof(SourceControl, refresh) == 36 &&
                offsetof(SourceControl, retune) == 37 && sizeof(SourceControl) == 40);
  const __m128i pitch = _mm_castpd_si128(_mm_set_sd(semitones));
  for (unsigned i = 1; i < k.frames; ++i) {
    char* record = reinterpret_cast<char*>(controls + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.controls[i].curve)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record + 16),
                     _mm_unpacklo_epi64(pitch, _mm_cvtsi32_si128(static_cast<int>(q.controls[i].modulated))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(record + 32), _mm_setzero_si128());
  }
  return controls;
}

// Keeps a shareable span's controls as this voice claimed them.
void keep_shared_span(const PreparedSources& sources, const PreparedModulation& modulation, const LfoSpan& k,
                      const SourceControl* controls) {
  PreparedSources::QuietSpan& q = sources.quiet_span;
  q.owner = &sources;
  q.modulation = &modulation;
  q.time = k.time;
  q.frames = k.frames;
  q.generation = sources.generation;
  q.stamp = modulation.stamp();
  q.key_writes = sources.curves.key_writes;
  const unsigned padded = (k.frames + 3) & ~3u;
  for (unsigned n = 0; n < 2; ++n) {
    q.changed[n] = k.changed[n];
    q.reach[n] = k.reach[n];
    if (k.changed[n] != 0)
      for (unsigned i = 0; i < padded; i += 4) _mm_storeu_ps(q.lfo[n] + i, _mm_loadu_ps(k.output[n] + i));
  }
  for (unsigned i = 1; i < k.frames; ++i) q.controls[i] = controls[i];
  q.summary = ControlSummary::of(controls + 1, k.frames - 1);
}

}  // namespace

void set_span_sharing(bool on) { span_sharing.store(on, std::memory_order_relaxed); }

// Inline: a call in the filter loops would keep their coefficients from
// staying in registers.
[[gnu::always_inline]] inline void Voice::filter_fault() {
  for (float& v : filter_state) v = 0.0f;
  if (filter_faults != ~0u) ++filter_faults;
}

// Inline in the render loops, which run it every sample.
// One step of both channels' state-variable filter with the coefficients of
// `terms`, or a fault when a state leaves the finite range.
[[gnu::always_inline]] inline __m128 Voice::filter_core(__m128 x, __m128& state, const FilterTerms& terms) {
  // Left and right run as the two lanes of SSE2 registers, each lane the
  // scalar double operations of its channel.
  const __m128d input = _mm_cvtps_pd(x);
  // The state register holds (ic2 L, ic2 R, ic1 L, ic1 R): ic2 starts the
  // longest chain, so it is read without a shuffle.
  const __m128 states = state;
  const __m128d ic2 = _mm_cvtps_pd(states);
  const __m128d ic1 = _mm_cvtps_pd(_mm_movehl_ps(states, states));
  const __m128d t = _mm_sub_pd(input, ic2);
  // band = a1 ic1 + a2 t and low = ic2 + a2 ic1 + a3 t; the new states are
  // 2 band - ic1 and 2 low - ic2. Doubling is exact and commutes with
  // rounding (no value here comes near the subnormal range or overflow), so
  // doubling each product and sum before it is added gives the same bits
  // while the recursion waits on one multiply less; halving the doubled
  // sums gives band and low exactly.
  const __m128d two_a2 = terms.two_a2;
  const __m128d two_band = _mm_add_pd(_mm_mul_pd(terms.two_a1, ic1), _mm_mul_pd(two_a2, t));
  const __m128d two_low = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(2.0), ic2), _mm_mul_pd(two_a2, ic1)),
                                     _mm_mul_pd(terms.two_a3, t));
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d band = _mm_mul_pd(two_band, half);
  const __m128d low = _mm_mul_pd(two_low, half);
  const __m128d state1 = _mm_sub_pd(two_band, ic1);
  const __m128d state2 = _mm_sub_pd(two_low, ic2);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d abs1 = _mm_and_pd(state1, magnitude), abs2 = _mm_and_pd(state2, magnitude);
  // Below the limit is false for a non-finite state too.
  const __m128d limit = _mm_set1_pd(1e12);
  if (_mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(abs1, limit), _mm_cmplt_pd(abs2, limit))) != 3) {
    filter_fault();
    state = _mm_setzero_ps();
    return _mm_setzero_ps();
  }
  // Flushing tiny states keeps denormals out of the integrators. A flushed
  // state is +0 before or after narrowing, so the narrowing runs beside
  // the comparison.
  const __m128d tiny = _mm_set1_pd(1e-20);
  // Each lane's 64-bit mask has the same low and high words.
  const __m128 flush = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmplt_pd(abs2, tiny)), _mm_castpd_ps(_mm_cmplt_pd(abs1, tiny)),
                                      _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 narrow = _mm_movelh_ps(_mm_cvtpd_ps(state2), _mm_cvtpd_ps(state1));
  state = _mm_andnot_ps(flush, narrow);
  if (terms.pick == 0) return _mm_cvtpd_ps(low);
  if (terms.pick == 1) return _mm_cvtpd_ps(band);
  const __m128d high = _mm_sub_pd(_mm_sub_pd(input, _mm_mul_pd(terms.k, band)), low);
  if (terms.pick == 2) return _mm_cvtpd_ps(high);
  const float* w = weights;
  const __m128d mix = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(w[0]), low), _mm_mul_pd(_mm_set1_pd(w[1]), band));
  return _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(mix, _mm_mul_pd(_mm_set1_pd(w[2]), high)),
                                 _mm_mul_pd(_mm_set1_pd(w[3]), input)));
}

namespace {

// A frame as (left, right, 0, 0).
inline __m128 load_stereo(const Stereo& x) {
  return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&x));
}

// A source sample the filter refuses: not finite, or 1e12 and above.
// Both channels (the low lanes) in one comparison, which is false for a NaN.
inline bool overloaded(__m128 x) {
  const __m128 magnitude = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  return (_mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(1e12f))) & 3) != 3;
}

// The gain and the left and right balance of one sample, in double lanes.
struct OutputGains {
  __m128d gain;
  __m128d balance;
};

// The gain times the output gain, and the left and right balance.
inline void gain_and_balance(const Voice::FilterInputs& in, float output_gain, double& gain, double (&balance)[2]) {
  gain = in.gain * static_cast<double>(output_gain);
  balance[0] = in.pan > 0.0 ? 1.0 - in.pan : 1.0;
  balance[1] = in.pan < 0.0 ? 1.0 + in.pan : 1.0;
}

inline OutputGains output_gains(const Voice::FilterInputs& in, float output_gain) {
  double gain, balance[2];
  gain_and_balance(in, output_gain, gain, balance);
  return {_mm_set1_pd(gain), _mm_set_pd(balance[1], balance[0])};
}

// The output smoother on a filtered sample y (left, right in the low lanes)
// from the previous output `last`; each lane the scalar operations of its
// channel.
[[gnu::always_inline]] inline __m128 smooth(__m128 y, float s, __m128 last) {
  return _mm_add_ps(last, _mm_mul_ps(_mm_sub_ps(y, last), _mm_set1_ps(s)));
}

// The gain and balance on a smoothed sample.
[[gnu::always_inline]] inline void scale(__m128 y, const OutputGains& g, Stereo& out) {
  const __m128d scaled = _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(y), g.gain), g.balance);
  _mm_storel_pi(reinterpret_cast<__m64*>(&out), _mm_cvtpd_ps(scaled));
}

}  // namespace

template <bool Still>
[[gnu::always_inline]] inline void Voice::filter_sample(Stereo& out, const Stereo& x, const FilterInputs& in,
                                                       float s, const PreparedFilter& f, float output_gain,
                                                       __m128& state, const FilterInputs** settled) {
  const __m128 input = load_stereo(x);
  __m128 y = _mm_setzero_ps();
  if (overloaded(input)) {
    filter_fault();
    state = _mm_setzero_ps();
  } else {
    if constexpr (!Still) {
      cutoff.advance();
      resonance.advance();
      key_tracking.advance();
    }
    if (!Still && weight_fade > 0) {
      for (unsigned w = 0; w < 4; ++w) weights[w] += (f.weights[w] - weights[w]) / static_cast<float>(weight_fade);
      if (--weight_fade == 0)
        for (unsigned w = 0; w < 4; ++w) weights[w] = f.weights[w];
    }
    if (weight_fade == 0 && weights[3] == 1.0f) {
      state = _mm_setzero_ps();
      y = input;
    } else if (const FilterInputs* p = Still ? *settled : nullptr;
               p != nullptr && in.pitch == p->pitch && in.envelope == p->envelope &&
               in.cutoff_offset == p->cutoff_offset && in.resonance_offset == p->resonance_offset) {
      // The same cutoff and resonance as the coefficients were made for.
      y = filter_core(input, state, filter_terms());
    } else {
      if constexpr (Still) *settled = &in;
      // With the smoothers resting, the cutoff moves only with its inputs:
      // when just the resonance moved, it is the one the coefficients hold.
      const float c = p != nullptr && in.pitch == p->pitch && in.envelope == p->envelope &&
                              in.cutoff_offset == p->cutoff_offset
                          ? last_cutoff
                          : static_cast<float>(clamp01(cutoff.value +
                                                       (in.pitch - 60.0) * key_tracking.value / kSemitonesPerCutoff +
                                                       in.envelope * f.settings.env_amount + in.cutoff_offset));
      const float r = static_cast<float>(clamp01(resonance.value + in.resonance_offset));
      if (c != last_cutoff || r != last_resonance) {
        double k = damping;
        if (r != last_resonance) {
          k = table_at(f.damping_table, r, 512);
          damping = k;
        }
        // Like the damping, the warped cutoff is kept for when only the
        // resonance moves (an LFO on the resonance moves it every sample).
        double g = warp;
        if (c != last_cutoff) {
          g = table_at(f.warp_table, c, 2048);
          warp = g;
        }
        const double a1 = 1.0 / (1.0 + g * (g + k));
        filter_a1 = static_cast<float>(a1);
        filter_a2 = static_cast<float>(g * a1);
        filter_a3 = static_cast<float>(g * g * a1);
        filter_k = static_cast<float>(k);
        last_cutoff = c;
        last_resonance = r;
      }
      y = filter_core(input, state, filter_terms());
    }
  }
  if (s != 1.0f) y = smooth(y, s, load_stereo(last_output));
  _mm_storel_pi(reinterpret_cast<__m64*>(&last_output), y);
  scale(y, output_gains(in, output_gain), out);
}

Stereo Voice::filter_step(Stereo x, const FilterInputs& in, float s, const PreparedFilter& f, float output_gain) {
  __m128 state = load_filter_state();
  Stereo y;
  filter_sample(y, x, in, s, f, output_gain, state);
  store_filter_state(state);
  return y;
}

// The raw shape of LFO n (before its amount) for `count` samples from
// `time`, rounded up to whole groups of four: the values past `count` are
// never read. Every value depends on its sample's phase alone; the held
// value of sample and hold is a function of its cycle, kept as a cache.
const float* Voice::lfo_span(unsigned n, const PreparedLfos& prepared, uint64_t time, const double* beats,
                             unsigned count, float* out) {
  const LfoSettings& l = prepared.settings.lfo[n];
  const unsigned padded = (count + 3) & ~3u;
  // A free LFO without a rate glide and with a shape its phase alone makes
  // is the same for every voice with the same origin over the same span:
  // the first voice makes it into the shared copy, the others read that
  // (VoiceRender.VoicesShareAnLfoShapeOnlyWhereItIsTheirs).
  const double origin = lfos.origin[n];
  PreparedLfos::SpanShape* shared = nullptr;
  if (!l.sync && prepared.glides[n].length == 0 && l.shape < 4 && count <= SourceMixer::kMaxSpan) {
    shared = &prepared.span_shapes[n];
    // A longer span from the same time holds this one's values first.
    if (shared->count >= count && shared->time == time && shared->shape == l.shape &&
        std::bit_cast<uint64_t>(shared->origin) == std::bit_cast<uint64_t>(origin) &&
        std::bit_cast<uint64_t>(shared->increment) == std::bit_cast<uint64_t>(prepared.increment[n]))
      return shared->values;
    shared->count = 0;
    out = shared->values;
  }
  double phase[SourceMixer::kMaxSpan];
  if (l.sync) {
    for (unsigned i = 0; i < count; ++i)
      phase[i] = (beats != nullptr ? beats[i] : prepared.beat) * prepared.cycles_per_beat[n];
  } else if (prepared.glides[n].length == 0 && time < (1ull << 53) - SourceMixer::kMaxSpan) {
    // Without a rate glide the phase is the time times the increment. Times
    // below 2^53 convert exactly and count on by exact additions, two
    // samples at once.
    const __m128d increment = _mm_set1_pd(prepared.increment[n]);
    const __m128d two = _mm_set1_pd(2.0);
    __m128d t = _mm_setr_pd(static_cast<double>(time), static_cast<double>(time + 1));
    for (unsigned i = 0; i < count; i += 2, t = _mm_add_pd(t, two)) _mm_storeu_pd(phase + i, _mm_mul_pd(t, increment));
  } else {
    for (unsigned i = 0; i < count; ++i) phase[i] = prepared.free_phase(n, time + i);
  }
  for (unsigned i = count; i < padded; ++i) phase[i] = phase[count - 1];
  if (l.shape == 0 && avx2_path()) {
    lfo_sine_avx2(phase, origin, prepared.sine, padded, out);
  } else {
    lfo_shape_values(n, prepared, phase, origin, padded, out);
  }
  if (shared != nullptr) {
    shared->time = time;
    shared->origin = origin;
    shared->increment = prepared.increment[n];
    shared->shape = l.shape;
    shared->count = count;
  }
  return out;
}

void Voice::lfo_shape_values(unsigned n, const PreparedLfos& prepared, const double* phase, double origin,
                             unsigned padded, float* out) {
  const LfoSettings& l = prepared.settings.lfo[n];
  for (unsigned i = 0; i < padded; ++i) {
    const double phi = phase[i] - origin;
    const double f = phi - floor_of(phi);
    double v = 0.0;
    switch (l.shape) {
      case 0: v = table_at(prepared.sine, f, 2048); break;
      case 1: v = 1.0 - 4.0 * std::fabs(f - 0.5); break;
      case 2: v = 2.0 * f - 1.0; break;
      case 3: v = f < 0.5 ? 1.0 : -1.0; break;
      case 4: {
        const double c = floor_of(phi);
        if (c != lfos.cycle[n]) {
          const uint64_t seed = l.restart ? lfos.seed : prepared.seed;
          const uint64_t z = (seed ^ kHoldKeys[n] ^ static_cast<uint64_t>(static_cast<int64_t>(c))) + kGoldenGamma;
          lfos.held[n] = static_cast<float>(static_cast<double>(splitmix64_mix(z) >> 11) * 0x1p-52 - 1.0);
          lfos.cycle[n] = c;
        }
        v = lfos.held[n];
        break;
      }
      default: break;
    }
    out[i] = static_cast<float>(v);
  }
}

unsigned Voice::render(Stereo* out, unsigned frames, const PreparedSources& sources, const PreparedEnvelopes& envelopes,
                       const PreparedFilter& filter, const PreparedLfos& prepared_lfos,
                       const PreparedModulation& modulation, const Performance& performance, uint64_t time,
                       const double* beats, FilterRun* defer) {
  if (defer != nullptr) defer->voice = nullptr;
  if (frames == 0) return 0;
  frames = std::min(frames, SourceMixer::kMaxSpan);
  const double fs = sources.sample_rate;
  const double z = performance.smoothing;
  const float smoothing = z == 0.0 ? 1.0f : static_cast<float>(1.0 / (1.0 + 32.0 * z * z * z * z * fs / 48000.0));
  const uint32_t mask = modulation.active_mask();
  const bool modulated_sources = (mask & kSourceSlots) != 0;
  const bool two_pass = frames >= 5 && modulated_sources;
  // Sources that nothing steers within the span (no routed source, no
  // glide) play the same whether they are made beside the control pass or
  // after it: the span makes them at once after it, and the filter runs as
  // in two passes.
  const bool plain = frames >= 5 && !modulated_sources && glide_left == 0;
  const bool spans = two_pass || plain;
  const unsigned note = key();
  const double rr = round_robin_value();
  const float output_gain = modulation.output_gain();

  SourceControl controls[SourceMixer::kMaxSpan];
  // The records the two-pass span renders from: `controls`, or a shared
  // span's kept ones.
  const SourceControl* span_controls = controls;
  ControlSummary taken_summary;
  const ControlSummary* span_summary = nullptr;  // of span_controls, when known
  FilterInputs values[SourceMixer::kMaxSpan];
  FilterRun own;
  FilterRun& run = defer != nullptr ? *defer : own;
  Stereo* const raw = run.raw;
  WaitingCurves waiting;
  if (two_pass) ++sources.epoch;

  PreparedEnvelopes scratch;  // the stage record of a modulated attack end
  unsigned done = 0;     // samples whose control pass completed
  bool ended = false;    // the amplitude envelope ended at sample `done`
  bool stopped = false;  // the voice was idle at sample `done`
  bool glided_at_end = false;
  // Made at once as the first sample's: the quiet pass starts from them,
  // and the general pass makes its own at its first sample.
  ModulationInputs in = modulation.inputs(performance, note, 8.0 * amp.level, mod.level, lfos.output[0],
                                          lfos.output[1], random, time, rr);
  bool inputs_made = false;
  bool uniform = false;  // every sample's filter inputs are values[0]
  // Each routed LFO's shape for the whole span, made when its amount first
  // is not 0: it moves with time alone.
  alignas(32) float lfo_own[2][SourceMixer::kMaxSpan];
  const float* lfo_shape[2] = {lfo_own[0], lfo_own[1]};
  bool lfo_live[2] = {false, false};
  bool lfo_made[2] = {false, false};
  if (prepared_lfos.active)
    for (unsigned n = 0; n < 2; ++n) {
      const LfoSettings& l = prepared_lfos.settings.lfo[n];
      lfo_live[n] = l.enabled && l.routed;
    }
  // The LFOs' outputs at sample i, and the destinations that they or the
  // other `due` changes move.
  const auto lfo_and_routes = [&](unsigned i, uint32_t& due) __attribute__((always_inline)) {
    if (prepared_lfos.active) {
      for (unsigned n = 0; n < 2; ++n) {
        const double amount = destinations[kSlotLfo1Depth + n];
        float output = 0.0f;
        if (lfo_live[n] && amount != 0.0) {
          if (!lfo_made[n]) {
            lfo_shape[n] = lfo_span(n, prepared_lfos, time, beats, frames, lfo_own[n]);
            lfo_made[n] = true;
          }
          output = lfo_shape[n][i] * static_cast<float>(amount);
        }
        if (output != lfos.output[n]) {
          lfos.output[n] = output;
          due |= modulation.source_reach(kSourceLfo1 + n) & mask;
        }
        in.values[kSourceLfo1 + n] = lfos.output[n];
      }
    }
    if (mask != 0)
      for (uint32_t bits = due & ~(kSourceSlots | kLfoDepthSlots); bits != 0; bits &= bits - 1) {
        const unsigned d = static_cast<unsigned>(std::countr_zero(bits));
        destinations[d] = modulation.evaluate(d, in);
      }
  };
  const ValueTerms value_terms{mask, performance.expression, modulation.settings().pan, filter.cutoff_position,
                               filter.resonance_position};
  const auto record_values = [&](unsigned i) __attribute__((always_inline)) {
    make_values(*this, value_terms, values[i]);
  };
  // The source control of sample i for the destinations m; `refresh` takes
  // both oscillators' curves whole.
  // The quiet pass claims inline; the general pass calls, which keeps its
  // other paths lean.
  const auto record_control = [&](unsigned i, uint64_t t, uint32_t m, bool refresh, bool glided, auto inline_claim,
                                  double semitones) __attribute__((always_inline)) {
    make_control(controls[i], modulation, in, m, refresh, glided, semitones,
                 [&](unsigned o, bool shared) __attribute__((always_inline)) {
                   // In two passes the curves' values wait for the end of
                   // the control pass.
                   if (!two_pass) return sources.curve(modulation, in, o, t, shared);
                   return claim_curve<decltype(inline_claim)::value>(waiting, sources, modulation, in, o, t, shared);
                 });
  };
  // A quiet span: no glide, no envelope stage that ends inside it, no
  // sustain modulation, no control frame, automation ramp, macro ramp or
  // settings change to take. Then only the envelopes' levels, the LFOs and
  // what changed before the span (the note's sources, its pitch) move
  // anything, and each sample is what the general pass below makes of it.
  const auto runs_through = [frames](const EnvelopeState& e) { return e.left == 0 || e.left > frames; };
  const bool quiet = spans && glide_left == 0 && amp.stage != EnvelopeState::kIdle && runs_through(amp) &&
                     (!envelopes.mod_used || runs_through(mod)) &&
                     !(mask & ((1u << kSlotAmpSustain) | (1u << kSlotEnvSustain))) &&
                     modulation.control_frames() == nullptr && time >= modulation.automation_end() &&
                     (modulation.macro_route_count() == 0 || time >= modulation.macro_end()) &&
                     modulation.stamp() == stamp && dirty_sources != kAllSources;
  if (quiet) {
    ++quiet_spans;
    // Both envelopes holding: nothing to step.
    const bool holding = amp.left == 0 && (!envelopes.mod_used || mod.left == 0);
    const uint32_t amp_reach = modulation.source_reach(kSourceVolumeEnvelope);
    const uint32_t mod_reach = modulation.source_reach(kSourceNoteEnvelope);
    // Without a glide the pitch holds through the span.
    const double semitones = pitch - note;
    const auto quiet_sample = [&](unsigned i) __attribute__((always_inline)) {
      const uint64_t t = time + i;
      in.time = t;
      uint32_t due = 0;
      if (i == 0) {
        // The note's own sources that changed before the span.
        for (uint32_t bits = dirty_sources & 0xFFFFu; bits != 0; bits &= bits - 1)
          due |= modulation.source_reach(static_cast<unsigned>(std::countr_zero(bits)));
        dirty_sources = 0;
      }
      if (!holding) {
        const double amp_before = amp.level, mod_before = mod.level;
        amp.step();
        if (envelopes.mod_used) mod.step();
        if (amp.level != amp_before) due |= amp_reach;
        if (mod.level != mod_before) due |= mod_reach;
        in.values[kSourceVolumeEnvelope] = 8.0 * amp.level;
        in.values[kSourceNoteEnvelope] = mod.level;
      }
      due &= mask;
      for (unsigned d = kSlotLfo1Depth; d <= kSlotLfo2Depth; ++d)
        if (due & (1u << d)) destinations[d] = modulation.evaluate(d, in);
      lfo_and_routes(i, due);
      record_values(i);
      // A retune before the span takes both curves whole at its first sample.
      if (two_pass)
        record_control(i, t, due & ~kLfoDepthSlots, i == 0 && mixer.retuned, false, std::true_type{}, semitones);
    };
    // Only macros reach an LFO's depth, and they hold through the span: the
    // depths are due at its first sample alone.
    if (!holding && ((amp_reach | mod_reach) & mask & kLfoDepthSlots)) {
      for (unsigned i = 0; i < frames; ++i) quiet_sample(i);
    } else {
      quiet_sample(0);
      // Past the first sample the LFOs' amounts hold: the outputs of the
      // span, and the samples at which each changes, come all at once.
      const unsigned padded = (frames + 3) & ~3u;
      alignas(16) float lfo_next[2][SourceMixer::kMaxSpan + 4];
      uint32_t changed[2] = {0, 0};
      uint32_t reach[2] = {0, 0};
      const uint32_t within = frames == 32 ? ~1u : ((1u << frames) - 1) & ~1u;
      for (unsigned n = 0; n < 2; ++n) {
        // Element i + 1 is sample i's output; element 0 repeats sample 0.
        float* next = lfo_next[n];
        const double amount = destinations[kSlotLfo1Depth + n];
        uint32_t bits = 0;
        if (!prepared_lfos.active) {
          const __m128 held = _mm_set1_ps(lfos.output[n]);
          next[0] = lfos.output[n];
          for (unsigned i = 0; i < padded; i += 4) _mm_storeu_ps(next + 1 + i, held);
          continue;
        }
        if (lfo_live[n] && amount != 0.0) {
          if (!lfo_made[n]) {
            lfo_shape[n] = lfo_span(n, prepared_lfos, time, beats, frames, lfo_own[n]);
            lfo_made[n] = true;
          }
          const __m128 a = _mm_set1_ps(static_cast<float>(amount));
          // Each output is set beside the one before it in registers (the
          // first beside itself): stores read back at an offset while they
          // are in flight would wait for each other.
          __m128 before = _mm_setzero_ps();
          for (unsigned i = 0; i < padded; i += 4) {
            const __m128 now = _mm_mul_ps(_mm_load_ps(lfo_shape[n] + i), a);
            _mm_storeu_ps(next + 1 + i, now);
            if (i == 0) before = _mm_shuffle_ps(now, now, 0);
            // (before[3], now[0], now[1], now[2])
            const __m128 last = _mm_shuffle_ps(before, now, _MM_SHUFFLE(0, 0, 3, 3));
            const __m128 previous = _mm_shuffle_ps(last, now, _MM_SHUFFLE(2, 1, 2, 0));
            bits |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpneq_ps(now, previous))) << i;
            before = now;
          }
        } else {
          // Nothing moves: no bit. Vector stores: a fill of a length known
          // only here becomes a string instruction. Aligned from element 0,
          // which is 0 as well: the stores at an offset split cache lines.
          for (unsigned i = 0; i <= padded; i += 4) _mm_store_ps(next + i, _mm_setzero_ps());
        }
        next[0] = next[1];
        changed[n] = bits & within;
        if (changed[n] != 0) reach[n] = modulation.source_reach(kSourceLfo1 + n) & mask;
        lfos.output[n] = next[frames];
      }
      const uint32_t moving = reach[0] | reach[1];
      // Filter inputs that nothing moving reaches are the first sample's
      // throughout.
      uniform = holding && !(moving & ((1u << kSlotPan) | (1u << kSlotCutoff) | (1u << kSlotResonance)));
      const LfoSpan lfo_span_key{time, frames, {changed[0], changed[1]}, {reach[0], reach[1]},
                                 {lfo_next[0] + 1, lfo_next[1] + 1}};
      const bool shareable = two_pass && shareable_span(modulation, moving, holding);
      if (const SourceControl* taken =
              shareable ? take_shared_span(sources, modulation, lfo_span_key, semitones, controls, taken_summary)
                        : nullptr) {
        span_controls = taken;
        span_summary = &taken_summary;
        in.time = time + frames - 1;
        in.values[kSourceLfo1] = lfo_next[0][frames];
        in.values[kSourceLfo2] = lfo_next[1][frames];
      } else {
        // Sample i's due destinations in lane i: those of each LFO whose bit i
        // is set in its changes.
        alignas(16) uint32_t due[SourceMixer::kMaxSpan];
        const __m128i changed0 = _mm_set1_epi32(static_cast<int>(changed[0]));
        const __m128i changed1 = _mm_set1_epi32(static_cast<int>(changed[1]));
        const __m128i reach0 = _mm_set1_epi32(static_cast<int>(reach[0]));
        const __m128i reach1 = _mm_set1_epi32(static_cast<int>(reach[1]));
        __m128i bit = _mm_setr_epi32(1, 2, 4, 8);
        for (unsigned i = 0; i < padded; i += 4, bit = _mm_slli_epi32(bit, 4)) {
          const __m128i on0 = _mm_cmpeq_epi32(_mm_and_si128(changed0, bit), bit);
          const __m128i on1 = _mm_cmpeq_epi32(_mm_and_si128(changed1, bit), bit);
          _mm_store_si128(reinterpret_cast<__m128i*>(due + i),
                          _mm_or_si128(_mm_and_si128(on0, reach0), _mm_and_si128(on1, reach1)));
        }
        const QuietLfos quiet_lfos{{lfo_next[0] + 1, lfo_next[1] + 1}, due, moving};
        const QuietEnvelopes stepping{amp_reach & mask, mod_reach & mask, envelopes.mod_used != 0};
        using Pass = decltype(&quiet_controls<false, false>);
        static constexpr Pass kPasses[2][2] = {{&quiet_controls<false, false>, &quiet_controls<false, true>},
                                               {&quiet_controls<true, false>, &quiet_controls<true, true>}};
        // Unsteered sources, held envelopes and inputs, and nothing the LFOs
        // move to evaluate: the pass past the first sample would change
        // nothing that is read again.
        const bool idle = !two_pass && holding && uniform && !(moving & ~(kSourceSlots | kLfoDepthSlots));
        if (!idle)
          kPasses[!holding][two_pass](*this, sources, modulation, in, quiet_lfos, stepping, value_terms, uniform,
                                      controls, values, waiting, time, frames, semitones);
        if (holding && shareable) keep_shared_span(sources, modulation, lfo_span_key, controls);
      }
    }
    done = frames;
  }
  // A span rendered sample by sample keeps the filter's state in a local.
  __m128 state = load_filter_state();
  for (unsigned i = quiet ? frames : 0; i < frames; ++i) {
    const uint64_t t = time + i;
    if (amp.stage == EnvelopeState::kIdle) {
      stopped = true;
      break;
    }
    bool glided = false;
    if (glide_left > 0) {
      pitch += glide_step;
      if (--glide_left == 0) pitch = glide_target;
      glided = true;
      if (!two_pass) mixer.pitch(sources, note, pitch - note, mask);
    }
    const PreparedEnvelopes* record = &envelopes;
    if (((amp.stage == EnvelopeState::kAttack && amp.left == 1) ||
         (mod.stage == EnvelopeState::kAttack && mod.left == 1)) &&
        (mask & kEnvelopeSlots)) {
      scratch = modulation.envelopes(envelopes, performance, note, random, t, rr);
      record = &scratch;
    }
    const double amp_before = amp.level, mod_before = mod.level;
    if (mask & ((1u << kSlotAmpSustain) | (1u << kSlotEnvSustain))) {
      // Sustain modulation reads the envelopes and LFOs as 0, so an LFO
      // route never moves the sustain level.
      const ModulationInputs still = modulation.inputs(performance, note, 0.0, 0.0, 0.0f, 0.0f, random, t, rr);
      if ((mask & (1u << kSlotAmpSustain)) && amp.stage == EnvelopeState::kSustain)
        amp.level = modulation.evaluate(kSlotAmpSustain, still) * amp.peak;
      if ((mask & (1u << kSlotEnvSustain)) && mod.stage == EnvelopeState::kSustain)
        mod.level = modulation.evaluate(kSlotEnvSustain, still) * mod.peak;
    }
    if (!step_envelope(amp, record->amp_decay, record->amp_sustain)) {
      mod.idle();
      ended = true;
      glided_at_end = glided;
      done = i;
      break;
    }
    if (record->mod_used) step_envelope(mod, record->mod_decay, record->mod_sustain);

    uint32_t due = 0;
    bool all = false;
    if (mask == 0) {
      // Nothing routed: nothing to bring up to date, and the voice is as
      // current as one with routes, so that the quiet pass takes the next span.
      stamp = modulation.stamp_at(t);
      dirty_sources = 0;
    } else {
      const uint64_t current = modulation.stamp_at(t);
      all = current != stamp || dirty_sources == kAllSources;
      if (all) {
        due = mask;
      } else {
        for (uint32_t bits = dirty_sources & 0xFFFFu; bits != 0; bits &= bits - 1)
          due |= modulation.source_reach(static_cast<unsigned>(std::countr_zero(bits)));
      }
      stamp = current;
      dirty_sources = 0;
      // Under control frames every automated slot may move at any sample.
      const ControlFrames* cf = modulation.control_frames();
      if ((cf != nullptr && cf->at(t) != nullptr) || t < modulation.automation_end())
        due |= modulation.automated_mask();
      if (modulation.macro_ramping(t)) due |= modulation.macro_reach();
      if (amp.level != amp_before) due |= modulation.source_reach(kSourceVolumeEnvelope);
      if (mod.level != mod_before) due |= modulation.source_reach(kSourceNoteEnvelope);
      // The note's own sources stay put for the span; only time, macros,
      // envelopes and LFOs move.
      if (inputs_made)
        modulation.update_inputs(in, 8.0 * amp.level, mod.level, lfos.output[0], lfos.output[1], t);
      else
        in = modulation.inputs(performance, note, 8.0 * amp.level, mod.level, lfos.output[0], lfos.output[1],
                               random, t, rr);
      inputs_made = true;
      due &= mask;
      for (unsigned d = kSlotLfo1Depth; d <= kSlotLfo2Depth; ++d)
        if (due & (1u << d)) destinations[d] = modulation.evaluate(d, in);
    }
    lfo_and_routes(i, due);
    record_values(i);
    if (modulated_sources) {
      if (!two_pass) ++sources.epoch;
      record_control(i, t, (all ? mask : due) & ~kLfoDepthSlots, glided || (i == 0 && mixer.retuned), glided,
                     std::false_type{}, pitch - note);
    }
    if (!spans) {
      Stereo x;
      if (modulated_sources) mixer.render(&x, &controls[i], 1, modulation, note);
      else x = mixer.next();
      filter_sample(out[i], x, values[i], smoothing, filter, output_gain, state);
    }
    done = i + 1;
  }
  if (!spans) store_filter_state(state);
  // Every claimed entry gets its values, as other voices may find it.
  for (unsigned o = 0; o < 2; ++o)
    if (waiting.count[o] > 0) sources.settle(modulation, o, waiting.curve[o], waiting.count[o]);
  if (spans && done > 0) {
    if (plain) {
      mixer.next_span(raw, done);
      // A quiet span made the inputs of its first sample alone when they hold.
      if (!uniform) uniform = same_inputs(values, done);
    } else {
      mixer.render(raw, span_controls, done, modulation, note, span_summary);
    }
    // Only the filter moves its smoothers and fade: resting at the start,
    // they rest throughout.
    // The filter's state stays in a register through the span.
    state = load_filter_state();
    if (cutoff.left == 0 && resonance.left == 0 && key_tracking.left == 0 && weight_fade == 0) {
      const FilterInputs* settled = nullptr;
      if (uniform) {
        // One set of inputs for the whole span: once its first filtered
        // sample has made the coefficients, each sample is the filter step
        // and the output stage alone.
        unsigned i = 0;
        for (; i < done && settled == nullptr; ++i)
          filter_sample<true>(out[i], raw[i], values[0], smoothing, filter, output_gain, state, &settled);
        if (i < done) {
          // The rest is one held run: the caller may take it side by side
          // with other voices'.
          store_filter_state(state);
          run.voice = this;
          run.out = out;
          run.from = i;
          run.to = done;
          run.two_a1 = 2.0 * filter_a1;
          run.two_a2 = 2.0 * filter_a2;
          run.two_a3 = 2.0 * filter_a3;
          run.k = filter_k;
          for (unsigned w = 0; w < 4; ++w) run.weights[w] = weights[w];
          run.pick = output_pick();
          gain_and_balance(values[0], output_gain, run.gain, run.balance);
          run.smoothing = smoothing;
          if (defer == nullptr || ended || stopped) {
            FilterRun* const alone = &run;
            run_filters(&alone, 1);
            run.voice = nullptr;
          }
          state = load_filter_state();
        }
      } else {
        for (unsigned i = 0; i < done; ++i)
          filter_sample<true>(out[i], raw[i], values[i], smoothing, filter, output_gain, state, &settled);
      }
    } else {
      for (unsigned i = 0; i < done; ++i)
        filter_sample(out[i], raw[i], values[uniform ? 0 : i], smoothing, filter, output_gain, state);
    }
    store_filter_state(state);
  }
  if (stopped) return done;
  if (ended) {
    out[done] = Stereo{};
    if (glided_at_end) mixer.pitch(sources, note, pitch - note, mask);
    return done + 1;
  }
  return frames;
}

}  // namespace zendri_synth::dsp
