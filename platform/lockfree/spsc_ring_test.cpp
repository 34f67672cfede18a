#include "platform/lockfree/spsc_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace zendri {
namespace {

// Four slots hold three entries; order survives the indices wrapping.
TEST(SpscRing, HoldsOneLessThanItsSlotsInOrderAcrossTheWrap) {
    SpscRing<int, 4> ring;
    int out = -1;
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_FALSE(ring.pop(out));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.push(10 * round + i));
        EXPECT_TRUE(ring.full());
        EXPECT_FALSE(ring.push(99));
        EXPECT_EQ(ring.size(), 3u);
        ASSERT_NE(ring.front(), nullptr);
        EXPECT_EQ(*ring.front(), 10 * round);
        ring.pop();
        EXPECT_FALSE(ring.full());
        for (int i = 1; i < 3; ++i) {
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(out, 10 * round + i);
        }
        EXPECT_EQ(ring.size(), 0u);
        EXPECT_FALSE(ring.pop(out));
    }
}

// A producer and a consumer thread: every value arrives once, in order.
// The count wraps the ring's indices hundreds of times. A side that finds
// the ring full or empty sleeps a moment instead of yielding in a loop: on a
// crowded machine the two threads may share a core, and a yielding waiter
// burns it in system calls while the other side waits for its turn.
TEST(SpscRing, TwoThreadsPassEveryValueInOrder) {
    constexpr std::uint64_t kCount = 20000;
    SpscRing<std::uint64_t, 64> ring;
    const auto wait_a_moment = [] { std::this_thread::sleep_for(std::chrono::microseconds(20)); };
    std::thread producer([&] {
        for (std::uint64_t v = 1; v <= kCount;)
            if (ring.push(v)) ++v;
            else wait_a_moment();
    });
    std::uint64_t received = 0, out_of_order = 0;
    while (received < kCount) {
        std::uint64_t v = 0;
        if (!ring.pop(v)) {
            wait_a_moment();
            continue;
        }
        out_of_order += v != ++received;
    }
    producer.join();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace zendri
