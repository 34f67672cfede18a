/*
 * Exercises the transport's seeking, looping, play states and overflow handling against real tempo
 * maps. Most cases run at 120 bpm and 44.1 kHz, where one beat is 22050 samples, so the expected
 * positions are multiples of that. Several cases write position_samples directly to place a block
 * at an exact edge; the beat fields then stay stale until update_derived_positions or advance
 * runs.
 */
#include "engine/timeline/transport.h"

#include <gtest/gtest.h>

#include <limits>

namespace zendri {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Transport, ConstructsStoppedAtZero) {
    TempoMap map(90.0);
    Transport t(&map, 48000.0);
    EXPECT_EQ(t.sample_rate, 48000.0);
    EXPECT_EQ(t.tempo, 90.0);
    EXPECT_FALSE(t.is_playing || t.is_paused || t.loop_enabled || t.count_in_hold);
    EXPECT_EQ(t.time_sig_numerator, 4);
    EXPECT_EQ(t.position_samples, 0);
    EXPECT_FALSE(t.advance(512));
    EXPECT_EQ(t.position_samples, 0);

    Transport without_map(nullptr);  // converts at 120 bpm rather than crashing
    EXPECT_TRUE(without_map.seek_to_beat(1.0));
    EXPECT_EQ(without_map.position_samples, 22050);
}

TEST(Transport, SeekLandsOnAWholeSample) {
    TempoMap map(120.0);
    Transport t(&map, 44100.0);
    EXPECT_TRUE(t.seek_to_beat(1.00001));
    // 1.00001 beats is 22050.22 samples, which rounds down, and the beat is then read back from
    // the rounded sample.
    EXPECT_EQ(t.position_samples, 22050);
    EXPECT_DOUBLE_EQ(t.position_beats, 1.0);
    EXPECT_EQ(t.discontinuity.load(), 1u);
    // A negative beat is finite, so it is clamped to zero and still counts as a successful seek.
    EXPECT_TRUE(t.seek_to_beat(-3));
    EXPECT_EQ(t.position_samples, 0);
    EXPECT_EQ(t.position_beats, 0.0);
    EXPECT_EQ(t.discontinuity.load(), 2u);

    map.set_meter_changes({{0, 3, 4}});
    EXPECT_TRUE(t.seek_to_measure(2.0, 4));
    // The map's own 3/4 meter wins over the numerator 4 passed in: two measures of three beats
    // make 6.
    EXPECT_DOUBLE_EQ(t.position_beats, 6.0);
    EXPECT_DOUBLE_EQ(t.position_measures, 2.0);
}

TEST(Transport, RefusesNonFinitePositions) {
    TempoMap map(120.0);
    Transport t(&map, 44100.0);
    ASSERT_TRUE(t.seek_to_beat(2.0));
    ASSERT_TRUE(t.set_loop(4, 8, true));
    for (double bad : {kNaN, kInf, -kInf}) {
        EXPECT_FALSE(t.seek_to_beat(bad));
        EXPECT_FALSE(t.seek_to_measure(bad, 4));
        EXPECT_FALSE(t.set_loop(bad, 8, true));
        // Passing false here shows that a refused call leaves the enabled flag alone too, not just
        // the two ends.
        EXPECT_FALSE(t.set_loop(0, bad, false));
    }
    EXPECT_EQ(t.position_samples, 44100);
    EXPECT_EQ(t.discontinuity.load(), 1u);
    EXPECT_EQ(t.loop_start_beat, 4.0);
    EXPECT_EQ(t.loop_end_beat, 8.0);
    EXPECT_TRUE(t.loop_enabled);
}

TEST(Transport, LoopWrapsAtTheLoopEndWithoutCarry) {
    TempoMap map(120.0);
    Transport t(&map, 44100.0);
    t.set_loop(4, 8, true);
    t.play();
    t.position_samples = 176000;
    t.update_derived_positions();
    // Beat 8 lies at 8 * 22050 = 176400, inside the block from 176000 to 176512. The 112 frames
    // past it are dropped and play resumes at beat 4, sample 88200.
    EXPECT_EQ(t.loop_end_within(512), 176400);
    EXPECT_TRUE(t.advance(512));
    EXPECT_EQ(t.position_samples, 88200);
    EXPECT_DOUBLE_EQ(t.position_beats, 4.0);
    EXPECT_EQ(t.loop_iteration.load(), 1u);
    // A wrap is not a seek, so only loop_iteration moves.
    EXPECT_EQ(t.discontinuity.load(), 0u);

    // A block that ends exactly on the loop end wraps; one that ends a sample
    // short does not.
    t.position_samples = 176400 - 512;
    EXPECT_EQ(t.loop_end_within(512), 176400);
    EXPECT_TRUE(t.advance(512));
    EXPECT_EQ(t.position_samples, 88200);
    t.position_samples = 176400 - 513;
    EXPECT_EQ(t.loop_end_within(512), -1);
    t.advance(512);
    EXPECT_EQ(t.position_samples, 176399);
    EXPECT_EQ(t.loop_iteration.load(), 2u);

    // Past the loop end already: clamped to the block start, wraps at once.
    t.position_samples = 200000;
    EXPECT_EQ(t.loop_end_within(512), 200000);
    t.advance(512);
    EXPECT_EQ(t.position_samples, 88200);
}

TEST(Transport, UnusableLoopNeverFreezesThePlayPosition) {
    TempoMap map(120.0);
    struct Case {
        const char* name;
        double start, end;
    } cases[] = {{"default 0..0", 0, 0}, {"end before start", 8, 4}, {"equal ends", 4, 4},
                 {"shorter than a sample", 4, 4 + 1e-7}};
    // In the last case the ends differ by about 0.002 samples, so both round to the same sample
    // and the loop counts as inactive.
    for (const Case& c : cases) {
        Transport t(&map, 44100.0);
        t.set_loop(c.start, c.end, true);
        t.play();
        t.seek_to_beat(c.start);
        // Taken after the seek, since the cases start at different beats.
        std::int64_t expected = t.position_samples;
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(t.loop_end_within(512), -1) << c.name;
            t.advance(512);
            expected += 512;
            EXPECT_EQ(t.position_samples, expected) << c.name;
        }
        EXPECT_FALSE(t.loop_active()) << c.name;
        EXPECT_EQ(t.loop_iteration.load(), 0u) << c.name;
    }
    EXPECT_FALSE(loop_range_usable(0, 0));
    EXPECT_FALSE(loop_range_usable(kNaN, 4));
    // Only finiteness and order matter to the rule, so a negative start passes.
    EXPECT_TRUE(loop_range_usable(-1, 0));
}

TEST(Transport, LoopOffOrStoppedNeverWraps) {
    TempoMap map(120.0);
    Transport t(&map, 44100.0);
    t.set_loop(0, 1, false);
    t.play();
    // The block runs far beyond beat 1 at sample 22050, so a wrap would show if the disabled loop
    // were followed.
    EXPECT_EQ(t.loop_end_within(100000), -1);
    t.advance(100000);
    EXPECT_EQ(t.position_samples, 100000);
    t.set_loop(0, 1, true);
    t.stop();
    EXPECT_EQ(t.loop_end_within(100000), -1);
}

TEST(Transport, PlayPauseStop) {
    TempoMap map(120.0);
    map.set_changes({{0, 60, false}, {100, 150, false}});
    Transport t(&map, 48000.0);
    // Pausing a transport that isn't playing must not mark it paused.
    t.pause();
    EXPECT_FALSE(t.is_paused);
    t.play();
    t.seek_to_beat(12.0);
    t.pause();
    EXPECT_TRUE(t.is_paused);
    EXPECT_FALSE(t.advance(512));
    t.play();
    EXPECT_FALSE(t.is_paused);
    t.advance(48000);  // one second at 60 bpm
    EXPECT_DOUBLE_EQ(t.position_beats, 13.0);
    EXPECT_DOUBLE_EQ(t.tempo, 60.0);
    t.stop();
    // The stop beat is the position before the reset, 12 plus the one beat played.
    EXPECT_DOUBLE_EQ(t.last_stop_beat, 13.0);
    EXPECT_EQ(t.position_samples, 0);
    EXPECT_EQ(t.position_beats, 0.0);
    EXPECT_EQ(t.position_measures, 0.0);
    EXPECT_DOUBLE_EQ(t.tempo, 60.0);
    EXPECT_FALSE(t.is_playing || t.is_paused);
}

TEST(Transport, AdvanceSaturatesInsteadOfOverflowing) {
    TempoMap map(120.0);
    Transport t(&map, 44100.0);
    t.play();
    t.position_samples = std::numeric_limits<std::int64_t>::max() - 10;
    // The frame count is first cut to the signed maximum, then the sum saturates, so both limits
    // are exercised.
    t.advance(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(t.position_samples, std::numeric_limits<std::int64_t>::max());
}

TEST(Transport, DerivedPositionsFollowAMapSwap) {
    TempoMap live(120.0);
    Transport t(&live, 44100.0);
    t.seek_to_beat(8.0);
    TempoMap next(60.0);
    live.swap_state(next);
    t.update_derived_positions();
    // The sample position survives the swap and the beats are recomputed: 176400 samples are 4
    // seconds, which is 8 beats at 120 bpm but 4 at 60.
    EXPECT_EQ(t.position_samples, 176400);
    EXPECT_DOUBLE_EQ(t.position_beats, 4.0);
    EXPECT_DOUBLE_EQ(t.tempo, 60.0);
    t.set_time_signature(3, 4);
    t.update_derived_positions();
    EXPECT_DOUBLE_EQ(t.position_measures, 4.0 / 3.0);
}

}  // namespace
}  // namespace zendri
