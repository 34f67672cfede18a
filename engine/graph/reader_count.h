#pragma once
// The readers of something a writer may withdraw and then free: the audio
// thread counts itself in before it looks at what is published and out when
// it is done, and never waits; a writer withdraws the object (stores null or
// false with kOrder) and then waits until no reader is counted in, after which
// no reader can still be using the old object.
#include <atomic>
#include <cstdint>
#include <sched.h>

namespace zendri {

class ReaderCount {
public:
    // The one order for the count and for what it guards. The handshake is a
    // store followed by a load on each side (writer: withdraw, then read the
    // count; reader: count in, then read what is published); with a weaker
    // order both loads could see the old values and the writer would free an
    // object a reader is about to use.
    static constexpr std::memory_order kOrder = std::memory_order_seq_cst;

    // Reader: never waits.
    void enter() noexcept { readers_.fetch_add(1, kOrder); }
    void leave() noexcept { readers_.fetch_sub(1, kOrder); }
    // Writer, after withdrawing with kOrder: returns once no reader is in.
    void wait_for_readers() const noexcept {
        while (readers_.load(kOrder) != 0) sched_yield();
    }
    bool idle() const noexcept { return readers_.load(kOrder) == 0; }

    // A reader's stretch for the length of a scope.
    class Scope {
    public:
        explicit Scope(ReaderCount& count) noexcept : count_(count) { count_.enter(); }
        ~Scope() { count_.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ReaderCount& count_;
    };

private:
    std::atomic<std::int32_t> readers_{0};
};

}  // namespace zendri
