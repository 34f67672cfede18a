/*
 * Checks the channel table through its public calls: scaling at both resolutions, what a reset
 * keeps, which controllers are refused, and how a full table behaves. The helper's controller
 * events take resolution, controller, number and value, and land on source key 1, group 0, channel
 * 0; range() uses the same source key.
 */
#include "synth/runtime/channel_performance.h"

#include <gtest/gtest.h>

#include <memory>

#include "synth/runtime/test_events.h"

using zendri_synth::dsp::ChannelPerformance;
namespace test = zendri_synth::test;

namespace {

ZS_Event range(double semitones, uint32_t channel = 0) {
  ZS_Event e = test::event(ZS_EVENT_BEND_RANGE);
  e.bend_range.source_key = 1;
  e.bend_range.channel = channel;
  e.bend_range.semitones = semitones;
  return e;
}

}  // namespace

TEST(ChannelPerformance, PitchBendReachesBothEnds) {
  struct Case {
    uint32_t resolution, value;
    double position;
  };
  const Case cases[] = {{1, 16383, 1.0},       {1, 0, -1.0},         {1, 8192, 0.0},
                        {2, 4294967295u, 1.0}, {2, 2147483648u, 0.0}, {2, 0, -1.0}};
  for (const Case& c : cases) {
    auto table = std::make_unique<ChannelPerformance>();
    ASSERT_EQ(table->event(test::controller(c.resolution, 1, 0, c.value)), 0u);
    const ChannelPerformance::Channel* ch = table->find(1, 0, 0);
    ASSERT_NE(ch, nullptr);
    // Exact comparison works because the ends and the centre divide without rounding, as in 8191 /
    // 8191.
    EXPECT_EQ(ch->bend_position, c.position) << c.value;
    EXPECT_EQ(ch->bend, 2.0 * c.position);
  }
}

TEST(ChannelPerformance, ControllersRangeAndReset) {
  auto table = std::make_unique<ChannelPerformance>();
  ASSERT_EQ(table->event(test::controller(1, 1, 0, 16383)), 0u);
  ASSERT_EQ(table->event(range(12)), 0u);
  // The range came after the bend and is applied to the position already stored: 12 * 1.0.
  EXPECT_EQ(table->find(1, 0, 0)->bend, 12.0);
  ASSERT_EQ(table->event(test::controller(1, 0, 74, 127)), 0u);
  ASSERT_EQ(table->event(test::controller(1, 0, 1, 127)), 0u);
  ASSERT_EQ(table->event(test::controller(1, 0, 11, 0)), 0u);
  ASSERT_EQ(table->event(test::controller(1, 2, 0, 127)), 0u);
  ASSERT_EQ(table->event(test::controller(1, 0, 7, 100)), 0u);  // changes nothing
  const ChannelPerformance::Channel* ch = table->find(1, 0, 0);
  EXPECT_EQ(ch->timbre, 1.0);
  EXPECT_EQ(ch->mod_wheel, 1.0);
  EXPECT_EQ(ch->expression, 0.0);
  EXPECT_EQ(ch->pressure, 1.0);
  // Nothing is removed here, so ch still points to the same record afterwards.
  table->reset(1, 16, 16, false);
  EXPECT_EQ(ch->bend, 0.0);
  EXPECT_EQ(ch->timbre, 0.5);
  EXPECT_EQ(ch->expression, 1.0);
  EXPECT_EQ(ch->bend_range, 12.0);  // the range survives a reset
  table->reset(1, 0, 0, true);
  EXPECT_EQ(table->count(), 0u);
}

TEST(ChannelPerformance, RefusedControllersLeaveTheTableAsItWas) {
  auto table = std::make_unique<ChannelPerformance>();
  ZS_Event no_source = test::controller(1, 0, 1, 5);
  no_source.controller.source_key = 0;
  // Bend takes no number, so 3 is refused.
  ZS_Event bad_number = test::controller(1, 1, 3, 5);
  for (const ZS_Event& e : {test::controller(1, 2, 0, 200), test::controller(3, 0, 1, 5),
                            test::controller(1, 0, 128, 5), test::controller(1, 3, 0, 5), no_source, bad_number})
    EXPECT_EQ(table->event(e), ChannelPerformance::kRefused);
  EXPECT_EQ(table->count(), 0u);
}

TEST(ChannelPerformance, FullTableAndScopedRemoval) {
  auto table = std::make_unique<ChannelPerformance>();
  for (uint32_t i = 0; i < 128; ++i) {
    ZS_Event e = test::controller(1, 0, 1, 64);
    // Eight sources with 16 channels each give 128 different keys; i = 37 becomes source 3,
    // channel 5.
    e.controller.source_key = 1 + i / 16;
    e.controller.channel = i % 16;
    ASSERT_EQ(table->event(e), 0u);
  }
  ZS_Event extra = test::controller(1, 0, 1, 64);
  extra.controller.source_key = 99;
  EXPECT_EQ(table->event(extra), ChannelPerformance::kFull);
  // Source 1, channel 5 already has its record, so no free place is needed.
  EXPECT_EQ(table->event(range(3, 5)), 0u);  // an existing channel still takes events
  // The group is a wildcard but the channel is not, so one record goes.
  table->reset(2, 16, 3, true);
  EXPECT_EQ(table->count(), 127u);
  EXPECT_EQ(table->find(2, 0, 3), nullptr);
  EXPECT_NE(table->find(2, 0, 4), nullptr);
  table->reset(3, 16, 16, true);
  // All 16 channels of source 3 go: 127 - 16 = 111.
  EXPECT_EQ(table->count(), 111u);
  table->reset(0, 16, 16, true);
  EXPECT_EQ(table->count(), 0u);
}
