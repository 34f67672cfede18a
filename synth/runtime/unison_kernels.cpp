#include "synth/runtime/unison_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "synth/runtime/random.h"
#include "synth/runtime/table_slots.h"

// GCC 12 reports its own AVX-512 intrinsic headers as reading uninitialised
// values (the unused pass-through operand of the unmasked forms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace zendri_synth::dsp {

__attribute__((target("avx2"))) void four_table_slots_avx2(const Resources& r, OscillatorGroup& g, uint32_t segment,
                                                           float blend, const double (&gains)[2][4], double& left,
                                                           double& right) {
  unison_detail::table_slots(r, g, segment, blend, gains, left, right);
}

namespace {

// Both shapes (a, b) at j and at k as the lanes (a j, b j, a k, b k).
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d shape_pairs(const float* j, const float* k) {
  const __m128 f = _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(j))),
                                reinterpret_cast<const __m64*>(k));
  return _mm256_cvtps_pd(f);
}

}  // namespace

__attribute__((target("avx2"))) void table_slot_span_avx2(const Resources& r, uint64_t phase, uint64_t step,
                                                           unsigned lower, unsigned upper, double beta,
                                                           uint32_t segment, float blend, double gain_left,
                                                           double gain_right, unsigned count, double* left,
                                                           double* right) {
  constexpr unsigned kNext = Resources::kWaveShapes;  // the same shape one position on
  const float* low_rows = &r.wave[lower][0][segment];
  const float* high_rows = &r.wave[upper][0][segment];
  const __m256d b = _mm256_set1_pd(beta);
  const __m128d mix = _mm_set1_pd(static_cast<double>(blend));
  const __m128d gl = _mm_set1_pd(gain_left), gr = _mm_set1_pd(gain_right);
  const __m128d two52 = _mm_set1_pd(0x1p52);
  for (unsigned i = 0; i < count; i += 2) {
    const uint64_t pj = phase, pk = phase + step;
    phase += 2 * step;
    const unsigned at_j = static_cast<unsigned>(pj >> 53) * kNext, at_k = static_cast<unsigned>(pk >> 53) * kNext;
    // static_cast<double>(static_cast<uint32_t>(phase >> 21)) * 2^-32, exactly.
    const __m128i bits = _mm_and_si128(_mm_srli_epi64(_mm_set_epi64x(static_cast<long long>(pk), static_cast<long long>(pj)), 21),
                                       _mm_set1_epi64x(0xFFFFFFFF));
    const __m128d phi2 =
        _mm_mul_pd(_mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(bits, _mm_castpd_si128(two52))), two52), _mm_set1_pd(0x1p-32));
    const __m256d phi = _mm256_set_m128d(_mm_unpackhi_pd(phi2, phi2), _mm_unpacklo_pd(phi2, phi2));
    const __m256d lo0 = shape_pairs(low_rows + at_j, low_rows + at_k);
    const __m256d lo1 = shape_pairs(low_rows + at_j + kNext, low_rows + at_k + kNext);
    const __m256d hi0 = shape_pairs(high_rows + at_j, high_rows + at_k);
    const __m256d hi1 = shape_pairs(high_rows + at_j + kNext, high_rows + at_k + kNext);
    const __m256d lo_ab = _mm256_add_pd(lo0, _mm256_mul_pd(_mm256_sub_pd(lo1, lo0), phi));
    const __m256d hi_ab = _mm256_add_pd(hi0, _mm256_mul_pd(_mm256_sub_pd(hi1, hi0), phi));
    const __m256d ab = _mm256_add_pd(lo_ab, _mm256_mul_pd(_mm256_sub_pd(hi_ab, lo_ab), b));
    // (a j, a k) and (b j, b k), then a + (b - a) blend.
    const __m128d low_half = _mm256_castpd256_pd128(ab), high_half = _mm256_extractf128_pd(ab, 1);
    const __m128d a2 = _mm_unpacklo_pd(low_half, high_half), b2 = _mm_unpackhi_pd(low_half, high_half);
    const __m128d x = _mm_add_pd(a2, _mm_mul_pd(_mm_sub_pd(b2, a2), mix));
    if (i + 2 <= count) {
      _mm_storeu_pd(left + i, _mm_add_pd(_mm_loadu_pd(left + i), _mm_mul_pd(gl, x)));
      _mm_storeu_pd(right + i, _mm_add_pd(_mm_loadu_pd(right + i), _mm_mul_pd(gr, x)));
    } else {
      _mm_store_sd(left + i, _mm_add_sd(_mm_load_sd(left + i), _mm_mul_sd(gl, x)));
      _mm_store_sd(right + i, _mm_add_sd(_mm_load_sd(right + i), _mm_mul_sd(gr, x)));
    }
  }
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

namespace {

using Curve = PreparedSources::Curve;

// Lane n of `v` to *to[n].
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void scatter(__m256d v, double* a, double* b, double* c,
                                                                          double* d) {
  const __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
  _mm_storel_pd(a, low);
  _mm_storeh_pd(b, low);
  _mm_storel_pd(c, high);
  _mm_storeh_pd(d, high);
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void scatter(__m128 v, float* a, float* b, float* c,
                                                                          float* d) {
  _mm_store_ss(a, v);
  *b = std::bit_cast<float>(_mm_extract_ps(v, 1));
  *c = std::bit_cast<float>(_mm_extract_ps(v, 2));
  *d = std::bit_cast<float>(_mm_extract_ps(v, 3));
}

// max(low, v) then min(high, v) keep v wherever a comparison is false, as
// std::clamp does (a NaN stays a NaN).
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d clamp(__m256d v, double low, double high) {
  return _mm256_min_pd(_mm256_set1_pd(high), _mm256_max_pd(_mm256_set1_pd(low), v));
}

// The truncation of each lane of v (in [0, top + 1] or NaN) to 0 .. top:
// a NaN becomes 0, as the scalar conversion's low 32 bits are.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m128i index(__m256d v, int top) {
  return _mm_min_epi32(_mm_max_epi32(_mm256_cvttpd_epi32(v), _mm_setzero_si128()), _mm_set1_epi32(top));
}

// Lane k of an index vector; unsigned, so that it widens for free.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline uint32_t lane(__m128i v, int k) {
  switch (k) {
    case 0: return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    case 1: return static_cast<uint32_t>(_mm_extract_epi32(v, 1));
    case 2: return static_cast<uint32_t>(_mm_extract_epi32(v, 2));
    default: return static_cast<uint32_t>(_mm_extract_epi32(v, 3));
  }
}

// What the curves of one list share: the still bases and the routes (one
// route a slot in most patches: then slot j is base + one[j] x input,
// clamped), and the oscillator's setup.
struct CurveList {
  const PreparedSources::CurveSetup& setup;
  const PreparedModulation::OscillatorRouting& routing;
  bool single = true;
  uint32_t routed = 0;
  double one[5] = {};

  CurveList(const PreparedSources::CurveSetup& s, const PreparedModulation::OscillatorRouting& r)
      : setup(s), routing(r) {
    for (const PreparedModulation::OscillatorRoute* route = r.routes; route != r.end; ++route) {
      single = single && route->last;
      routed |= 1u << route->slot;
      one[route->slot] = route->amount;
    }
  }
  // The list shares its spread or width: still bases that no route moves.
  bool spread_still() const { return routing.bases != nullptr && !(routed & (1u << 3)); }
  bool width_still() const { return routing.bases != nullptr && !(routed & (1u << 4)); }
};

// What the slots of a curve take from its head, in every lane.
struct CurveHeads {
  __m256d e;
  __m256d spread;
  __m256d width;
};

// The head of four curves, lane n for curve n: the values (with still bases,
// from the routes, each reading the curve's input), then `curve_head`'s
// scalar part. Curves may repeat: they get the same values again.
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline CurveHeads heads(const CurveList& l,
                                                                                 Curve* const (&c)[4]) {
  const double* bases = l.routing.bases;
  __m256d v[5];
  if (bases != nullptr) {
    // amount x input added in one rounding, as the scalar path's fused
    // multiply-add; slots no route moves hold their base.
    const __m256d x = _mm256_set_pd(c[3]->input, c[2]->input, c[1]->input, c[0]->input);
    if (l.single) {
#pragma GCC unroll 5
      for (unsigned j = 0; j < 5; ++j) {
        v[j] = _mm256_set1_pd(bases[j]);
        if (l.routed & (1u << j)) v[j] = clamp(_mm256_fmadd_pd(_mm256_set1_pd(l.one[j]), x, v[j]), 0.0, 1.0);
      }
    } else {
      __m256d w[5];
      for (unsigned j = 0; j < 5; ++j) w[j] = _mm256_set1_pd(bases[j]);
      for (const PreparedModulation::OscillatorRoute* r = l.routing.routes; r != l.routing.end; ++r) {
        __m256d value = w[r->slot];
        for (;; ++r) {
          value = _mm256_fmadd_pd(_mm256_set1_pd(r->amount), x, value);
          if (r->last) break;
        }
        w[r->slot] = clamp(value, 0.0, 1.0);
      }
      for (unsigned j = 0; j < 5; ++j) v[j] = w[j];
    }
    // values[0..3] of the four curves by a transpose, values[4] by lanes.
    const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
    const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
    _mm256_storeu_pd(c[0]->values, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(c[1]->values, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(c[2]->values, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(c[3]->values, _mm256_permute2f128_pd(t1, t3, 0x31));
    scatter(v[4], &c[0]->values[4], &c[1]->values[4], &c[2]->values[4], &c[3]->values[4]);
  } else {
    for (unsigned j = 0; j < 5; ++j)
      v[j] = _mm256_set_pd(c[3]->values[j], c[2]->values[j], c[1]->values[j], c[0]->values[j]);
  }

  // Shape segment and blend.
  const __m256d x = clamp(_mm256_mul_pd(_mm256_set1_pd(3.0), v[0]), 0.0, 3.0);
  const __m128i segment = index(x, 2);
  const __m128 blend = _mm256_cvtpd_ps(_mm256_sub_pd(x, _mm256_cvtepi32_pd(segment)));
  c[0]->segment = static_cast<uint32_t>(_mm_cvtsi128_si32(segment));
  c[1]->segment = static_cast<uint32_t>(_mm_extract_epi32(segment, 1));
  c[2]->segment = static_cast<uint32_t>(_mm_extract_epi32(segment, 2));
  c[3]->segment = static_cast<uint32_t>(_mm_extract_epi32(segment, 3));
  scatter(blend, &c[0]->blend, &c[1]->blend, &c[2]->blend, &c[3]->blend);
  if (const float* L = l.setup.level_table) {
    const __m256d y = _mm256_mul_pd(clamp(v[2], 0.0, 1.0), _mm256_set1_pd(2048.0));
    const __m128i i = index(y, 2047);
    const uint32_t at[4] = {lane(i, 0), lane(i, 1), lane(i, 2), lane(i, 3)};
    // Each curve's two neighbouring entries in one load, then regrouped.
    long long pair[4];
    for (unsigned k = 0; k < 4; ++k) std::memcpy(&pair[k], L + at[k], sizeof pair[k]);
    const __m128 p01 = _mm_castsi128_ps(_mm_set_epi64x(pair[1], pair[0]));
    const __m128 p23 = _mm_castsi128_ps(_mm_set_epi64x(pair[3], pair[2]));
    const __m256d low = _mm256_cvtps_pd(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d high = _mm256_cvtps_pd(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256d level = _mm256_div_pd(
        _mm256_add_pd(low, _mm256_mul_pd(_mm256_sub_pd(high, low), _mm256_sub_pd(y, _mm256_cvtepi32_pd(i)))),
        _mm256_set1_pd(static_cast<double>(l.setup.gain)));
    scatter(_mm256_cvtpd_ps(level), &c[0]->level, &c[1]->level, &c[2]->level, &c[3]->level);
  } else {
    for (unsigned k = 0; k < 4; ++k) c[k]->level = 1.0f;
  }
  const __m256d e = l.setup.fine_routed
                        ? _mm256_div_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(200.0), v[1]),
                                                                    _mm256_set1_pd(100.0)),
                                                      _mm256_set1_pd(l.setup.fine)),
                                        _mm256_set1_pd(100.0))
                        : _mm256_setzero_pd();
  return {e, _mm256_mul_pd(_mm256_set1_pd(0.3), v[3]), v[4]};
}

// Four curves of a list from `n` on, in locals (the vector stores may alias
// anything in memory); short of four, the last one repeats.
struct Four {
  Curve* c[4];
  unsigned here;
};

[[gnu::always_inline]] inline Four four(Curve* const* list, size_t n) {
  return {{list[n], list[n + 1], list[n + 2], list[n + 3]}, 4};
}

[[gnu::always_inline]] inline Four last_four(Curve* const* list, size_t n, size_t count) {
  const unsigned here = static_cast<unsigned>(count - n);
  return {{list[n], list[n + std::min(1u, here - 1)], list[n + std::min(2u, here - 1)], list[n + here - 1]}, here};
}

// A curve's four slots, lane k for slot k: detune[k] = e + positions[k] x
// spread (`offsets` holding positions[k] x spread), pan[k] = sqrt(1 -
// positions[k] x width) (`pan`), and ratio[k] read from the 1025-point
// detune ratio table R over -2.3..+2.3 semitones.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void curve_slots(Curve& curve, const double* R,
                                                                              __m256d e, __m256d offsets,
                                                                              __m128 pan) {
  const __m256d d = _mm256_add_pd(e, offsets);
  _mm256_storeu_pd(curve.detune, d);
  _mm_storeu_ps(curve.pan, pan);
  const __m256d u = _mm256_div_pd(_mm256_mul_pd(_mm256_add_pd(d, _mm256_set1_pd(2.3)), _mm256_set1_pd(1024.0)),
                                  _mm256_set1_pd(4.6));
  const __m256d y = clamp(u, 0.0, 1024.0);
  const __m128i i = index(y, 1023);
  // Each slot's two neighbouring table entries in one load, then regrouped:
  // a gather is slower here than four plain loads.
  const uint32_t at[4] = {lane(i, 0), lane(i, 1), lane(i, 2), lane(i, 3)};
  const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(R + at[0])),
                                            _mm_loadu_pd(R + at[2]), 1);
  const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(R + at[1])),
                                           _mm_loadu_pd(R + at[3]), 1);
  const __m256d low = _mm256_unpacklo_pd(even, odd);
  const __m256d high = _mm256_unpackhi_pd(even, odd);
  _mm256_storeu_pd(curve.ratio, _mm256_add_pd(low, _mm256_mul_pd(_mm256_sub_pd(high, low),
                                                                 _mm256_sub_pd(y, _mm256_cvtepi32_pd(i)))));
}

// sqrt(1 - positions[k] x width) as floats, width in every lane.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m128 pans(__m256d position, __m256d width) {
  return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(position, width))));
}

}  // namespace

// The scalar head, then the slots.
__attribute__((target("avx2,fma"))) void curve_avx2(Curve& c, const PreparedSources::CurveSetup& setup,
                                                   const PreparedModulation::OscillatorRouting& routing) {
  if (routing.bases != nullptr) {
    std::memcpy(c.values, routing.bases, sizeof c.values);
    const double x = c.input;
    modulation_detail::apply_oscillator_routes<true>(routing.routes, routing.end, [x](unsigned) { return x; },
                                                     c.values);
  }
  double e, spread;
  curve_head(c, setup, e, spread);
  const __m256d position = _mm256_loadu_pd(setup.positions);
  curve_slots(c, setup.ratio_table, _mm256_set1_pd(e), _mm256_mul_pd(position, _mm256_set1_pd(spread)),
              pans(position, _mm256_set1_pd(c.values[4])));
}

namespace {

// The curves of a list, four heads at a time, then each curve's slots.
// `SpreadStill` and `WidthStill`: the list shares its spread or width, so
// the slots' spread offsets and pans are made once.
template <bool SpreadStill, bool WidthStill>
__attribute__((target("avx2,fma"))) void make_curves(Curve* const* list, unsigned count, const CurveList& l) {
  const __m256d position = _mm256_loadu_pd(l.setup.positions);
  const double* R = l.setup.ratio_table;
  __m256d offsets = _mm256_setzero_pd();
  __m128 pan = _mm_setzero_ps();
  if constexpr (SpreadStill) offsets = _mm256_mul_pd(position, _mm256_set1_pd(0.3 * l.routing.bases[3]));
  if constexpr (WidthStill) pan = pans(position, _mm256_set1_pd(l.routing.bases[4]));
  // e, spread and width in every lane.
  const auto slots = [&](Curve& curve, __m256d e, __m256d spread, __m256d width)
                         __attribute__((always_inline, target("avx2"))) {
    curve_slots(curve, R, e, SpreadStill ? offsets : _mm256_mul_pd(position, spread),
                WidthStill ? pan : pans(position, width));
  };
  const auto group = [&](const Four& f) __attribute__((always_inline, target("avx2,fma"))) {
    const CurveHeads h = heads(l, f.c);
    // Curve k's values broadcast from lane k: the permute's pattern must be a
    // constant in the source, not one the unrolled loop makes constant.
    const auto curve = [&](auto lane) __attribute__((always_inline, target("avx2,fma"))) {
      constexpr unsigned k = decltype(lane)::value;
      if (k < f.here)
        slots(*f.c[k], _mm256_permute4x64_pd(h.e, 0x55 * k), _mm256_permute4x64_pd(h.spread, 0x55 * k),
              _mm256_permute4x64_pd(h.width, 0x55 * k));
    };
    curve(std::integral_constant<unsigned, 0>{});
    curve(std::integral_constant<unsigned, 1>{});
    curve(std::integral_constant<unsigned, 2>{});
    curve(std::integral_constant<unsigned, 3>{});
  };
  size_t n = 0;
  for (; n + 4 <= count; n += 4) group(four(list, n));
  if (n + 1 == count) curve_avx2(*list[n], l.setup, l.routing);
  else if (n < count) group(last_four(list, n, count));
}

// make_curves with two curves' slots at once, curve a in lanes 0-3 and curve
// b in lanes 4-7 (each lane the same operations).
template <bool SpreadStill, bool WidthStill>
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void make_curves_wide(Curve* const* list,
                                                                                    unsigned count,
                                                                                    const CurveList& l) {
  const __m512d position = _mm512_broadcast_f64x4(_mm256_loadu_pd(l.setup.positions));
  const double* R = l.setup.ratio_table;
  __m512d offsets = _mm512_setzero_pd();
  __m128 pan = _mm_setzero_ps();
  if constexpr (SpreadStill) offsets = _mm512_mul_pd(position, _mm512_set1_pd(0.3 * l.routing.bases[3]));
  if constexpr (WidthStill)
    pan = _mm256_castps256_ps128(_mm512_cvtpd_ps(_mm512_sqrt_pd(
        _mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(position, _mm512_set1_pd(l.routing.bases[4]))))));
  // e, spread and width of curve a in lanes 0-3, of b in lanes 4-7.
  const auto slots = [&](Curve& a, Curve& b, __m512d e, __m512d spread, __m512d width)
                         __attribute__((always_inline, target("avx512f,avx512dq,avx512vl,avx2"))) {
    const __m512d d = _mm512_add_pd(e, SpreadStill ? offsets : _mm512_mul_pd(position, spread));
    _mm256_storeu_pd(a.detune, _mm512_castpd512_pd256(d));
    _mm256_storeu_pd(b.detune, _mm512_extractf64x4_pd(d, 1));
    if constexpr (WidthStill) {
      _mm_storeu_ps(a.pan, pan);
      _mm_storeu_ps(b.pan, pan);
    } else {
      const __m256 p = _mm512_cvtpd_ps(
          _mm512_sqrt_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(position, width))));
      _mm_storeu_ps(a.pan, _mm256_castps256_ps128(p));
      _mm_storeu_ps(b.pan, _mm256_extractf128_ps(p, 1));
    }
    const __m512d u = _mm512_div_pd(_mm512_mul_pd(_mm512_add_pd(d, _mm512_set1_pd(2.3)), _mm512_set1_pd(1024.0)),
                                    _mm512_set1_pd(4.6));
    const __m512d y = _mm512_min_pd(_mm512_set1_pd(1024.0), _mm512_max_pd(_mm512_setzero_pd(), u));
    const __m256i i = _mm256_min_epi32(_mm256_max_epi32(_mm512_cvttpd_epi32(y), _mm256_setzero_si256()),
                                       _mm256_set1_epi32(1023));
    const __m128i ia = _mm256_castsi256_si128(i), ib = _mm256_extracti128_si256(i, 1);
    const uint32_t at[8] = {lane(ia, 0), lane(ia, 1), lane(ia, 2), lane(ia, 3),
                            lane(ib, 0), lane(ib, 1), lane(ib, 2), lane(ib, 3)};
    const __m512d even = _mm512_insertf64x2(
        _mm512_insertf64x2(_mm512_insertf64x2(_mm512_zextpd128_pd512(_mm_loadu_pd(R + at[0])),
                                              _mm_loadu_pd(R + at[2]), 1),
                           _mm_loadu_pd(R + at[4]), 2),
        _mm_loadu_pd(R + at[6]), 3);
    const __m512d odd = _mm512_insertf64x2(
        _mm512_insertf64x2(_mm512_insertf64x2(_mm512_zextpd128_pd512(_mm_loadu_pd(R + at[1])),
                                              _mm_loadu_pd(R + at[3]), 1),
                           _mm_loadu_pd(R + at[5]), 2),
        _mm_loadu_pd(R + at[7]), 3);
    const __m512d low = _mm512_unpacklo_pd(even, odd);
    const __m512d high = _mm512_unpackhi_pd(even, odd);
    const __m512d ratio =
        _mm512_add_pd(low, _mm512_mul_pd(_mm512_sub_pd(high, low), _mm512_sub_pd(y, _mm512_cvtepi32_pd(i))));
    _mm256_storeu_pd(a.ratio, _mm512_castpd512_pd256(ratio));
    _mm256_storeu_pd(b.ratio, _mm512_extractf64x4_pd(ratio, 1));
  };
  const __m512i first = _mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0);
  const __m512i second = _mm512_set_epi64(3, 3, 3, 3, 2, 2, 2, 2);
  // A repeated curve gets its slots twice, the same both times.
  const auto group = [&](const Four& f) __attribute__((always_inline, target("avx512f,avx512dq,avx512vl,avx2,fma"))) {
    Curve* const (&c)[4] = f.c;
    const CurveHeads h = heads(l, c);
    const __m512d e = _mm512_zextpd256_pd512(h.e), spread = _mm512_zextpd256_pd512(h.spread),
                  width = _mm512_zextpd256_pd512(h.width);
    slots(*c[0], *c[1], _mm512_permutexvar_pd(first, e), _mm512_permutexvar_pd(first, spread),
          _mm512_permutexvar_pd(first, width));
    slots(*c[2], *c[3], _mm512_permutexvar_pd(second, e), _mm512_permutexvar_pd(second, spread),
          _mm512_permutexvar_pd(second, width));
  };
  size_t n = 0;
  for (; n + 4 <= count; n += 4) group(four(list, n));
  if (n + 1 == count) curve_avx2(*list[n], l.setup, l.routing);
  else if (n < count) group(last_four(list, n, count));
}

// make(spread still, width still) with both as compile-time flags.
template <typename Make>
void by_stillness(const CurveList& l, const Make& make) {
  if (l.spread_still() && l.width_still()) make(std::true_type{}, std::true_type{});
  else if (l.spread_still()) make(std::true_type{}, std::false_type{});
  else if (l.width_still()) make(std::false_type{}, std::true_type{});
  else make(std::false_type{}, std::false_type{});
}

}  // namespace

void curves_avx2(Curve* const* list, unsigned count, const PreparedSources::CurveSetup& setup,
                 const PreparedModulation::OscillatorRouting& routing) {
  if (count == 1) return curve_avx2(*list[0], setup, routing);
  const CurveList l(setup, routing);
  by_stillness(l, [&](auto spread, auto width) { make_curves<spread(), width()>(list, count, l); });
}

void curves_avx512(Curve* const* list, unsigned count, const PreparedSources::CurveSetup& setup,
                   const PreparedModulation::OscillatorRouting& routing) {
  if (count == 1) return curve_avx2(*list[0], setup, routing);
  const CurveList l(setup, routing);
  by_stillness(l, [&](auto spread, auto width) { make_curves_wide<spread(), width()>(list, count, l); });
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
