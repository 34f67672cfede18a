#include <gtest/gtest.h>

#include "engine/timeline/track_mix.h"
#include "engine/timeline/mixer_test_support.h"

#include <tuple>

namespace zendri {
namespace {

using Spans = std::vector<std::tuple<std::uint64_t, std::uint64_t, float, float>>;

Spans walk(TrackMixSpans it) {
    Spans out;
    TrackMixSpan s;
    while (it.next(s)) out.emplace_back(s.start, s.end, s.gain, s.pan);
    return out;
}

// At 48 kHz and 120 bpm one beat is 24000 samples: beat 1 ends a loop at sample 24000.
constexpr std::int64_t kPos = 23850;

TrackMixCurves gain_curves() {
    TrackMixCurves c;
    c.gain = {{kPos - 100, 0.2f}, {kPos + 100, 0.4f}, {kPos + 300, 0.6f}};
    c.pan = {{kPos + 200, -0.5f}};
    return c;
}

TEST(TrackMixSpans, SplitsTheBlockWherePointsFall) {
    TempoMap map(120.0);
    const TrackMixCurves c = gain_curves();
    HostTransportBlock b = testing::playing_block(kPos, &map);

    // Gain only: the pan stays static.
    EXPECT_EQ(walk(TrackMixSpans(&c, &b, 0, 512, 1.0f, 0.1f, 1u)),
              (Spans{{0, 100, 0.2f, 0.1f}, {100, 300, 0.4f, 0.1f}, {300, 512, 0.6f, 0.1f}}));
    // Both lanes.
    EXPECT_EQ(walk(TrackMixSpans(&c, &b, 0, 512, 1.0f, 0.1f, 3u)),
              (Spans{{0, 100, 0.2f, 0.1f}, {100, 200, 0.4f, 0.1f}, {200, 300, 0.4f, -0.5f}, {300, 512, 0.6f, -0.5f}}));
    // The strip hears the timeline 100 samples late.
    EXPECT_EQ(walk(TrackMixSpans(&c, &b, 100, 512, 1.0f, 0.1f, 1u)),
              (Spans{{0, 200, 0.2f, 0.1f}, {200, 400, 0.4f, 0.1f}, {400, 512, 0.6f, 0.1f}}));
    // A loop ending 150 frames in stops automation there.
    b.loop_active = true;
    b.loop_end_ppq = 1.0;
    EXPECT_EQ(walk(TrackMixSpans(&c, &b, 0, 512, 1.0f, 0.1f, 1u)), (Spans{{0, 100, 0.2f, 0.1f}, {100, 512, 0.4f, 0.1f}}));
    // Stopped: one span with the strip's own values.
    b.playing = false;
    EXPECT_EQ(walk(TrackMixSpans(&c, &b, 0, 512, 0.9f, 0.1f, 3u)), (Spans{{0, 512, 0.9f, 0.1f}}));
    EXPECT_EQ(walk(TrackMixSpans(nullptr, &b, 0, 64, 0.9f, 0.1f, 3u)), (Spans{{0, 64, 0.9f, 0.1f}}));
}

TEST(TrackMixManual, GlidesToTheGestureAndBack) {
    TrackMixManual m;
    m.set(MixGesture::Begin, 0.8f, 0.3f);
    for (int i = 0; i < 32; ++i) m.advance(0.3f);
    EXPECT_NEAR(m.value, 0.55f, 1e-6f);
    for (int i = 0; i < 32; ++i) m.advance(0.3f);
    EXPECT_FLOAT_EQ(m.value, 0.8f);
    EXPECT_EQ(m.advance(0.1f), 0.8f);  // held

    // An End at the held value hands the parameter straight back.
    TrackMixManual same = m;
    same.set(MixGesture::End, 0.8f, 0.0f);
    EXPECT_EQ(same.advance(0.25f), 0.25f);

    // An End at another value glides from the last value to the automation.
    m.set(MixGesture::End, 0.5f, 0.0f);
    EXPECT_NEAR(m.advance(0.0f), 0.8f - 0.8f / 64.0f, 1e-6f);
    for (int i = 1; i < 64; ++i) m.advance(0.0f);
    EXPECT_FLOAT_EQ(m.value, 0.0f);
    EXPECT_FALSE(m.busy());
}

TEST(TrackMixManual, SetOrEndWithoutBeginChangesNothing) {
    for (MixGesture g : {MixGesture::Set, MixGesture::End}) {
        TrackMixManual m;
        m.set(g, 0.7f, 0.2f);
        EXPECT_FALSE(m.busy());
        EXPECT_EQ(m.advance(0.4f), 0.4f);
    }
}

}  // namespace
}  // namespace zendri
