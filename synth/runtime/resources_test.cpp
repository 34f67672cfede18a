/*
 * Checks the tables against arrays computed independently by a Python script, then checks
 * KickTables::sample against the tables themselves. The suite setup builds Resources once, runs
 * the script, collects the scaling peaks from its output and loads its raw files into static
 * vectors that the tests only read. Each comparison with the reference first asserts the vector's
 * size, because a failed load leaves it empty.
 */
#include "synth/runtime/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

using zendri_synth::KickTables;
using zendri_synth::Resources;

namespace {

// Reads exactly count values in the machine's own byte order. A missing or short file sets the
// stream's fail state and yields an empty vector, which the callers' size checks turn into a test
// failure.
template <typename T>
std::vector<T> read_raw(const std::filesystem::path& path, std::size_t count) {
  std::vector<T> values(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) values.clear();
  return values;
}

// The tables built once, beside numpy's reference of the same construction.
class SharedTables : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is why everything it fills is static.
  static void SetUpTestSuite() {
    tables_ = std::make_unique<Resources>();
    const zendri::test::TempDir scratch;
    const std::filesystem::path& dir = scratch.path();
    const std::string command = "/usr/bin/python3 " + zendri::test::shell_source_path("tools/synth_tables_reference.py") + " " + dir.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    double peak = 0;
    while (std::fscanf(pipe, "%lf", &peak) == 1) peaks_.push_back(peak);
    // pclose waits for the script to exit, so the files are read only after it has finished
    // successfully, and while the scratch directory object is still alive.
    ASSERT_EQ(pclose(pipe), 0);
    // The wave and kick references hold 2048 and 1024 positions, without the repeated entry or the
    // spare level; the control reference includes its end entries.
    wave_ = read_raw<float>(dir / "wave.f32", 10 * 2048 * 4);
    kick_ = read_raw<float>(dir / "kick.f32", 9 * 1024 * 3);
    control_ = read_raw<double>(dir / "control.f64", 3 * 2049 + 513 + 2049 + 2049 + 1025);
  }
  static void TearDownTestSuite() { tables_.reset(); }

  static std::unique_ptr<Resources> tables_;
  static std::vector<double> peaks_;
  static std::vector<float> wave_, kick_;
  static std::vector<double> control_;
};

std::unique_ptr<Resources> SharedTables::tables_;
std::vector<double> SharedTables::peaks_;
std::vector<float> SharedTables::wave_, SharedTables::kick_;
std::vector<double> SharedTables::control_;

constexpr double kPi = 3.14159265358979323846;

TEST_F(SharedTables, WaveTablesMatchTheReference) {
  ASSERT_EQ(wave_.size(), 10u * 2048 * 4);
  ASSERT_EQ(peaks_.size(), 6u);
  // Scaling peaks as the construction gives them.
  const double expected_peaks[6] = {1.1529830, 0.9973850, 1.2732235, 1.6513455, 1.2717602, 1.3100795};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(peaks_[i], expected_peaks[i], 1e-6) << i;

  const Resources& r = *tables_;
  double worst = 0;
  // The reference is flat, with the shape varying fastest: level 1, position 0, shape 2 is element
  // 8194.
  for (int l = 0; l < 10; ++l)
    for (int i = 0; i < 2048; ++i)
      for (int s = 0; s < 4; ++s) worst = std::max(worst, std::fabs(double(r.wave[l][i][s]) - wave_[(l * 2048 + i) * 4 + s]));
  EXPECT_LT(worst, 2e-7);

  for (int s = 0; s < 4; ++s) {
    float lowest = 0, highest = 0;
    for (int l = 0; l < 10; ++l) {
      EXPECT_EQ(r.wave[l][2048][s], r.wave[l][0][s]);
      for (int i = 0; i <= 2048; ++i) {
        lowest = std::min(lowest, r.wave[l][i][s]);
        highest = std::max(highest, r.wave[l][i][s]);
      }
    }
    EXPECT_GE(lowest, -1.0f);
    EXPECT_LE(highest, 1.0f);
    // Exact comparison works because the largest sample was divided by its own magnitude. Either
    // sign may hold the peak.
    EXPECT_TRUE(lowest == -1.0f || highest == 1.0f) << s;
  }
  // The spare level above the top one, which the vector kernels read and
  // discard, holds the top level again: real samples, never stray bytes.
  EXPECT_EQ(std::memcmp(r.wave[Resources::kWaveLevels], r.wave[Resources::kWaveLevels - 1], sizeof r.wave[0]), 0);
  // Exactly 1 because the square's peak over all levels is the crest of level 0, so scaling
  // already made that level a unit sine.
  EXPECT_EQ(r.sine_gain, 1.0f);
  for (int i = 0; i < 2048; ++i) ASSERT_NEAR(r.wave[0][i][2] * r.sine_gain, std::sin(2 * kPi * i / 2048), 2e-7) << i;
}

TEST_F(SharedTables, KickTablesMatchTheReference) {
  ASSERT_EQ(kick_.size(), 9u * 1024 * 3);
  const KickTables& k = tables_->kick;
  double worst = 0;
  for (int l = 0; l < 9; ++l)
    for (int q = 0; q < 1024; ++q)
      for (int s = 0; s < 3; ++s) worst = std::max(worst, std::fabs(double(k.table[l][q][s]) - kick_[(l * 1024 + q) * 3 + s]));
  EXPECT_LT(worst, 2e-7);
  // The reference has no position 1024, so the wrap entry is compared with position 0 instead.
  for (int l = 0; l < 9; ++l)
    for (int s = 0; s < 3; ++s) EXPECT_EQ(k.table[l][1024][s], k.table[l][0][s]);
}

TEST_F(SharedTables, ControlTablesMatchTheReference) {
  ASSERT_EQ(control_.size(), 3u * 2049 + 513 + 2049 + 2049 + 1025);
  const auto& c = tables_->control;
  const double* ref = control_.data();
  // The tolerance is relative here and for the level table, whose values span orders of magnitude;
  // the other tables use absolute limits. The 6e-8 limits sit just above 2^-24, the relative
  // rounding error of a float.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i <= 2048; ++i) ASSERT_NEAR(c.frequency[r][i], ref[r * 2049 + i], 1e-12 * ref[r * 2049 + i]) << r << " " << i;
  // ref walks through the tables in file order, so each advance must equal the length of the table
  // just compared.
  ref += 3 * 2049;
  for (int i = 0; i <= 512; ++i) ASSERT_NEAR(c.damping[i], ref[i], 1e-14) << i;
  ref += 513;
  for (int i = 0; i <= 2048; ++i) ASSERT_NEAR(c.sine[i], ref[i], 6e-8) << i;
  ref += 2049;
  for (int i = 0; i <= 2048; ++i) ASSERT_NEAR(c.level[i], ref[i], 6e-8 * ref[i]) << i;
  ref += 2049;
  for (int i = 0; i <= 1024; ++i) ASSERT_NEAR(c.pitch_ratio[i], ref[i], 1e-14) << i;

  // Telling values.
  EXPECT_NEAR(c.frequency[0][0], 0.00142476, 1e-8);
  // The 0.45 fs cap, 19845 Hz, falls between entries 2045 (about 19799 Hz) and 2046 (about 19866
  // Hz uncapped), so the table is flat from 2046 on.
  EXPECT_NEAR(c.frequency[0][2046], 6.31375, 1e-5);
  EXPECT_EQ(c.frequency[0][2046], c.frequency[0][2048]);
  EXPECT_LT(c.frequency[0][2045], c.frequency[0][2046]);
  EXPECT_DOUBLE_EQ(c.frequency[1][2048], std::tan(kPi * 20000 / 48000));
  EXPECT_DOUBLE_EQ(c.frequency[2][2048], std::tan(kPi * 20000 / 96000));
  EXPECT_EQ(c.damping[0], 2.0);
  EXPECT_DOUBLE_EQ(c.damping[512], 0.1);
  EXPECT_EQ(c.level[0], 0.001f);
  EXPECT_EQ(c.level[2048], 1.0f);
  EXPECT_EQ(c.sine[2048], c.sine[0]);
  EXPECT_NEAR(c.pitch_ratio[1024], 1.14208, 1e-5);
  EXPECT_EQ(zendri_synth::ControlTables::rate_index(44100), 0);
  EXPECT_EQ(zendri_synth::ControlTables::rate_index(48000), 1);
  EXPECT_EQ(zendri_synth::ControlTables::rate_index(96000), 2);
}

TEST_F(SharedTables, KickSampleMorphsShapesAndFollowsThePitch) {
  const KickTables& k = tables_->kick;
  constexpr uint64_t kStep = uint64_t{1} << 54;  // one table position
  // Shape 0 is a sine at every pitch (within linear interpolation of 1024 points).
  for (double ratio : {0.6, 0.45, 0.01, 1e-4, 0.0}) {
    // Visits 27 phases per ratio: the last lies near position 962, and the next, near 999, is past
    // the limit of 987, so the loop ends before the 64-bit phase wraps.
    for (uint64_t phase = 12345; phase < ~uint64_t{0} - (kStep * 37); phase += kStep * 37 + 999999937ull) {
      const double angle = 2 * kPi * (double(phase) / 18446744073709551616.0);
      // Linear interpolation over 1024 points can miss a sine by (2 pi / 1024)^2 / 8, about
      // 4.7e-6.
      ASSERT_NEAR(k.sample(phase, ratio, 0.0f), std::sin(angle), 5e-6) << ratio;
    }
  }
  struct Case {
    double ratio;
    int lower, upper;
    double beta;
  };
  // The expected levels follow from log2(0.45 / ratio). 0.9 gives -1, raised to 0; 0.45 / 4096
  // gives 12, cut to 9; 0.45 / 256 gives exactly 8, where beta is 0 and level 7 alone is heard.
  const Case cases[] = {
      {0.45, 0, 0, 0.0}, {0.9, 0, 0, 0.0}, {0.45 / 512, 7, 8, 1.0}, {0.45 / 4096, 7, 8, 1.0},
      {0.45 / 256, 7, 8, 0.0}, {0.45 / std::pow(2.0, 3.5), 2, 3, 0.5}};
  for (const Case& c : cases) {
    // Position 1023 makes the interpolation read the repeated entry 1024.
    for (uint64_t q : {0u, 100u, 1023u}) {
      const uint64_t at = q * kStep;
      const uint64_t half = at + kStep / 2;
      const uint64_t next = q + 1;
      // Repeats the level blend straight from the table, using the case's expected levels rather
      // than anything sample computes.
      auto level_value = [&](int s, uint64_t pos) {
        return k.table[c.lower][pos][s] + c.beta * (k.table[c.upper][pos][s] - k.table[c.lower][pos][s]);
      };
      EXPECT_NEAR(k.sample(at, c.ratio, 1.0f), level_value(2, q), 1e-6) << c.ratio << " " << q;
      EXPECT_NEAR(k.sample(at, c.ratio, 0.5f), level_value(1, q), 1e-6) << c.ratio << " " << q;
      // Shape 0.75 lies halfway between the clipped sine at 0.5 and the driven wave at 1.
      const double midway = 0.5 * (level_value(1, q) + level_value(2, q));
      EXPECT_NEAR(k.sample(at, c.ratio, 0.75f), midway, 1e-6);
      const double between = 0.5 * (level_value(2, q) + level_value(2, next));
      EXPECT_NEAR(k.sample(half, c.ratio, 1.0f), between, 1e-6);
    }
  }
}

}  // namespace
