#include "engine/graph/mpsc_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

struct Tagged {
    std::uint32_t producer = 0;
    std::uint32_t serial = 0;
    std::uint64_t sequence = 0;
};

// Four slots hold four entries; a full ring refuses without calling fill,
// and entries come out in claim order across the wrap.
TEST(MpscRing, FillsEverySlotAndKeepsClaimOrderAcrossTheWrap) {
    MpscRing<int, 4> ring;
    EXPECT_EQ(ring.front(), nullptr);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ring.push([&](int& v, std::uint64_t sequence) {
                EXPECT_EQ(sequence, static_cast<std::uint64_t>(4 * round + i));
                v = 10 * round + i;
            }));
        bool called = false;
        EXPECT_FALSE(ring.push([&](int&, std::uint64_t) { called = true; }));
        EXPECT_FALSE(called);
        for (int i = 0; i < 4; ++i) {
            ASSERT_NE(ring.front(), nullptr);
            EXPECT_EQ(*ring.front(), 10 * round + i);
            ring.pop();
        }
        EXPECT_EQ(ring.front(), nullptr);
        EXPECT_EQ(ring.claimed(), ring.taken());
    }
    ring.reset();
    EXPECT_EQ(ring.claimed(), 0u);
    EXPECT_TRUE(ring.push([](int& v, std::uint64_t) { v = 7; }));
    ASSERT_NE(ring.front(), nullptr);
    EXPECT_EQ(*ring.front(), 7);
}

// Four producers against one consumer: every accepted entry arrives exactly
// once, each producer's entries in the order it pushed them, with the
// sequence its claim got; refused pushes are only ever the producer's own
// count, never a lost entry.
TEST(MpscRing, ManyProducersLoseNothingAndKeepEachProducersOrder) {
    constexpr std::uint32_t kProducers = 4, kPerProducer = 20000;
    MpscRing<Tagged, 64> ring;
    std::atomic<std::uint32_t> running{kProducers};
    std::vector<std::uint32_t> accepted(kProducers, 0);
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            std::uint32_t serial = 0;
            for (std::uint32_t i = 0; i < kPerProducer; ++i) {
                if (ring.push([&](Tagged& t, std::uint64_t sequence) { t = {p, serial, sequence}; })) ++serial;
                else std::this_thread::yield();
            }
            accepted[p] = serial;
            running.fetch_sub(1, std::memory_order_release);
        });
    std::vector<std::uint32_t> next(kProducers, 0);
    std::uint64_t expected_sequence = 0;
    std::uint64_t received = 0;
    bool in_order = true;
    for (;;) {
        const bool done = running.load(std::memory_order_acquire) == 0;
        while (const Tagged* t = ring.front()) {
            in_order = in_order && t->producer < kProducers && t->serial == next[t->producer] &&
                       t->sequence == expected_sequence;
            if (t->producer < kProducers) ++next[t->producer];
            ++expected_sequence;
            ++received;
            ring.pop();
        }
        if (done && ring.taken() == ring.claimed()) break;
        std::this_thread::yield();
    }
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(in_order);
    std::uint64_t total = 0;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(next[p], accepted[p]) << "producer " << p;
        total += accepted[p];
    }
    EXPECT_EQ(received, total);
    EXPECT_EQ(ring.claimed(), total);
    EXPECT_GT(total, 0u);
}

// Four producers, each waiting for its entry to be taken before the next push,
// never have more than four entries in a 64-slot ring: every push must be
// accepted. A producer whose tail was read before the other's claims and the
// consumer's takes holds a claim behind the read index; that claim is stale,
// not a full ring.
TEST(MpscRing, ProducersBelowCapacityAreNeverRefused) {
    // Every push waits for its take, so the hand-overs run one after another.
    // Both sides sleep while they wait: threads that spun instead needed the
    // scheduler to pick the right two of five spinners for every hand-over,
    // and beside a busy process per core outlived ctest's ten minutes. A
    // woken thread is run promptly even on a loaded machine.
    constexpr std::uint32_t kPerProducer = 10000;
    constexpr std::uint32_t kProducers = 4;
    MpscRing<Tagged, 64> ring;
    std::atomic<std::uint32_t> running{kProducers};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> pushed{0};  // the consumer's wake-up: pushes and ends
    std::vector<std::atomic<std::uint32_t>> taken(kProducers);
    const auto wake_consumer = [&] {
        pushed.fetch_add(1, std::memory_order_release);
        pushed.notify_one();
    };
    test::ScopedThreads producers;
    for (std::uint32_t p = 0; p < kProducers; ++p)
        producers.start([&, p] {
            for (std::uint32_t i = 0; i < kPerProducer; ++i) {
                if (!ring.push([&](Tagged& t, std::uint64_t sequence) { t = {p, i, sequence}; })) {
                    refused.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                wake_consumer();
                taken[p].wait(i, std::memory_order_acquire);
            }
            running.fetch_sub(1, std::memory_order_release);
            wake_consumer();
        });
    std::uint64_t held_most = 0;
    for (;;) {
        const std::uint64_t seen = pushed.load(std::memory_order_acquire);
        const bool done = running.load(std::memory_order_acquire) == 0;
        held_most = std::max<std::uint64_t>(held_most, ring.claimed() - ring.taken());
        while (const Tagged* t = ring.front()) {
            const std::uint32_t producer = t->producer, serial = t->serial;
            ring.pop();
            if (producer < kProducers) {
                taken[producer].store(serial + 1, std::memory_order_release);
                taken[producer].notify_one();
            }
        }
        if (done && ring.taken() == ring.claimed()) break;
        // A producer wakes this thread only after it published its entry, so
        // a claim still being filled ends this wait too.
        pushed.wait(seen, std::memory_order_acquire);
    }
    producers.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_LE(held_most, kProducers);
    EXPECT_EQ(ring.taken(), std::uint64_t{kProducers} * kPerProducer);
}

// Filled from two threads to exactly its size, the ring refuses the next push
// without calling fill, and takes one again after a single pop.
TEST(MpscRing, RefusesExactlyAtItsSize) {
    MpscRing<int, 64> ring;
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < 32; ++i) EXPECT_TRUE(ring.push([](int& v, std::uint64_t) { v = 1; }));
        });
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(ring.claimed(), 64u);
    bool called = false;
    EXPECT_FALSE(ring.push([&](int&, std::uint64_t) { called = true; }));
    EXPECT_FALSE(called);
    ASSERT_NE(ring.front(), nullptr);
    ring.pop();
    EXPECT_TRUE(ring.push([](int& v, std::uint64_t) { v = 2; }));
    EXPECT_FALSE(ring.push([](int&, std::uint64_t) {}));
}

}  // namespace
}  // namespace zendri
