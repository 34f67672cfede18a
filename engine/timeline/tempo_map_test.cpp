/*
 * Checks the tempo and meter tables TempoMap builds from its change lists, and the conversions
 * that read them. The first tests build small maps by hand, mostly through map_with, and compare
 * queries or table contents with values that can be worked out on paper. A round-trip test then
 * sweeps beats over several tempos and sample rates. The last test starts a Python script,
 * rebuilds a map from each "map" line it prints and checks the query lines that follow against
 * that map, so the order of the lines matters.
 */
#include "engine/timeline/tempo_map.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/source_dir.h"

namespace zendri {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using BarBeat = std::pair<std::int64_t, double>;

TempoMap map_with(double default_bpm, std::vector<TempoChange> changes, std::vector<MeterChange> meters = {}) {
    TempoMap m(default_bpm);
    m.set_changes(changes);
    if (!meters.empty()) m.set_meter_changes(meters);
    return m;
}

// One beat at 120 bpm is 60 / 120 = 0.5 s, or 24000 samples at 48 kHz. Beat -8 lies before the
// only segment, which starts at 0, and still uses it.
TEST(TempoMap, DefaultMapConvertsAtItsTempo) {
    TempoMap m(120.0);
    EXPECT_DOUBLE_EQ(m.beats_to_seconds(1.0), 0.5);
    EXPECT_EQ(m.beats_to_samples(1.0, 48000.0), 24000);
    EXPECT_DOUBLE_EQ(m.bpm_at_beat(-8.0), 120.0);
    EXPECT_DOUBLE_EQ(m.samples_per_beat_at(3.0, 48000.0), 24000.0);
    EXPECT_EQ(m.segment_count(), 1u);
    EXPECT_EQ(m.meter_at(100.0), (std::pair<std::int32_t, std::int32_t>(4, 4)));
}

// The fallback to 120 applies only while the tables are built; default_bpm keeps the value it was
// given.
TEST(TempoMap, InvalidDefaultBehavesAs120ButIsStored) {
    for (double bad : {0.0, kNaN, -5.0, kInf}) {
        TempoMap m(bad);
        EXPECT_DOUBLE_EQ(m.beats_to_seconds(2.0), 1.0) << bad;
        EXPECT_DOUBLE_EQ(m.bpm_at_beat(0.0), 120.0);
        // NaN is unequal to itself, so an equality check on the stored value would fail.
        if (std::isnan(bad))
            EXPECT_TRUE(std::isnan(m.default_bpm));
        else
            EXPECT_EQ(m.default_bpm, bad);
        // A change without a usable tempo takes the effective default.
        m.set_changes({{4.0, -1.0, false}});
        // The -1 bpm is repaired to 120, which then merges with the fallback segment at beat 0.
        EXPECT_DOUBLE_EQ(m.bpm_at_beat(5.0), 120.0);
    }
}

TEST(TempoMap, SegmentsFollowTheRebuildRules) {
    struct Case {
        const char* name;
        double default_bpm;
        std::vector<TempoChange> changes;
        std::vector<double> beats, bpm;
    };
    // Each row gives the default, the input changes and the two expected tables. A segment at beat
    // 0 with the default tempo appears only when no usable change starts at or before 0, which is
    // why the row starting at -4 has none. Changes 1e-10 apart stay separate because the rebuild
    // collapses only exactly equal beats, unlike the 1e-9 tolerance of add_tempo_change.
    const Case cases[] = {
        {"later first change gets a default segment", 120, {{4, 60, false}}, {0, 4}, {120, 60}},
        {"negative first change stands alone", 120, {{-4, 60, false}, {0, 120, false}}, {-4, 0}, {60, 120}},
        {"equal beats: the later wins", 120, {{2, 90, false}, {2, 150, false}}, {0, 2}, {120, 150}},
        {"1e-10 apart stay two segments", 120, {{2, 90, false}, {2 + 1e-10, 150, false}}, {0, 2, 2 + 1e-10},
         {120, 90, 150}},
        {"equal tempos merge whatever the ramp", 120, {{2, 90, false}, {3, 90, true}}, {0, 2}, {120, 90}},
        {"non-finite beats are dropped", 100, {{kNaN, 50, false}, {kInf, 70, false}, {1, 80, false}}, {0, 1},
         {100, 80}},
        {"unsorted input is sorted", 120, {{8, 70, false}, {4, 90, false}}, {0, 4, 8}, {120, 90, 70}},
    };
    for (const Case& c : cases) {
        TempoMap m = map_with(c.default_bpm, c.changes);
        // Exact comparison of doubles works here because beats and tempos are copied into the
        // tables, not computed.
        EXPECT_EQ(m.segment_beats, c.beats) << c.name;
        EXPECT_EQ(m.segment_bpm, c.bpm) << c.name;
        EXPECT_EQ(m.change_count(), c.changes.size()) << c.name;  // stored unfiltered
    }
}

TEST(TempoMap, ConversionsAcrossChanges) {
    TempoMap later = map_with(120, {{4, 60, false}});
    // Four beats at 0.5 s plus two beats at 1 s make 4 s.
    EXPECT_DOUBLE_EQ(later.beats_to_seconds(6.0), 4.0);
    EXPECT_DOUBLE_EQ(later.seconds_to_beats(4.0), 6.0);
    EXPECT_DOUBLE_EQ(later.beats_to_seconds(-2.0), -1.0);  // first segment extends backwards

    TempoMap negative = map_with(120, {{-4, 60, false}, {0, 120, false}});
    // Seconds are first summed from the segment at -4, which puts beat 0 at 4 s; the rebuild then
    // subtracts 4 from every start, so beat -4 lands at -4 s.
    EXPECT_DOUBLE_EQ(negative.beats_to_seconds(-4.0), -4.0);
    EXPECT_DOUBLE_EQ(negative.beats_to_seconds(0.0), 0.0);
    EXPECT_DOUBLE_EQ(negative.seconds_to_beats(-2.0), -2.0);
    EXPECT_DOUBLE_EQ(negative.samples_to_beats(-44100 * 3, 44100.0), -3.0);
}

TEST(TempoMap, SampleConversionTruncatesTowardZeroAndNeverOverflows) {
    TempoMap m(120.0);
    // -0.2205 samples truncate to 0, not -1; 1.5 samples to 1.
    EXPECT_EQ(m.beats_to_samples(-0.00001, 44100.0), 0);
    // -0.0001 beats * 0.5 s * 44100 = -2.205 samples, which truncates to -2 where floor would give
    // -3.
    EXPECT_EQ(m.beats_to_samples(-0.0001, 44100.0), -2);
    EXPECT_EQ(m.beats_to_samples(1.5 / 22050.0, 44100.0), 1);
    // Non-finite beats convert to sample 0; out-of-range values saturate.
    EXPECT_EQ(m.beats_to_samples(kNaN, 48000.0), 0);
    EXPECT_EQ(m.beats_to_samples(kInf, 48000.0), 0);
    EXPECT_EQ(m.beats_to_samples(1e300, 48000.0), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(m.beats_to_samples(-1e300, 48000.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(m.beats_to_samples(1.0, kNaN), 0);
    // Real-valued conversions of NaN stay NaN; bar lookups stay defined.
    EXPECT_TRUE(std::isnan(m.beats_to_seconds(kNaN)));
    EXPECT_TRUE(std::isnan(m.seconds_to_beats(kNaN)));
    // Without a meter map measure_to_beat merely multiplies, so a meter is set to take the NaN and
    // huge values through the bar lookup.
    m.set_meter_changes({{0, 3, 4}});
    EXPECT_EQ(m.beat_to_bar_beat(kNaN).first, 0);
    EXPECT_TRUE(std::isnan(m.measure_to_beat(kNaN, 4)));
    EXPECT_EQ(m.beat_to_bar_beat(1e300).first, std::numeric_limits<std::int64_t>::max());
    // The bar number saturates at the lowest i64, and the remaining distance is added as a double,
    // so the result stays finite.
    EXPECT_TRUE(std::isfinite(m.measure_to_beat(-1e30, 4)));
    EXPECT_TRUE(std::isfinite(m.bar_beat_to_beat(std::numeric_limits<std::int64_t>::min(), 0.0)));
}

TEST(TempoMap, BeatsToSamplesRoundTripsWithinOneSample) {
    // The default of 97 never reaches the tables, since the change at -2 already covers beat 0.
    // Beats from -6 to -2 use that first segment extended backwards.
    TempoMap m = map_with(97.0, {{-2, 80, false}, {3.25, 133.5, false}, {17, 61.7, true}, {40.125, 240, false}});
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (double beat = -6.0; beat < 60.0; beat += 0.0371) {
            const std::int64_t n = m.beats_to_samples(beat, rate);
            const double back = m.samples_to_beats(n, rate);
            // Scales the beat difference to samples at the tempo in force at beat, so one bound
            // serves every rate and tempo.
            const double one_sample = m.samples_per_beat_at(beat, rate);
            // Truncation toward zero: the sample lies at or before a positive
            // beat's exact position (after it for a negative one), within one sample.
            const double error = (beat - back) * one_sample;
            if (beat >= 0)
                EXPECT_TRUE(error > -1e-6 && error < 1.0 + 1e-6) << beat << " @ " << rate;
            else
                EXPECT_TRUE(error < 1e-6 && error > -1.0 - 1e-6) << beat << " @ " << rate;
            // A whole sample's beat converts back to that same sample.
            EXPECT_LE(std::llabs(m.beats_to_samples(back, rate) - n), 1) << beat;
        }
    }
}

TEST(TempoMap, AddTempoChangeReplacesWithinTolerance) {
    TempoMap m = map_with(120, {{4, 60, true}});
    // Within 1e-9 of a stored beat only the bpm is overwritten; the old beat and ramp flag stay.
    m.add_tempo_change(4 + 1e-10, 90);
    ASSERT_EQ(m.change_count(), 1u);
    EXPECT_EQ(m.change_at(0).beat, 4.0);
    EXPECT_TRUE(m.change_at(0).ramp);
    EXPECT_DOUBLE_EQ(m.bpm_at_beat(5), 90);
    m.add_tempo_change(2, 150);
    ASSERT_EQ(m.change_count(), 2u);
    EXPECT_EQ(m.change_at(0).beat, 2.0);
    // Beats 0 to 2 at 120 bpm take 1 s, beats 2 to 4 at 150 bpm take 2 * 0.4 = 0.8 s.
    EXPECT_DOUBLE_EQ(m.beats_to_seconds(4), 1.0 + 0.8);
    m.clear();
    EXPECT_EQ(m.segment_count(), 1u);

    // Stored lists stay sorted with unusable beats after all others.
    m.set_changes({{kNaN, 50, false}, {3, 60, false}, {1, 70, false}, {kNaN, 40, false}, {-kInf, 30, false}});
    ASSERT_EQ(m.change_count(), 5u);
    EXPECT_EQ(m.change_at(0).beat, -kInf);
    EXPECT_EQ(m.change_at(1).beat, 1.0);
    EXPECT_EQ(m.change_at(2).beat, 3.0);
    // The sort is stable, so the two NaN beats keep their input order, 50 before 40.
    EXPECT_EQ(m.change_at(3).bpm, 50.0);
    EXPECT_EQ(m.change_at(4).bpm, 40.0);
    EXPECT_EQ(m.segment_beats, (std::vector<double>{0, 1, 3}));
}

TEST(TempoMap, MeterBarsAndMeasures) {
    TempoMap m = map_with(120, {}, {{0, 3, 4}, {7, 4, 4}});
    EXPECT_EQ(m.meter_first_bars, (std::vector<std::int64_t>{0, 2}));  // nearest to 7 / 3
    EXPECT_EQ(m.beat_to_bar_beat(7.0), BarBeat(2, 0.0));
    // 12.5 is 5.5 beats past the change at 7: one whole 4-beat bar and 1.5 beats, and 2 + 1 gives
    // bar 3.
    EXPECT_EQ(m.beat_to_bar_beat(12.5), BarBeat(3, 1.5));
    EXPECT_EQ(m.beat_to_bar_beat(4.0), BarBeat(1, 1.0));
    EXPECT_DOUBLE_EQ(m.bar_beat_to_beat(3, 1.5), 12.5);
    EXPECT_DOUBLE_EQ(m.bar_beat_to_beat(-1, 0), -3.0);  // extrapolates before the map
    // With a meter map the numerator argument is ignored, hence the odd 99; the result is 3 + 1.5
    // / 4.
    EXPECT_DOUBLE_EQ(m.beat_to_measure(12.5, 99), 3.375);
    EXPECT_DOUBLE_EQ(m.measure_to_beat(3.375, 99), 12.5);
    EXPECT_DOUBLE_EQ(m.measure_to_beat(1.5, 99), 4.5);
    EXPECT_DOUBLE_EQ(m.bar_width_at(6.9), 3.0);
    EXPECT_EQ(m.meter_at(7.0), (std::pair<std::int32_t, std::int32_t>(4, 4)));

    TempoMap four = map_with(120, {}, {{0, 4, 4}});
    // 1e-10 beats short of the line is 2.5e-11 of a bar, less than the 1e-9 nudge, so it counts as
    // bar 1 and the slightly negative remainder is clamped to 0.
    EXPECT_EQ(four.beat_to_bar_beat(4 - 1e-10), BarBeat(1, 0.0));
    // Beats before the first meter clamp to bar 0, beat 0, whereas bar_beat_to_beat extrapolates
    // to negative beats.
    EXPECT_EQ(four.beat_to_bar_beat(-3.0), BarBeat(0, 0.0));

    TempoMap six_eight = map_with(120, {}, {{0, 6, 8}, {0, 0, 4}});  // later one wins, becomes 4/4
    EXPECT_EQ(six_eight.meter_numerators, (std::vector<std::int32_t>{4}));
    six_eight.set_meter_changes({{2, 6, 8}});
    EXPECT_EQ(six_eight.meter_beats, (std::vector<double>{0, 2}));
    EXPECT_DOUBLE_EQ(six_eight.bar_width_at(2), 3.0);

    m.set_meter_changes({});
    EXPECT_FALSE(m.has_meter_map);
    EXPECT_DOUBLE_EQ(m.beat_to_measure(8, 3), 8.0 / 3.0);
    // A numerator below 1 is taken as 4, so 8 / 4 = 2.
    EXPECT_DOUBLE_EQ(m.beat_to_measure(8, 0), 2.0);
    EXPECT_DOUBLE_EQ(m.measure_to_beat(2, 3), 6.0);
    m.set_meter_changes({{kNaN, 3, 4}});  // everything dropped, yet a map was given
    EXPECT_TRUE(m.has_meter_map);
    EXPECT_EQ(m.meter_at(0), (std::pair<std::int32_t, std::int32_t>(4, 4)));
}

TEST(TempoMap, SwapStateExchangesEverything) {
    TempoMap a = map_with(100, {{4, 50, false}}, {{0, 3, 4}});
    TempoMap b(140);
    a.swap_state(b);
    EXPECT_EQ(a.default_bpm, 140);
    EXPECT_EQ(a.segment_count(), 1u);
    EXPECT_FALSE(a.has_meter_map);
    // The compiled tables move along with the lists; swap_state does no rebuild.
    EXPECT_DOUBLE_EQ(b.bpm_at_beat(5), 50);
    EXPECT_DOUBLE_EQ(b.bar_width_at(0), 3.0);
}

// --- exact reference computed with rationals by tools/timeline_oracle.py ---

struct Reader {
    std::istringstream in;
    // Reads one token and parses it with from_chars, which ignores the locale. A token that fails
    // to parse records a test failure and yields 0.
    double real() {
        std::string s;
        in >> s;
        double v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        EXPECT_EQ(r.ec, std::errc()) << s;
        return v;
    }
    std::int64_t integer() {
        std::int64_t v = 0;
        in >> v;
        return v;
    }
};

TEST(TempoMap, MatchesExactRationalReference) {
    ASSERT_TRUE(std::filesystem::exists(test::source_path("tools/timeline_oracle.py")));
    const std::string command = "/usr/bin/python3 " + test::shell_source_path("tools/timeline_oracle.py") + " 7 60";
    // The deleter closes the pipe on every way out, including the early returns of ASSERT and
    // FAIL.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe) << "cannot run the reference script";
    std::unique_ptr<TempoMap> m;
    int checked = 0;
    // A line has to fit in 4095 characters including its newline, or fgets would deliver the rest
    // as a separate record.
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe.get())) {
        Reader r{std::istringstream(buf)};
        std::string kind;
        r.in >> kind;
        if (kind == "map") {
            const double def = r.real();
            std::vector<TempoChange> changes(static_cast<std::size_t>(r.integer()));
            // The comma operator fixes the reading order, beat before bpm, to match the order of
            // tokens on the line.
            for (auto& c : changes) c.beat = r.real(), c.bpm = r.real();
            std::vector<MeterChange> meters(static_cast<std::size_t>(r.integer()));
            for (auto& c : meters)
                c.beat = r.real(), c.numerator = static_cast<std::int32_t>(r.integer()),
                c.denominator = static_cast<std::int32_t>(r.integer());
            m = std::make_unique<TempoMap>(def);
            m->set_changes(changes);
            m->set_meter_changes(meters);
            continue;
        }
        // A query line ahead of any map line would dereference null; the assertion ends the test
        // instead.
        ASSERT_TRUE(m);
        const std::string line = buf;
        if (kind == "b2s") {
            const double beat = r.real(), want = r.real();
            // The tolerance is relative for expected values above 1 in magnitude and absolute
            // below that, so results near 0 are not held to a vanishing bound.
            EXPECT_NEAR(m->beats_to_seconds(beat), want, 1e-11 * std::max(1.0, std::fabs(want))) << line;
        } else if (kind == "b2n") {
            const double beat = r.real(), rate = r.real();
            // A nonzero near lets the result differ by one sample; otherwise it must match
            // exactly.
            const std::int64_t want = r.integer(), near = r.integer();
            const std::int64_t got = m->beats_to_samples(beat, rate);
            if (near)
                EXPECT_LE(std::llabs(got - want), 1) << line;
            else
                EXPECT_EQ(got, want) << line;
        } else if (kind == "n2b") {
            const std::int64_t n = r.integer();
            const double rate = r.real(), want = r.real();
            EXPECT_NEAR(m->samples_to_beats(n, rate), want, 1e-11 * std::max(1.0, std::fabs(want))) << line;
        } else if (kind == "bar") {
            const double beat = r.real();
            const std::int64_t bar = r.integer();
            const double in_bar = r.real();
            const std::int64_t near = r.integer();
            const auto got = m->beat_to_bar_beat(beat);
            // When near is set neither the bar nor the offset is compared, though the line still
            // counts as checked.
            if (!near) {
                EXPECT_EQ(got.first, bar) << line;
                EXPECT_NEAR(got.second, in_bar, 1e-9) << line;
            }
        } else if (kind == "m2b") {
            const double measure = r.real(), want = r.real();
            EXPECT_NEAR(m->measure_to_beat(measure, 4), want, 1e-9 * std::max(1.0, std::fabs(want))) << line;
        } else {
            FAIL() << "unknown reference line: " << line;
        }
        ++checked;
    }
    // popen can succeed even when the shell fails to run the script, and the loop would then check
    // nothing; the minimum count turns that into a failure.
    EXPECT_GT(checked, 3000);
}

}  // namespace
}  // namespace zendri
