/*
 * Checks the beat-to-source mapping against small maps worked out by hand. Their anchors give
 * values that are exact in binary, so results are compared for equality without a tolerance. The
 * tests go from lookups in both directions, through the clean-up of raw anchors and the choice of
 * segment at a boundary, to the ratio that combines a map with a tempo.
 */
#include "engine/media/warp_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/timeline/tempo_map.h"

namespace zendri {
namespace {

using Anchors = std::vector<std::pair<double, double>>;

TEST(WarpMap, PiecewiseLinearWithExtendedEnds) {
    WarpMap w;
    ASSERT_TRUE(w.set_anchors({{4, 2}, {0, 0}}));  // order does not matter
    EXPECT_EQ(w.anchors(), (Anchors{{0, 0}, {4, 2}}));
    EXPECT_EQ(w.source_at_beat(2), 1.0);
    // Before the first anchor the first segment's slope carries on: -4 beats x 0.5 s per beat.
    EXPECT_EQ(w.source_at_beat(-4), -2.0);
    EXPECT_EQ(w.source_at_beat(8), 4.0);
    EXPECT_EQ(w.beat_at_source(1.0), 2.0);
    EXPECT_EQ(w.rate_at_beat(100), 0.5);
    EXPECT_EQ(w.source_frame_at_beat(2, 48000), 48000);
    EXPECT_EQ(w.anchor_count(), 2);
    EXPECT_EQ(w.duration_beats(), 4.0);
    EXPECT_EQ(w.source_end_sec(), 2.0);
}

TEST(WarpMap, NormalisationTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { Anchors in; Anchors kept; };
    // In order: equal beats, a source that stalls at beat 3, two inputs left with one usable
    // anchor, and an infinite beat.
    for (const Case& c : {Case{{{0, 0}, {0, 1}, {4, 3}}, {{0, 1}, {4, 3}}},
                          Case{{{0, 0}, {2, 1}, {3, 1}, {4, 2}}, {{0, 0}, {2, 1}, {4, 2}}},
                          Case{{{0, 0}, {nan, 1}}, {}}, Case{{{0, 0}, {1, 0}}, {}},
                          Case{{{0, 0}, {INFINITY, 5}, {2, 1}}, {{0, 0}, {2, 1}}}}) {
        WarpMap w;
        // Preloaded so that a rejected set must empty the map, not leave the earlier anchors in
        // place.
        w.set_anchors({{9, 9}, {10, 10}});
        EXPECT_EQ(w.set_anchors(c.in), !c.kept.empty());
        EXPECT_EQ(w.anchors(), c.kept);
        if (c.kept.empty()) {
            EXPECT_EQ(w.anchor_count(), 0);
            EXPECT_EQ(w.start_beat(), 0.0);
            EXPECT_EQ(w.source_at_beat(1), 0.0);
            EXPECT_EQ(w.source_frame_at_beat(1, 48000), 0);
            EXPECT_EQ(w.stretch_ratio_at(0, TempoMap(120), 0, true), 1.0);
        }
    }
}

TEST(WarpMap, InnerAnchorStartsItsSegment) {
    WarpMap w;
    ASSERT_TRUE(w.set_anchors({{0, 0}, {2, 1}, {4, 5}}));
    EXPECT_EQ(w.seg(-1), 0);
    EXPECT_EQ(w.seg(2), 1);
    // The last anchor starts no segment, so beat 4 still belongs to segment 1.
    EXPECT_EQ(w.seg(4), 1);
    EXPECT_EQ(w.src_seg(1.0), 1);
    EXPECT_EQ(w.rate_at_beat(2), 2.0);
}

TEST(WarpMap, StretchRatioFollowsTheTempoAndClamps) {
    WarpMap half;
    half.set_anchors({{0, 0}, {4, 2}});
    // 0.5 s of source per beat x 2 beats per second at 120 bpm gives 1.0.
    EXPECT_EQ(half.stretch_ratio_at(0, TempoMap(120), 0, true), 1.0);
    EXPECT_EQ(half.stretch_ratio_at(0, TempoMap(240), 0, true), 2.0);
    WarpMap fast;
    fast.set_anchors({{0, 0}, {1, 20}});
    EXPECT_EQ(fast.stretch_ratio_at(0, TempoMap(60), 0, false), 20.0);
    EXPECT_EQ(fast.stretch_ratio_at(0, TempoMap(60), 0, true), 16.0);
    TempoMap change(120);
    change.add_tempo_change(8, 60);
    EXPECT_EQ(half.stretch_ratio_at(1, change, 8, false), 0.5);  // timeline beat 9 is at 60 bpm
    // Negative and NaN ratios fall back to 1, while a small positive one is raised to the lower
    // limit.
    EXPECT_EQ(clamp_stretch_ratio(-1), 1.0);
    EXPECT_EQ(clamp_stretch_ratio(NAN), 1.0);
    EXPECT_EQ(clamp_stretch_ratio(0.01), 1.0 / 16.0);
}

}  // namespace
}  // namespace zendri
