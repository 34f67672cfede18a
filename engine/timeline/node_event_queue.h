#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/timeline/scheduled_event.h"

namespace zendri {

// The per-block event queue of an event-driven node: events pushed by the
// block's dispatch (under a spin flag, real-time safe) and taken by the node's
// next process call. Events beyond the capacity in one block are dropped and counted.
template <std::size_t Capacity>
class NodeEventQueue {
public:
    struct Entry {
        ScheduledEvent event;
        std::uint32_t offset = 0;
        bool flag = false;
    };

    bool push(const ScheduledEvent& event, std::size_t offset, bool flag) noexcept {
        lock();
        const bool fits = count_ < Capacity;
        if (fits)
            entries_[count_++] = Entry{event, static_cast<std::uint32_t>(offset), flag};
        else
            dropped.fetch_add(1, std::memory_order_relaxed);
        unlock();
        return fits;
    }

    // Calls fn(entry) for each queued event in order, then empties the queue.
    template <typename Fn>
    void drain(Fn&& fn) noexcept {
        lock();
        for (std::size_t i = 0; i < count_; ++i) fn(entries_[i]);
        count_ = 0;
        unlock();
    }

    std::atomic<std::uint64_t> dropped{0};

private:
    void lock() noexcept {
        while (busy_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() noexcept { busy_.clear(std::memory_order_release); }

    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::array<Entry, Capacity> entries_{};
    std::size_t count_ = 0;
};

}  // namespace zendri
