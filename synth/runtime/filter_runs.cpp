/*
 * Splits a list of filter runs into groups sized for the current instruction set and runs each
 * group's shared samples in one register, with the leftovers done one voice at a time. The
 * namespaces one, two and four give the same names to three register widths, and filter_runs.inc
 * is compiled once against each, so a helper's result per lane has to match across the three.
 * run_filters forms the groups; side_by_side finds the shared range and picks the width.
 */
#include "synth/runtime/filter_runs.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include <immintrin.h>

#include "synth/runtime/vector_path.h"

// GCC 12 reports its own AVX-512 intrinsic headers as reading uninitialised
// values (the unused pass-through operand of the unmasked forms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace zendri_synth::dsp {

namespace {

// One voice in the two lanes of SSE2 registers: the portable form, and the
// one every path takes for a voice alone.
namespace one {
#define ZENDRI_RUNS_TARGET
constexpr unsigned kVoices = 1;
using D = __m128d;
using M = __m128d;
using F = __m128;  // the low two lanes
// The address must be 16-byte aligned, for the store too; the AVX2 and AVX-512 versions below need
// 32 and 64 bytes.
inline D load(const double* p) { return _mm_load_pd(p); }
inline void store(double* p, D x) { _mm_store_pd(p, x); }
inline D set1(double x) { return _mm_set1_pd(x); }
inline D add(D a, D b) { return _mm_add_pd(a, b); }
inline D sub(D a, D b) { return _mm_sub_pd(a, b); }
inline D mul(D a, D b) { return _mm_mul_pd(a, b); }
inline D magnitude(D x) { return _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF))); }
// An ordered compare, false in a lane where either side is NaN. Inverting below(x, limit)
// therefore catches NaN along with values at or above the limit.
inline M below(D a, D b) { return _mm_cmplt_pd(a, b); }
inline M both(M a, M b) { return _mm_and_pd(a, b); }
inline M either(M a, M b) { return _mm_or_pd(a, b); }
inline M invert(M m) { return _mm_xor_pd(m, _mm_castsi128_pd(_mm_set1_epi64x(-1))); }
// Spreads a set lane to its partner, so the left and right of a voice share one verdict: (set,
// clear) becomes (set, set).
inline M pairs(M m) { return _mm_or_pd(m, _mm_shuffle_pd(m, m, 1)); }
inline unsigned mask_bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
// andnot complements its first operand, so lanes set in m become +0.0 and the others pass through
// unchanged.
inline D zero_where(M m, D x) { return _mm_andnot_pd(m, x); }
inline D to_double(F x) { return _mm_cvtps_pd(x); }
inline F to_float(D x) { return _mm_cvtpd_ps(x); }
inline D round_to_float(D x) { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }
// Reads exactly two floats with no alignment need and zeroes the upper lanes; a 16-byte load would
// touch memory past them.
inline F loadf(const float* p) { return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))); }
inline void storef(float* p, F x) { _mm_storel_pi(reinterpret_cast<__m64*>(p), x); }
inline F addf(F a, F b) { return _mm_add_ps(a, b); }
inline F subf(F a, F b) { return _mm_sub_ps(a, b); }
inline F mulf(F a, F b) { return _mm_mul_ps(a, b); }
// Blends bit by bit, so each lane of m must be all ones (take a) or all zeros (take b).
inline F selectf(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
inline F load_inputs(const Stereo* const* raw, unsigned i) {
  return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&raw[0][i]));
}
inline void store_outputs(Stereo* const* out, unsigned i, F y) {
  _mm_storel_pi(reinterpret_cast<__m64*>(&out[0][i]), y);
}
#include "synth/runtime/filter_runs.inc"
#undef ZENDRI_RUNS_TARGET
}  // namespace one

// Two voices in AVX2 registers.
namespace two {
// Allows AVX2 instructions in the marked functions only. Nothing in them tests the processor, so
// they may be reached only through the path choice in filter_group_size().
#define ZENDRI_RUNS_TARGET __attribute__((target("avx2")))
constexpr unsigned kVoices = 2;
using D = __m256d;
using M = __m256d;
using F = __m128;
ZENDRI_RUNS_TARGET inline D load(const double* p) { return _mm256_load_pd(p); }
ZENDRI_RUNS_TARGET inline void store(double* p, D x) { _mm256_store_pd(p, x); }
ZENDRI_RUNS_TARGET inline D set1(double x) { return _mm256_set1_pd(x); }
ZENDRI_RUNS_TARGET inline D add(D a, D b) { return _mm256_add_pd(a, b); }
ZENDRI_RUNS_TARGET inline D sub(D a, D b) { return _mm256_sub_pd(a, b); }
ZENDRI_RUNS_TARGET inline D mul(D a, D b) { return _mm256_mul_pd(a, b); }
ZENDRI_RUNS_TARGET inline D magnitude(D x) {
  return _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF)));
}
ZENDRI_RUNS_TARGET inline M below(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
ZENDRI_RUNS_TARGET inline M both(M a, M b) { return _mm256_and_pd(a, b); }
ZENDRI_RUNS_TARGET inline M either(M a, M b) { return _mm256_or_pd(a, b); }
ZENDRI_RUNS_TARGET inline M invert(M m) { return _mm256_xor_pd(m, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))); }
// 0b0101 swaps the two lanes inside each 128-bit half, so voices never mix: mask 0100 becomes
// 1100, leaving the lower voice clear.
ZENDRI_RUNS_TARGET inline M pairs(M m) { return _mm256_or_pd(m, _mm256_permute_pd(m, 0b0101)); }
ZENDRI_RUNS_TARGET inline unsigned mask_bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
ZENDRI_RUNS_TARGET inline D zero_where(M m, D x) { return _mm256_andnot_pd(m, x); }
ZENDRI_RUNS_TARGET inline D to_double(F x) { return _mm256_cvtps_pd(x); }
ZENDRI_RUNS_TARGET inline F to_float(D x) { return _mm256_cvtpd_ps(x); }
ZENDRI_RUNS_TARGET inline D round_to_float(D x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }
ZENDRI_RUNS_TARGET inline F loadf(const float* p) { return _mm_load_ps(p); }
ZENDRI_RUNS_TARGET inline void storef(float* p, F x) { _mm_store_ps(p, x); }
ZENDRI_RUNS_TARGET inline F addf(F a, F b) { return _mm_add_ps(a, b); }
ZENDRI_RUNS_TARGET inline F subf(F a, F b) { return _mm_sub_ps(a, b); }
ZENDRI_RUNS_TARGET inline F mulf(F a, F b) { return _mm_mul_ps(a, b); }
ZENDRI_RUNS_TARGET inline F selectf(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
ZENDRI_RUNS_TARGET inline F pair(const Stereo& a, const Stereo& b) {
  return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&a)),
                      reinterpret_cast<const __m64*>(&b));
}
ZENDRI_RUNS_TARGET inline F load_inputs(const Stereo* const* raw, unsigned i) { return pair(raw[0][i], raw[1][i]); }
ZENDRI_RUNS_TARGET inline void store_pair(Stereo& a, Stereo& b, F y) {
  _mm_storel_pi(reinterpret_cast<__m64*>(&a), y);
  _mm_storeh_pi(reinterpret_cast<__m64*>(&b), y);
}
ZENDRI_RUNS_TARGET inline void store_outputs(Stereo* const* out, unsigned i, F y) { store_pair(out[0][i], out[1][i], y); }
#include "synth/runtime/filter_runs.inc"
#undef ZENDRI_RUNS_TARGET
}  // namespace two

// Four voices in AVX-512 registers.
namespace four {
#define ZENDRI_RUNS_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,avx2")))
constexpr unsigned kVoices = 4;
using D = __m512d;
using M = __mmask8;
using F = __m256;
ZENDRI_RUNS_TARGET inline D load(const double* p) { return _mm512_load_pd(p); }
ZENDRI_RUNS_TARGET inline void store(double* p, D x) { _mm512_store_pd(p, x); }
ZENDRI_RUNS_TARGET inline D set1(double x) { return _mm512_set1_pd(x); }
ZENDRI_RUNS_TARGET inline D add(D a, D b) { return _mm512_add_pd(a, b); }
ZENDRI_RUNS_TARGET inline D sub(D a, D b) { return _mm512_sub_pd(a, b); }
ZENDRI_RUNS_TARGET inline D mul(D a, D b) { return _mm512_mul_pd(a, b); }
ZENDRI_RUNS_TARGET inline D magnitude(D x) { return _mm512_abs_pd(x); }
ZENDRI_RUNS_TARGET inline M below(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
ZENDRI_RUNS_TARGET inline M both(M a, M b) { return static_cast<M>(a & b); }
ZENDRI_RUNS_TARGET inline M either(M a, M b) { return static_cast<M>(a | b); }
ZENDRI_RUNS_TARGET inline M invert(M m) { return static_cast<M>(~m); }
// Voice v owns bits 2v and 2v + 1. The 0x55 and 0xAA masks drop bits shifted across a voice
// boundary: 00000100 gives 00001100, and 00001000 gives the same.
ZENDRI_RUNS_TARGET inline M pairs(M m) { return static_cast<M>(m | ((m >> 1) & 0x55) | ((m << 1) & 0xAA)); }
ZENDRI_RUNS_TARGET inline unsigned mask_bits(M m) { return m; }
// maskz keeps the lanes whose bit is set, the reverse of andnot, so the mask is inverted to mean
// the same as in the other widths.
ZENDRI_RUNS_TARGET inline D zero_where(M m, D x) { return _mm512_maskz_mov_pd(static_cast<M>(~m), x); }
ZENDRI_RUNS_TARGET inline D to_double(F x) { return _mm512_cvtps_pd(x); }
ZENDRI_RUNS_TARGET inline F to_float(D x) { return _mm512_cvtpd_ps(x); }
ZENDRI_RUNS_TARGET inline D round_to_float(D x) { return _mm512_cvtps_pd(_mm512_cvtpd_ps(x)); }
ZENDRI_RUNS_TARGET inline F loadf(const float* p) { return _mm256_load_ps(p); }
ZENDRI_RUNS_TARGET inline void storef(float* p, F x) { _mm256_store_ps(p, x); }
ZENDRI_RUNS_TARGET inline F addf(F a, F b) { return _mm256_add_ps(a, b); }
ZENDRI_RUNS_TARGET inline F subf(F a, F b) { return _mm256_sub_ps(a, b); }
ZENDRI_RUNS_TARGET inline F mulf(F a, F b) { return _mm256_mul_ps(a, b); }
ZENDRI_RUNS_TARGET inline F selectf(F m, F a, F b) {
  return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b));
}
ZENDRI_RUNS_TARGET inline __m128 pair(const Stereo& a, const Stereo& b) {
  return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&a)),
                      reinterpret_cast<const __m64*>(&b));
}
// Voices 0 and 1 fill the low half, 2 and 3 the high half. All four pointers are read whatever the
// group's size, so a group of three still needs a readable raw[3].
ZENDRI_RUNS_TARGET inline F load_inputs(const Stereo* const* raw, unsigned i) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(pair(raw[0][i], raw[1][i])), pair(raw[2][i], raw[3][i]), 1);
}
ZENDRI_RUNS_TARGET inline void store_outputs(Stereo* const* out, unsigned i, F y) {
  const __m128 low = _mm256_castps256_ps128(y), high = _mm256_extractf128_ps(y, 1);
  _mm_storel_pi(reinterpret_cast<__m64*>(&out[0][i]), low);
  _mm_storeh_pi(reinterpret_cast<__m64*>(&out[1][i]), low);
  _mm_storel_pi(reinterpret_cast<__m64*>(&out[2][i]), high);
  _mm_storeh_pi(reinterpret_cast<__m64*>(&out[3][i]), high);
}
#include "synth/runtime/filter_runs.inc"
#undef ZENDRI_RUNS_TARGET
}  // namespace four

// Runs of up to four voices side by side over the samples they share; a
// voice's samples before or after those, and runs that pick a different
// output, go alone. A voice's run cut in pieces gives the bits of it whole:
// its state carries from piece to piece.
void side_by_side(Voice::FilterRun* const* runs, unsigned count) {
  // The shared range goes from the latest start to the earliest end: runs 0..32, 3..20 and 1..31
  // share 3..20.
  unsigned from = 0, to = SourceMixer::kMaxSpan;
  bool same = true;
  for (unsigned v = 0; v < count; ++v) {
    from = std::max(from, runs[v]->from);
    to = std::min(to, runs[v]->to);
    same = same && runs[v]->pick == runs[0]->pick;
  }
  // With one voice, differing picks or an empty overlap (0..10 and 12..32 give from 12, to 10),
  // each run goes whole through the single form.
  if (count == 1 || !same || from >= to) {
    for (unsigned v = 0; v < count; ++v) one::run_group(runs + v, 1, runs[v]->from, runs[v]->to);
    return;
  }
  // Heads first, then the shared part, then tails: each piece starts from the state the one before
  // it left, so a voice's samples have to run in order.
  for (unsigned v = 0; v < count; ++v)
    if (runs[v]->from < from) one::run_group(runs + v, 1, runs[v]->from, from);
  // Three voices also take the four-wide form, with count telling it that one is absent. The
  // two-wide form also serves a remainder of two on the AVX-512 path.
  if (count == 2)
    two::run_group(runs, count, from, to);
  else
    four::run_group(runs, count, from, to);
  for (unsigned v = 0; v < count; ++v)
    if (runs[v]->to > to) one::run_group(runs + v, 1, to, runs[v]->to);
}

}  // namespace

unsigned filter_group_size() {
  switch (vector_path()) {
    case VectorPath::avx512: return 4;
    case VectorPath::avx2: return 2;
    default: return 1;
  }
}

void run_filters(Voice::FilterRun* const* runs, unsigned count) {
  const unsigned group = filter_group_size();
  // The last group takes what is left: at a group size of 4, seven runs go as 4 and 3, five as 4
  // and 1.
  for (unsigned v = 0; v < count; v += group) side_by_side(runs + v, std::min(group, count - v));
}

}  // namespace zendri_synth::dsp
