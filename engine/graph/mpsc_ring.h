#pragma once
// A fixed ring between any number of producer threads and one consumer
// thread (the audio thread): a producer claims the next slot by
// compare-and-swap, fills it and publishes it; the consumer takes published
// entries in claim order and stops at the first slot still being filled.
// Nothing is allocated after construction, and neither side locks or waits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zendri {

template <typename T, std::size_t N>
class MpscRing {
public:
    MpscRing() : slots_(std::make_unique<Slot[]>(N)) {}
    MpscRing(const MpscRing&) = delete;
    MpscRing& operator=(const MpscRing&) = delete;

    // Producer, any thread: claims a slot and calls fill(T& entry, sequence),
    // sequence counting claims from 0, then publishes the entry. False (fill
    // not called) only when the ring is full. A lost claim is retried: it
    // means another producer's claim or the consumer's take went through, so
    // the producers as a whole always progress and none ever waits; giving up
    // after a few lost claims refused pushes to a nearly empty ring.
    template <typename Fill>
    bool push(Fill&& fill) noexcept {
        for (;;) {
            std::uint64_t w = write_.load(std::memory_order_acquire);
            const std::uint64_t r = read_.load(std::memory_order_acquire);
            // The read index never passes the write index, so a claim behind
            // it was read before other claims and takes: stale, read again.
            if (r > w) continue;
            if (w - r >= N) {
                // Full only if no claim moved the tail since: then the ring
                // held N entries when the read index was loaded.
                if (write_.load(std::memory_order_acquire) == w) return false;
                continue;
            }
            if (!write_.compare_exchange_strong(w, w + 1, std::memory_order_acq_rel)) continue;
            Slot& slot = slots_[w % N];
            fill(slot.value, w);
            slot.ready.store(1, std::memory_order_release);
            return true;
        }
    }

    // Consumer: the oldest entry when it is published, else null (empty, or
    // its producer still filling it).
    T* front() noexcept {
        Slot& slot = slots_[read_.load(std::memory_order_relaxed) % N];
        return slot.ready.load(std::memory_order_acquire) ? &slot.value : nullptr;
    }
    // Consumer: removes the oldest entry, which must be published (see front).
    void pop() noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        slots_[r % N].ready.store(0, std::memory_order_release);
        read_.store(r + 1, std::memory_order_release);
    }

    // Claims made and entries taken since construction or the last reset.
    std::uint64_t claimed() const noexcept { return write_.load(std::memory_order_acquire); }
    std::uint64_t taken() const noexcept { return read_.load(std::memory_order_acquire); }
    // Any thread: whether a push now would find the ring full.
    bool full() const noexcept { return claimed() - taken() >= N; }

    // Empties the ring; only while no producer and no consumer runs.
    void reset() noexcept {
        for (std::size_t i = 0; i < N; ++i) slots_[i].ready.store(0, std::memory_order_relaxed);
        read_.store(0, std::memory_order_release);
        write_.store(0, std::memory_order_release);
    }

private:
    struct Slot {
        std::atomic<std::uint8_t> ready{0};
        T value{};
    };
    std::unique_ptr<Slot[]> slots_;
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> write_{0};
};

}  // namespace zendri
