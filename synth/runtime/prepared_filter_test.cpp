/*
 * Checks the prepared filter at three depths: its derived numbers and status codes, the frequency
 * response it gives inside a real voice, and the absence of allocations in parameter changes and
 * other calls made while rendering. The response test measures impulse responses through a voice
 * rig and compares their spectrum with the analog formula, so it covers the tables, the positions
 * and the weights together.
 */
#include "synth/runtime/prepared_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "synth/runtime/parameter_ramp.h"
#include "synth/runtime/records.h"
#include "synth/runtime/source_settings.h"
#include "synth/runtime/voice_rig.h"
#include "tests/support/alloc_trap.h"

using namespace zendri_synth;
using zendri_synth::dsp::PreparedFilter;

namespace {

// Built on the first call and kept, so the pointer comparisons below see the same tables that the
// filters were given.
const ControlTables& tables() {
  static const auto t = std::make_unique<ControlTables>();
  return *t;
}

}  // namespace

TEST(PreparedFilter, PositionsWeightsAndGlide) {
  FilterSettings s;
  s.cutoff = 20.0;
  EXPECT_EQ(PreparedFilter(s, tables(), 48000).cutoff_position, 0.0f);
  s.cutoff = 20000.0;
  EXPECT_EQ(PreparedFilter(s, tables(), 48000).cutoff_position, 1.0f);
  PreparedFilter f(FilterSettings{}, tables(), 96000);
  // The default Q is 0.7071: ln(1.4142) / ln(20) = 0.3466 / 2.9957 = 0.1157.
  EXPECT_NEAR(f.resonance_position, 0.1157, 1e-4);
  EXPECT_EQ(f.glide_frames, 480u);
  // 44100 * 0.005 is 220.5 and rounds up to 221, while 48000 gives exactly 240 and must not gain a
  // frame.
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
  // A fractional mode and a cutoff below 20 Hz are refused with 2. Id 1792 has a valid value but
  // is no filter parameter, hence 7; 2565 fails on its value before its id is looked at, hence 2.
  EXPECT_EQ(f.parameter(1025, 1.5), 2u);
  EXPECT_EQ(f.parameter(1026, 19.0), 2u);
  EXPECT_EQ(f.parameter(1792, 0.5), 7u);
  EXPECT_EQ(f.parameter(2565, 0.0), 2u);
  EXPECT_EQ(f.settings, before.settings);
  EXPECT_EQ(f.cutoff_position, before.cutoff_position);

  // 20 * sqrt(1000) Hz, so ln(31.62) / ln(1000) = 0.5.
  EXPECT_EQ(f.parameter(1026, 632.4555320336759), 0u);  // halfway in decades
  EXPECT_NEAR(f.cutoff_position, 0.5f, 1e-6);
  EXPECT_EQ(f.parameter(1027, 10.0), 0u);
  EXPECT_EQ(f.resonance_position, 1.0f);
  EXPECT_EQ(f.parameter(1028, 0.25), 0u);
  EXPECT_EQ(f.key_tracking, 0.25f);
}

// The positions and tables, run through the voices' own state-variable
// filter, give the analog prototype (bilinear with pre-warping) at the asked
// cutoff and Q: 1 / (1 - W^2 + j k W), W = tan(pi f / fs) / tan(pi fc / fs).
TEST(PreparedFilter, VoiceFilterRealisesTheAnalogPrototype) {
  struct Case {
    double rate, cutoff, q;
  };
  const Resources& resources = test::shared_resources();
  for (const Case& c : {Case{48000, 1000, 0.7071067811865476}, Case{44100, 5000, 4.0}, Case{96000, 150, 1.5},
                        Case{48000, 12000, 0.5}}) {
    // Long enough for the slowest case to die out: 150 Hz at Q 1.5 and 96 kHz decays by about
    // exp(-0.0033) a sample, so the sums below miss nothing that matters.
    constexpr int kLength = 1 << 15;
    std::vector<double> response[3];
    for (uint32_t mode = 0; mode < 3; ++mode) {
      state::Patch patch = state::init_patch();
      const std::pair<uint32_t, double> values[] = {{1024, 1.0}, {1025, double(mode)}, {1026, c.cutoff},
                                                    {1027, c.q},  {1028, 0.0}};
      for (const auto& [id, value] : values) ASSERT_EQ(state::set_parameter(patch, id, value), 0);
      // Without routes, and with key tracking at 0, the cutoff stays where the case puts it.
      patch.route_count = 0;
      test::VoiceRig rig(resources, patch, c.rate);
      ASSERT_TRUE(rig.ok);
      auto voice = std::make_unique<dsp::Voice>();
      rig.start(*voice, 60, Performance{});
      const dsp::Voice::FilterInputs unit{1.0, 0.0, 0.0, 60.0, 0.0, 0.0};
      response[mode].resize(kLength);
      for (int n = 0; n < kLength; ++n) {
        // A unit impulse, so the output is the impulse response itself.
        const float x = n == 0 ? 1.0f : 0.0f;
        response[mode][n] = voice->filter_step({x, x}, unit, 1.0f, rig.filter, 1.0f).left;
      }
    }
    const double gc = std::tan(M_PI * c.cutoff / c.rate);
    for (double ratio : {0.25, 0.5, 1.0, 2.0, 3.0}) {
      const double hz = c.cutoff * ratio;
      // Skips points near or above half the rate. Only the 12 kHz case is affected: its limit is
      // 21.6 kHz, which drops the ratios 2 and 3.
      if (hz >= 0.45 * c.rate) continue;
      std::complex<double> h[3] = {};
      for (int n = 0; n < kLength; ++n) {
        // One bin of a Fourier transform at hz, summed for the three modes in one pass.
        const std::complex<double> z = std::polar(1.0, -2 * M_PI * hz / c.rate * n);
        for (int m = 0; m < 3; ++m) h[m] += response[m][n] * z;
      }
      const double w = std::tan(M_PI * hz / c.rate) / gc;
      const std::complex<double> den(1 - w * w, w / c.q);
      const std::complex<double> j(0, 1);
      // At the cutoff w is 1 and den is j / Q, so all three magnitudes equal Q, for example 4 in
      // the second case.
      const double expected[3] = {std::abs(1.0 / den), std::abs(j * w / den), std::abs(w * w / den)};
      for (int m = 0; m < 3; ++m)
        EXPECT_NEAR(std::abs(h[m]), expected[m], 1e-3 * expected[m]) << c.cutoff << " " << ratio << " mode " << m;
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
  // Comes after the tables and settings, whose construction may allocate, so that the count covers
  // the loop alone.
  zendri::test::AllocTrap trap;
  for (int i = 0; i < 100; ++i) {
    // The second call takes the path of an id that the filter does not handle.
    sink += static_cast<float>(f.parameter(1026, 100.0 + i) + f.parameter(1792, 0.5));
    sink += static_cast<float>(set_source_parameter(sources, 261, -i * 0.5) + set_lfo_parameter(lfos, 1538, 1 + i * 0.1));
    ramp.set(i, 100 * i, 10);
    sink += static_cast<float>(ramp.at(100 * i + 5));
    sink += kick->sample(uint64_t(i) << 56, 0.001 * i, 0.01f * i);
    sink += static_cast<float>(zs_v1_validate_transport(&segment, 1, 64, 48000));
  }
  EXPECT_EQ(trap.count(), 0u);
  // Reading the sum keeps the results of the loop in use.
  EXPECT_TRUE(std::isfinite(sink));
}
