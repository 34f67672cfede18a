#pragma once
// A fixed ring between one producer thread and one consumer thread, for the
// queues of real-time threads (the engine's audio thread, a JACK process
// callback): nothing is allocated after construction, and push and pop
// neither lock nor wait.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// N slots that hold N - 1 entries. The consumer may look at the oldest entry
// before it removes it.
template <typename T, std::size_t N>
class SpscRing {
public:
    // Producer: false when full.
    bool push(const T& value) noexcept {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t next = (w + 1) % N;
        if (next == read_.load(std::memory_order_acquire)) return false;
        slots_[w] = value;
        write_.store(next, std::memory_order_release);
        return true;
    }
    // Producer: whether a push would fail now.
    bool full() const noexcept {
        return (write_.load(std::memory_order_relaxed) + 1) % N == read_.load(std::memory_order_acquire);
    }
    // The oldest entry, or null when empty (consumer).
    const T* front() const noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[r];
    }
    // Consumer: removes the oldest entry, which must exist (see front).
    void pop() noexcept { read_.store((read_.load(std::memory_order_relaxed) + 1) % N, std::memory_order_release); }
    // Consumer: the oldest entry moved out, or false when empty.
    bool pop(T& out) noexcept {
        const T* f = front();
        if (!f) return false;
        out = *f;
        pop();
        return true;
    }
    // The entries held as either side last saw them (exact on a side's own thread
    // while the other is idle).
    std::size_t size() const noexcept {
        return static_cast<std::size_t>((write_.load(std::memory_order_acquire) + N - read_.load(std::memory_order_acquire)) % N);
    }

private:
    std::array<T, N> slots_{};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> write_{0};
};

}  // namespace zendri
