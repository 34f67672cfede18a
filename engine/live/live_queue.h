#pragma once
// Fixed rings and seqlocked snapshots shared by the live player, rig and
// launcher: one producer thread, one consumer thread, nothing allocated after
// construction.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/graph/spsc_ring.h"

namespace zendri {

// The live player's, rig's and launcher's queues: one producer, one consumer.
template <typename T, std::size_t N>
using LiveQueue = SpscRing<T, N>;

// N values written together by one thread and read whole by others: the
// counter is odd while a write is in progress, and a reader retries while it
// is odd or has moved.
template <typename T, std::size_t N>
class Seqlocked {
public:
    template <typename Fill>
    void write(Fill&& fill) noexcept {
        const std::uint64_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::array<T, N> next{};
        fill(next);
        for (std::size_t i = 0; i < N; ++i) values_[i].store(next[i], std::memory_order_relaxed);
        seq_.store(s + 2, std::memory_order_release);
    }
    std::array<T, N> read() const noexcept {
        std::array<T, N> out{};
        for (;;) {
            const std::uint64_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) continue;
            for (std::size_t i = 0; i < N; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == before) return out;
        }
    }

private:
    std::atomic<std::uint64_t> seq_{0};
    std::array<std::atomic<T>, N> values_{};
};

}  // namespace zendri
