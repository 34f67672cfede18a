/*
 * A stereo reverb that handles one sample pair per call of next. Each channel is softened by a
 * sine, high-passed twice, levelled, diffused by allpasses and delayed, then feeds its own half of
 * a tank of 50 delay lines. Each half receives what the other produced one sample earlier, which
 * makes the tail circulate. The halves' sums are levelled again, smoothed, passed through an
 * arcsine and dithered to float. The delay lines share one memory block laid out at compile time,
 * and reset must have run before next, which the constructor sees to.
 */
#include "synth/runtime/plate.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "synth/runtime/random.h"

namespace zendri_synth::dsp::effects {

namespace {

// Delays in samples. Both channels use the same nine lengths in a different order, so their echoes
// differ.
constexpr uint32_t kDiffuser[2][9] = {{103, 709, 151, 263, 1433, 593, 1361, 31, 691},
                                      {151, 593, 691, 709, 1433, 31, 103, 263, 1361}};
// Indexed by half, stage and line. Row s of the second half is column 4 - s of the first, so both
// halves hold the same 25 delays.
constexpr uint32_t kTank[2][5][5] = {
    {{619, 181, 101, 677, 401}, {151, 409, 31, 641, 661}, {11, 691, 719, 17, 61}, {743, 89, 659, 5, 547},
     {769, 421, 47, 521, 163}},
    {{401, 661, 61, 547, 163}, {677, 641, 17, 5, 521}, {101, 31, 719, 659, 47}, {181, 409, 691, 89, 421},
     {619, 151, 11, 743, 769}}};

// Each line's ring, one after another: the diffusers' 18 lines, then the
// tank's 50, in the order of the tables above.
struct Lines {
  Plate::Line diffuser[2][9];
  Plate::Line tank[2][5][5];
  uint32_t size;
};

constexpr Lines lay_out_lines() {
  Lines l{};
  uint32_t offset = 0;
  const auto line = [&offset](uint32_t delay) {
    // The ring is the smallest power of two with room for delay + 1 samples, so wrapping is a
    // simple mask. A delay of 31 takes 32 slots with mask 31, and 709 takes 1024.
    uint32_t ring = 1;
    while (ring < delay + 1) ring *= 2;
    const Plate::Line made{offset, ring - 1, delay};
    offset += ring;
    return made;
  };
  for (unsigned c = 0; c < 2; ++c)
    for (unsigned i = 0; i < 9; ++i) l.diffuser[c][i] = line(kDiffuser[c][i]);
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned s = 0; s < 5; ++s)
      for (unsigned i = 0; i < 5; ++i) l.tank[h][s][i] = line(kTank[h][s][i]);
  l.size = offset;
  return l;
}

constexpr Lines kLines = lay_out_lines();
// A changed delay that needs another ring size also needs kMemory adjusted, or the build stops
// here.
static_assert(kLines.size == Plate::kMemory);

// The rider's step: sin(4|x|) up to |x| = 1/4, sin(4) beyond.
double ride(double x) {
  // sin(4) is about -0.757, so quiet samples raise the rider and samples above 1/4 lower it.
  const double a = 4.0 * std::fabs(x);
  return a <= 1.0 ? std::sin(a) : std::sin(4.0);
}

double fourth(double x) {
  const double q = x * x;
  return q * q;
}

// Keeps the gain between 1/128 and 1. At 0 the scaled signal would be 0, the step would be 0 too,
// and the rider could never recover.
double clamp_rider(double r) { return std::min(std::max(r, 0x1p-7), 1.0); }

// y_i = 5 x_i - 2 (x0 + ... + x4): five times an orthogonal reflection.
// Inline, like the band-pass and allpass steps: each runs 8 to 18 times a
// sample, and as calls they keep the tank's values out of registers.
[[gnu::always_inline]] inline void mix(double x[5]) {
  // The sum is taken before any element changes. An input of (1, 0, 0, 0, 0) becomes (3, -2, -2,
  // -2, -2), whose length is 5.
  const double sum = x[0] + x[1] + x[2] + x[3] + x[4];
  for (unsigned i = 0; i < 5; ++i) x[i] = 5.0 * x[i] - 2.0 * sum;
}

}  // namespace

Plate::Plate(double rate) : sample_rate_(rate) {
  // Centre frequencies of 20, 18, 16 and 14 Hz, with q rising in equal steps. Such small q values
  // make the bands very wide.
  const double fc[4] = {20.0, (14.0 + 2.0 * 20.0) / 3.0, (2.0 * 14.0 + 20.0) / 3.0, 14.0};
  const double q[4] = {0.0018769, 0.0020834, 0.0022899, 0.0024964};
  for (unsigned i = 0; i < 4; ++i) {
    BandPass& b = sections_[i];
    const double K = std::tan(std::numbers::pi * fc[i] / rate);
    const double N = K / q[i];
    const double D = 1.0 + N + K * K;
    b = BandPass{fc[i] / rate, q[i], N / D, 0.0, -N / D, 2.0 * (K * K - 1.0) / D, (1.0 - N + K * K) / D, {}};
  }
  reset(1);
}

// Clears everything carried from one sample to the next and keeps the filter coefficients.
// pending_feedback_ is left out because both halves fill it before next copies it.
void Plate::reset(uint32_t seed) {
  std::fill(std::begin(memory_), std::end(memory_), 0.0);
  for (auto& line : predelay_) std::fill(std::begin(line), std::end(line), 0.0);
  predelay_write_ = 0;
  count_ = 0;
  for (BandPass& b : sections_) b.state[0][0] = b.state[0][1] = b.state[1][0] = b.state[1][1] = 0.0;
  for (unsigned c = 0; c < 2; ++c) {
    low1_[c] = low2_[c] = raw_previous_[c] = high_previous_[c] = 0.0;
    output_average_[c][0] = output_average_[c][1] = 0.0;
    output_rider_[c] = 1.0;
    for (double& a : tank_average_[c]) a = 0.0;
    for (double& f : feedback_[c]) f = 0.0;
  }
  input_rider_ = 1.0;
  seed_noise(seed);
}

void Plate::seed_noise(uint32_t seed) {
  // Clearing bit 14 keeps both states non-zero: the two constants differ there.
  const uint32_t s = seed & ~(1u << 14);
  // Bit 14 is set in both constants and clear in s, so it is set in both states. A zero state
  // would stay zero under xorshift.
  noise_[0] = s ^ 0x85EBCA6Bu;
  noise_[1] = s ^ 0xC2B2EE35u;
}

[[gnu::always_inline]] inline double Plate::allpass(const Line& line, double x) {
  // The old sample has to be read before the new one is written. With an empty line, an input of 1
  // gives 0.5 at once and 0.75 when it returns after the delay.
  const double d = read(line);
  const double v = x - 0.5 * d;
  write(line, v);
  return 0.5 * v + d;
}

[[gnu::always_inline]] inline double Plate::band_pass(unsigned section, unsigned h, double x) {
  BandPass& b = sections_[section];
  double* s = b.state[h];
  const double y = b.b0 * x + s[0];
  // s[0] takes the old s[1], so these two updates cannot be swapped. The halves share coefficients
  // but keep separate state.
  s[0] = s[1] + b.b1 * x - b.a1 * y;
  s[1] = b.b2 * x - b.a2 * y;
  return y;
}

// One call of tank half h; `raw` receives the half's output. The loops
// unroll, so that each line's place is a constant.
template <unsigned H>
[[gnu::always_inline]] inline void Plate::half(double input, double O, double& raw) {
  constexpr unsigned h = H;
  const auto& lines = kLines.tank[h];
  const double* injected = feedback_[1 - h];  // what the other half produced last call
  double x[5];
#pragma GCC unroll 5
  for (unsigned l = 0; l < 5; ++l) x[l] = read(lines[0][l]);
#pragma GCC unroll 5
  for (unsigned l = 0; l < 5; ++l) write(lines[0][l], input + O * injected[l]);
#pragma GCC unroll 4
  for (unsigned s = 0; s < 4; ++s) {
    x[0] = band_pass(s, h, x[0]);
    if (s > 0) {
      const double v = x[1];
      x[1] = (v + tank_average_[h][s - 1]) / 2.0;
      tank_average_[h][s - 1] = v;
    }
    mix(x);
    const Line* next = lines[s + 1];
    double y[5];
#pragma GCC unroll 5
    // The outputs go to y first because x still holds the mixed values to be written into the same
    // lines.
    for (unsigned l = 0; l < 5; ++l) y[l] = read(next[l]);
#pragma GCC unroll 5
    for (unsigned l = 0; l < 5; ++l) write(next[l], x[l]);
#pragma GCC unroll 5
    for (unsigned l = 0; l < 5; ++l) x[l] = y[l];
  }
  const double v = x[1];
  x[1] = (v + tank_average_[h][3]) / 2.0;
  tank_average_[h][3] = v;
  // The output is the sum before the last mix; only the feedback gets that fifth mix.
  raw = x[0] + x[1] + x[2] + x[3] + x[4];
  mix(x);
  // Kept apart until both halves have run. Otherwise the second half would see the first one's new
  // output instead of the previous sample's.
  for (unsigned l = 0; l < 5; ++l) pending_feedback_[h][l] = x[l];
}

// Channel c's diffuser: three stages of three allpasses.
template <unsigned C>
[[gnu::always_inline]] inline double Plate::diffuse(double u) {
  const Line* d = kLines.diffuser[C];
  double a = allpass(d[0], u), b = allpass(d[1], u), e = allpass(d[2], u);
#pragma GCC unroll 2
  for (unsigned stage = 1; stage < 3; ++stage) {
    // All three inputs use the previous stage's values, hence the temporaries.
    const double na = allpass(d[3 * stage], b + e - a);
    const double nb = allpass(d[3 * stage + 1], a + e - b);
    const double ne = allpass(d[3 * stage + 2], a + b - e);
    a = na;
    b = nb;
    e = ne;
  }
  return (a + b + e) * 0.25;
}

void Plate::next(float& left, float& right, double decay, double tone, double predelay) {
  const double k = (0.04 + 0.3 * tone) * 1000.0 / sample_rate_;
  // The five mixes on the way round multiply the level by 5^5 = 3125, and O brings it back: about
  // 0.8 at decay 0 and 0.933 at decay 1. The tail dies out as long as this product stays below 1.
  const double O = 0.00024 + 0.0001 * (0.16 + 0.425 * decay);

  // Input stage.
  double s1[2];
  const float in[2] = {left, right};
  for (unsigned c = 0; c < 2; ++c) {
    double x = in[c];
    // Near-silence is replaced by noise of at most about 5e-8, so the filters and delay lines are
    // not fed plain zeros.
    if (std::fabs(x) < 1.18e-23) x = static_cast<double>(noise_[c]) * 1.18e-17;
    // The limits are half of pi, so the sine rises throughout and levels off at 1 instead of
    // folding back.
    const double a = std::min(std::max((x + raw_previous_[c]) / 2.0, -1.57079633), 1.57079633);
    raw_previous_[c] = x;
    const double s = std::sin(a);
    // Subtracting this slow low-pass from the signal makes a high-pass; a higher tone gives a
    // larger k and removes more of the bass.
    low1_[c] = low1_[c] * (1.0 - k) + k * s;
    s1[c] = (s - low1_[c]) * 0.5;
  }
  const double rider = clamp_rider(input_rider_);
  s1[0] *= rider;
  s1[1] *= rider;
  // One rider serves both channels, which keeps the stereo balance. A scaled sample of 0.5 lowers
  // it by about 0.047, while one of 0.2 raises it by only about 0.001.
  input_rider_ = rider + ride(s1[0]) * fourth(s1[0]) + ride(s1[1]) * fourth(s1[1]);

  double pre[2];
  // Splits the delay into whole samples and a fraction: 10.25 blends three quarters of the sample
  // 10 back with one quarter of the one 11 back. The delay must not be negative, and p + 1 must
  // stay below kPredelay.
  const uint32_t p = static_cast<uint32_t>(predelay);
  const double phi = predelay - p;
  for (unsigned c = 0; c < 2; ++c) {
    low2_[c] = low2_[c] * (1.0 - k) + k * s1[c];
    const double s2 = s1[c] - low2_[c];
    const double u = (s2 + high_previous_[c]) / 2.0;
    high_previous_[c] = s2;

    const double diffused = c == 0 ? diffuse<0>(u) : diffuse<1>(u);

    double* line = predelay_[c];
    // Written before the reads, so a predelay of 0 returns the current sample. Adding kPredelay
    // below keeps the unsigned index from going under zero.
    line[predelay_write_] = diffused;
    const uint32_t r0 = (predelay_write_ + kPredelay - p) % kPredelay;
    const uint32_t r1 = (predelay_write_ + kPredelay - p - 1) % kPredelay;
    pre[c] = line[r0] + phi * (line[r1] - line[r0]);
  }
  predelay_write_ = predelay_write_ + 1 == kPredelay ? 0 : predelay_write_ + 1;

  double raw[2];
  half<0>(pre[0], O, raw[0]);
  half<1>(pre[1], O, raw[1]);
  ++count_;
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned l = 0; l < 5; ++l) feedback_[h][l] = pending_feedback_[h][l];

  xorshift32(noise_[0]);
  xorshift32(noise_[1]);
  float* out[2] = {&left, &right};
  for (unsigned c = 0; c < 2; ++c) {
    const double h = clamp_rider(output_rider_[c]);
    // Four mixes have scaled raw by 625; 0.0008 takes that to one half, and the doubling below
    // restores the level.
    const double o = raw[c] * 0.0016 * 0.5 * h;
    output_rider_[c] = h + ride(o) * fourth(o);
    const double two = 2.0 * o;
    // Two averages in a row weight the last three samples 1/4, 1/2 and 1/4.
    const double t1 = (two + output_average_[c][0]) / 2.0;
    output_average_[c][0] = two;
    const double t2 = (t1 + output_average_[c][1]) / 2.0;
    output_average_[c][1] = t1;
    // Undoes the sine of the input stage. Without the limits an overshoot past 1 would give NaN.
    const double y = std::asin(std::min(std::max(t2, -1.0), 1.0));
    int E = 0;
    // E scales the dither to the sample. The noise peaks near 5.4e-8 x 2^E, just under one float
    // step of 2^(E - 24).
    std::frexp(static_cast<float>(y), &E);
    *out[c] = static_cast<float>(y + (static_cast<double>(noise_[c]) - 2147483647.0) * 5.5e-36 *
                                         std::ldexp(1.0, E + 62));
  }
}

}  // namespace zendri_synth::dsp::effects
