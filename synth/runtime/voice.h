// One sounding note: its source mixer, pitch and glide, amplitude and
// modulation envelopes, state-variable filter with output smoother, LFO
// state, its own copy of every modulation destination, and its per-note
// random and round-robin values. The voice pool owns the voices and calls
// these operations on the audio thread; none allocates, locks or reports.
#pragma once

#include <cstdint>

#include <emmintrin.h>

#include "synth/runtime/envelopes.h"
#include "synth/runtime/lfos.h"
#include "synth/runtime/modulation.h"
#include "synth/runtime/note_registry.h"
#include "synth/runtime/prepared_filter.h"
#include "synth/runtime/prepared_sources.h"
#include "synth/runtime/resources.h"
#include "synth/runtime/source_mixer.h"

namespace zendri_synth::dsp {

struct LinearSmoother {
  float value = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  uint32_t left = 0;

  void advance() {
    if (left == 0) return;
    value += step;
    if (--left == 0) value = target;
  }
  // Moves linearly to `to` over `frames` samples (at once for 0).
  void glide_to(float to, uint32_t frames) {
    target = to;
    left = frames;
    step = frames == 0 ? 0.0f : (to - value) / static_cast<float>(frames);
    if (frames == 0) value = to;
  }
};

// Whether the voices of a span take one another's control pass where it is
// theirs alike (on; tests turn it off to compare the bits).
void set_span_sharing(bool on);

// Round-robin source values by the voice's round-robin index.
extern const double kRoundRobin[8];

struct Voice {
  static constexpr uint32_t kAllSources = ~0u;

  ZS_NoteAddress address{};
  SourceMixer mixer;
  double pitch = 0.0;
  double glide_target = 0.0;
  double glide_step = 0.0;
  uint32_t glide_left = 0;
  Stereo last_output{};
  EnvelopeState amp;
  EnvelopeState mod;
  float filter_state[4] = {};
  float filter_a1 = 0.0f, filter_a2 = 0.0f, filter_a3 = 0.0f, filter_k = 0.0f;
  LinearSmoother cutoff, resonance, key_tracking;
  float weights[4] = {};
  uint32_t weight_fade = 0;
  float last_cutoff = -1.0f;
  float last_resonance = -1.0f;
  uint32_t filter_faults = 0;
  double damping = 0.0;
  double warp = 0.0;
  Lfos lfos;
  double destinations[kModulationSlots] = {};
  uint64_t stamp = ~0ull;
  uint32_t dirty_sources = kAllSources;
  uint64_t quiet_spans = 0;  // spans the quiet control pass took
  double applied_pitch = 0.0;
  float random = 0.0f;
  uint8_t zero_velocity = 0;
  uint8_t round_robin = 0;

  void clear() { *this = Voice{}; }
  unsigned key() const { return address.note; }
  bool sounding() const { return amp.stage != EnvelopeState::kIdle; }

  void start(const ZS_NoteAddress& address, const Performance& performance, const PreparedModulation& modulation,
             const PreparedEnvelopes& envelopes, const PreparedFilter& filter, const PreparedLfos& lfos,
             const Resources& resources, const PreparedSources& sources, uint64_t seed, uint64_t serial,
             uint64_t time);
  void release(const PreparedEnvelopes& envelopes, const PreparedModulation& modulation,
               const Performance& performance);
  void shorten_release(unsigned samples);
  void perform(const Performance& performance, const PreparedSources& sources, unsigned changed,
               unsigned modulated);
  void retarget(const ZS_NoteAddress& address, const Performance& performance, const PreparedSources& sources,
                const PreparedEnvelopes& envelopes, const PreparedLfos& lfos, const PreparedModulation& modulation,
                uint64_t serial, uint64_t time, unsigned glide, bool restart);
  double effective(const PreparedModulation& modulation, const Performance& performance, unsigned destination,
                   uint64_t time) const;
  // The filter stage of samples from .. to - 1 of a span whose filter
  // settings and inputs hold throughout (no smoother, fade or modulation
  // moving them), made from `raw` into `out`: each sample the filter step,
  // the output smoother and the gain. `run_filters` (filter_runs.h) runs
  // several voices' runs side by side.
  struct FilterRun {
    Voice* voice = nullptr;  // set when render left the run to its caller
    Stereo* out = nullptr;
    unsigned from = 0, to = 0;
    // The coefficients doubled (exact), as the filter step takes them.
    double two_a1 = 0.0, two_a2 = 0.0, two_a3 = 0.0, k = 0.0;
    double weights[4] = {};
    unsigned pick = 0;  // the one output the weights take whole (low 0, band 1, high 2), or 3 for their sum
    double gain = 0.0;  // the voice's gain times the output gain
    double balance[2] = {};
    float smoothing = 1.0f;
    Stereo raw[SourceMixer::kMaxSpan];  // the span's source frames
  };

  // With `defer`, a span that ends in a held filter run (the common case of
  // a sounding note) leaves that run in `defer`, its `voice` set, for the
  // caller to run with `run_filters` before anything else touches the
  // voice; out[from .. to - 1] are written then. A voice that ends or stops
  // within the span never leaves its run.
  unsigned render(Stereo* out, unsigned frames, const PreparedSources& sources, const PreparedEnvelopes& envelopes,
                  const PreparedFilter& filter, const PreparedLfos& lfos, const PreparedModulation& modulation,
                  const Performance& performance, uint64_t time, const double* beats, FilterRun* defer = nullptr);

  // Inputs of the filter and output stage for one sample.
  struct FilterInputs {
    double gain;
    double pan;
    double envelope;
    double pitch;
    double cutoff_offset;
    double resonance_offset;
  };
  Stereo filter_step(Stereo x, const FilterInputs& in, float smoothing, const PreparedFilter& filter,
                     float output_gain);

 private:
  // `Still`: the filter's smoothers and mode fade are known to rest, and
  // `settled` holds the inputs whose cutoff and resonance the coefficients
  // were last made from in this run of samples (null before the first).
  // `state` carries `filter_state` (stored as ic1 L, ic2 L, ic1 R, ic2 R)
  // through a run of samples in a register as (ic2 L, ic2 R, ic1 L, ic1 R);
  // the caller loads and stores it with the two functions below.
  template <bool Still = false>
  void filter_sample(Stereo& out, const Stereo& x, const FilterInputs& in, float smoothing,
                     const PreparedFilter& filter, float output_gain, __m128& state,
                     const FilterInputs** settled = nullptr);
  // The coefficients the filter runs with, as its step takes them: each
  // doubled (exact) in both lanes, and which one output the weights pick
  // whole (low 0, band 1, high 2) or 3 for their sum.
  struct FilterTerms {
    __m128d two_a1, two_a2, two_a3, k;
    unsigned pick;
  };
  FilterTerms filter_terms() const {
    return {_mm_set1_pd(2.0 * filter_a1), _mm_set1_pd(2.0 * filter_a2), _mm_set1_pd(2.0 * filter_a3),
            _mm_set1_pd(filter_k), output_pick()};
  }
  unsigned output_pick() const {
    return weights[0] == 1.0f ? 0 : weights[1] == 1.0f ? 1 : weights[2] == 1.0f ? 2 : 3;
  }
  // Takes and answers a sample as (left, right, 0, 0).
  __m128 filter_core(__m128 x, __m128& state, const FilterTerms& terms);
  __m128 load_filter_state() const {
    const __m128 s = _mm_loadu_ps(filter_state);
    return _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 0, 3, 1));
  }
  void store_filter_state(__m128 state) { _mm_storeu_ps(filter_state, _mm_shuffle_ps(state, state, _MM_SHUFFLE(1, 3, 0, 2))); }
  double round_robin_value() const { return kRoundRobin[round_robin]; }
  void take_note_values(uint64_t seed, uint64_t serial);
  const PreparedEnvelopes& stage_record(const PreparedEnvelopes& envelopes, const PreparedModulation& modulation,
                                        const Performance& performance, uint64_t time,
                                        PreparedEnvelopes& scratch) const;
  void attack(const PreparedEnvelopes& record, double velocity);
  void filter_fault();
  // Answers where LFO n's raw shape for the span lies: `out`, or the
  // prepared LFOs' shared copy of it.
  const float* lfo_span(unsigned n, const PreparedLfos& lfos, uint64_t time, const double* beats, unsigned count,
                        float* out);
  // The shape's values at `padded` phases, sample and hold included.
  void lfo_shape_values(unsigned n, const PreparedLfos& lfos, const double* phase, double origin, unsigned padded,
                        float* out);
};

}  // namespace zendri_synth::dsp
