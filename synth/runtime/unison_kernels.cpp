#include "synth/runtime/unison_kernels.h"

#include <immintrin.h>

#include <cstring>

#include "synth/runtime/random.h"
#include "synth/runtime/table_slots.h"

namespace zendri_synth::dsp {

__attribute__((target("avx2"))) void four_table_slots_avx2(const Resources& r, OscillatorGroup& g, uint32_t segment,
                                                           float blend, const double (&gains)[2][4], double& left,
                                                           double& right) {
  unison_detail::table_slots(r, g, segment, blend, gains, left, right);
}

// Both oscillators in one call, so that their two chains overlap.
__attribute__((target("avx2"))) void two_table_oscillators_avx2(const Resources& r, OscillatorGroup (&groups)[2],
                                                                const uint32_t (&segments)[2],
                                                                const float (&blends)[2],
                                                                const double (&gains0)[2][4],
                                                                const double (&gains1)[2][4],
                                                                double (&sums)[2][2]) {
  unison_detail::table_slots(r, groups[0], segments[0], blends[0], gains0, sums[0][0], sums[0][1]);
  unison_detail::table_slots(r, groups[1], segments[1], blends[1], gains1, sums[1][0], sums[1][1]);
}

// GCC 12's AVX-512 headers start some registers from a deliberately
// undefined value, which its own warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

#define ZENDRI_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2")))

// A group's four 64-bit fields of oscillator 1 in the low half, of
// oscillator 2 in the high half.
[[gnu::always_inline]] ZENDRI_AVX512 inline __m512i both(const uint64_t* first, const uint64_t* second) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first))),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), 1);
}
[[gnu::always_inline]] ZENDRI_AVX512 inline __m512d both(const double* first, const double* second) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(first)), _mm256_loadu_pd(second), 1);
}
[[gnu::always_inline]] ZENDRI_AVX512 inline __m512d lerp8(__m512d a, __m512d b, __m512d t) {
  return _mm512_add_pd(a, _mm512_mul_pd(_mm512_sub_pd(b, a), t));
}
// The lower and the upper float of each 64-bit lane, widened.
[[gnu::always_inline]] ZENDRI_AVX512 inline __m512d low_floats(__m512i v) {
  return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_cvtepi64_epi32(v)));
}
[[gnu::always_inline]] ZENDRI_AVX512 inline __m512d high_floats(__m512i v) {
  return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_cvtepi64_epi32(_mm512_srli_epi64(v, 32))));
}

}  // namespace

// Lane 4o + k is slot k of oscillator o, each lane the portable renderer's
// double operations in its order, and the sums are formed slot by slot as
// the AVX2 form does.
ZENDRI_AVX512 void two_table_oscillators_avx512(const Resources& r, OscillatorGroup (&g)[2],
                                                const uint32_t (&segments)[2], const float (&blends)[2],
                                                const double (&gains0)[2][4], const double (&gains1)[2][4],
                                                double (&sums)[2][2]) {
  const __m512i phase = both(g[0].phase, g[1].phase);
  const __m512d two52 = _mm512_set1_pd(0x1p52);
  const __m512i bits = _mm512_and_si512(_mm512_srli_epi64(phase, 21), _mm512_set1_epi64(0xFFFFFFFF));
  const __m512d phi = _mm512_mul_pd(
      _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(bits, _mm512_castpd_si512(two52))), two52),
      _mm512_set1_pd(0x1p-32));
  uint32_t levels[2][2];
  for (unsigned o = 0; o < 2; ++o) {
    std::memcpy(&levels[o][0], g[o].lower_level, 4);
    std::memcpy(&levels[o][1], g[o].upper_level, 4);
  }
  const __m512i lower = _mm512_cvtepu8_epi64(
      _mm_set_epi32(0, 0, static_cast<int>(levels[1][0]), static_cast<int>(levels[0][0])));
  const __m512i upper = _mm512_cvtepu8_epi64(
      _mm_set_epi32(0, 0, static_cast<int>(levels[1][1]), static_cast<int>(levels[0][1])));
  // Float offsets: level, position (phase >> 53) and the lower shape. Each
  // 64-bit read takes the shapes s and s + 1 at one position.
  constexpr long long kLevelFloats = sizeof(r.wave[0]) / sizeof(float);
  constexpr long long kPositionFloats = sizeof(r.wave[0][0]) / sizeof(float);
  static_assert(kPositionFloats == 4);
  const __m512i shape = _mm512_inserti64x4(_mm512_set1_epi64(segments[0]), _mm256_set1_epi64x(segments[1]), 1);
  const __m512i at = _mm512_add_epi64(_mm512_slli_epi64(_mm512_srli_epi64(phase, 53), 2), shape);
  const __m512i level_size = _mm512_set1_epi64(kLevelFloats);
  const __m512i lower_at = _mm512_add_epi64(at, _mm512_mullo_epi64(lower, level_size));
  const __m512i upper_at = _mm512_add_epi64(at, _mm512_mullo_epi64(upper, level_size));
  const float* table = &r.wave[0][0][0];
  const __m512i lo_i = _mm512_i64gather_epi64(lower_at, table, 4);
  const __m512i lo_next = _mm512_i64gather_epi64(lower_at, table + kPositionFloats, 4);
  const __m512i hi_i = _mm512_i64gather_epi64(upper_at, table, 4);
  const __m512i hi_next = _mm512_i64gather_epi64(upper_at, table + kPositionFloats, 4);
  const __m512d lo_a = lerp8(low_floats(lo_i), low_floats(lo_next), phi);
  const __m512d lo_b = lerp8(high_floats(lo_i), high_floats(lo_next), phi);
  const __m512d hi_a = lerp8(low_floats(hi_i), low_floats(hi_next), phi);
  const __m512d hi_b = lerp8(high_floats(hi_i), high_floats(hi_next), phi);
  const __m512d beta = _mm512_cvtps_pd(
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(g[0].level_blend)), _mm_loadu_ps(g[1].level_blend), 1));
  const __m512d a = lerp8(lo_a, hi_a, beta);
  const __m512d b = lerp8(lo_b, hi_b, beta);
  const __m512d blend = _mm512_insertf64x4(_mm512_set1_pd(static_cast<double>(blends[0])),
                                           _mm256_set1_pd(static_cast<double>(blends[1])), 1);
  const __m512d x = lerp8(a, b, blend);

  // Products of every slot, then per slot k one register (left, right) of
  // oscillator 1 and (left, right) of oscillator 2, added in slot order.
  const __m512d to_left = _mm512_mul_pd(both(gains0[0], gains1[0]), x);
  const __m512d to_right = _mm512_mul_pd(both(gains0[1], gains1[1]), x);
  const __m512d even = _mm512_unpacklo_pd(to_left, to_right);  // slots 0 and 2 of each oscillator
  const __m512d odd = _mm512_unpackhi_pd(to_left, to_right);   // slots 1 and 3
  const __m512i first = _mm512_set_epi64(0, 0, 0, 0, 5, 4, 1, 0);
  const __m512i second = _mm512_set_epi64(0, 0, 0, 0, 7, 6, 3, 2);
  __m256d sum = _mm256_loadu_pd(&sums[0][0]);
  sum = _mm256_add_pd(sum, _mm512_castpd512_pd256(_mm512_permutexvar_pd(first, even)));
  sum = _mm256_add_pd(sum, _mm512_castpd512_pd256(_mm512_permutexvar_pd(first, odd)));
  sum = _mm256_add_pd(sum, _mm512_castpd512_pd256(_mm512_permutexvar_pd(second, even)));
  sum = _mm256_add_pd(sum, _mm512_castpd512_pd256(_mm512_permutexvar_pd(second, odd)));
  _mm256_storeu_pd(&sums[0][0], sum);

  const __m512i next = _mm512_add_epi64(phase, both(g[0].increment, g[1].increment));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(g[0].phase), _mm512_castsi512_si256(next));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(g[1].phase), _mm512_extracti64x4_epi64(next, 1));
  g[0].time += 1;
  g[1].time += 1;
}

#undef ZENDRI_AVX512
#pragma GCC diagnostic pop

__attribute__((target("avx2"))) void retune_four_avx2(OscillatorGroup& g, double scale, double inverse_rate,
                                                       double low, double headroom, double semitones,
                                                       const double* ratios, const double* detunes) {
  unison_detail::retune_four_stored(g, scale, inverse_rate, low, headroom, semitones, ratios, detunes);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) void retune_four_avx512(
    OscillatorGroup& g, double scale, double inverse_rate, double low, double headroom, double semitones,
    const double* ratios, const double* detunes) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(g.increment),
                      _mm256_cvttpd_epi64(unison_detail::retune_four(g, scale, inverse_rate, low, headroom, semitones, ratios, detunes)));
}

// Each curve's head, then its four slots as the four lanes: detune[k] =
// e + positions[k] x spread, pan[k] = sqrt(1 - positions[k] x width) and
// ratio[k] read from the 1025-point detune ratio table over -2.3..+2.3
// semitones.
__attribute__((target("avx2"))) void curves_avx2(PreparedSources::Curve* const* list, unsigned count,
                                                  const PreparedSources::CurveSetup& setup,
                                                  const PreparedModulation::OscillatorRouting& routing) {
  const __m256d position = _mm256_loadu_pd(setup.positions);
  const double* R = setup.ratio_table;
  for (unsigned n = 0; n < count; ++n) {
    PreparedSources::Curve& c = *list[n];
    if (routing.bases != nullptr) {
      std::memcpy(c.values, routing.bases, sizeof c.values);
      const double x = c.input;
      modulation_detail::apply_oscillator_routes<true>(routing.routes, routing.end,
                                                       [x](unsigned) { return x; }, c.values);
    }
    double e, spread;
    curve_head(c, setup, e, spread);
    const __m256d d = _mm256_add_pd(_mm256_set1_pd(e), _mm256_mul_pd(position, _mm256_set1_pd(spread)));
    _mm256_storeu_pd(c.detune, d);
    _mm_storeu_ps(c.pan, _mm256_cvtpd_ps(_mm256_sqrt_pd(
                             _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(position, _mm256_set1_pd(c.values[4]))))));
    const __m256d u = _mm256_div_pd(_mm256_mul_pd(_mm256_add_pd(d, _mm256_set1_pd(2.3)), _mm256_set1_pd(1024.0)),
                                    _mm256_set1_pd(4.6));
    const __m256d y = _mm256_min_pd(_mm256_set1_pd(1024.0), _mm256_max_pd(_mm256_setzero_pd(), u));
    const __m128i i = _mm_min_epi32(_mm256_cvttpd_epi32(y), _mm_set1_epi32(1023));
    // Each slot's two neighbouring table entries in one load, then regrouped:
    // a gather is slower here than four plain loads.
    alignas(16) int32_t index[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(index), i);
    const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(R + index[0])),
                                              _mm_loadu_pd(R + index[2]), 1);
    const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(R + index[1])),
                                             _mm_loadu_pd(R + index[3]), 1);
    const __m256d at = _mm256_unpacklo_pd(even, odd);
    const __m256d next = _mm256_unpackhi_pd(even, odd);
    _mm256_storeu_pd(c.ratio, _mm256_add_pd(at, _mm256_mul_pd(_mm256_sub_pd(next, at),
                                                              _mm256_sub_pd(y, _mm256_cvtepi32_pd(i)))));
  }
}

namespace {

// The low 64 bits of a x b in each lane, from 32-bit halves: AVX2 has no
// 64-bit multiply.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i multiply64(__m256i a, uint64_t b) {
  const __m256i low = _mm256_set1_epi64x(static_cast<long long>(b & 0xFFFFFFFFu));
  const __m256i high = _mm256_set1_epi64x(static_cast<long long>(b >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), low), _mm256_mul_epu32(a, high));
  return _mm256_add_epi64(_mm256_mul_epu32(a, low), _mm256_slli_epi64(cross, 32));
}

// An unsigned integer below 2^52 in each lane as a double, exactly.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d exact_double(__m256i v) {
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_castpd_si256(two52))), two52);
}

// start, start + step, start + 2 step and start + 3 step.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i lanes(uint64_t start, uint64_t step) {
  return _mm256_set_epi64x(static_cast<long long>(start + 3 * step), static_cast<long long>(start + 2 * step),
                           static_cast<long long>(start + step), static_cast<long long>(start));
}

}  // namespace

// Four samples as the four lanes, each lane the scalar operations of its
// sample: integer phases and states are exact in any order, and every
// double is formed as the scalar code forms it.
__attribute__((target("avx2"))) void sub_and_noise_avx2(const Resources& r, uint64_t& sub_phase,
                                                         uint64_t sub_increment, double sub, bool sub_on,
                                                         uint64_t& noise_state, double noise, bool noise_on,
                                                         unsigned count, double* out) {
  // The sine at position i of the level-0 table and at i + 1.
  const float* sine = &r.wave[0][0][2];
  constexpr int kNext = Resources::kWaveShapes;
  const __m256d scale = _mm256_set1_pd(sub * r.sine_gain);
  const __m256d amount = _mm256_set1_pd(noise);
  __m256i phase = lanes(sub_phase, sub_increment);
  const __m256i phase_step = _mm256_set1_epi64x(static_cast<long long>(4 * sub_increment));
  __m256i state = lanes(noise_state + kGoldenGamma, kGoldenGamma);
  const __m256i state_step = _mm256_set1_epi64x(static_cast<long long>(4 * kGoldenGamma));
  for (unsigned i = 0; i < count; i += 4) {
    __m256d v = _mm256_setzero_pd();
    if (sub_on) {
      // Plain loads: a gather is slower here.
      alignas(32) uint64_t at[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_slli_epi64(_mm256_srli_epi64(phase, 53), 2));
      const __m256d a = _mm256_cvtps_pd(_mm_set_ps(sine[at[3]], sine[at[2]], sine[at[1]], sine[at[0]]));
      const __m256d b = _mm256_cvtps_pd(
          _mm_set_ps(sine[at[3] + kNext], sine[at[2] + kNext], sine[at[1] + kNext], sine[at[0] + kNext]));
      const __m256d phi = _mm256_mul_pd(
          exact_double(_mm256_and_si256(_mm256_srli_epi64(phase, 21), _mm256_set1_epi64x(0xFFFFFFFF))),
          _mm256_set1_pd(0x1p-32));
      const __m256d x = _mm256_mul_pd(scale, _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), phi)));
      v = _mm256_add_pd(v, x);
      phase = _mm256_add_epi64(phase, phase_step);
    }
    if (noise_on) {
      __m256i z = state;
      z = multiply64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), 0xBF58476D1CE4E5B9ull);
      z = multiply64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), 0x94D049BB133111EBull);
      z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
      // The top 24 bits less 2^23, scaled to -1 .. 1: exact in a double.
      const __m256d n = _mm256_mul_pd(_mm256_sub_pd(exact_double(_mm256_srli_epi64(z, 40)), _mm256_set1_pd(0x1p23)),
                                      _mm256_set1_pd(0x1p-23));
      v = _mm256_add_pd(v, _mm256_mul_pd(amount, n));
      state = _mm256_add_epi64(state, state_step);
    }
    _mm256_storeu_pd(out + i, v);
  }
  if (sub_on) sub_phase += count * sub_increment;
  if (noise_on) noise_state += count * kGoldenGamma;
}

}  // namespace zendri_synth::dsp
