/*
 * Pins down the ramp arithmetic frame by frame, then what a reset of the automation block keeps
 * and drops. Most expected values are exact binary fractions, so they are compared for equality.
 */
#include "synth/runtime/parameter_ramp.h"

#include <gtest/gtest.h>

using zendri_synth::dsp::Automation;
using zendri_synth::dsp::ParameterRamp;

TEST(ParameterRamp, FirstFrameMovesAndTargetHoldsFromTheLastStep) {
  ParameterRamp ramp;
  ramp.set(1.0, 1000, 4);
  EXPECT_EQ(ramp.at(999), 0.0);
  EXPECT_EQ(ramp.at(1000), 0.25);
  EXPECT_EQ(ramp.at(1001), 0.5);
  EXPECT_EQ(ramp.at(1002), 0.75);
  EXPECT_EQ(ramp.at(1003), 1.0);
  EXPECT_EQ(ramp.at(5000), 1.0);
  EXPECT_EQ(ramp.point(999).covered, 0u);
  // The frame itself counts as covered: 1001 - 1000 + 1 = 2.
  EXPECT_EQ(ramp.point(1001).covered, 2u);
  EXPECT_EQ(ramp.point(4000).covered, 4u);
  EXPECT_EQ(ramp.point(1001).length, 4u);

  // A new target mid-ramp continues from the value rendered last.
  ramp.set(0.0, 1002, 2);
  EXPECT_EQ(ramp.start, 0.5);
  // From 0.5 toward 0 in two steps, the first frame gives 0.5 - 0.5 * 1/2 = 0.25.
  EXPECT_EQ(ramp.at(1002), 0.25);
  EXPECT_EQ(ramp.at(1003), 0.0);
}

TEST(ParameterRamp, FrameZeroAndShortLengths) {
  ParameterRamp ramp{0.2, 0.8, 0, 10};
  ramp.set(0.0, 0, 4);  // at frame 0 the old start is kept
  EXPECT_EQ(ramp.start, 0.2);
  // One of four steps from 0.2 to 0 leaves 0.2 - 0.05 = 0.15.
  EXPECT_DOUBLE_EQ(ramp.at(0), 0.15);

  // Lengths 0 and 1 both reach the target on the start frame itself.
  for (uint32_t length : {0u, 1u}) {
    ParameterRamp jump{0.0, 0.0, 0, 0};
    jump.set(3.0, 50, length);
    EXPECT_EQ(jump.at(49), 0.0) << length;
    EXPECT_EQ(jump.at(50), 3.0) << length;
  }
  // A ramp set at an earlier frame than its own start keeps its start too.
  ParameterRamp late{0.0, 1.0, 100, 4};
  late.set(2.0, 40, 2);
  EXPECT_EQ(late.start, 0.0);
  // Half of the way from 0 to 2, as the first of two steps.
  EXPECT_EQ(late.at(40), 1.0);
}

TEST(Automation, ResetClosesGesturesAndRestsTheRamps) {
  Automation a;
  a.gestures[3] = {77, 1};
  a.level.set(0.5, 100, 10);
  a.fade.set(0.0, 100, 240);
  a.changed[5] = 1;
  a.topology_pending = 1;
  a.commit_frame = 340;
  a.reset();
  EXPECT_EQ(a.gestures[3].token, 0u);
  EXPECT_EQ(a.gestures[3].origin, 3u);
  EXPECT_EQ(a.level.start, 0.5);
  EXPECT_EQ(a.level.target, 0.5);
  EXPECT_EQ(a.level.length, 0u);
  EXPECT_EQ(a.level.start_frame, 0u);
  // The fade was heading for 0, but reset puts it at 1 instead of settling it on its target.
  EXPECT_EQ(a.fade.at(0), 1.0);
  EXPECT_TRUE(a.fade.at_rest());
  EXPECT_EQ(a.changed[5], 0);
  EXPECT_EQ(a.topology_pending, 0);
  EXPECT_EQ(a.commit_frame, 340u);
}
