// AVX2 kernels over the four unison slots of an oscillator, lane k for slot
// k, each lane the portable code's double operations in its order, so that
// both give the same bits. Call them only where `vector_path()` is `avx2`.
#pragma once

#include <cstdint>

#include "synth/runtime/prepared_sources.h"
#include "synth/runtime/resources.h"

namespace zendri_synth::dsp {

// One sample of the four slots of `g` in Table mode at shape `segment` +
// `blend`, mixed into (left, right) in slot order as left += gains[0][k] x
// slot k and right += gains[1][k] x slot k; advances the four phases and the
// group's time: the common case of a span (four sounding slots, no glide).
void four_table_slots_avx2(const Resources& r, OscillatorGroup& g, uint32_t segment, float blend,
                           const double (&gains)[2][4], double& left, double& right);

// `count` samples of one slot in Table mode at shape `segment` + `blend`,
// its levels `lower` and `upper` blended by `beta`, from `phase` on by
// `step`: left[i] += gain_left x value i and right[i] += gain_right x value
// i. Two samples at a time, each the scalar reader's double operations in
// its order.
void table_slot_span_avx2(const Resources& r, uint64_t phase, uint64_t step, unsigned lower, unsigned upper,
                          double beta, uint32_t segment, float blend, double gain_left, double gain_right,
                          unsigned count, double* left, double* right);

}  // namespace zendri_synth::dsp

namespace zendri_synth::dsp {

// Retunes all four slots of a group that reads the wave tables (not the
// shaped ones): slot k plays the fraction of the sample rate
// clamp(scale x ratios[k] x inverse_rate, low, 0.45) and takes its band
// levels from the headroom - (semitones + detunes[k]) / 12.
void retune_four_avx2(OscillatorGroup& g, double scale, double inverse_rate, double low, double headroom,
                      double semitones, const double* ratios, const double* detunes);
// The same where `vector_path()` is `avx512`.
void retune_four_avx512(OscillatorGroup& g, double scale, double inverse_rate, double low, double headroom,
                        double semitones, const double* ratios, const double* detunes);

}  // namespace zendri_synth::dsp

namespace zendri_synth::dsp {

// The curves' controls from their values (see `curve_head` for the scalar
// part): detune[k] = e + positions[k] x spread, pan[k] = sqrt(1 -
// positions[k] x width) and ratio[k] read from the 1025-point detune ratio
// table over -2.3..+2.3 semitones, slot k as lane k.
// With still bases, the values come first: every route reads the curve's
// input (the oscillator's one source).
void curves_avx2(PreparedSources::Curve* const* curves, unsigned count, const PreparedSources::CurveSetup& setup,
                 const PreparedModulation::OscillatorRouting& routing);
// One curve alone, on either vector path: a lookup for an oscillator with
// several sources or an uncached one.
void curve_avx2(PreparedSources::Curve& curve, const PreparedSources::CurveSetup& setup,
                const PreparedModulation::OscillatorRouting& routing);
// The same where `vector_path()` is `avx512`.
void curves_avx512(PreparedSources::Curve* const* curves, unsigned count, const PreparedSources::CurveSetup& setup,
                   const PreparedModulation::OscillatorRouting& routing);

}  // namespace zendri_synth::dsp

namespace zendri_synth::dsp {

// The sub and the noise of `count` (up to 32) samples as the mixer adds
// them to a silent sample, the same value for both channels: 0 + sub x
// sine_gain x the sine read at the sub's phase, then + noise x the next
// SplitMix64 draw, each part only where it is on. Written in groups of
// four, so `out` holds `count` rounded up; advances the sub's phase and the
// noise state by `count` samples. Call it only where `vector_path()` is
// `avx2` or above.
void sub_and_noise_avx2(const Resources& r, uint64_t& sub_phase, uint64_t sub_increment, double sub, bool sub_on,
                        uint64_t& noise_state, double noise, bool noise_on, unsigned count, double* out);

}  // namespace zendri_synth::dsp
