/*
 * Pairs the note-ons and note-offs of an event list into spans, then uses the spans of two lists
 * to end notes that sound at a position but that the other list no longer holds. Building fills
 * one span vector ordered by start, a permutation of it ordered by start and identity, and a
 * segment tree of latest ends. A release walks the tree of its own index for sounding notes and
 * asks the other index, by binary search in the permutation, whether each one lives on. Spans
 * refer to events by index, so each query needs the list its index was built from.
 */
#include "engine/timeline/note_spans.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace zendri {

namespace {

// Identity of a note: note-ons and note-offs pair on this alone.
auto identity(const ScheduledEvent& e) {
    return std::make_tuple(e.track_index, e.channel, e.data1, e.note_id, e.effect_channel, e.source_id, e.group);
}

// Start and identity, compared field by field.
auto note_key(const ScheduledEvent& e) { return std::tuple_cat(std::make_tuple(e.sample_position), identity(e)); }

// Note-ons of one identity still waiting for their note-off, oldest first. Entries before head are
// already paired; advancing head instead of erasing keeps each pairing cheap.
struct OpenNotes {
    std::vector<std::uint64_t> queue;
    std::size_t head = 0;
};

}  // namespace

void ScheduledNoteSpans::build(const std::vector<ScheduledEvent>& events) {
    note_spans.clear();
    using Identity = decltype(identity(ScheduledEvent{}));
    // Events are paired in list order, so a note-off closes the oldest open note of its identity:
    // starts 0 and 10 with ends 20 and 30 give 0..20 and 10..30.
    std::map<Identity, OpenNotes> open;
    for (std::uint64_t i = 0; i < events.size(); ++i) {
        const ScheduledEvent& e = events[i];
        const bool on = e.type == EventType::NoteOn && e.data2 != 0;
        const bool off = e.type == EventType::NoteOff || (e.type == EventType::NoteOn && e.data2 == 0);
        if (on) {
            open[identity(e)].queue.push_back(i);
        } else if (off) {
            auto it = open.find(identity(e));
            // A note-off with no open note of its identity leaves no span.
            if (it == open.end() || it->second.head == it->second.queue.size()) continue;
            note_spans.push_back(NoteSpan{it->second.queue[it->second.head++], e.sample_position});
        }
    }
    for (const auto& [id, notes] : open)
        for (std::size_t k = notes.head; k < notes.queue.size(); ++k)
            note_spans.push_back(NoteSpan{notes.queue[k], std::numeric_limits<std::int64_t>::max()});

    // Spans were appended in the order they closed, so they are sorted by start here; the walk in
    // visit relies on it to cut off ranges. The event index breaks ties and makes the order
    // definite.
    std::sort(note_spans.begin(), note_spans.end(), [&](const NoteSpan& a, const NoteSpan& b) {
        const std::int64_t sa = events[a.note_on].sample_position, sb = events[b.note_on].sample_position;
        return sa != sb ? sa < sb : a.note_on < b.note_on;
    });

    const std::size_t n = note_spans.size();
    identity_order.resize(n);
    for (std::size_t k = 0; k < n; ++k) identity_order[k] = k;
    std::sort(identity_order.begin(), identity_order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return note_key(events[note_spans[a].note_on]) < note_key(events[note_spans[b].note_on]);
    });

    // Nodes are numbered from 1 with children 2n and 2n+1, and 4 * n slots suffice for uneven
    // halving. With three spans, node 1 covers 0..2, node 2 covers span 0 and node 3 covers spans
    // 1 and 2. An empty range must not reach build_tree, whose halving would never get to a single
    // span.
    max_end_tree.assign(4 * n, 0);
    if (n != 0) build_tree(1, 0, n);
}

std::int64_t ScheduledNoteSpans::build_tree(std::size_t node, std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return max_end_tree[node] = note_spans[lo].end;
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::int64_t left = build_tree(2 * node, lo, mid);
    const std::int64_t right = build_tree(2 * node + 1, mid, hi);
    return max_end_tree[node] = std::max(left, right);
}

// Equal keys lie side by side in identity_order, so the search finds the first and the loop tries
// each one. A twin that ends before position does not count, since it would no longer hold the
// note. A match is not used up: one twin can answer for several equal notes.
bool ScheduledNoteSpans::contains(const ScheduledEvent& event, std::int64_t position,
                                  const std::vector<ScheduledEvent>& events) const noexcept {
    const auto key = note_key(event);
    auto it = std::lower_bound(identity_order.begin(), identity_order.end(), key,
                               [&](std::uint64_t span, const decltype(key)& k) {
                                   return note_key(events[note_spans[span].note_on]) < k;
                               });
    for (; it != identity_order.end(); ++it) {
        const NoteSpan& span = note_spans[*it];
        if (note_key(events[span.note_on]) != key) break;
        if (span.end >= position) return true;
    }
    return false;
}

// Descends over spans lo to hi - 1, which node must cover exactly as in build_tree. Only left
// halves recurse; the loop takes over the right half, so callbacks come in order of start. The
// right half keeps hi, which is why the check against earliest_start is needed just once per call.
void ScheduledNoteSpans::visit(std::size_t node, std::size_t lo, std::size_t hi,
                               const std::vector<ScheduledEvent>& events, const ScheduledNoteSpans& other_spans,
                               const std::vector<ScheduledEvent>& other_events, std::int64_t position,
                               std::int64_t earliest_start, const EventCallback& callback) const {
    auto start = [&](std::size_t k) { return events[note_spans[k].note_on].sample_position; };
    // Spans are sorted by start: when the latest start of the range is before
    // the earliest start that can sound, so is everything in it.
    if (start(hi - 1) < earliest_start) return;
    for (;;) {
        // The first test drops a range whose notes have all ended before position; the second
        // drops one whose earliest note starts at position or later. A single span passing both is
        // sounding, and an end exactly at position still counts.
        if (max_end_tree[node] < position) return;
        if (start(lo) >= position) return;
        if (hi - lo == 1) {
            const ScheduledEvent& on = events[note_spans[lo].note_on];
            if (other_spans.contains(on, position, other_events)) return;
            ScheduledEvent off = on;
            off.type = EventType::NoteOff;
            off.data2 = 0;
            off.sample_position = position;
            callback(off, 0);
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        visit(2 * node, lo, mid, events, other_spans, other_events, position, earliest_start, callback);
        node = 2 * node + 1;
        lo = mid;
    }
}

void ScheduledNoteSpans::release_removed(const std::vector<ScheduledEvent>& events,
                                         const ScheduledNoteSpans& other_spans,
                                         const std::vector<ScheduledEvent>& other_events, std::int64_t position,
                                         std::int64_t earliest_start, const EventCallback& callback) const {
    // With no spans, visit would read the span before index 0.
    if (note_spans.empty() || !callback) return;
    visit(1, 0, note_spans.size(), events, other_spans, other_events, position, earliest_start, callback);
}

void ScheduledNoteSpans::swap(ScheduledNoteSpans& other) noexcept {
    note_spans.swap(other.note_spans);
    identity_order.swap(other.identity_order);
    max_end_tree.swap(other.max_end_tree);
}

}  // namespace zendri
