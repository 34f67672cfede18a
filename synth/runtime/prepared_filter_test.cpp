#include "synth/runtime/prepared_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "synth/runtime/parameter_ramp.h"
#include "synth/runtime/records.h"
#include "synth/runtime/source_settings.h"
#include "tests/support/alloc_trap.h"

using namespace zendri_synth;
using zendri_synth::dsp::PreparedFilter;

namespace {

const ControlTables& tables() {
  static const auto t = std::make_unique<ControlTables>();
  return *t;
}

// Linear lookup of a table of n + 1 entries at a normalized position.
double lookup(const double* table, int n, double position) {
  const double u = position * n;
  const int j = std::min(static_cast<int>(u), n - 1);
  return table[j] + (u - j) * (table[j + 1] - table[j]);
}

}  // namespace

TEST(PreparedFilter, PositionsWeightsAndGlide) {
  FilterSettings s;
  s.cutoff = 20.0;
  EXPECT_EQ(PreparedFilter(s, tables(), 48000).cutoff_position, 0.0f);
  s.cutoff = 20000.0;
  EXPECT_EQ(PreparedFilter(s, tables(), 48000).cutoff_position, 1.0f);
  PreparedFilter f(FilterSettings{}, tables(), 96000);
  EXPECT_NEAR(f.resonance_position, 0.1157, 1e-4);
  EXPECT_EQ(f.glide_frames, 480u);
  EXPECT_EQ(PreparedFilter(s, tables(), 44100).glide_frames, 221u);
  EXPECT_EQ(PreparedFilter(s, tables(), 48000).glide_frames, 240u);
  EXPECT_EQ(f.warp_table, tables().frequency[2]);
  EXPECT_EQ(PreparedFilter(s, tables(), 44100).warp_table, tables().frequency[0]);
  EXPECT_EQ(f.damping_table, tables().damping);

  EXPECT_EQ(f.parameter(1024, 0.0), 0u);
  EXPECT_EQ(std::vector<float>(f.weights, f.weights + 4), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(f.parameter(1025, 2.0), 0u);  // a mode change while off stays bypassed
  EXPECT_EQ(std::vector<float>(f.weights, f.weights + 4), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(f.parameter(1024, 1.0), 0u);
  EXPECT_EQ(std::vector<float>(f.weights, f.weights + 4), (std::vector<float>{0, 0, 1, 0}));
  EXPECT_EQ(f.parameter(1025, 1.0), 0u);
  EXPECT_EQ(std::vector<float>(f.weights, f.weights + 4), (std::vector<float>{0, 1, 0, 0}));

  const PreparedFilter before = f;
  EXPECT_EQ(f.parameter(1025, 1.5), 2u);
  EXPECT_EQ(f.parameter(1026, 19.0), 2u);
  EXPECT_EQ(f.parameter(1792, 0.5), 7u);
  EXPECT_EQ(f.parameter(2565, 0.0), 2u);
  EXPECT_EQ(f.settings, before.settings);
  EXPECT_EQ(f.cutoff_position, before.cutoff_position);

  EXPECT_EQ(f.parameter(1026, 632.4555320336759), 0u);  // halfway in decades
  EXPECT_NEAR(f.cutoff_position, 0.5f, 1e-6);
  EXPECT_EQ(f.parameter(1027, 10.0), 0u);
  EXPECT_EQ(f.resonance_position, 1.0f);
  EXPECT_EQ(f.parameter(1028, 0.25), 0u);
  EXPECT_EQ(f.key_tracking, 0.25f);
}

// The positions and tables, run through the voices' state-variable filter,
// give the analog prototype (bilinear with pre-warping) at the asked cutoff
// and Q: 1 / (1 - W^2 + j k W), W = tan(pi f / fs) / tan(pi fc / fs).
TEST(PreparedFilter, TablesRealiseTheAnalogPrototype) {
  struct Case {
    double rate, cutoff, q;
  };
  for (const Case& c : {Case{48000, 1000, 0.7071067811865476}, Case{44100, 5000, 4.0}, Case{96000, 150, 1.5},
                        Case{48000, 12000, 0.5}}) {
    FilterSettings s;
    s.cutoff = c.cutoff;
    s.resonance = c.q;
    const PreparedFilter f(s, tables(), c.rate);
    const double g = lookup(f.warp_table, 2048, f.cutoff_position);
    const double k = lookup(f.damping_table, 512, f.resonance_position);
    const double a1 = 1 / (1 + g * (g + k)), a2 = g * a1, a3 = g * a2;
    constexpr int kLength = 1 << 15;
    std::vector<double> low(kLength), band(kLength), high(kLength);
    double ic1 = 0, ic2 = 0;
    for (int n = 0; n < kLength; ++n) {
      const double x = n == 0 ? 1.0 : 0.0;
      const double t = x - ic2;
      const double b = a1 * ic1 + a2 * t;
      const double l = ic2 + a2 * ic1 + a3 * t;
      ic1 = 2 * b - ic1;
      ic2 = 2 * l - ic2;
      low[n] = l;
      band[n] = b;
      high[n] = x - k * b - l;
    }
    const double gc = std::tan(M_PI * c.cutoff / c.rate);
    for (double ratio : {0.25, 0.5, 1.0, 2.0, 3.0}) {
      const double hz = c.cutoff * ratio;
      if (hz >= 0.45 * c.rate) continue;
      std::complex<double> hl = 0, hb = 0, hh = 0;
      for (int n = 0; n < kLength; ++n) {
        const std::complex<double> z = std::polar(1.0, -2 * M_PI * hz / c.rate * n);
        hl += low[n] * z;
        hb += band[n] * z;
        hh += high[n] * z;
      }
      const double w = std::tan(M_PI * hz / c.rate) / gc;
      const std::complex<double> den(1 - w * w, w / c.q);
      const std::complex<double> j(0, 1);
      EXPECT_NEAR(std::abs(hl), std::abs(1.0 / den), 1e-3 * std::abs(1.0 / den)) << c.cutoff << " " << ratio;
      EXPECT_NEAR(std::abs(hb), std::abs(j * w / den), 1e-3 * std::abs(j * w / den)) << c.cutoff << " " << ratio;
      EXPECT_NEAR(std::abs(hh), std::abs(w * w / den), 1e-3 * std::abs(w * w / den)) << c.cutoff << " " << ratio;
    }
  }
}

// What runs on the audio thread allocates nothing.
TEST(PreparedFilter, AudioThreadCallsAllocateNothing) {
  const auto kick = std::make_unique<KickTables>();
  PreparedFilter f(FilterSettings{}, tables(), 48000);
  SourceSettings sources;
  LfosSettings lfos;
  dsp::ParameterRamp ramp;
  ZS_TransportSegment segment{};
  float sink = 0;
  zendri::test::AllocTrap trap;
  for (int i = 0; i < 100; ++i) {
    sink += static_cast<float>(f.parameter(1026, 100.0 + i) + f.parameter(1792, 0.5));
    sink += static_cast<float>(set_source_parameter(sources, 261, -i * 0.5) + set_lfo_parameter(lfos, 1538, 1 + i * 0.1));
    ramp.set(i, 100 * i, 10);
    sink += static_cast<float>(ramp.at(100 * i + 5));
    sink += kick->sample(uint64_t(i) << 56, 0.001 * i, 0.01f * i);
    sink += static_cast<float>(zs_v1_validate_transport(&segment, 1, 64, 48000));
  }
  EXPECT_EQ(trap.count(), 0u);
  EXPECT_TRUE(std::isfinite(sink));
}
