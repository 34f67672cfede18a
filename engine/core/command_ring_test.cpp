// The command ring between control threads and the draining thread.
#include "engine/core/command_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zendri {
namespace {

// Several producers (serialised by the producer mutex, retrying when the
// ring is full) against one consumer: every command arrives once, each
// producer's in its push order, and every refusal is counted.
TEST(CommandRing, ProducersAndTheDrainingThreadLoseNothing) {
    constexpr int kProducers = 3;
    constexpr std::uint32_t kEach = 20000;
    CommandRing ring;
    std::atomic<int> producing{kProducers};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::uint32_t> expected(kProducers, 0);
    std::uint64_t received = 0, out_of_order = 0;
    // A side with nothing to do sleeps a moment: spinning, it would burn the
    // core the other side needs on a loaded machine.
    const auto wait_a_moment = [] { std::this_thread::sleep_for(std::chrono::microseconds(20)); };

    std::thread consumer([&] {
        for (;;) {
            const Command* c = ring.front();
            if (!c) {
                if (producing.load() == 0 && ring.empty()) return;
                wait_a_moment();
                continue;
            }
            const auto ops = c->as<IndexFlagOperands>();
            if (ops.index != expected[ops.flag]) ++out_of_order;
            expected[ops.flag] = ops.index + 1;
            ++received;
            ring.pop();
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (std::uint32_t i = 0; i < kEach;) {
                bool pushed = false;
                {
                    std::lock_guard<std::mutex> lock(ring.producer_mutex());
                    pushed = ring.push(Command::make(kCmdTrackArmed, IndexFlagOperands{i, static_cast<std::uint8_t>(p)}));
                }
                if (pushed) {
                    ++i;
                } else {
                    refused.fetch_add(1);
                    wait_a_moment();
                }
            }
            producing.fetch_sub(1);
        });
    }
    for (auto& t : producers) t.join();
    consumer.join();

    EXPECT_EQ(received, std::uint64_t{kProducers} * kEach);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(ring.dropped(), refused.load());
    EXPECT_TRUE(ring.empty());
    for (std::uint32_t next : expected) EXPECT_EQ(next, kEach);
}

}  // namespace
}  // namespace zendri
