#pragma once

#include "engine/timeline/scheduled_event.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

// One note of an event list: its NoteOn and the sample of its note-off (the
// largest i64 when it never ends).
struct NoteSpan {
    std::uint64_t note_on = 0;
    std::int64_t end = 0;
};

// Index of the notes of a sorted event list, answering at a timeline
// publication which notes sound at a position and whether a newer timeline
// still holds each of them. Built off the audio thread; queries allocate
// nothing. Valid only with the event list it was built from.
class ScheduledNoteSpans {
public:
    void build(const std::vector<ScheduledEvent>& events);
    std::int64_t build_tree(std::size_t node, std::size_t lo, std::size_t hi);
    bool contains(const ScheduledEvent& event, std::int64_t position,
                  const std::vector<ScheduledEvent>& events) const noexcept;
    void visit(std::size_t node, std::size_t lo, std::size_t hi, const std::vector<ScheduledEvent>& events,
               const ScheduledNoteSpans& other_spans, const std::vector<ScheduledEvent>& other_events,
               std::int64_t position, std::int64_t earliest_start, const EventCallback& callback) const;
    // Sends a NoteOff (offset 0, stamped at position) for every note that
    // started at or after earliest_start and before position, ends at or after
    // position, and has no twin (same start and identity) in the other index.
    void release_removed(const std::vector<ScheduledEvent>& events, const ScheduledNoteSpans& other_spans,
                         const std::vector<ScheduledEvent>& other_events, std::int64_t position,
                         std::int64_t earliest_start, const EventCallback& callback) const;
    void swap(ScheduledNoteSpans& other) noexcept;

    std::vector<NoteSpan> note_spans;
    std::vector<std::uint64_t> identity_order;
    std::vector<std::int64_t> max_end_tree;
};

}  // namespace zendri
