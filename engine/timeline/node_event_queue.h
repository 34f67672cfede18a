#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/graph/mpsc_ring.h"
#include "engine/timeline/scheduled_event.h"

namespace zendri {

// The per-block event queue of an event-driven node: events pushed by the
// block's dispatch, a render, the host or the control thread, and taken by
// the node's next process call. A hand-over without a lock: a producer
// preempted inside its push never keeps the block waiting (what it pushes,
// and what others push after it, arrive in a later block). Events beyond the
// capacity are dropped and counted.
template <std::size_t Capacity>
class NodeEventQueue {
public:
    struct Entry {
        ScheduledEvent event;
        std::uint32_t offset = 0;
        bool flag = false;
    };

    bool push(const ScheduledEvent& event, std::size_t offset, bool flag) noexcept {
        return push_holding(event, offset, flag, [] {});
    }

    // Test seam: `inside()` runs where a producer preempted in its push
    // would stop.
    template <typename Inside>
    bool push_holding(const ScheduledEvent& event, std::size_t offset, bool flag, Inside&& inside) noexcept {
        const bool fits = ring_.push([&](Entry& entry, std::uint64_t) {
            inside();
            entry = Entry{event, static_cast<std::uint32_t>(offset), flag};
        });
        if (!fits) dropped.fetch_add(1, std::memory_order_relaxed);
        return fits;
    }

    // Calls fn(entry) for each published event in order and takes it out;
    // at most one queue's worth, so producers pushing on cannot keep it.
    // One consumer at a time (the node's block, or its owner while no block
    // runs).
    template <typename Fn>
    void drain(Fn&& fn) noexcept {
        for (std::size_t i = 0; i < Capacity; ++i) {
            Entry* entry = ring_.front();
            if (!entry) return;
            fn(*entry);
            ring_.pop();
        }
    }

    std::atomic<std::uint64_t> dropped{0};

private:
    MpscRing<Entry, Capacity> ring_;
};

}  // namespace zendri
