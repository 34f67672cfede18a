// The AVX2 four-slot kernels as inline code, for the callers that run a
// whole span under AVX2 and keep their constants in registers across
// samples. Lane k is slot k, each lane the portable code's double
// operations in its order, so that every form gives the same bits.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "synth/runtime/prepared_sources.h"
#include "synth/runtime/resources.h"

namespace zendri_synth::dsp::unison_detail {

[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d lerp(__m256d a, __m256d b, __m256d t) {
  return _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), t));
}

// Four 32-bit lanes of small values as four bytes.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline uint32_t bytes(__m128i v) {
  const __m128i words = _mm_packus_epi32(v, v);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// One oscillator's four slots as a span holds them in registers: their
// phases and increments, the byte offset of their lower band level in the
// wave table, where their two levels are one (all bits set), and the blend
// between the levels. A slot's upper level is its lower one or the next, as
// the band-level choice makes them.
struct HeldSlots {
  __m256i phase;
  __m256i increment;
  __m256i lower;
  __m256d same;
  __m256d beta;
};

// Band levels as byte offsets of their tables.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i level_offsets(__m128i levels) {
  return _mm256_mul_epu32(_mm256_cvtepu32_epi64(levels), _mm256_set1_epi64x(sizeof(Resources::wave[0])));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline HeldSlots hold(const OscillatorGroup& g) {
  HeldSlots h;
  h.phase = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.phase));
  h.increment = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.increment));
  uint32_t level_bytes[2];
  std::memcpy(&level_bytes[0], g.lower_level, 4);
  std::memcpy(&level_bytes[1], g.upper_level, 4);
  const __m128i lower = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(level_bytes[0])));
  const __m128i upper = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(level_bytes[1])));
  h.lower = level_offsets(lower);
  h.same = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(lower, upper)));
  h.beta = _mm256_cvtps_pd(_mm_loadu_ps(g.level_blend));
  return h;
}

// Where one sample's table read of the held slots starts: answers each
// slot's phase fraction; `lower_at`: the byte offsets of each slot's
// position (phase >> 53) at its lower band level; `pick`: which floats of a
// load of all shapes at that position and the next one are the two shapes
// (s, s + 1) at i, then at i + 1: one instruction in place of two loads.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d slot_positions(const HeldSlots& h,
                                                                                  uint32_t segment,
                                                                                  long long (&lower_at)[4],
                                                                                  __m256i& pick) {
  // The 32 fraction bits k of the phase as k / 2^32, exactly: placed at the
  // top of the mantissa of 1.0, which makes 1 + k / 2^32, less 1.
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i bits = _mm256_and_si256(_mm256_srli_epi64(h.phase, 1), _mm256_set1_epi64x(0x000FFFFFFFF00000));
  static_assert(sizeof(Resources::wave[0][0]) == 16);
  const __m256i at = _mm256_slli_epi64(_mm256_srli_epi64(h.phase, 53), 4);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lower_at), _mm256_add_epi64(at, h.lower));
  pick = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 4, 5, 0, 1, 4, 5), _mm256_set1_epi32(static_cast<int>(segment)));
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(bits, _mm256_castpd_si256(one))), one);
}

// A slot's upper band level, when it is not its lower one, is the next: its
// reads lie this far past the lower level's. At the top level the read
// that stands in for an upper level lands on the table's spare level; its
// values are never used.
inline constexpr long long kLevelBytes = sizeof(Resources::wave[0]);
static_assert(sizeof(Resources::wave) == (Resources::kWaveLevels + 1) * kLevelBytes,
              "the wave table keeps a spare level above the top one");

// The load of all shapes at a slot's position and the next one at `offset`
// bytes into the wave table, with (s, s + 1) at i, then at i + 1, picked
// into the low four floats.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256 picked(const Resources& r, long long offset,
                                                                          __m256i pick) {
  return _mm256_permutevar8x32_ps(
      _mm256_loadu_ps(reinterpret_cast<const float*>(reinterpret_cast<const char*>(r.wave) + offset)), pick);
}

// One sample of the held slots in Table mode at shape `segment` + `blend`:
// each slot's value, lane k for slot k; advances the held phases.
// Lane k is slot k throughout, each lane the portable renderer's double
// operations in its order (no fused multiply-add), so the bits agree.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d held_table_values(const Resources& r,
                                                                                     HeldSlots& h,
                                                                                     uint32_t segment,
                                                                                     float blend) {
  const __m256i phase = h.phase;
  alignas(32) long long lower_at[4];
  __m256i pick;
  const __m256d phi = slot_positions(h, segment, lower_at, pick);
  const auto four = [&r, pick](long long offset) __attribute__((always_inline, target("avx2"))) {
    return _mm256_castps256_ps128(picked(r, offset, pick));
  };
  // Where a slot's two levels are one, the upper level's read stands in and
  // the blend below takes the lower level's values instead.
  __m128 lo[4] = {four(lower_at[0]), four(lower_at[1]), four(lower_at[2]), four(lower_at[3])};
  __m128 hi[4] = {four(lower_at[0] + kLevelBytes), four(lower_at[1] + kLevelBytes), four(lower_at[2] + kLevelBytes),
                  four(lower_at[3] + kLevelBytes)};
  _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
  _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
  // lo[0]: shape s at i of every slot; lo[1]: s + 1 at i; lo[2], lo[3] at i + 1.
  const __m256d lo_a = lerp(_mm256_cvtps_pd(lo[0]), _mm256_cvtps_pd(lo[2]), phi);
  const __m256d lo_b = lerp(_mm256_cvtps_pd(lo[1]), _mm256_cvtps_pd(lo[3]), phi);
  // The same operations on the same values as the lower level's where the
  // two are one.
  const __m256d hi_a = _mm256_blendv_pd(lerp(_mm256_cvtps_pd(hi[0]), _mm256_cvtps_pd(hi[2]), phi), lo_a, h.same);
  const __m256d hi_b = _mm256_blendv_pd(lerp(_mm256_cvtps_pd(hi[1]), _mm256_cvtps_pd(hi[3]), phi), lo_b, h.same);
  const __m256d beta = h.beta;
  const __m256d a = lerp(lo_a, hi_a, beta);
  const __m256d b = lerp(lo_b, hi_b, beta);
  h.phase = _mm256_add_epi64(phase, h.increment);
  return lerp(a, b, _mm256_set1_pd(static_cast<double>(blend)));
}

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512d lerp8(__m512d a, __m512d b, __m512d t) {
  return _mm512_add_pd(a, _mm512_mul_pd(_mm512_sub_pd(b, a), t));
}

// held_table_values with AVX-512: both shapes of a band level go through
// the position and level blends as the two halves of one register, lane k
// and lane 4 + k for slot k, each the same double operations. A level's
// reads of all four slots (the same eight floats per slot as `picked`
// loads) fill two registers, from which one two-source permute takes both
// shapes at both positions: fewer shuffles than picking per slot. The path
// tests of VectorPaths and VoiceRender hold it to the portable path's bits.
[[gnu::always_inline]] __attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) inline __m256d held_table_values_wide(
    const Resources& r, HeldSlots& h, uint32_t segment, float blend) {
  const __m256i phase = h.phase;
  alignas(32) long long lower_at[4];
  __m256i pick;
  const __m256d phi = slot_positions(h, segment, lower_at, pick);
  const char* const wave = reinterpret_cast<const char*>(r.wave);
  // Slot a's eight floats in the low half, slot b's in the high half.
  const auto pair = [wave](long long a, long long b) __attribute__((always_inline, target("avx512f,avx512dq"))) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(reinterpret_cast<const float*>(wave + a))),
                              _mm256_loadu_ps(reinterpret_cast<const float*>(wave + b)), 1);
  };
  // Lane j of the permute: slot j & 3 (eight floats a slot, slots 2 and 3
  // in the second register), shape s + ((j >> 2) & 1), at i for j < 8 and
  // at i + 1 (four floats on) above.
  const __m512i at = _mm512_add_epi32(
      _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 4, 12, 20, 28, 5, 13, 21, 29),
      _mm512_set1_epi32(static_cast<int>(segment)));
  const auto level = [&pair, at](const long long(&offset)[4], long long shift)
                         __attribute__((always_inline, target("avx512f,avx512dq"))) {
    return _mm512_permutex2var_ps(pair(offset[0] + shift, offset[1] + shift), at,
                                  pair(offset[2] + shift, offset[3] + shift));
  };
  // Shape s of slots 0..3 and s + 1 of slots 0..3, at i in the low half,
  // at i + 1 in the high half.
  const __m512 lo16 = level(lower_at, 0);
  const __m512 hi16 = level(lower_at, kLevelBytes);
  const __m512d lo_i = _mm512_cvtps_pd(_mm512_castps512_ps256(lo16));
  const __m512d lo_next = _mm512_cvtps_pd(_mm512_extractf32x8_ps(lo16, 1));
  const __m512d hi_i = _mm512_cvtps_pd(_mm512_castps512_ps256(hi16));
  const __m512d hi_next = _mm512_cvtps_pd(_mm512_extractf32x8_ps(hi16, 1));
  const __m512d phi8 = _mm512_broadcast_f64x4(phi);
  const __m512d lo = lerp8(lo_i, lo_next, phi8);
  // Where a slot's two levels are one, the lower level's values.
  const __mmask8 same = _mm512_movepi64_mask(_mm512_castpd_si512(_mm512_broadcast_f64x4(h.same)));
  const __m512d hi = _mm512_mask_blend_pd(same, lerp8(hi_i, hi_next, phi8), lo);
  const __m512d ab = lerp8(lo, hi, _mm512_broadcast_f64x4(h.beta));
  h.phase = _mm256_add_epi64(phase, h.increment);
  return lerp(_mm512_castpd512_pd256(ab), _mm512_extractf64x4_pd(ab, 1), _mm256_set1_pd(static_cast<double>(blend)));
}

// One sample of the held slots mixed into (left, right) in slot order as
// left += gains[0][k] x slot k and right += gains[1][k] x slot k; advances
// the held phases.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void held_table_slots(const Resources& r, HeldSlots& h,
                                                                                 uint32_t segment, float blend,
                                                                                 const double (&gains)[2][4],
                                                                                 double& left, double& right) {
  const __m256d x = held_table_values(r, h, segment, blend);
  // The products of all slots at once, then the sums in slot order with
  // (left, right) as the two lanes.
  const __m256d to_left = _mm256_mul_pd(_mm256_loadu_pd(gains[0]), x);
  const __m256d to_right = _mm256_mul_pd(_mm256_loadu_pd(gains[1]), x);
  const __m256d even = _mm256_unpacklo_pd(to_left, to_right);  // slots 0 and 2
  const __m256d odd = _mm256_unpackhi_pd(to_left, to_right);   // slots 1 and 3
  __m128d sum = _mm_add_pd(_mm_set_pd(right, left), _mm256_castpd256_pd128(even));
  sum = _mm_add_pd(sum, _mm256_castpd256_pd128(odd));
  sum = _mm_add_pd(sum, _mm256_extractf128_pd(even, 1));
  sum = _mm_add_pd(sum, _mm256_extractf128_pd(odd, 1));
  left = _mm_cvtsd_f64(sum);
  right = _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
}

// Two oscillators' slot values `x0`, `x1` as one stereo sample: each
// oscillator's products summed in slot order from slot 0, as doubles, then
// to floats added to a zero, oscillator 1 before oscillator 2. Answers
// (left, right) in the two low lanes. Both oscillators go through each
// step together, each lane the scalar path's operation.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m128 two_oscillators(__m256d x0,
                                                                                   const double (&gains0)[2][4],
                                                                                   __m256d x1,
                                                                                   const double (&gains1)[2][4]) {
  const __m256d left0 = _mm256_mul_pd(_mm256_loadu_pd(gains0[0]), x0);
  const __m256d right0 = _mm256_mul_pd(_mm256_loadu_pd(gains0[1]), x0);
  const __m256d left1 = _mm256_mul_pd(_mm256_loadu_pd(gains1[0]), x1);
  const __m256d right1 = _mm256_mul_pd(_mm256_loadu_pd(gains1[1]), x1);
  const __m256d even0 = _mm256_unpacklo_pd(left0, right0);  // slots 0 and 2
  const __m256d odd0 = _mm256_unpackhi_pd(left0, right0);   // slots 1 and 3
  const __m256d even1 = _mm256_unpacklo_pd(left1, right1);
  const __m256d odd1 = _mm256_unpackhi_pd(left1, right1);
  // Lanes (left, right) of oscillator 1, then of oscillator 2, per slot.
  const __m256d slot0 = _mm256_permute2f128_pd(even0, even1, 0x20);
  const __m256d slot1 = _mm256_permute2f128_pd(odd0, odd1, 0x20);
  const __m256d slot2 = _mm256_permute2f128_pd(even0, even1, 0x31);
  const __m256d slot3 = _mm256_permute2f128_pd(odd0, odd1, 0x31);
  const __m256d sums = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(slot0, slot1), slot2), slot3);
  const __m128 f = _mm256_cvtpd_ps(sums);
  const __m128 first = _mm_add_ps(_mm_setzero_ps(), f);
  return _mm_add_ps(first, _mm_movehl_ps(f, f));
}

// two_oscillators for four samples at once, lane n for sample n, each lane
// the one-sample operations in their order: the products of each slot,
// summed from slot 0, to floats added to a zero, oscillator 1 before
// oscillator 2. `x0` and `x1` hold the four samples' slot values. Serves
// the four-slot span's runs of four samples; VectorPaths and VoiceRender's
// path tests hold it to the portable path's bits.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void four_samples(const __m256d* x0,
                                                                              const double (&gains0)[2][4],
                                                                              const __m256d* x1,
                                                                              const double (&gains1)[2][4],
                                                                              __m128& left, __m128& right) {
  // Slot k of the four samples in t[k].
  const auto transpose = [](const __m256d* x, __m256d (&t)[4]) __attribute__((always_inline, target("avx2"))) {
    const __m256d even01 = _mm256_unpacklo_pd(x[0], x[1]), odd01 = _mm256_unpackhi_pd(x[0], x[1]);
    const __m256d even23 = _mm256_unpacklo_pd(x[2], x[3]), odd23 = _mm256_unpackhi_pd(x[2], x[3]);
    t[0] = _mm256_permute2f128_pd(even01, even23, 0x20);
    t[1] = _mm256_permute2f128_pd(odd01, odd23, 0x20);
    t[2] = _mm256_permute2f128_pd(even01, even23, 0x31);
    t[3] = _mm256_permute2f128_pd(odd01, odd23, 0x31);
  };
  const auto sum = [](const __m256d (&t)[4], const double (&g)[4]) __attribute__((always_inline, target("avx2"))) {
    __m256d s = _mm256_mul_pd(_mm256_set1_pd(g[0]), t[0]);
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(g[1]), t[1]));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(g[2]), t[2]));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(g[3]), t[3]));
    return _mm256_cvtpd_ps(s);
  };
  __m256d t0[4], t1[4];
  transpose(x0, t0);
  transpose(x1, t1);
  left = _mm_add_ps(_mm_add_ps(_mm_setzero_ps(), sum(t0, gains0[0])), sum(t1, gains1[0]));
  right = _mm_add_ps(_mm_add_ps(_mm_setzero_ps(), sum(t0, gains0[1])), sum(t1, gains1[1]));
}

// held_table_slots for the group's slots; advances their phases and the
// group's time.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void table_slots(const Resources& r, OscillatorGroup& g,
                                                                            uint32_t segment, float blend,
                                                                            const double (&gains)[2][4],
                                                                            double& left, double& right) {
  HeldSlots h = hold(g);
  held_table_slots(r, h, segment, blend, gains, left, right);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(g.phase), h.phase);
  g.time += 1;
}

// The tuning of four slots: each slot's increment as a fraction of 2^64,
// its two band levels and the blend between them.
struct FourTuning {
  __m256d increment;
  __m128i lower;
  __m128i upper;
  __m128 blend;
};

[[gnu::always_inline]] __attribute__((target("avx2"))) inline FourTuning four_tuning(
    double scale, double inverse_rate, double low, double headroom, double semitones, const double* ratios,
    const double* detunes) {
  // max(low, x) then min(high, x) keep x wherever a comparison is false, as
  // std::clamp does.
  const __m256d increment = _mm256_min_pd(
      _mm256_set1_pd(0.45),
      _mm256_max_pd(_mm256_set1_pd(low), _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(scale), _mm256_loadu_pd(ratios)),
                                                       _mm256_set1_pd(inverse_rate))));
  const __m256d h = _mm256_sub_pd(
      _mm256_set1_pd(headroom),
      _mm256_div_pd(_mm256_add_pd(_mm256_set1_pd(semitones), _mm256_loadu_pd(detunes)), _mm256_set1_pd(12.0)));
  // The band-level choice over 0..10 octaves with levels up to 9.
  const __m256d clamped = _mm256_min_pd(_mm256_set1_pd(10.0), _mm256_max_pd(_mm256_setzero_pd(), h));
  const __m128i whole = _mm256_cvttpd_epi32(clamped);
  FourTuning t;
  t.upper = _mm_min_epi32(whole, _mm_set1_epi32(9));
  t.lower = _mm_max_epi32(_mm_sub_epi32(t.upper, _mm_set1_epi32(1)), _mm_setzero_si128());
  // min(1, x) keeps x when the comparison is false, as std::min(x, 1.0) does.
  t.blend = _mm256_cvtpd_ps(_mm256_min_pd(_mm256_set1_pd(1.0), _mm256_sub_pd(clamped, _mm256_cvtepi32_pd(t.upper))));
  t.increment = _mm256_mul_pd(increment, _mm256_set1_pd(0x1p64));
  return t;
}

// The band levels and blend of a tuning as the held slots read them.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void hold_levels(HeldSlots& held, const FourTuning& t) {
  held.lower = level_offsets(t.lower);
  held.same = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(t.lower, t.upper)));
  held.beta = _mm256_cvtps_pd(t.blend);
}

// The band levels of all four slots, stored; answers each slot's increment
// as a fraction of 2^64.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d retune_four(
    OscillatorGroup& g, double scale, double inverse_rate, double low, double headroom, double semitones,
    const double* ratios, const double* detunes) {
  const FourTuning t = four_tuning(scale, inverse_rate, low, headroom, semitones, ratios, detunes);
  _mm_storeu_ps(g.level_blend, t.blend);
  const uint32_t lowers = bytes(t.lower), uppers = bytes(t.upper);
  std::memcpy(g.lower_level, &lowers, 4);
  std::memcpy(g.upper_level, &uppers, 4);
  return t.increment;
}

// Increments below 2^63 (every increment is at most 0.45 of a cycle) or not
// a number as whole phase steps: the signed truncation gives the bits of the
// unsigned one, a not-a-number included.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i whole_steps(__m256d increment) {
  alignas(32) double x[4];
  _mm256_store_pd(x, increment);
  const auto whole = [](double v) { return static_cast<long long>(v); };
  return _mm256_set_epi64x(whole(x[3]), whole(x[2]), whole(x[1]), whole(x[0]));
}

// whole_steps in one instruction, which truncates as the scalar one does
// (a not-a-number to 2^63 as well).
[[gnu::always_inline]] __attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) inline __m256i whole_steps_wide(
    __m256d increment) {
  return _mm256_cvttpd_epi64(increment);
}

// retune_four with the increments stored whole, as the four-slot read
// loads them: a load that spans several smaller stores would wait for them
// to retire.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void retune_four_stored(
    OscillatorGroup& g, double scale, double inverse_rate, double low, double headroom, double semitones,
    const double* ratios, const double* detunes) {
  const __m256i increment =
      whole_steps(retune_four(g, scale, inverse_rate, low, headroom, semitones, ratios, detunes));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(g.increment), increment);
}

}  // namespace zendri_synth::dsp::unison_detail
