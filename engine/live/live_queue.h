#pragma once
// Fixed rings and seqlocked snapshots shared by the live player, rig and
// launcher: one producer thread, one consumer thread, nothing allocated after
// construction.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// A single-producer single-consumer ring of N slots that holds N - 1 entries.
// The consumer may look at the oldest entry before it removes it.
template <typename T, std::size_t N>
class LiveQueue {
public:
    bool push(const T& value) noexcept {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t next = (w + 1) % N;
        if (next == read_.load(std::memory_order_acquire)) return false;
        slots_[w] = value;
        write_.store(next, std::memory_order_release);
        return true;
    }
    // The oldest entry, or null when empty (consumer).
    const T* front() const noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[r];
    }
    void pop() noexcept { read_.store((read_.load(std::memory_order_relaxed) + 1) % N, std::memory_order_release); }
    bool pop(T& out) noexcept {
        const T* f = front();
        if (!f) return false;
        out = *f;
        pop();
        return true;
    }

private:
    std::array<T, N> slots_{};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> write_{0};
};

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
