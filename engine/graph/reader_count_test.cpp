#include "engine/graph/reader_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/graph/callback_slot.h"
#include "platform/lockfree/seqlocked.h"

namespace zendri {
namespace {

constexpr std::uint64_t kAlive = 0x5AFE5AFE5AFE5AFEull;

struct Guarded {
    std::atomic<std::uint64_t> mark{kAlive};
};

// Readers use whatever is published while a writer keeps withdrawing it,
// waiting and marking the old object dead: no reader ever sees a dead one,
// and every object the writer made is retired with no reader left in.
TEST(ReaderCount, AWithdrawnObjectIsRetiredOnlyAfterItsReadersLeave) {
    ReaderCount readers;
    std::atomic<Guarded*> published{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> uses{0}, dead_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_acquire)) {
                ReaderCount::Scope reading(readers);
                if (Guarded* g = published.load(ReaderCount::kOrder)) {
                    if (g->mark.load(std::memory_order_relaxed) != kAlive) dead_seen.fetch_add(1);
                    uses.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    std::vector<std::unique_ptr<Guarded>> retired;
    std::unique_ptr<Guarded> current;
    for (int round = 0; round < 2000; ++round) {
        auto next = std::make_unique<Guarded>();
        published.store(nullptr, ReaderCount::kOrder);
        readers.wait_for_readers();
        if (current) {
            current->mark.store(0, std::memory_order_relaxed);
            retired.push_back(std::move(current));
        }
        current = std::move(next);
        published.store(current.get(), ReaderCount::kOrder);
    }
    stop.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(dead_seen.load(), 0u);
    EXPECT_TRUE(readers.idle());
    EXPECT_EQ(retired.size(), 1999u);
}

// The slot built on the count: an object replaced under a using thread dies
// on the replacing thread, and a held object keeps the replacement waiting.
TEST(ReaderCount, CallbackSlotHoldsOffReplacementWhileAcquired) {
    CallbackSlot<Guarded> slot;
    slot.replace(std::make_shared<Guarded>());
    Guarded* held = slot.acquire();
    ASSERT_NE(held, nullptr);
    std::atomic<bool> replaced{false};
    std::thread writer([&] {
        slot.replace(std::make_shared<Guarded>());
        replaced.store(true);
    });
    for (int i = 0; i < 1000 && !replaced.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(replaced.load());
    EXPECT_EQ(held->mark.load(), kAlive);
    slot.release();
    writer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_TRUE(slot.use([](Guarded& g) { EXPECT_EQ(g.mark.load(), kAlive); }));
    retire_callback_slot(slot);
    EXPECT_FALSE(slot.use([](Guarded&) {}));
    EXPECT_EQ(slot.acquire(), nullptr);
}

// A reader never gets a half-written array: every value of one read comes
// from the same write.
TEST(Seqlocked, ReadersNeverSeeATornWrite) {
    Seqlocked<std::int64_t, 7> values;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> torn{0}, reads{0};
    std::thread reader([&] {
        std::int64_t last = 0;
        while (!stop.load(std::memory_order_acquire)) {
            const auto v = values.read();
            for (std::int64_t x : v)
                if (x != v[0]) torn.fetch_add(1);
            if (v[0] < last) torn.fetch_add(1);
            last = v[0];
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Writes go on until the reader has read a good many of them.
    std::int64_t k = 0;
    while (++k <= 20000 || reads.load(std::memory_order_relaxed) < 2000)
        values.write([k](std::array<std::int64_t, 7>& next) { next.fill(k); });
    stop.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(values.read()[6], k - 1);
}

// A reader that must not wait gets no answer from a write in progress, and
// the whole last write otherwise.
TEST(Seqlocked, OneAttemptReadsRefuseAWriteInProgress) {
    Seqlocked<std::int64_t, 3> values;
    std::array<std::int64_t, 3> seen{};
    values.write([&](std::array<std::int64_t, 3>& next) {
        next.fill(4);
        EXPECT_FALSE(values.try_read(seen));
    });
    ASSERT_TRUE(values.try_read(seen));
    EXPECT_EQ(seen, (std::array<std::int64_t, 3>{4, 4, 4}));
}

}  // namespace
}  // namespace zendri
