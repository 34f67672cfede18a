/*
 * Fills the lookup tables by summing harmonics read from one precomputed sine cycle, storing the
 * running sum each time the harmonic number reaches a power of two. That yields all band-limited
 * levels in one pass per position. Each shape is then scaled by a single peak over all its levels,
 * and only afterwards are the wrap entries copied, so they match their scaled originals.
 * KickTables::sample reads the result back, blending between positions, levels and shapes.
 */
#include "synth/runtime/resources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "synth/runtime/interpolate.h"

namespace zendri_synth {

namespace {

constexpr double kPi = 3.14159265358979323846;

// sin(2 pi j / n) for j = 0 .. n-1. Harmonic k of position i is read at
// (k * i) mod n, so every series term is as exact as one sine.
std::vector<double> cycle(int n) {
  std::vector<double> s(n);
  for (int j = 0; j < n; ++j) s[j] = std::sin(2.0 * kPi * j / n);
  return s;
}

// Squared sinc that tapers the series so the partial sums ring less.
double taper(int k, double width) {
  // k must not be 0, which would divide 0 by 0. At k = width the factor is practically 0.
  const double a = k * kPi / width;
  const double s = std::sin(a) / a;
  return s * s;
}

}  // namespace

ControlTables::ControlTables() {
  const double rates[kRates] = {44100.0, 48000.0, 96000.0};
  for (int r = 0; r < kRates; ++r) {
    const double fs = rates[r];
    for (int i = 0; i <= 2048; ++i) {
      // The cap keeps the tangent's argument at or below 0.45 pi, short of the pole at pi / 2. At
      // 44100 it is 19845 Hz and flattens the last entries; at 48000 it is 21600 Hz and is not
      // reached.
      const double hz = std::min(20.0 * std::pow(1000.0, i / 2048.0), 0.45 * fs);
      frequency[r][i] = std::tan(kPi * hz / fs);
    }
  }
  for (int i = 0; i <= 512; ++i) damping[i] = 2.0 / std::pow(20.0, i / 512.0);
  for (int i = 0; i < 2048; ++i) sine[i] = static_cast<float>(std::sin(2.0 * kPi * i / 2048.0));
  sine[2048] = sine[0];
  // Entry 0 is 0.001, not silence; entry 1024 is -30 dB, about 0.0316.
  for (int i = 0; i <= 2048; ++i) level[i] = static_cast<float>(std::pow(10.0, 3.0 * i / 2048.0 - 3.0));
  for (int i = 0; i <= 1024; ++i) pitch_ratio[i] = std::pow(2.0, (4.6 * i / 1024.0 - 2.3) / 12.0);
}

KickTables::KickTables() {
  constexpr int kSource = 4096;  // samples of one source cycle
  const std::vector<double> s = cycle(kSource);
  std::vector<double> clipped(kSource), driven(kSource);
  for (int n = 0; n < kSource; ++n) {
    // Both waves are odd functions of the sine, which is what leaves only odd sine harmonics to
    // compute below.
    clipped[n] = std::clamp(12.0 * s[n], -1.0, 1.0);
    driven[n] = std::clamp(5.0 * (s[n] + 0.65 * std::sin(9.0 * s[n])), -1.0, 1.0);
  }
  // Sine-series coefficients of the odd harmonics; even ones vanish by symmetry.
  double b[2][257] = {};
  for (int h = 1; h <= 255; h += 2) {
    double sum_clipped = 0.0, sum_driven = 0.0;
    for (int n = 0; n < kSource; ++n) {
      const double w = s[(static_cast<int64_t>(h) * n) % kSource];
      sum_clipped += clipped[n] * w;
      sum_driven += driven[n] * w;
    }
    // 2 / kSource normalises the Fourier sum. With width 1024 the taper stays mild: harmonic 255
    // keeps about 0.81 of its amplitude.
    const double t = taper(h, 1024.0) * 2.0 / kSource;
    b[0][h] = sum_clipped * t;
    b[1][h] = sum_driven * t;
  }
  for (int q = 0; q < 1024; ++q) {
    const float sine = static_cast<float>(s[4 * q]);
    double partial[2] = {0.0, 0.0};
    int level = 0;
    // Runs to 256 although the last odd harmonic is 255, because k = 256 triggers the store of
    // level 8.
    for (int k = 1; k <= 256; ++k) {
      if (k & 1) {
        const double w = s[(4 * static_cast<int64_t>(k) * q) % kSource];
        partial[0] += b[0][k] * w;
        partial[1] += b[1][k] * w;
      }
      if (k == 1 << level) {
        table[level][q][0] = sine;
        table[level][q][1] = static_cast<float>(partial[0]);
        table[level][q][2] = static_cast<float>(partial[1]);
        ++level;
      }
    }
  }
  // Shape 0 is already a unit sine and is skipped. The peak starts at 1, so scaling can only lower
  // a shape.
  for (int shape = 1; shape < kShapes; ++shape) {
    float peak = 1.0f;
    for (int l = 0; l < kLevels; ++l)
      for (int q = 0; q < 1024; ++q) peak = std::max(peak, std::fabs(table[l][q][shape]));
    for (int l = 0; l < kLevels; ++l)
      for (int q = 0; q < 1024; ++q)
        table[l][q][shape] = static_cast<float>(static_cast<double>(table[l][q][shape]) / peak);
  }
  for (int l = 0; l < kLevels; ++l)
    for (int shape = 0; shape < kShapes; ++shape) table[l][1024][shape] = table[l][0][shape];
}

float KickTables::sample(uint64_t phase, double ratio, float shape) const {
  // Octaves of headroom between the fundamental and 0.45 fs; a ratio that is
  // not a positive number gets none rather than an undefined level.
  double d = std::log2(0.45 / ratio);
  // The negated test also catches the NaN that a negative ratio produces.
  if (!(d > 0.0)) d = 0.0;
  // A ratio of 0 gives infinity, which must be capped before the cast to int.
  if (d > 9.0) d = 9.0;
  const int upper = std::min(static_cast<int>(std::floor(d)), kLevels - 1);
  const int lower = std::max(upper - 1, 0);
  // For d = 3.5 this blends levels 2 and 3 equally. As d nears 4, beta nears 1, and at 4 level 3
  // becomes the lower one with beta 0, so a pitch sweep crosses levels without a jump. At d = 9
  // beta is 1 and level 8 is used alone.
  const double beta = std::min(d - upper, 1.0);

  // The top 10 bits select the position and the next 32 bits give the fraction; q + 1 reaches at
  // most 1024, the repeated entry.
  const uint32_t q = static_cast<uint32_t>(phase >> 54);
  const double phi = static_cast<double>(static_cast<uint32_t>(phase >> 22)) * 0x1p-32;

  const int first = shape < 0.5f ? 0 : 1;
  const double gamma = shape < 0.5f ? 2.0 * shape : 2.0 * shape - 1.0;
  auto at_level = [&](int level, int s) {
    return lerp(table[level][q][s], table[level][q + 1][s], phi);
  };
  auto blended = [&](int s) {
    const double low = at_level(lower, s);
    return lerp(low, at_level(upper, s), beta);
  };
  const double a = blended(first);
  return static_cast<float>(lerp(a, blended(first + 1), gamma));
}

Resources::Resources() {
  constexpr int kCycle = 2048;
  constexpr int kHarmonics = 512;
  const std::vector<double> s = cycle(kCycle);
  std::vector<double> sigma(kHarmonics + 1);
  for (int k = 1; k <= kHarmonics; ++k) sigma[k] = taper(k, 512.0);

  for (int i = 0; i < kCycle; ++i) {
    double saw = 0.0, triangle = 0.0, square = 0.0, soft = 0.0;
    int level = 0;
    for (int k = 1; k <= kHarmonics; ++k) {
      const double d = sigma[k] * s[(k * i) % kCycle];
      saw += d / k;
      soft += d / (static_cast<double>(k) * k);
      if (k & 1) {
        square += d / k;
        // Harmonics 1, 5, 9 are added and 3, 7, 11 subtracted.
        triangle += (k % 4 == 1 ? d : -d) / (static_cast<double>(k) * k);
      }
      if (k == 1 << level) {
        float* out = wave[level][i];
        out[0] = static_cast<float>(2.0 / kPi * saw);
        out[1] = static_cast<float>(8.0 / (kPi * kPi) * triangle);
        out[2] = static_cast<float>(4.0 / kPi * square);
        out[3] = static_cast<float>(1.5 * soft);
        ++level;
      }
    }
  }
  // Every shape peaks at exactly 1 over all levels.
  for (int shape = 0; shape < kWaveShapes; ++shape) {
    // Starting from 0 lets a shape that peaks below 1 be raised as well.
    float peak = 0.0f;
    for (int l = 0; l < kWaveLevels; ++l)
      for (int i = 0; i < kCycle; ++i) peak = std::max(peak, std::fabs(wave[l][i][shape]));
    for (int l = 0; l < kWaveLevels; ++l)
      for (int i = 0; i < kCycle; ++i)
        wave[l][i][shape] = static_cast<float>(static_cast<double>(wave[l][i][shape]) / peak);
  }
  for (int l = 0; l < kWaveLevels; ++l)
    for (int shape = 0; shape < kWaveShapes; ++shape) wave[l][kCycle][shape] = wave[l][0][shape];
  // Must come last, so that the spare level receives scaled values and the wrap entry.
  std::memcpy(wave[kWaveLevels], wave[kWaveLevels - 1], sizeof wave[kWaveLevels]);
  // Position 512 is a quarter cycle, the crest of the square's lone first harmonic.
  sine_gain = 1.0f / wave[0][512][2];
}

}  // namespace zendri_synth
