// The process-wide read-only tables of the synth engine: band-limited wave
// tables, the control tables of filters, LFOs and modulation, and the shaped
// kick/driven tables. Built once off the audio thread, then only read, by any
// number of threads without locks. Every lookup on the audio thread is one or
// two linear interpolations; each table has one spare entry for that.
#pragma once

#include <cstdint>

namespace zendri_synth {

struct ControlTables {
  static constexpr int kRates = 3;  // 44100, 48000, 96000, in that order

  // Pre-warped state-variable cutoff tan(pi * min(20 * 1000^(i/2048), 0.45 fs) / fs).
  double frequency[kRates][2049];
  // 1/Q for Q = 0.5 * 20^(i/512).
  double damping[513];
  // One cycle of a sine; entry 2048 repeats entry 0.
  float sine[2049];
  // -60 dB .. 0 dB in equal decibel steps, as linear gains.
  float level[2049];
  // Frequency ratios for -2.3 .. +2.3 semitones.
  double pitch_ratio[1025];

  ControlTables();

  // Row of `frequency` for a sample rate: 44100 the first, 48000 the second,
  // any other the third.
  static int rate_index(double sample_rate) {
    return sample_rate == 44100.0 ? 0 : sample_rate == 48000.0 ? 1 : 2;
  }
};

struct KickTables {
  static constexpr int kLevels = 9;      // level l holds harmonics 1 .. 2^l
  static constexpr int kPositions = 1025;  // position 1024 repeats position 0
  static constexpr int kShapes = 3;      // sine, clipped sine, driven wave

  float table[kLevels][kPositions][kShapes];

  KickTables();

  // One sample at `phase` (a full cycle is 2^64) for a fundamental of `ratio`
  // times the sample rate, morphing sine -> clipped sine -> driven wave as
  // `shape` goes 0 -> 1; the band limit follows the pitch.
  float sample(uint64_t phase, double ratio, float shape) const;
};

struct Resources {
  static constexpr int kWaveLevels = 10;     // level l holds harmonics 1 .. 2^l
  static constexpr int kWavePositions = 2049;  // position 2048 repeats position 0
  static constexpr int kWaveShapes = 4;      // saw, triangle, square, soft

  // Levels 0 .. kWaveLevels - 1, then one spare level, a copy of the top
  // one: the vector kernels read a slot's upper band level unconditionally
  // and discard it where the two levels are one, so at the top level that
  // read lands here, inside the table.
  float wave[kWaveLevels + 1][kWavePositions][kWaveShapes];
  // Makes level 0 of the square a unit sine.
  float sine_gain;
  ControlTables control;
  KickTables kick;

  // Builds every table; takes a noticeable time, never call it on the audio thread.
  Resources();
};

}  // namespace zendri_synth
