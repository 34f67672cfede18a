#pragma once

#include "engine/graph/object_mutex.h"
#include "engine/timeline/note_spans.h"
#include "engine/timeline/parameter_history.h"
#include "engine/timeline/scheduled_event.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace zendri {

class AudioEngine;

// Pending chase bits: chase automation targets / controller lanes at the next dispatch.
inline constexpr std::uint8_t kChaseTargets = 1;
inline constexpr std::uint8_t kChaseLanes = 2;

// Keeps a timeline's events sorted by sample and hands them out per block
// window [start, end) with frame offsets. Filling and sorting allocate and
// belong on the control side, and sorting throws on malformed automation;
// dispatch, seek and swaps on a sorted scheduler allocate nothing and never
// throw (an unsorted one sorts first, so the engine only ever hands the audio
// thread sorted schedulers). Not locked: one thread owns a scheduler at a
// time (the live one belongs to the audio thread).
class EventScheduler {
public:
    EventScheduler() = default;
    // A scheduler bound to an engine leaves track mix automation to the
    // engine's channel strips instead of dispatching it, and points the strips
    // at its curves whenever it sorts, clears or swaps. Only the engine's live
    // scheduler is bound, so the strips change curves only where a timeline
    // goes live (in the callback, or with the callback kept out): prepared and
    // pending timelines are built unbound.
    explicit EventScheduler(AudioEngine* owner) noexcept : engine(owner) {}

    void add_event(const ScheduledEvent& event);
    void add_events(const std::vector<ScheduledEvent>& list);
    void clear();
    void sort();
    void seek(std::int64_t position);
    void reseat_after_publication(std::int64_t position);
    // A window delivers at most `cap_floor` events (or its length, if more)
    // and owes the rest to the next; one with no time to keep passes no cap.
    void dispatch(std::int64_t start, std::int64_t end, const EventCallback& callback,
                  std::uint64_t cap_floor = kWindowCapFloor);
    // Delivers now, at offset 0, every point of a lagged target at or before
    // `start` that dispatch has not: the values the first frame of sound
    // from `start` hears, which dispatch would deliver only as late as that
    // sound comes out.
    void deliver_lagged_through(std::int64_t start, const EventCallback& callback);
    // The end of the longest window from `start` (up to `end`) whose events
    // dispatch delivers whole, under any window's cap: one that need not keep
    // real time (an offline render) shortens its block to it rather than
    // play the rest of the window's events late. Never less than one frame.
    std::int64_t uncapped_end(std::int64_t start, std::int64_t end) const noexcept;
    void swap_timeline(EventScheduler& other) noexcept;
    void release_removed_notes(const EventScheduler& next, std::int64_t position,
                               const EventCallback& callback) const;

    std::size_t size() const noexcept { return events.size(); }
    bool empty() const noexcept { return events.empty(); }
    std::uint64_t deferred_count() const noexcept { return events_deferred.load(std::memory_order_relaxed); }

    AudioEngine* engine = nullptr;
    // Held by the host's calls while no engine owns the object.
    ObjectMutex own_mutex;
    ScheduledNoteSpans spans;
    ParameterHistory parameter_history;
    std::uint8_t pending_chase = 0;
    std::vector<ScheduledEvent> events;
    std::uint64_t cursor = 0;
    bool sorted = true;
    std::int64_t seek_position = 0;
    std::atomic<std::uint64_t> events_deferred{0};

    // The fewest events a window delivers before it owes the rest.
    static constexpr std::uint64_t kWindowCapFloor = 256;

private:
    static constexpr std::int64_t kNothingOwed = std::numeric_limits<std::int64_t>::min();

    void chase_targets(std::int64_t start, const EventCallback& callback) const;
    void chase_lanes(std::int64_t start, const EventCallback& callback) const;
    // Returns whether the per-window cap stopped it with an event still due.
    bool lag_pass(std::int64_t start, std::int64_t end, std::uint64_t cap, const EventCallback& callback);
    // The first event from index `c` that dispatch of [start, end) delivers
    // (or the first at or past `end`, or the end of the list), past those
    // it steps over: track mix runs the strips read, stale and lagged ones.
    std::uint64_t next_due(std::uint64_t c, std::int64_t start, std::int64_t end) const noexcept;
    // How many lagged events lag_pass delivers in a window from `start`
    // ending before `frame`, owed ones included.
    std::uint64_t lagged_due_before(std::int64_t start, std::int64_t frame) const noexcept;
    void bind_track_mix(bool on);
    void forget_owed() noexcept;

    // When a window's cap stops dispatch early, the events of that window it
    // did not reach are owed: the next contiguous window delivers them first,
    // at offset 0, instead of stepping over them (a skipped note-off would
    // leave its note hanging). Events before owed_before (or, for lagged
    // targets, whose delivery time is before lag_owed_before) are owed.
    std::int64_t owed_before_ = kNothingOwed;
    std::int64_t lag_owed_before_ = kNothingOwed;
};

}  // namespace zendri
