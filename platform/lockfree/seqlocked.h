#pragma once
// A small array of values written together by one thread and read whole by
// others without a lock: the readers retry (or, on the audio thread, try
// once), the writer never waits. Here, below both the engine and the
// plug-ins' shared code, which use it alike.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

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
    // One attempt, for a reader that must not wait (the audio thread): false
    // when it met a write in progress, `out` then undefined.
    bool try_read(std::array<T, N>& out) const noexcept {
        const std::uint64_t before = seq_.load(std::memory_order_acquire);
        if (before & 1) return false;
        for (std::size_t i = 0; i < N; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        return seq_.load(std::memory_order_relaxed) == before;
    }
    // One value alone, never torn and never refused: for a value the writer
    // only ever counts up, whose reader needs no other with it.
    T read_one(std::size_t i) const noexcept { return values_[i].load(std::memory_order_acquire); }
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
