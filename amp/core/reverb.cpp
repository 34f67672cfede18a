#include "amp/core/reverb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <immintrin.h>

#include "amp/nam/target_isa.h"

namespace zendri::amp::reverb_detail {

namespace {
constexpr int kLines = 34;  // per side: 9 diffuser lines, stage-major, then 25 mesh lines, layer-major
constexpr int kMeshLine = 9;
constexpr std::uint32_t kDelays[2][kLines] = {
    {103, 709, 151, 263, 1433, 593, 1361, 31, 691,
     619, 181, 101, 677, 401, 151, 409, 31, 641, 661, 11, 691, 719, 17, 61, 743, 89, 659, 5, 547, 769, 421, 47, 521, 163},
    {151, 593, 691, 709, 1433, 31, 103, 263, 1361,
     401, 661, 61, 547, 163, 677, 641, 17, 5, 521, 101, 31, 719, 659, 47, 181, 409, 691, 89, 421, 619, 151, 11, 743, 769},
};

// Line l of both sides shares one ring of (left, right) pairs, sized for
// the longer of its two delays: a step writes both sides' values in one
// store, and each side reads its own delay back.
struct Geometry {
  std::uint32_t offset[kLines];  // in pairs
  std::uint32_t mask[kLines];
  std::uint32_t total;  // pairs
};
constexpr Geometry geometry() {
  Geometry g{};
  std::uint32_t at = 0;
  for (int l = 0; l < kLines; ++l) {
    std::uint32_t size = 1;
    while (size <= kDelays[0][l] || size <= kDelays[1][l]) size *= 2;
    g.offset[l] = at;
    g.mask[l] = size - 1;
    at += size;
  }
  g.total = at;
  return g;
}
constexpr Geometry kGeometry = geometry();
constexpr double kBandFrequencies[4] = {20.0, (14.0 + 2.0 * 20.0) / 3.0, (2.0 * 14.0 + 20.0) / 3.0, 14.0};
constexpr double kBandQ[4] = {0.0018769, 0.0020834, 0.0022899, 0.0024964};
constexpr double kMinGain = 1.0 / 128.0;

double clamp_gain(double g) { return std::clamp(g, kMinGain, 1.0); }
// Soft gain rider: grows or shrinks with the fourth power of the level.
double ride(double level) { return level * level * level * level * std::sin(std::min(std::abs(4.0 * level), 4.0)); }
// The rider's sine is not negative while |4 level| is at most pi, so there a
// gain already at its ceiling of 1 stays 1 whatever the sine's value: the
// sine is skipped in that case, the usual one (a gain only leaves 1 after a
// level above pi / 4). NaN never qualifies.
bool rides_up(double level) { return std::abs(4.0 * level) <= std::numbers::pi; }
double ridden(double gain, double level) { return gain == 1.0 && rides_up(level) ? 1.0 : clamp_gain(gain + ride(level)); }

// The exponent std::frexp reports for a finite float (0 for zero), read
// from its bits.
int frexp_exponent(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const int biased = static_cast<int>((bits >> 23) & 0xffu);
  const std::uint32_t mantissa = bits & 0x7fffffu;
  if (biased != 0) return biased - 126;
  if (mantissa == 0) return 0;
  return (31 - std::countl_zero(mantissa)) - 148;  // subnormal: its highest set bit
}

// 2^e for an exponent of a normal double, as std::ldexp(1.0, e) gives it.
double power_of_two(int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52); }

std::uint32_t xorshift(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace

double ride_gain(double gain, double level) { return ridden(gain, level); }

namespace {
// Two lanes (left, right) of double-precision values: every operation below
// is the scalar operation on each lane (SSE2 is the baseline), so each side
// gets exactly the bits it would get one at a time.
using Lanes = __m128d;
inline Lanes both(double x) { return _mm_set1_pd(x); }
inline Lanes load(const double* pair) { return _mm_load_pd(pair); }
inline void store(double* pair, Lanes v) { _mm_store_pd(pair, v); }
inline Lanes add(Lanes a, Lanes b) { return _mm_add_pd(a, b); }
inline Lanes sub(Lanes a, Lanes b) { return _mm_sub_pd(a, b); }
inline Lanes mul(Lanes a, Lanes b) { return _mm_mul_pd(a, b); }
// (a + b) / 2 as a product by one half: halving is exact, so this gives
// the bits of the division without its latency on the frame's chains.
inline Lanes mean(Lanes a, Lanes b) { return _mm_mul_pd(_mm_add_pd(a, b), _mm_set1_pd(0.5)); }
// std::clamp(v, lo, hi): v < lo ? lo : hi < v ? hi : v, lane by lane (maxpd
// and minpd return their second operand unless the first compares greater
// or less).
inline Lanes clamp(Lanes v, double lo, double hi) { return _mm_min_pd(both(hi), _mm_max_pd(both(lo), v)); }
inline double lane(Lanes v, int i) { return i == 0 ? _mm_cvtsd_f64(v) : _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
inline Lanes pair(double left, double right) { return _mm_set_pd(right, left); }
}  // namespace

Plate::Plate(std::uint32_t rate) : rate_(rate) {
  memory_.assign(2 * std::size_t{kGeometry.total}, 0.0);
  for (auto& line : predelay_) line.assign(kPredelaySamples, 0.0);
  for (int l = 0; l < 4; ++l) {
    const double k = std::tan(std::numbers::pi * kBandFrequencies[l] / rate_);
    const double q = k / kBandQ[l];
    const double n = 1.0 / (k * k + q + 1.0);
    biquads_[l] = {q * n, 0.0, -q * n, 2.0 * (k * k - 1.0) * n, (k * k - q + 1.0) * n};
  }
  reset(1);
}

void Plate::reset(std::uint32_t seed) {
  input_gain_ = 1.0;
  predelay_index_ = 0;
  clock_ = 0;
  std::fill(memory_.begin(), memory_.end(), 0.0);
  for (auto& line : predelay_) std::fill(line.begin(), line.end(), 0.0);
  state_ = State{};
  reseed(seed);
}

void Plate::reseed(std::uint32_t seed) {
  const std::uint32_t base = seed & ~(1u << 14);
  generator_[0] = base ^ 0x85ebca6bu;
  generator_[1] = base ^ 0xc2b2ee35u;
}

[[gnu::always_inline]] inline Plate::Pair Plate::condition(float left, float right, double tone, const std::uint32_t generator[2]) {
  State& st = state_;
  const double c = (tone * 0.3 + 0.04) * 1000.0 / rate_;
  const double g = clamp_gain(input_gain_);
  // Input conditioning: a sample below the noise floor is replaced by the
  // side's generator value.
  Lanes sample = pair(left, right);
  const Lanes quiet = _mm_cmplt_pd(_mm_andnot_pd(both(-0.0), sample), both(1.18e-23));
  const Lanes noise = mul(pair(static_cast<double>(generator[0]), static_cast<double>(generator[1])), both(1.18e-17));
  sample = _mm_or_pd(_mm_and_pd(quiet, noise), _mm_andnot_pd(quiet, sample));
  const Lanes x = clamp(mean(sample, load(st.previous_input.side)), -1.57079633, 1.57079633);
  store(st.previous_input.side, sample);
  const Lanes sn = pair(std::sin(lane(x, 0)), std::sin(lane(x, 1)));
  const Lanes lp1 = add(mul(both(1.0 - c), load(st.lp1.side)), mul(both(c), sn));
  store(st.lp1.side, lp1);
  const Lanes h = mul(mul(sub(sn, lp1), both(0.5)), both(g));
  const Lanes lp2 = add(mul(both(c), h), mul(both(1.0 - c), load(st.lp2.side)));
  store(st.lp2.side, lp2);
  const Lanes band = sub(h, lp2);
  Pair diffused;
  store(diffused.side, mean(band, load(st.previous_diffuse.side)));
  store(st.previous_diffuse.side, band);
  if (!(input_gain_ == 1.0 && rides_up(lane(h, 0)) && rides_up(lane(h, 1))))
    input_gain_ = clamp_gain(input_gain_ + ride(lane(h, 0)) + ride(lane(h, 1)));
  return diffused;
}

[[gnu::always_inline]] inline Plate::Pair Plate::predelayed(const Pair& written, double predelay_frames) {
  const std::uint32_t whole = static_cast<std::uint32_t>(
      std::clamp(std::floor(predelay_frames), 0.0, static_cast<double>(kPredelaySamples - 2)));
  const double fraction = std::clamp(predelay_frames - whole, 0.0, 1.0);
  predelay_[0][predelay_index_] = written.side[0];
  predelay_[1][predelay_index_] = written.side[1];
  const std::uint32_t a = (predelay_index_ + kPredelaySamples - whole) % kPredelaySamples;
  const std::uint32_t b = (a + kPredelaySamples - 1) % kPredelaySamples;
  const Lanes at_a = pair(predelay_[0][a], predelay_[1][a]);
  const Lanes at_b = pair(predelay_[0][b], predelay_[1][b]);
  Pair out;
  store(out.side, add(at_a, mul(both(fraction), sub(at_b, at_a))));
  predelay_index_ = (predelay_index_ + 1) % kPredelaySamples;
  return out;
}

[[gnu::always_inline]] inline void Plate::shape(const Pair& output_sum, float& left, float& right) {
  State& st = state_;
  const Lanes gain = clamp(load(st.output_gain.side), kMinGain, 1.0);
  const Lanes y = mul(mul(both(0.0016 * 0.5), gain), load(output_sum.side));
  store(st.output_gain.side, pair(ridden(lane(gain, 0), lane(y, 0)), ridden(lane(gain, 1), lane(y, 1))));
  const Lanes twice = mul(both(2.0), y);
  const Lanes u = mean(twice, load(st.previous_twice.side));
  store(st.previous_twice.side, twice);
  const Lanes v = clamp(mean(u, load(st.previous_u.side)), -1.0, 1.0);
  store(st.previous_u.side, u);
  const double shaped[2] = {std::asin(lane(v, 0)), std::asin(lane(v, 1))};
  ++clock_;
  float* io[2] = {&left, &right};
  for (int s = 0; s < 2; ++s) {
    generator_[s] = xorshift(generator_[s]);
    const double dither =
        power_of_two(frexp_exponent(static_cast<float>(shaped[s])) + 62) *
        (static_cast<double>(generator_[s]) - 2147483647.0) * 5.5e-36;
    *io[s] = static_cast<float>(shaped[s] + dither);
  }
}

void Plate::next(float& left, float& right, double decay, double tone, double predelay_frames) {
  State& st = state_;
  const Lanes diffused = load(condition(left, right, tone, generator_).side);

  // Diffuser: allpasses v = x - d / 2, output v / 2 + d, d the line's delayed value.
  // Each line's delayed pair is read where it is used, not all up front: a
  // line's read never meets its own write of this step (0 < d < ring size)
  // nor another line, so the values are the same, and they need not all be
  // kept in registers at once. Unrolled, every line's ring, delays and mask
  // are constants in the code.
  double* const memory = memory_.data();
  const std::uint32_t clock = clock_;
  const auto ring_of = [memory](int l) { return memory + 2 * std::size_t{kGeometry.offset[l]}; };
  const auto delayed = [&](int l) {
    const std::uint32_t mask = kGeometry.mask[l];
    return pair(ring_of(l)[2 * ((clock - kDelays[0][l]) & mask)], ring_of(l)[2 * ((clock - kDelays[1][l]) & mask) + 1]);
  };
  const auto write = [&](int l, Lanes v) { _mm_storeu_pd(ring_of(l) + 2 * (clock & kGeometry.mask[l]), v); };
  const auto allpass = [&](int l, Lanes in) {
    const Lanes d = delayed(l);
    const Lanes v = sub(in, mul(both(0.5), d));
    write(l, v);
    return add(mul(both(0.5), v), d);
  };
  Lanes stage[3];
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) stage[k] = allpass(k, diffused);
#pragma GCC unroll 2
  for (int s = 1; s < 3; ++s) {
    const Lanes sum = add(add(stage[0], stage[1]), stage[2]);
    Lanes next_stage[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) next_stage[k] = allpass(3 * s + k, sub(sum, mul(both(2.0), stage[k])));
    std::copy(std::begin(next_stage), std::end(next_stage), std::begin(stage));
  }

  Pair written;
  store(written.side, mul(both(0.25), add(add(stage[0], stage[1]), stage[2])));
  const Lanes predelay = load(predelayed(written, predelay_frames).side);

  // Mesh: five layers of five lines per side, joined by junctions; the last
  // layer of each side feeds the first layer of the other.
  const double m = (decay * 0.425 + 0.16) * 0.0001 + 0.00024;
  Lanes in[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) in[k] = add(predelay, mul(both(m), load(st.feedback[k].side)));
  Pair output_sum;
#pragma GCC unroll 5
  for (int layer = 0; layer < 5; ++layer) {
    Lanes x[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
      const int l = kMeshLine + 5 * layer + k;
      write(l, in[k]);
      x[k] = delayed(l);
    }
    if (layer < 4) {
      const Biquad& q = biquads_[layer];
      double* z0 = st.biquad_state[layer][0].side;
      double* z1 = st.biquad_state[layer][1].side;
      const Lanes y = add(mul(both(q.b0), x[0]), load(z0));
      const Lanes z1_old = load(z1);
      store(z0, sub(add(z1_old, mul(both(q.b1), x[0])), mul(both(q.a1), y)));
      store(z1, sub(mul(both(q.b2), x[0]), mul(both(q.a2), y)));
      x[0] = y;
    }
    if (layer > 0) {
      const Lanes raw = x[1];
      x[1] = mean(raw, load(st.previous_x2[layer].side));
      store(st.previous_x2[layer].side, raw);
    }
    const Lanes sum = add(add(add(add(x[0], x[1]), x[2]), x[3]), x[4]);
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) in[k] = sub(mul(both(3.0), x[k]), mul(both(2.0), sub(sum, x[k])));
    if (layer == 4) store(output_sum.side, sum);
  }
  // The last junction of each side feeds the other side's first layer.
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) store(st.feedback[k].side, _mm_shuffle_pd(in[k], in[k], 1));

  shape(output_sum, left, right);
}

// The run form: four frames of both sides in one AVX-512 register, lane 2i
// the left value of frame i and lane 2i + 1 the right one. Every lane does
// the scalar operations of next() in the same order, so the bits are the
// same (Reverb.BlockFormGivesThePerFrameBits checks it). What is serial
// from frame to frame (the input stage, the predelay, the biquads and the
// output stage) still runs frame by frame; the diffuser's and the mesh's
// lines, the bulk of the work, go four frames at a time. That holds because
// no line's delay is shorter than a run: each frame of a run reads values
// written before the run, so a line's four reads can all come before its
// four writes.
namespace {
constexpr std::uint32_t kRun = 4;
constexpr bool delays_cover_a_run() {
  for (const auto& side : kDelays)
    for (std::uint32_t d : side)
      if (d < kRun) return false;
  return true;
}
static_assert(delays_cover_a_run());
// Rings hold whole runs: a run that starts at a multiple of 4 writes four
// pairs without wrapping.
static_assert(kGeometry.mask[0] + 1 >= kRun && (kGeometry.mask[0] + 1) % kRun == 0);

bool processor_has_avx512() {
  __builtin_cpu_init();  // may run before main
  return __builtin_cpu_supports("avx512f");
}
const bool kHasRunForm = processor_has_avx512();
}  // namespace

ZENDRI_ISA_BEGIN("avx512f")
namespace wide {
using Run = __m512d;
inline Run all(double x) { return _mm512_set1_pd(x); }
inline Run add(Run a, Run b) { return _mm512_add_pd(a, b); }
inline Run sub(Run a, Run b) { return _mm512_sub_pd(a, b); }
inline Run mul(Run a, Run b) { return _mm512_mul_pd(a, b); }
inline Run mean(Run a, Run b) { return _mm512_mul_pd(_mm512_add_pd(a, b), _mm512_set1_pd(0.5)); }
inline Run widen(const double* pair) { return _mm512_zextpd128_pd512(_mm_load_pd(pair)); }
// The last frame's pair of a run, sides swapped when `swap`.
inline void store_last(double* pair, Run v, bool swap) {
  const __m128d last = _mm_castps_pd(_mm512_maskz_extractf32x4_ps(0xf, _mm512_castpd_ps(v), 3));
  _mm_store_pd(pair, swap ? _mm_shuffle_pd(last, last, 1) : last);
}
// Each frame's previous pair: `before` (the frame before the run) and then
// the run's own first three frames.
inline Run previous(Run v, const double* before) {
  return _mm512_permutex2var_pd(v, _mm512_set_epi64(5, 4, 3, 2, 1, 0, 9, 8), widen(before));
}
// Four pairs of a ring from pair `from` on, wrapping at its end.
inline Run window(const double* ring, std::uint32_t mask, std::uint32_t from) {
  const std::uint32_t p = from & mask;
  if (p + kRun - 1 <= mask) return _mm512_loadu_pd(ring + 2 * std::size_t{p});
  alignas(64) double w[2 * kRun];
  for (std::uint32_t i = 0; i < kRun; ++i) {
    const std::uint32_t q = (from + i) & mask;
    w[2 * i] = ring[2 * q];
    w[2 * i + 1] = ring[2 * q + 1];
  }
  return _mm512_load_pd(w);
}
// Frame i's pair of a run and back, in registers: a wide load of pairs
// just stored one by one would wait for the stores to retire.
// (The masked forms: the plain ones leave lanes undefined.)
template <int I>
inline __m128d frame(Run v) {
  return _mm_castps_pd(_mm512_maskz_extractf32x4_ps(0xf, _mm512_castpd_ps(v), I));
}
inline Run join(__m128d f0, __m128d f1, __m128d f2, __m128d f3) {
  const Run zero = _mm512_setzero_pd();
  const Run low = _mm512_mask_insertf64x4(zero, 0xff, zero, _mm256_set_m128d(f1, f0), 0);
  return _mm512_mask_insertf64x4(low, 0xff, low, _mm256_set_m128d(f3, f2), 1);
}
inline double* ring_of(double* memory, int l) { return memory + 2 * std::size_t{kGeometry.offset[l]}; }
// Line l's delayed values for the four frames from `clock` on.
inline Run delayed(double* memory, int l, std::uint32_t clock) {
  const double* ring = ring_of(memory, l);
  const std::uint32_t mask = kGeometry.mask[l];
  return _mm512_mask_blend_pd(0xAA, window(ring, mask, clock - kDelays[0][l]), window(ring, mask, clock - kDelays[1][l]));
}
inline void write(double* memory, int l, std::uint32_t clock, Run v) {
  _mm512_storeu_pd(ring_of(memory, l) + 2 * std::size_t{clock & kGeometry.mask[l]}, v);
}
inline Run allpass(double* memory, int l, std::uint32_t clock, Run in) {
  const Run d = delayed(memory, l, clock);
  const Run v = sub(in, mul(all(0.5), d));
  write(memory, l, clock, v);
  return add(mul(all(0.5), v), d);
}
inline int mesh_line(int layer, int k) { return kMeshLine + 5 * layer + k; }
inline Run junction_sum(const Run x[5]) { return add(add(add(add(x[0], x[1]), x[2]), x[3]), x[4]); }
inline Run junction(Run x, Run sum) { return sub(mul(all(3.0), x), mul(all(2.0), sub(sum, x))); }
}  // namespace wide

void Plate::run(float* pairs, const double* decay, const double* tone, const double* predelay) {
  using wide::Run;
  State& st = state_;
  double* const memory = memory_.data();
  const std::uint32_t clock = clock_;

  Lanes diffused[kRun];
  std::uint32_t generator[2] = {generator_[0], generator_[1]};
  for (std::uint32_t i = 0; i < kRun; ++i) {
    diffused[i] = load(condition(pairs[2 * i], pairs[2 * i + 1], tone[i], generator).side);
    for (std::uint32_t& g : generator) g = xorshift(g);
  }

  Run stage[3];
  const Run in = wide::join(diffused[0], diffused[1], diffused[2], diffused[3]);
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) stage[k] = wide::allpass(memory, k, clock, in);
#pragma GCC unroll 2
  for (int s = 1; s < 3; ++s) {
    const Run sum = wide::add(wide::add(stage[0], stage[1]), stage[2]);
    Run next_stage[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k)
      next_stage[k] = wide::allpass(memory, 3 * s + k, clock, wide::sub(sum, wide::mul(wide::all(2.0), stage[k])));
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) stage[k] = next_stage[k];
  }
  const Run written = wide::mul(wide::all(0.25), wide::add(wide::add(stage[0], stage[1]), stage[2]));
  Pair w[kRun];
  store(w[0].side, wide::frame<0>(written));
  store(w[1].side, wide::frame<1>(written));
  store(w[2].side, wide::frame<2>(written));
  store(w[3].side, wide::frame<3>(written));
  Lanes p[kRun];
  for (std::uint32_t i = 0; i < kRun; ++i) p[i] = load(predelayed(w[i], predelay[i]).side);
  const Run predelay_out = wide::join(p[0], p[1], p[2], p[3]);
  double m[kRun];
  for (std::uint32_t i = 0; i < kRun; ++i) m[i] = (decay[i] * 0.425 + 0.16) * 0.0001 + 0.00024;
  const Run mix = _mm512_set_pd(m[3], m[3], m[2], m[2], m[1], m[1], m[0], m[0]);

  // The last layer first: its junction gives the run's feedback (frame i
  // feeds frame i + 1 of the first layer) and output sums.
  Run x[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) x[k] = wide::delayed(memory, wide::mesh_line(4, k), clock);
  {
    const Run raw = x[1];
    x[1] = wide::mean(raw, wide::previous(raw, st.previous_x2[4].side));
    wide::store_last(st.previous_x2[4].side, raw, false);
  }
  const Run output_sum = wide::junction_sum(x);
  Run layer_in[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) {
    const Run feedback = wide::junction(x[k], output_sum);
    // Frame i of the first layer takes frame i - 1's feedback, sides swapped.
    const Run fed = _mm512_permutex2var_pd(feedback, _mm512_set_epi64(4, 5, 2, 3, 0, 1, 9, 8),
                                           wide::widen(st.feedback[k].side));
    wide::store_last(st.feedback[k].side, feedback, true);
    layer_in[k] = wide::add(predelay_out, wide::mul(mix, fed));
  }
#pragma GCC unroll 4
  for (int layer = 0; layer < 4; ++layer) {
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
      x[k] = wide::delayed(memory, wide::mesh_line(layer, k), clock);
      wide::write(memory, wide::mesh_line(layer, k), clock, layer_in[k]);
    }
    {
      const Biquad& q = biquads_[layer];
      Lanes z0 = load(st.biquad_state[layer][0].side);
      Lanes z1 = load(st.biquad_state[layer][1].side);
      const Lanes column[kRun] = {wide::frame<0>(x[0]), wide::frame<1>(x[0]), wide::frame<2>(x[0]),
                                  wide::frame<3>(x[0])};
      Lanes y[kRun];
      for (std::uint32_t i = 0; i < kRun; ++i) {
        const Lanes xi = column[i];
        y[i] = add(mul(both(q.b0), xi), z0);
        z0 = sub(add(z1, mul(both(q.b1), xi)), mul(both(q.a1), y[i]));
        z1 = sub(mul(both(q.b2), xi), mul(both(q.a2), y[i]));
      }
      store(st.biquad_state[layer][0].side, z0);
      store(st.biquad_state[layer][1].side, z1);
      x[0] = wide::join(y[0], y[1], y[2], y[3]);
    }
    if (layer > 0) {
      const Run raw = x[1];
      x[1] = wide::mean(raw, wide::previous(raw, st.previous_x2[layer].side));
      wide::store_last(st.previous_x2[layer].side, raw, false);
    }
    const Run sum = wide::junction_sum(x);
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) layer_in[k] = wide::junction(x[k], sum);
  }
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) wide::write(memory, wide::mesh_line(4, k), clock, layer_in[k]);

  Pair sums[kRun];
  store(sums[0].side, wide::frame<0>(output_sum));
  store(sums[1].side, wide::frame<1>(output_sum));
  store(sums[2].side, wide::frame<2>(output_sum));
  store(sums[3].side, wide::frame<3>(output_sum));
  for (std::uint32_t i = 0; i < kRun; ++i) shape(sums[i], pairs[2 * i], pairs[2 * i + 1]);
}
ZENDRI_ISA_END

void Plate::process(float* pairs, std::uint32_t frames, const double* decay, const double* tone,
                    const double* predelay) {
  std::uint32_t i = 0;
  if (kHasRunForm) {
    for (; i < frames && clock_ % kRun != 0; ++i) next(pairs[2 * i], pairs[2 * i + 1], decay[i], tone[i], predelay[i]);
    for (; frames - i >= kRun; i += kRun) run(pairs + 2 * i, decay + i, tone + i, predelay + i);
  }
  for (; i < frames; ++i) next(pairs[2 * i], pairs[2 * i + 1], decay[i], tone[i], predelay[i]);
}

std::uint64_t Plate::bytes() const {
  return sizeof(Plate) + (memory_.capacity() + predelay_[0].capacity() + predelay_[1].capacity()) * sizeof(double);
}

Reverb::Reverb(std::uint32_t host_rate, const ParameterValues& values)
    : plate_(host_rate == 96000 ? 48000 : host_rate),
      plate_rate_(host_rate == 96000 ? 48000 : host_rate),
      ramp_length_(host_rate / 50),
      converted_(host_rate == 96000) {
  if (converted_) {
    if (!converters_[0].prepare(96000, 48000, 0.0) || !converters_[1].prepare(96000, 48000, 0.0) ||
        !converters_[2].prepare(48000, 96000, 0.0) || !converters_[3].prepare(48000, 96000, 0.0))
      throw std::invalid_argument("reverb rate preparation");
    latency_ = static_cast<std::uint32_t>(converters_[0].delay() + 2.0 * converters_[2].delay());
  }
  adopt(values);
}

void Reverb::change(std::uint32_t id, float value) {
  if (id < 0x6001 || id > 0x6004) return;
  const std::uint32_t i = id - 0x6001;
  if (stored_[i] == value) return;
  stored_[i] = value;
  ramps_[i].target(value, ramp_length_);
}

void Reverb::adopt(const ParameterValues& values) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    stored_[i] = values[15 + i];
    ramps_[i].target(stored_[i], 0);
  }
}

void Reverb::clear() {
  plate_.reset(1);
  for (RateConverter& c : converters_) c.reset();
  pending_ = 0;
  read_ = 0;
  staged_ = 0;
  active_ = false;
}

bool Reverb::process(float& left, float& right) {
  const float amount = ramps_[0].next();
  const float decay = ramps_[1].next();
  const float tone = ramps_[2].next();
  const float predelay_ms = ramps_[3].next();
  const bool finite = std::isfinite(left) && std::isfinite(right);
  if (amount == 0.0f) {
    if (active_) clear();
    return finite;
  }
  if (!finite) return false;
  if (!active_ && left == 0.0f && right == 0.0f) return true;
  active_ = true;
  const double predelay = static_cast<double>(predelay_ms) * plate_rate_ / 1000.0;
  float wet_left = left;
  float wet_right = right;
  if (converted_) {
    float down_left[3], down_right[3];
    const std::uint32_t nl = converters_[0].push(left, down_left);
    const std::uint32_t nr = converters_[1].push(right, down_right);
    if (nl != nr || nl > 1) return false;
    if (nl == 1) {
      float l = down_left[0], r = down_right[0];
      if (!std::isfinite(l) || !std::isfinite(r)) return false;
      plate_.next(l, r, decay, tone, predelay);
      if (!std::isfinite(l) || !std::isfinite(r)) return false;
      float up_left[3], up_right[3];
      if (converters_[2].push(l, up_left) != 2 || converters_[3].push(r, up_right) != 2 || pending_ != 0)
        return false;
      queue_[0] = {up_left[0], up_right[0]};
      queue_[1] = {up_left[1], up_right[1]};
      pending_ = 2;
      read_ = 0;
    }
    if (pending_ == 0) return false;
    wet_left = queue_[read_][0];
    wet_right = queue_[read_][1];
    ++read_;
    --pending_;
  } else {
    plate_.next(wet_left, wet_right, decay, tone, predelay);
  }
  if (!std::isfinite(wet_left) || !std::isfinite(wet_right)) return false;
  const double a = amount;
  left = static_cast<float>(a * wet_left + (1.0 - a) * left);
  right = static_cast<float>(a * wet_right + (1.0 - a) * right);
  return std::isfinite(left) && std::isfinite(right);
}

std::uint32_t Reverb::process(float* pairs, std::uint32_t frames) {
  if (converted_) {
    for (std::uint32_t j = 0; j < frames; ++j)
      if (!process(pairs[2 * j], pairs[2 * j + 1])) return j;
    return frames;
  }
  // The per-frame steps of process(left, right), with the plate's work
  // gathered into runs: nothing before the mix depends on the plate's output.
  staged_ = 0;
  for (std::uint32_t j = 0; j < frames; ++j) {
    const float amount = ramps_[0].next();
    const float decay = ramps_[1].next();
    const float tone = ramps_[2].next();
    const float predelay_ms = ramps_[3].next();
    float& left = pairs[2 * j];
    float& right = pairs[2 * j + 1];
    const bool finite = std::isfinite(left) && std::isfinite(right);
    if (amount == 0.0f || !finite) {
      if (const std::uint32_t done = flush(pairs, frames); done != frames) return done;
      if (amount != 0.0f) return j;
      if (active_) clear();
      if (!finite) return j;
      continue;
    }
    if (!active_ && left == 0.0f && right == 0.0f) continue;
    active_ = true;
    if (staged_ == kStage)
      if (const std::uint32_t done = flush(pairs, frames); done != frames) return done;
    if (staged_ == 0) staged_from_ = j;
    amount_[staged_] = amount;
    decay_[staged_] = decay;
    tone_[staged_] = tone;
    predelay_[staged_] = static_cast<double>(predelay_ms) * plate_rate_ / 1000.0;
    wet_[2 * staged_] = left;
    wet_[2 * staged_ + 1] = right;
    ++staged_;
  }
  return flush(pairs, frames);
}

std::uint32_t Reverb::flush(float* pairs, std::uint32_t frames) {
  const std::uint32_t count = staged_;
  staged_ = 0;
  plate_.process(wet_.data(), count, decay_.data(), tone_.data(), predelay_.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t j = staged_from_ + i;
    const float wet_left = wet_[2 * i], wet_right = wet_[2 * i + 1];
    if (!std::isfinite(wet_left) || !std::isfinite(wet_right)) return j;
    const double a = amount_[i];
    float& left = pairs[2 * j];
    float& right = pairs[2 * j + 1];
    left = static_cast<float>(a * wet_left + (1.0 - a) * left);
    right = static_cast<float>(a * wet_right + (1.0 - a) * right);
    if (!std::isfinite(left) || !std::isfinite(right)) return j;
  }
  return frames;
}

std::uint64_t Reverb::bytes() const {
  std::uint64_t total = sizeof(Reverb) + plate_.bytes() - sizeof(Plate);
  for (const RateConverter& c : converters_)
    for (std::uint32_t p = 0; p < c.phases(); ++p) total += c.coefficients(p).size() * sizeof(float);
  return total;
}

}  // namespace zendri::amp::reverb_detail
