/*
 * Walks a time-sorted event list with one main cursor, plus separate cursors for targets that lag,
 * and passes what falls in a window to a callback with its frame offset. Sorting rebuilds what
 * holds indices into the list, so adding events only marks the scheduler unsorted. Seeking places
 * the cursors and requests a chase, which the next dispatch performs before its own events. What a
 * window's cap cuts off is remembered as a time bound, which next_due and lag_pass use to tell
 * owed events from stale ones.
 */
#include "engine/timeline/event_scheduler.h"

#include "engine/timeline/time_math.h"

#include <algorithm>
#include <utility>

namespace zendri {

namespace {

// First position in an index list (events in time order) whose event lies at
// or after key.
template <typename Index>
std::size_t first_at_or_after(const std::vector<Index>& list, const std::vector<ScheduledEvent>& events,
                              std::int64_t key) noexcept {
    // Yields the list's size when every event lies before key, so the chases compare the result
    // with the size before indexing.
    const auto it = std::partition_point(list.begin(), list.end(),
                                         [&](Index i) { return events[i].sample_position < key; });
    return static_cast<std::size_t>(it - list.begin());
}

// Events before the window, such as owed ones, get offset 0. The subtraction is unsigned because
// the distance between far-apart signed positions can overflow; 130 in a window from 64 gives 66.
std::size_t frame_offset(std::int64_t position, std::int64_t start) noexcept {
    return position <= start ? 0 : static_cast<std::size_t>(static_cast<std::uint64_t>(position) -
                                                            static_cast<std::uint64_t>(start));
}

}  // namespace

void EventScheduler::add_event(const ScheduledEvent& event) {
    events.push_back(event);
    sorted = false;
}

void EventScheduler::add_events(const std::vector<ScheduledEvent>& list) {
    events.insert(events.end(), list.begin(), list.end());
    sorted = false;
}

// Does nothing without an engine, so sort, clear and swap_timeline can call it on unbound
// timelines too.
void EventScheduler::bind_track_mix(bool on) {
    if (engine) parameter_history.track_mix_timeline.bind(*engine, on);
}

// With both bounds at the lowest value no position counts as owed, so whatever lies before the
// next window's start is stale.
void EventScheduler::forget_owed() noexcept {
    owed_before_ = kNothingOwed;
    lag_owed_before_ = kNothingOwed;
}

// Leaves seek_position as it is. An empty list counts as sorted.
void EventScheduler::clear() {
    bind_track_mix(false);
    events.clear();
    parameter_history.clear();
    pending_chase = 0;
    spans.build(events);
    cursor = 0;
    sorted = true;
    forget_owed();
}

void EventScheduler::sort() {
    // Events at one sample keep the order they were added in, whatever their
    // type: a note-off added before a note-on at the same sample goes first.
    std::stable_sort(events.begin(), events.end(), [](const ScheduledEvent& a, const ScheduledEvent& b) {
        return a.sample_position < b.sample_position;
    });
    spans.build(events);
    // The curves are rebuilt only while the strips are unbound. Compiling follows the sort because
    // the target and anchor lists hold indices into events.
    bind_track_mix(false);
    parameter_history.compile(events);
    bind_track_mix(true);
    sorted = true;
    cursor = 0;
    forget_owed();
}

void EventScheduler::seek(std::int64_t position) {
    seek_position = position;
    reseat_after_publication(position);
}

// Does the work of seek without moving seek_position, which release_removed_notes needs to
// recognise notes begun before the last real seek.
void EventScheduler::reseat_after_publication(std::int64_t position) {
    if (!sorted) sort();
    cursor = static_cast<std::uint64_t>(
        std::partition_point(events.begin(), events.end(),
                             [&](const ScheduledEvent& e) { return e.sample_position < position; }) -
        events.begin());
    ParameterHistory& h = parameter_history;
    for (std::size_t t = 0; t < h.target_lags.size(); ++t) {
        if (h.target_lags[t] > 0)
            h.target_cursors[t] = first_at_or_after(h.target_events[t], events,
                                                    saturating_sub(position, h.target_lags[t]));
    }
    pending_chase = kChaseTargets | kChaseLanes;
    forget_owed();
}

void EventScheduler::chase_targets(std::int64_t start, const EventCallback& callback) const {
    const ParameterHistory& h = parameter_history;
    for (std::size_t t = 0; t < h.target_events.size(); ++t) {
        const auto& list = h.target_events[t];
        // The value in force at start is the one from lag frames earlier. With start 1100 and lag
        // 128 the key is 972: a point at 900 is sent now, and one at 1000 waits for lag_pass, due
        // at 1128.
        const std::int64_t key = saturating_sub(start, h.target_lags[t]);
        const std::size_t k = first_at_or_after(list, events, key);
        if (k < list.size() && events[list[k]].sample_position == key) continue;  // the window delivers it
        if (k > 0) callback(events[list[k - 1]], 0);
    }
}

void EventScheduler::chase_lanes(std::int64_t start, const EventCallback& callback) const {
    for (const ControllerLane& lane : parameter_history.controller_lanes) {
        const std::size_t k = first_at_or_after(lane.anchors, events, start);
        if (k < lane.anchors.size() && events[lane.anchors[k]].sample_position == start) continue;
        if (k == 0) continue;
        // Anchors mark only some events of a lane, so the links lead on from the nearest one. With
        // an event every 100 samples and start 1250, an anchor at 800 leads through four links to
        // 1200. An index past the list ends the chain.
        std::uint32_t last = lane.anchors[k - 1];
        std::uint32_t next = events[last].timeline_link;
        while (next < events.size() && events[next].sample_position < start) {
            last = next;
            next = events[last].timeline_link;
        }
        if (next < events.size() && events[next].sample_position == start) continue;
        callback(events[last], 0);
    }
}

bool EventScheduler::lag_pass(std::int64_t start, std::int64_t end, std::uint64_t cap,
                              const EventCallback& callback) {
    ParameterHistory& h = parameter_history;
    std::uint64_t delivered = 0;
    for (std::size_t t = 0; t < h.target_lags.size(); ++t) {
        const std::int32_t lag = h.target_lags[t];
        if (lag <= 0) continue;
        const auto& list = h.target_events[t];
        std::uint64_t& c = h.target_cursors[t];
        for (; c < list.size(); ++c) {
            const ScheduledEvent& e = events[list[c]];
            const std::int64_t due = saturating_add(e.sample_position, lag);
            // One target's due times rise along its list, so nothing later fits either; the cursor
            // waits here for the next window.
            if (due >= end) break;
            if (due < start && due >= lag_owed_before_) continue;
            // Tested only once another due event is found, so exactly cap deliveries with nothing
            // left report no debt. The cursor stays on this event, and targets not yet reached
            // keep theirs.
            if (delivered >= cap) return true;
            callback(e, frame_offset(due, start));
            ++delivered;
        }
    }
    return false;
}

void EventScheduler::dispatch(std::int64_t start, std::int64_t end, const EventCallback& callback,
                              std::uint64_t cap_floor) {
    if (!sorted) sort();
    // Returning here leaves a pending chase in place for the next dispatch that has a callback and
    // events.
    if (events.empty() || !callback) return;
    if (pending_chase & kChaseTargets) chase_targets(start, callback);
    if (pending_chase & kChaseLanes) chase_lanes(start, callback);
    pending_chase = 0;

    const std::uint64_t length = frame_offset(end, start);
    const std::uint64_t cap = std::max<std::uint64_t>(cap_floor, length);
    const bool lagging = parameter_history.any_lag;
    std::uint64_t n = 0;
    while (n < cap) {
        cursor = next_due(cursor, start, end);
        if (cursor >= events.size() || events[cursor].sample_position >= end) break;
        const ScheduledEvent& e = events[cursor];
        callback(e, frame_offset(e.sample_position, start));
        ++n;
        ++cursor;  // the member: the callback may have moved it
    }

    // Only an event this window would still deliver is owed: what dispatch
    // steps over (track mix runs, stale and lagged events) is no debt.
    bool owed = false;
    if (n >= cap) {
        const std::uint64_t next = next_due(cursor, start, end);
        owed = next < events.size() && events[next].sample_position < end;
    }
    const bool lag_owed = lagging && lag_pass(start, end, cap, callback);
    // With 300 events before 64 and a cap of 256, the bound becomes 64. The window from 64 then
    // delivers the other 44 at offset 0.
    owed_before_ = owed ? end : kNothingOwed;
    lag_owed_before_ = lag_owed ? end : kNothingOwed;
    // Counts windows that left a debt, not the events owed.
    if (owed || lag_owed) events_deferred.fetch_add(1, std::memory_order_relaxed);
}

void EventScheduler::deliver_lagged_through(std::int64_t start, const EventCallback& callback) {
    if (!sorted) sort();
    if (!callback || !parameter_history.any_lag) return;
    ParameterHistory& h = parameter_history;
    for (std::size_t t = 0; t < h.target_lags.size(); ++t) {
        if (h.target_lags[t] <= 0) continue;
        const auto& list = h.target_events[t];
        // Moves the same cursors as lag_pass, so a point sent here is not sent again when it falls
        // due. No cap applies.
        for (std::uint64_t& c = h.target_cursors[t]; c < list.size() && events[list[c]].sample_position <= start; ++c)
            callback(events[list[c]], 0);
    }
}

std::uint64_t EventScheduler::next_due(std::uint64_t c, std::int64_t start, std::int64_t end) const noexcept {
    const bool bound = engine != nullptr;
    const bool lagging = parameter_history.any_lag;
    while (c < events.size()) {
        const ScheduledEvent& e = events[c];
        // Tested before the end check, so skipping a run may carry the index past end. Using c + 1
        // when the link does not point forward keeps the loop moving.
        if (bound && e.type == EventType::TrackParameter) {
            // The strips read the whole run from the track mix timeline.
            c = e.timeline_link > c ? e.timeline_link : c + 1;
            continue;
        }
        if (e.sample_position >= end) break;
        // If a capped window ended at 64 and the next starts at 80, leftovers before 64 are still
        // delivered, while events from 64 to 79 are stepped over.
        const bool stale = e.sample_position < start && e.sample_position >= owed_before_;
        if (!stale && !(lagging && parameter_history.lag_of_event(c) > 0)) break;
        ++c;
    }
    return c;
}

// Counts by binary search and leaves the cursors alone, so uncapped_end can probe many frames
// without changing what is delivered.
std::uint64_t EventScheduler::lagged_due_before(std::int64_t start, std::int64_t frame) const noexcept {
    const ParameterHistory& h = parameter_history;
    std::uint64_t n = 0;
    for (std::size_t t = 0; t < h.target_lags.size(); ++t) {
        const std::int32_t lag = h.target_lags[t];
        if (lag <= 0) continue;
        const auto& list = h.target_events[t];
        const auto due_before = [&](std::int64_t key) {
            return [&, key](std::uint64_t i) { return saturating_add(events[i].sample_position, lag) < key; };
        };
        const auto from = list.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(h.target_cursors[t], list.size()));
        // Owed ones (due before lag_owed_before_) come first, as lag_pass
        // delivers them; stale ones it steps over.
        const auto stale = std::partition_point(from, list.end(), due_before(start));
        const auto owed_end = std::partition_point(from, stale, due_before(lag_owed_before_));
        const auto due_end = std::partition_point(stale, list.end(), due_before(frame));
        n += static_cast<std::uint64_t>(owed_end - from) + static_cast<std::uint64_t>(due_end - stale);
    }
    return n;
}

std::int64_t EventScheduler::uncapped_end(std::int64_t start, std::int64_t end) const noexcept {
    // A const method cannot sort, so an unsorted list gets the full window back.
    if (!sorted || end <= start) return end;
    std::int64_t cut = end;
    std::uint64_t n = 0;
    for (std::uint64_t c = next_due(cursor, start, end); c < events.size() && events[c].sample_position < end;
         c = next_due(c + 1, start, end)) {
        // Every event before this one's frame fits; those at its frame go
        // with it into the next window.
        if (n == kWindowCapFloor) {
            // With 257 events at frame 10, a window from 0 is cut at 10. From 10 the cut would be
            // empty, so it becomes 11 and dispatch owes one event.
            cut = std::max(events[c].sample_position, start + 1);
            break;
        }
        ++n;
    }
    // Lagged events have a cap of their own and count at the frame they are
    // due: the window ends at the frame of the first that would not fit.
    if (parameter_history.any_lag && lagged_due_before(start, cut) > kWindowCapFloor) {
        // Finds the smallest end whose count exceeds the cap, then steps back one frame. For two
        // targets with lag 100 and a point on every sample from 0, end 228 counts 256 and 229
        // counts 258, so the cut is 228.
        std::int64_t lo = start + 1, hi = cut;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (lagged_due_before(start, mid) > kWindowCapFloor)
                hi = mid;
            else
                lo = mid + 1;
        }
        cut = std::max(lo - 1, start + 1);
    }
    return cut;
}

// Events and the structures indexing them must change hands together. The engine, seek_position
// and deferred count stay with their scheduler.
void EventScheduler::swap_timeline(EventScheduler& other) noexcept {
    bind_track_mix(false);
    events.swap(other.events);
    spans.swap(other.spans);
    parameter_history.swap(other.parameter_history);
    std::swap(pending_chase, other.pending_chase);
    std::swap(cursor, other.cursor);
    std::swap(sorted, other.sorted);
    forget_owed();
    other.forget_owed();
    bind_track_mix(true);
}

// Call this before swap_timeline, while this scheduler still holds the outgoing events and next
// the incoming ones.
void EventScheduler::release_removed_notes(const EventScheduler& next, std::int64_t position,
                                           const EventCallback& callback) const {
    spans.release_removed(events, next.spans, next.events, position, seek_position, callback);
}

}  // namespace zendri
