/*
 * Checks the id maps against literal numbers, so a moved or resized range fails here even when the
 * header still agrees with itself. The tests work at the borders of the ranges, where a wrong
 * comparison or a wrapped 32-bit sum would show. The run-time counter is a local passed by
 * reference, so a test can set it straight to its last id.
 */
#include "engine/graph/node_ids.h"

#include <gtest/gtest.h>

namespace zendri {
namespace {

using node_ids::TrackRole;

TEST(NodeIds, EachTrackRangeHoldsItsFirstAndLastTrackAndRefusesTheNext) {
    struct Range { TrackRole role; std::uint32_t first, last; };
    for (const Range r : {Range{TrackRole::Strip, 1500, 1999}, Range{TrackRole::Sampler, 2000, 2499},
                          Range{TrackRole::FxInput, 2500, 2999}, Range{TrackRole::FxSampler, 3000, 3499}}) {
        const auto role = std::uint32_t(r.role);
        EXPECT_EQ(node_ids::track_node(r.role, 0), r.first) << role;
        EXPECT_EQ(node_ids::track_node(r.role, node_ids::kTracks - 1), r.last) << role;
        // Past the last track: no node, never the next range's first id.
        EXPECT_EQ(node_ids::track_node(r.role, node_ids::kTracks), node_ids::kNone) << role;
        // Unchecked, the strip sum 1500 + 0xFFFFFFFF would wrap to 1499, an id a bus may take; the
        // bound is tested before adding.
        EXPECT_EQ(node_ids::track_node(r.role, 0xFFFFFFFFu), node_ids::kNone) << role;
        EXPECT_EQ(node_ids::track_node(r.role, 0xFFFFFFFFu - r.first + 1), node_ids::kNone) << role;

        EXPECT_EQ(node_ids::track_of(r.role, r.first), 0) << role;
        EXPECT_EQ(node_ids::track_of(r.role, r.last), 499) << role;
        // For the sampler role this is 1999, the last strip. The id >= base test runs first, since
        // 1999 - 2000 would wrap.
        EXPECT_EQ(node_ids::track_of(r.role, r.first - 1), -1) << role;
        EXPECT_EQ(node_ids::track_of(r.role, r.last + 1), -1) << role;
        EXPECT_TRUE(node_ids::engine_owned(r.first) && node_ids::engine_owned(r.last)) << role;
    }
    EXPECT_EQ(node_ids::strip(7), 1507u);
    EXPECT_EQ(node_ids::sampler(7), 2007u);
    EXPECT_EQ(node_ids::fx_input(7), 2507u);
    EXPECT_EQ(node_ids::fx_sampler(7), 3007u);
    EXPECT_EQ(node_ids::send_source(7, true), 2507u);
    EXPECT_EQ(node_ids::send_source(7, false), 1507u);
    // 2500 + 500 would be 3000, the effect sampler of track 0.
    EXPECT_EQ(node_ids::send_source(500, true), node_ids::kNone);
}

TEST(NodeIds, BusesMayTakeOnlyIdsTheEngineDoesNotOwn) {
    struct Case { std::uint32_t id; bool owned; };
    // Neighbours such as 5 and 6 or 3499 and 3500 pin both sides of a border. Id 0 counts as
    // owned, so no bus can take kNone.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{5, true}, Case{6, false}, Case{100, false},
                         Case{1499, false}, Case{1500, true}, Case{3499, true}, Case{3500, false},
                         Case{1048575, false}, Case{1048576, true}, Case{0xFFFFFFFFu, true}})
        EXPECT_EQ(node_ids::engine_owned(c.id), c.owned) << c.id;
}

TEST(NodeIds, RunTimeIdsRunFromTheirFirstToTheirLastAndThenStayRefused) {
    std::uint32_t next = node_ids::kFirstRuntime;
    EXPECT_EQ(node_ids::take_runtime(next), 1048576u);
    EXPECT_EQ(node_ids::take_runtime(next), 1048577u);
    next = node_ids::kLastRuntime;
    EXPECT_EQ(node_ids::take_runtime(next), 0xFFFFFFFFu);
    // Handing out the last id wrapped the counter to 0; a refusal returns before the increment, so
    // it stays there.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(node_ids::take_runtime(next), node_ids::kNone) << i;
    next = node_ids::kLastFixed;  // a counter below the range is spent, not restarted
    EXPECT_EQ(node_ids::take_runtime(next), node_ids::kNone);
}

}  // namespace
}  // namespace zendri
