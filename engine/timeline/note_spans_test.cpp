/*
 * Tests the pairing of notes into spans and the release of notes that a newer list lacks. A small
 * fixture sorts an event list and builds its index, so that a case can compare plain start and end
 * pairs or the note-offs a recorder collected. Two tests use hand-made lists with known answers;
 * the last checks the tree walk against a direct scan of all spans on random lists.
 */
#include "engine/timeline/note_spans.h"

#include "engine/timeline/scheduled_event_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

namespace zendri {
namespace {

using namespace zendri::testing;
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();

// Keeps an event list together with the index built from it, since the spans hold positions in
// that list.
struct Timeline {
    std::vector<ScheduledEvent> events;
    ScheduledNoteSpans spans;
    explicit Timeline(std::vector<ScheduledEvent> list) : events(std::move(list)) {
        // Sorting must come before build, which stores event indexes. It is stable so that events
        // at one sample stay in the order the test gave them, which decides how they pair.
        std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
            return a.sample_position < b.sample_position;
        });
        spans.build(events);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges() const {
        std::vector<std::pair<std::int64_t, std::int64_t>> r;
        for (const NoteSpan& s : spans.note_spans) r.emplace_back(events[s.note_on].sample_position, s.end);
        return r;
    }
    // Treats this timeline as the old one and next as its replacement, and returns the note-offs
    // sent for the change.
    std::vector<Delivery> release(const Timeline& next, std::int64_t position, std::int64_t earliest) const {
        Recorder rec;
        spans.release_removed(events, next.spans, next.events, position, earliest, rec.callback());
        return rec.got;
    }
};

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(NoteSpans, PairsByIdentityFirstInFirstOut) {
    EXPECT_EQ(Timeline({on(0), on(10), off(20), off(30)}).ranges(), (Ranges{{0, 20}, {10, 30}}));
    ScheduledEvent zero_velocity = on(15);
    zero_velocity.data2 = 0;
    // The note-off at 5 finds nothing open and is ignored, while the note-on with zero velocity at
    // 15 ends the note begun at 10.
    EXPECT_EQ(Timeline({off(5), on(10), zero_velocity}).ranges(), (Ranges{{10, 15}}));
    EXPECT_EQ(Timeline({on(10)}).ranges(), (Ranges{{10, kForever}}));
    // Any differing identity field keeps notes apart.
    ScheduledEvent other_track = off(12), other_id = off(13), other_source = off(14);
    other_track.track_index = 3;
    other_id.note_id = 7;
    other_source.source_id = 1;
    // Each of the three earlier note-offs differs in one identity field, so none closes the note
    // and it runs on to 40.
    EXPECT_EQ(Timeline({on(0), other_track, other_id, other_source, off(40)}).ranges(), (Ranges{{0, 40}}));
    EXPECT_TRUE(Timeline({}).spans.note_spans.empty());
}

TEST(NoteSpans, ReleasesOnlyRemovedSoundingNotes) {
    const Timeline old({on(0, 60), off(1000, 60), on(100, 62), on(200, 64), off(500, 64), on(300, 65), off(600, 65),
                        on(50, 67), off(400, 67)});
    const Timeline next({on(100, 62), on(301, 65), off(700, 65), on(0, 60), off(2000, 60)});
    // At 500: 60 (kept), 62 (kept, never ends), 64 (ends exactly at 500: still
    // sounding, removed), 65 (moved by one sample: removed), 67 (already ended).
    const auto got = old.release(next, 500, 0);
    std::vector<int> keys;
    for (const Delivery& d : got) {
        EXPECT_EQ(d.event.type, EventType::NoteOff);
        EXPECT_EQ(d.event.data2, 0);
        EXPECT_EQ(d.event.sample_position, 500);
        EXPECT_EQ(d.offset, 0u);
        keys.push_back(d.event.data1);
    }
    // The order of delivery is not part of what this test checks.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<int>{64, 65}));
    // Notes that started before the earliest start were never sent.
    EXPECT_TRUE(old.release(next, 500, 250).size() == 1);
    // Against an empty timeline 60, 62, 64 and 65 are all released; 67 ended at 400 and is not.
    // With the earliest start of 250 above, just 65 qualifies, as it starts at 300.
    EXPECT_TRUE(old.release(Timeline({}), 500, 0).size() == 4);
    EXPECT_TRUE(Timeline({}).release(old, 500, 0).empty());
}

// The fixed seed makes each run draw the same sequence, and the round number in the failure
// message tells which case broke.
TEST(NoteSpans, ReleaseMatchesBruteForceOnRandomTimelines) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        std::vector<ScheduledEvent> list;
        const int notes = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < notes; ++i) {
            const std::int64_t start = rng() % 5000;
            // Six keys on two channels for up to 200 notes make overlapping notes of one identity
            // common, which exercises first-in first-out pairing and equal starts.
            const auto key = static_cast<std::uint8_t>(rng() % 6);
            ScheduledEvent n = on(start, key);
            n.channel = static_cast<std::uint8_t>(rng() % 2);
            list.push_back(n);
            // About one note in eight gets no note-off of its own, so some spans stay open to the
            // end.
            if (rng() % 8) {
                ScheduledEvent o = off(start + 1 + static_cast<std::int64_t>(rng() % 800), key);
                o.channel = n.channel;
                list.push_back(o);
            }
        }
        std::vector<ScheduledEvent> kept;
        // Dropping about a third of the events hits note-ons and note-offs alike. Notes therefore
        // vanish, but others stay with a changed end, because a lost event shifts the pairing of
        // those after it.
        for (const auto& e : list)
            if (rng() % 3) kept.push_back(e);
        const Timeline old(list), next(kept);
        const std::int64_t position = rng() % 5000, earliest = rng() % 2 ? 0 : rng() % 3000;

        std::vector<std::uint64_t> want;
        for (const NoteSpan& s : old.spans.note_spans) {
            const ScheduledEvent& n = old.events[s.note_on];
            // The same bounds as the tree walk, applied to each span in turn: start from earliest
            // up to but not including position, end at position or later.
            if (n.sample_position < earliest || n.sample_position >= position || s.end < position) continue;
            bool twin = false;
            for (const NoteSpan& t : next.spans.note_spans) {
                const ScheduledEvent& m = next.events[t.note_on];
                // Key and channel stand for the whole identity here because the generator varies
                // no other identity field. The twin must also still sound at position, as contains
                // demands.
                twin |= m.sample_position == n.sample_position && m.data1 == n.data1 && m.channel == n.channel &&
                        t.end >= position;
            }
            if (!twin) want.push_back(s.note_on);
        }
        std::vector<std::pair<std::int64_t, int>> want_keys, got_keys;
        for (std::uint64_t i : want) want_keys.emplace_back(old.events[i].data1, old.events[i].channel);
        for (const Delivery& d : old.release(next, position, earliest))
            got_keys.emplace_back(d.event.data1, d.event.channel);
        // Sorted lists keep duplicates, so a note released twice or missed among equal ones shows
        // up as a difference.
        std::sort(want_keys.begin(), want_keys.end());
        std::sort(got_keys.begin(), got_keys.end());
        EXPECT_EQ(got_keys, want_keys) << "round " << round;
    }
}

}  // namespace
}  // namespace zendri
