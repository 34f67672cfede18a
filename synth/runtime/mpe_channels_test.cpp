/*
 * Checks zone layouts through their visible effects: the bend range each channel receives, the
 * reset masks and the controller values that survive. Every case starts from initialize(), since
 * the later calls build on its layout.
 */
#include "synth/runtime/mpe_channels.h"

#include <gtest/gtest.h>

namespace zendri_synth::dsp {
namespace {

// The four bend ranges differ, so a channel's value shows which entry it was given.
state::ExpressionPreferences mpe(uint32_t lower, uint32_t upper, uint32_t mode = 2) {
  state::ExpressionPreferences p;
  p.mode = mode;
  p.lower_members = lower;
  p.upper_members = upper;
  p.bend_ranges[0] = 2.0;
  p.bend_ranges[1] = 3.0;
  p.bend_ranges[2] = 4.0;
  p.bend_ranges[3] = 48.0;
  return p;
}

TEST(MpeChannels, ZonesFromPreferences) {
  MpeChannels m;
  m.initialize(mpe(5, 0), true);
  EXPECT_EQ(m.channels[0].bend_range, 3.0);
  for (uint32_t c = 1; c <= 5; ++c) EXPECT_EQ(m.channels[c].bend_range, 48.0);
  for (uint32_t c = 6; c < 16; ++c) EXPECT_EQ(m.channels[c].bend_range, 2.0);
  m.initialize(mpe(5, 0), false);
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(m.channels[c].bend_range, 2.0);
  EXPECT_EQ(m.channels[0].cc11, 0xFFFFFFFFu);
  // Fifteen upper members reach down to channel 0, which becomes an ordinary member with range 48.
  m.initialize(mpe(0, 15), true);
  EXPECT_EQ(m.channels[0].bend_range, 48.0);
  EXPECT_EQ(m.channels[15].bend_range, 4.0);
}

TEST(MpeChannels, ConfigureShrinksTheOtherZone) {
  MpeChannels m;
  m.initialize(mpe(0, 6, 0), true);
  EXPECT_EQ(m.upper_members, 0u);  // mode 0 starts without zones
  m.configure(15, 6);
  m.channels[12].cc1 = 99;
  // The lower zone takes channels 9 and 10 from the upper one. Bits 0 to 10 are reset, while
  // channel 12 keeps its manager and therefore its cc1.
  EXPECT_EQ(m.configure(0, 10), 0x7FFu);
  EXPECT_EQ(m.upper_members, 4u);
  EXPECT_EQ(m.channels[0].bend_range, 2.0);
  EXPECT_EQ(m.channels[10].bend_range, 48.0);
  EXPECT_EQ(m.channels[12].cc1, 99u);
  // Closing the upper zone resets channels 11 to 15, which fall back to the range used outside
  // zones.
  EXPECT_EQ(m.configure(15, 0), 0xF800u);
  EXPECT_EQ(m.channels[15].bend_range, 2.0);

  MpeChannels locked;
  locked.initialize(mpe(0, 0, 1), true);
  EXPECT_EQ(locked.configure(0, 7), 0u);
  EXPECT_EQ(locked.lower_members, 0u);
}

TEST(MpeChannels, RangesLandOnTheZoneMembers) {
  MpeChannels m;
  m.initialize(mpe(7, 0), true);
  // Channel 3 is a member, so all seven members change but not their manager; setting channel 0
  // afterwards leaves the members at 12.
  m.range(3, 12.0);
  for (uint32_t c = 1; c <= 7; ++c) EXPECT_EQ(m.channels[c].bend_range, 12.0);
  EXPECT_EQ(m.channels[0].bend_range, 3.0);
  EXPECT_EQ(m.channels[8].bend_range, 2.0);
  m.range(0, 3.5);
  EXPECT_EQ(m.channels[0].bend_range, 3.5);
  EXPECT_EQ(m.channels[1].bend_range, 12.0);
}

}  // namespace
}  // namespace zendri_synth::dsp
