#pragma once
// The control side's commands to the audio thread: one ring with one
// consumer (whichever thread drains: the callback, or the control side while
// no callback runs) and producers serialised by one mutex, so the ring
// itself stays single-producer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/core/command.h"
#include "platform/lockfree/spsc_ring.h"

namespace zendri {

class CommandRing {
public:
    static constexpr std::uint32_t kSlots = 256;  // holds kSlots - 1 commands

    // Held by a producer around push (and around any check a push relies on).
    std::mutex& producer_mutex() { return producer_mutex_; }
    // Producer, under the producer mutex: false (and counted) when full, or
    // when it would leave fewer than `kept` slots free (room promised to
    // commands that are not in the ring yet).
    bool push(const Command& command, std::size_t kept = 0) noexcept {
        if (size() + kept + 1 < kSlots && ring_->push(command)) return true;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Consumer: the oldest command, or null when empty; pop removes it.
    const Command* front() const noexcept { return ring_->front(); }
    void pop() noexcept { ring_->pop(); }
    // Either side.
    bool empty() const noexcept { return ring_->size() == 0; }
    std::size_t size() const noexcept { return ring_->size(); }

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Drain passes finished (either side).
    std::uint64_t drain_epoch() const noexcept { return drain_epoch_.load(std::memory_order_acquire); }
    void count_drain() noexcept { drain_epoch_.fetch_add(1, std::memory_order_release); }

private:
    // On the heap: a full ring of commands is too large for an engine built
    // on a test's stack.
    std::unique_ptr<SpscRing<Command, kSlots>> ring_ = std::make_unique<SpscRing<Command, kSlots>>();
    std::mutex producer_mutex_;  // one producer at a time, whichever thread it is
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> drain_epoch_{0};
};

}  // namespace zendri
