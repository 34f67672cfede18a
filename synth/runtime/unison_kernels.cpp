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
