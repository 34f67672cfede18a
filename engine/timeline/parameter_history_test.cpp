/*
 * Compiles small hand-made event lists and checks the curves, lanes, target lists and event links
 * that come out, then the limits and error messages. The links are checked by following them
 * through the events, as they live there and not in the history. Expected indexes are positions in
 * the compiled list, so adding or moving an event in a test shifts them.
 */
#include "engine/timeline/parameter_history.h"

#include "engine/timeline/scheduled_event_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zendri {
namespace {

using namespace zendri::testing;

// Turns points into pairs, which compare with == against a literal list.
std::vector<std::pair<std::int64_t, float>> points(const std::vector<TrackMixPoint>& list) {
    std::vector<std::pair<std::int64_t, float>> r;
    for (const auto& p : list) r.emplace_back(p.sample_position, p.value);
    return r;
}

TEST(ParameterHistory, TrackMixCurvesKeepOnlyChanges) {
    std::vector<ScheduledEvent> events = {track_param(0, 4, 0, 0.5),   track_param(100, 4, 0, 0.5),
                                          track_param(200, 4, 0, 1.0), track_param(200, 4, 0, 0.25),
                                          track_param(50, 1, 1, -1.0), on(210),
                                          track_param(220, 1, 1, 1.0)};
    // The sort has to be stable: two events share sample 200, and 0.25 must stay behind 1.0 to be
    // the one that wins. Sorted, the note is at index 5, with track parameters at 0 to 4 and at 6.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.sample_position < b.sample_position; });
    ParameterHistory h;
    h.compile(events);
    const auto& curves = h.track_mix_timeline.curves;
    ASSERT_EQ(curves.size(), 2u);
    // Track 1 comes first although track 4 has the earliest event, since curves are ordered by
    // track number.
    EXPECT_EQ(curves[0].track, 1);
    EXPECT_EQ(points(curves[0].pan), (std::vector<std::pair<std::int64_t, float>>{{50, -1.0f}, {220, 1.0f}}));
    EXPECT_EQ(curves[1].track, 4);
    // The repeat at 100 is dropped, and at 200 the value 1.0 is replaced by 0.25.
    EXPECT_EQ(points(curves[1].gain), (std::vector<std::pair<std::int64_t, float>>{{0, 0.5f}, {200, 0.25f}}));
    EXPECT_TRUE(curves[1].pan.empty());
    // Each run of track-parameter events links to the first event after it.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type != EventType::TrackParameter) continue;
        const std::size_t link = events[i].timeline_link;
        // A link must point forward, or a dispatch following it would not advance. Here events 0
        // to 4 link to 5, and event 6 links to 7, the list's size.
        ASSERT_GT(link, i);
        ASSERT_LE(link, events.size());
        for (std::size_t k = i + 1; k < link; ++k) EXPECT_EQ(events[k].type, EventType::TrackParameter);
        if (link < events.size()) {
            EXPECT_NE(events[link].type, EventType::TrackParameter);
        }
    }
}

TEST(ParameterHistory, ControllerLanesChainAndAnchorEveryEighthEvent) {
    std::vector<ScheduledEvent> events;
    // Every third step adds a CC 1 event, so neighbours in the CC 7 lane are often not neighbours
    // in the list and the links have to jump over the other lane.
    for (int i = 0; i < 20; ++i) {
        events.push_back(cc(i * 10, 2, 7, static_cast<std::uint8_t>(i)));
        if (i % 3 == 0) events.push_back(cc(i * 10, 2, 1, 0));
    }
    // Built from a CC to take over its controller_lane_default of 0, without which compile would
    // not put the pitch bend in a lane.
    ScheduledEvent bend = cc(5, 2, 0, 0);
    bend.type = EventType::PitchBend;
    events.insert(events.begin() + 1, bend);
    ParameterHistory h;
    h.compile(events);
    ASSERT_EQ(h.controller_lanes.size(), 3u);
    EXPECT_EQ(h.controller_lanes[0].lane, 1);
    EXPECT_EQ(h.controller_lanes[1].lane, 7);
    EXPECT_EQ(h.controller_lanes[2].lane, kPitchBendLane);
    const ControllerLane& volume = h.controller_lanes[1];
    ASSERT_EQ(volume.anchors.size(), 3u);
    // Walk the chain: it visits the lane's events in order, anchors at 1st, 9th, 17th.
    std::uint32_t at = volume.anchors[0];
    for (int i = 0; i < 20; ++i) {
        // The end mark is far above the list's size, so a chain that ends too early stops the test
        // here and is not used as an index.
        ASSERT_LT(at, events.size());
        EXPECT_EQ(events[at].data1, 7);
        EXPECT_EQ(events[at].data2, i);
        if (i % 8 == 0) {
            EXPECT_EQ(volume.anchors[static_cast<std::size_t>(i / 8)], at);
        }
        at = events[at].timeline_link;
    }
    // The twentieth event is the last of its lane, so following its link gives the end mark.
    EXPECT_EQ(at, kNoTimelineLink);
    EXPECT_TRUE(h.reset_list.empty());
}

TEST(ParameterHistory, AutomationTargetsAreIndexedInKeyOrder) {
    ScheduledEvent master = param(30, 0, 1, 0.5);
    master.type = EventType::MasterParameter;
    std::vector<ScheduledEvent> events = {param(0, 9, 2, 0.1), on(5), param(10, 9, 1, 0.2), master,
                                          param(40, 9, 2, 0.3)};
    ParameterHistory h;
    h.compile(events);
    ASSERT_EQ(h.target_keys.size(), 3u);
    // Keys sort by type number first, then node, then parameter: plug-in parameters are type 6 and
    // master parameters type 9, so the master target comes last despite its node 0.
    EXPECT_EQ(h.target_keys[0], (AutomationTargetKey{6, 9, 1}));
    EXPECT_EQ(h.target_keys[1], (AutomationTargetKey{6, 9, 2}));
    EXPECT_EQ(h.target_keys[2], (AutomationTargetKey{9, 0, 1}));
    EXPECT_EQ(h.target_events[1], (std::vector<std::uint64_t>{0, 4}));
    // One entry for each event: the first and last share target 1, and the note at index 1 has
    // none.
    EXPECT_EQ(h.event_targets, (std::vector<std::int16_t>{1, -1, 0, 2, 1}));
    EXPECT_EQ(h.target_lags, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_FALSE(h.any_lag);

    std::vector<ScheduledEvent> many;
    for (std::uint32_t i = 0; i < 256; ++i) many.push_back(param(i, 1, i, 0));
    EXPECT_NO_THROW(h.compile(many));
    // Ids 0 to 255 fill the limit exactly; id 256 on the same node is the 257th target.
    many.push_back(param(999, 1, 256, 0));
    try {
        h.compile(many);
        FAIL() << "257 targets compiled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Automation exceeds 256 simultaneous targets");
    }
    EXPECT_EQ(h.target_keys.size(), 256u);  // a failed compile leaves the indexes as they were
}

TEST(ParameterHistory, MalformedInputFailsWithItsMessage) {
    // A program change with a lane default of 0 enters the lane branch, where it has no lane
    // number and is refused.
    ScheduledEvent program = cc(0, 1, 0, 0);
    program.type = EventType::ProgramChange;
    struct Case {
        ScheduledEvent event;
        const char* message;
    } cases[] = {
        {track_param(0, 1, 1, 1.5), "Invalid track mix automation target or value"},
        {track_param(0, 500, 0, 1.0), "Invalid track mix automation target or value"},
        {track_param(0, 0, 2, 0.0), "Invalid track mix automation target or value"},
        {track_param(0, 0, 0, 1.3), "Invalid track mix automation target or value"},
        {track_param(0, 0, 0, std::numeric_limits<double>::quiet_NaN()),
         "Invalid track mix automation target or value"},
        {cc(0, 500, 7, 0), "Controller lane has an invalid destination track"},
        {cc(0, -1, 7, 0), "Controller lane has an invalid destination track"},
        {cc(0, 0, 128, 0), "Invalid controller lane event"},
        {program, "Invalid controller lane event"},
    };
    // A valid note comes first, so the bad event is met in the middle of the pass and not at its
    // start.
    for (const Case& c : cases) {
        std::vector<ScheduledEvent> events = {on(0), c.event};
        ParameterHistory h;
        try {
            h.compile(events);
            ADD_FAILURE() << "compiled: " << c.message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // Bad track mix values throw std::invalid_argument and bad lanes std::runtime_error.
            // Neither type derives from the other, so a caller can tell them apart.
            const bool is_argument = dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
            EXPECT_EQ(is_argument, c.event.type == EventType::TrackParameter) << c.message;
        }
    }
    // The outermost accepted values: track 499 of 500, the highest gain, and pan hard left.
    std::vector<ScheduledEvent> edge = {track_param(0, 499, 0, 1.2700001), track_param(1, 0, 1, -1.0)};
    ParameterHistory h;
    EXPECT_NO_THROW(h.compile(edge));
}

}  // namespace
}  // namespace zendri
