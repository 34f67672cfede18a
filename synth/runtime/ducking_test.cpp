/*
 * Checks the ducking stage against an independent per-sample model, and its handling of events,
 * jumps, bypass and refused input. Most tests feed constant signals of 1.0, so an output sample
 * directly shows the gain applied at that frame.
 */
#include "synth/runtime/ducking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/runtime/test_events.h"

using namespace zendri_synth;
using ducking::Dsp;
using ducking::Stage;

namespace {

state::Patch ducking_patch(double amount, double recovery = 180.0, double attack = 3.0, double sensitivity = -30.0) {
  state::Patch p = state::init_patch();
  state::set_parameter(p, 2560, 1.0);
  state::set_parameter(p, 2561, amount);
  state::set_parameter(p, 2562, recovery);
  state::set_parameter(p, 2563, attack);
  state::set_parameter(p, 2564, sensitivity);
  return p;
}

// Straight from the formulas: the gain after n frames of a constant
// sidechain level s, starting from rest.
double expected_gain(double s, unsigned n, double fs, double amount, double attack, double recovery,
                     double sensitivity) {
  // The formulas are written out again rather than taken from Dsp, so an error in its derived
  // coefficients shows up as a difference.
  auto k = [fs](double ms) { return -std::expm1(-1000.0 / (ms * fs)); };
  const double T = std::pow(10.0, sensitivity / 20.0), D = 1.0 - std::pow(10.0, -amount / 20.0);
  double e = 0.0, g = 1.0;
  for (unsigned i = 0; i < n; ++i) {
    e += (s - e) * (s > e ? k(0.5) : k(20.0));
    const double x = std::min(std::max((e - T) / (3.0 * T), 0.0), 1.0);
    const double t = 1.0 - D * x * x * (3.0 - 2.0 * x);
    g += (t - g) * (t < g ? k(attack) : k(recovery));
    // Repeats the snap to unity in Dsp, as the comparison tolerance is only 1e-12.
    if (1.0 - g < 1e-9) g = 1.0;
  }
  return g;
}

}  // namespace

TEST(Ducking, DisabledStageLeavesTheBlockBitIdentical) {
  Stage stage(48000.0);
  stage.configure(state::init_patch());
  // The non-finite samples prove that the bypassed stage skips processing: process_channels()
  // would have zeroed and counted them even at unity gain.
  std::vector<float> l = {0.5f, NAN, INFINITY, -1.0f}, r = {0.25f, 1.0f, -2.0f, NAN};
  const std::vector<float> side(4, 1.0f);
  stage.process(l.data(), r.data(), 4, side.data(), side.data(), nullptr, 0, nullptr, 0);
  EXPECT_EQ(l[0], 0.5f);
  EXPECT_TRUE(std::isnan(l[1]));
  EXPECT_TRUE(std::isinf(l[2]));
  EXPECT_TRUE(std::isnan(r[3]));
  EXPECT_EQ(stage.minimum_gain(), 1.0);
  EXPECT_TRUE(stage.input_present());
  EXPECT_EQ(stage.faults(), 0u);
}

TEST(Ducking, SteadyGainAndTrajectoryFollowTheFormulas) {
  struct Case {
    double amount, level;
    // The steady gains are 10^(-6/20) and 10^(-36/20), reached once the level exceeds four times
    // the threshold, about 0.126. Level 0.06 lies inside the knee, where 12 dB settles near 0.84.
    double steady;  // 0: none expected
  } cases[] = {{6.0, 0.02, 0.0}, {6.0, 0.2, 0.501187}, {36.0, 1.0, 0.0158489}, {12.0, 0.06, 0.0}};
  for (const Case& c : cases) {
    Stage stage(48000.0);
    stage.configure(ducking_patch(c.amount));
    // 4096 frames are about 85 ms, some 28 attack time constants, so the gain has settled.
    const unsigned n = 4096;
    std::vector<float> l(n, 1.0f), r(n, 1.0f), side(n, static_cast<float>(c.level));
    stage.process(l.data(), r.data(), n, side.data(), side.data(), nullptr, 0, nullptr, 0);
    // Rounds the level through float as the sidechain buffer does; the double value would miss the
    // tolerance.
    const double want = expected_gain(double(float(c.level)), n, 48000.0, c.amount, 3.0, 180.0, -30.0);
    EXPECT_NEAR(stage.dsp().gain(), want, 1e-12);
    EXPECT_NEAR(l[n - 1], float(want), 1e-6);
    if (c.steady > 0.0) {
      EXPECT_NEAR(want, c.steady, 1e-5);
    }
    if (c.level <= 0.0316) {
      EXPECT_EQ(stage.dsp().gain(), 1.0);  // at or below the threshold
    }
  }
}

TEST(Ducking, EventsAndSegmentsCutTheBlock) {
  Stage stage(48000.0);
  stage.configure(ducking_patch(12.0));
  const unsigned n = 2048;
  std::vector<float> l(n, 1.0f), r(n, 1.0f), side(n, 1.0f);
  // Attack 60 ms is refused; a jump at frame 1000 resets the duck; an
  // all-sound-off at 1500 likewise; disabling at 1800 glides back up.
  ZS_Event events[3] = {test::parameter(2563, 60.0, 500), test::scope(ZS_EVENT_ALL_SOUND_OFF, 0, 16, 16),
                        test::parameter(2560, 0.0, 1800)};
  // Keeps the events in ascending frame order: 500, 1500, 1800.
  events[1].frame = 1500;
  ZS_TransportSegment segments[2] = {test::segment(0), test::segment(1000)};
  segments[1].flags |= ZS_TRANSPORT_JUMP;
  stage.process(l.data(), r.data(), n, side.data(), side.data(), events, 3, segments, 2);
  EXPECT_EQ(stage.dsp().setting(ducking::kAttack), 3.0);
  // 12 dB of ducking settles at about 0.251, which also explains the 0.26 limit below.
  EXPECT_LT(l[999], 0.3f);
  EXPECT_GT(l[1000], 0.99f);  // the detector restarted at the jump
  EXPECT_LT(l[1499], 0.3f);
  EXPECT_GT(l[1500], 0.99f);
  EXPECT_LT(stage.minimum_gain(), 0.26);
  EXPECT_EQ(stage.dsp().setting(ducking::kBypass), 1.0);
  // The 5 ms glide has a time constant of 240 samples, so about one of them fits between frame
  // 1800 and the end.
  EXPECT_GT(l[n - 1], l[1801]);
}

TEST(Ducking, RefusedCallsAndNonFiniteSamplesCount) {
  Dsp dsp;
  EXPECT_EQ(dsp.prepare(7999.0), 0u);
  EXPECT_EQ(dsp.prepare(96000.0), 1u);
  // Bypass takes only 0 or 1, and index 5 is past the last setting.
  EXPECT_EQ(dsp.set(4, 0.5), 0u);
  EXPECT_EQ(dsp.set(5, 0.0), 0u);
  EXPECT_EQ(dsp.set(4, 0.0), 1u);
  float l[4] = {1, 1, NAN, 1}, r[4] = {1, 1, 1, 1};
  const float side[4] = {NAN, 0, 0, 0};
  EXPECT_EQ(dsp.process_channels(l, r, 1, side, nullptr, 4), 0u);
  // The frame count is refused before any buffer is read, so four-element arrays are enough here.
  EXPECT_EQ(dsp.process_channels(l, r, 1, nullptr, nullptr, 9000), 0u);
  EXPECT_EQ(dsp.faults(), 2u);
  // The same array feeds both sidechain inputs, so its single NaN counts twice.
  EXPECT_EQ(dsp.process_channels(l, r, 1, side, side, 4), 1u);
  EXPECT_EQ(l[2], 0.0f);
  EXPECT_EQ(dsp.faults(), 5u);  // two refused calls, two NaN sidechain samples, one output sample
}
