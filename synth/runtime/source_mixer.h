// The sound-source state of one voice: both oscillators' unison slot phases,
// the sub oscillator, the noise generator, the current shape, level and
// stereo gains of every slot with their glide, a pitch-ratio cache and the
// kick pitch sweep. `next` steps one sample without modulation; `render`
// produces a span of up to 32 samples steered by per-sample control records.
// Audio thread only; nothing allocates.
#pragma once

#include <cstdint>

#include "synth/runtime/modulation.h"
#include "synth/runtime/prepared_sources.h"
#include "synth/runtime/resources.h"

namespace zendri_synth::dsp {

// Plain records without member initialisers, so that the renderers' span
// arrays cost nothing until a sample is written; `{}` clears one.
struct Stereo {
  float left;
  float right;
};

struct SourceMixer {
  static constexpr unsigned kMaxSpan = 32;

  struct Shape {
    uint32_t mode = 0;  // 0 sine, 1 table
    uint32_t segment = 0;
    float blend = 0.0f;
    float gain = 1.0f;
  };

  OscillatorGroup oscillators[2];
  uint64_t sub_phase = 0;
  uint64_t sub_increment = 0;
  Shape shape[2];
  float width_pan[2][4] = {};
  float level[2] = {};
  float sub_gain = 0.0f;
  float noise_gain = 0.0f;
  const Resources* resources = nullptr;
  float pan[2][4][2] = {};
  const PreparedSources* sources = nullptr;
  uint64_t seed = 0;
  uint64_t noise_state = 0;
  double last_pitch = 0.0;
  double last_ratio = 1.0;
  uint32_t glide = 0;
  uint8_t counts[2] = {};
  uint8_t retuned = 1;
  double kick_pitch = 48.0;

  void clear() { *this = SourceMixer{}; }
  void start(const Resources& resources, const PreparedSources& sources, unsigned note, uint64_t seed,
             uint64_t counter, uint64_t time);
  void configure(const Resources& resources, const PreparedSources& sources, unsigned note, double offset,
                 uint64_t time, unsigned glide);
  void pitch(const PreparedSources& sources, unsigned note, double offset, unsigned modulated);
  Stereo next();
  // `count` (up to kMaxSpan) samples of `next` in turn.
  void next_span(Stereo* out, unsigned count);
  // `summary`, when the caller knows it, is ControlSummary::of(controls,
  // count), which the span then need not make.
  void render(Stereo* out, const SourceControl* controls, unsigned count, const PreparedModulation& modulation,
              unsigned note, const ControlSummary* summary = nullptr);

 private:
  double ratio(double offset);
  double kick_factor();
  void set_shape(unsigned o);
  void start_slot(unsigned o, unsigned k, unsigned note, uint64_t time);
  void retune_slot(unsigned o, unsigned k, unsigned note, double r, double ratio, double semitones);
  // Every sounding slot of oscillator o; slot k plays ratios[k] at
  // semitones + detunes[k].
  void retune_slots(unsigned o, unsigned note, double r, const double* ratios, const double* detunes,
                    double semitones);
  void retune_other_slots(unsigned o, unsigned note, double r, const double* ratios, const double* detunes,
                          double semitones);
  void start_sub(unsigned note);
  // The sub's increment for a pitch ratio r.
  void retune_sub(double r, unsigned note);
  // What record c's curve for oscillator o sets: the shape position into
  // (segment, blend), the level into `lambda` and the width pans, either of
  // the last two marking the slot gains `stale`; answers the ratios to
  // retune to, with their detunes, or null.
  const double* take_curve(const SourceControl& c, unsigned o, bool tune_routed, uint32_t& segment, float& blend,
                           float& lambda, bool& stale, const double*& detunes);
  // Record c's sub and noise gains and sub retune, then the sub and noise
  // added to `out`; `ratio()` gives the pitch ratio, asked only for a retune.
  template <class Ratio>
  void sub_and_noise_sample(const SourceControl& c, unsigned note, const Ratio& ratio, Stereo& out);
  // One sample of oscillator o mixed into (left, right); advances its phases.
  void oscillator(unsigned o, double kick, double lambda, bool width, uint32_t glide_left, double& left,
                  double& right);
  void sub_and_noise(double sub, double noise, double& left, double& right);
  void slot_gains(unsigned o, bool width, float lambda, double (&gains)[2][4]) const;
  // The span where both oscillators play four wave-table slots, a sample at
  // a time for both with the slots' state held in registers. `steady` holds
  // the span's sub and noise where no record moves them, else null. Bit o of
  // `Quiet`: no record of the span carries a curve for oscillator o. Built
  // for AVX2 (narrow) and for AVX-512 (wide).
  template <unsigned Quiet>
  void four_tables_narrow(Stereo* out, const SourceControl* controls, unsigned count, uint32_t mask,
                          unsigned note, const double* steady);
  template <unsigned Quiet>
  void four_tables_wide(Stereo* out, const SourceControl* controls, unsigned count, uint32_t mask, unsigned note,
                        const double* steady);
};

}  // namespace zendri_synth::dsp
