#include "engine/graph/latest_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph/test_key_sets.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using Delivered = std::vector<std::pair<std::uint32_t, double>>;

template <class Table>
Delivered drain(Table& t) {
    Delivered out;
    t.drain([&](std::uint32_t key, double value) { out.emplace_back(key, value); });
    return out;
}

// Each key once, with its last value, in the order of the keys' last
// changes; the edge keys of the 32-bit range are keys like any other; a full
// table keeps taking the keys it holds and refuses only new ones.
TEST(LatestValues, LastValueOfEachKeyInLastChangeOrderAndAFullTableRefusesOnlyNewKeys) {
    LatestValues<4> t(4);
    EXPECT_FALSE(t.pending());
    EXPECT_TRUE(drain(t).empty());
    const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    {
        test::AllocTrap trap;
        EXPECT_TRUE(t.set(7, 0.1));
        EXPECT_TRUE(t.set(0, 0.0));
        EXPECT_TRUE(t.set(top, 1.0));
        EXPECT_TRUE(t.set(7, 0.2));
        EXPECT_EQ(trap.count(), 0u) << "the producer's side allocates nothing";
    }
    EXPECT_TRUE(t.pending());
    EXPECT_EQ(drain(t), (Delivered{{0, 0.0}, {top, 1.0}, {7, 0.2}}));
    EXPECT_FALSE(t.pending());
    EXPECT_TRUE(drain(t).empty()) << "a drained key waits for its next change";

    EXPECT_TRUE(t.set(3, 0.25));  // the fourth key fills the table
    EXPECT_FALSE(t.set(4, 0.75));
    EXPECT_TRUE(t.set(top, 0.125));
    EXPECT_TRUE(t.set(3, 0.375));
    EXPECT_EQ(drain(t), (Delivered{{top, 0.125}, {3, 0.375}}));
}

// More changes between two drains than the ring holds: every key still
// arrives once with its last value.
TEST(LatestValues, ChangesPastTheRingLoseNoKeysLastValue) {
    LatestValues<3> t(8);
    for (int round = 1; round <= 5; ++round)
        for (std::uint32_t k = 10; k < 16; ++k) ASSERT_TRUE(t.set(k, 10.0 * round + k));
    Delivered d = drain(t);
    std::sort(d.begin(), d.end());
    EXPECT_EQ(d, (Delivered{{10, 60}, {11, 61}, {12, 62}, {13, 63}, {14, 64}, {15, 65}}));
    EXPECT_FALSE(t.pending());
    EXPECT_TRUE(t.set(12, 1.5));
    EXPECT_EQ(drain(t), (Delivered{{12, 1.5}})) << "and the ring serves again afterwards";
}

// The audio side sets a thousand keys over and over while the control side
// drains: every key's values arrive in the order they were set (never an
// older one after a newer), and after the last drain every key holds the
// last value set.
TEST(LatestValues, TwoThreadsLoseNoKeysLastValue) {
    constexpr std::uint32_t kKeys = 1000;
    constexpr int kRounds = 300;
    auto table = std::make_unique<LatestValues<64>>();
    std::vector<std::uint32_t> known;
    for (std::uint32_t k = 0; k < kKeys; ++k) known.push_back(k * 4099u);
    table->reserve(kKeys, known.data(), known.size());
    std::atomic<bool> done{false};
    std::size_t refused = 0;
    std::thread producer([&] {
        for (int r = 1; r <= kRounds; ++r)
            for (std::uint32_t k = 0; k < kKeys; k += 1 + (k + r) % 3) refused += !table->set(k * 4099u, r);
        for (std::uint32_t k = 0; k < kKeys; ++k) refused += !table->set(k * 4099u, kRounds + 1);
        done.store(true, std::memory_order_release);
    });
    std::vector<double> seen(kKeys, 0.0);
    std::size_t backwards = 0, strangers = 0;
    auto take = [&](std::uint32_t key, double value) {
        if (key % 4099u != 0 || key / 4099u >= kKeys) {
            ++strangers;
            return;
        }
        double& s = seen[key / 4099u];
        if (value < s) ++backwards;
        s = value;
    };
    while (!done.load(std::memory_order_acquire)) table->drain(take);
    producer.join();
    table->drain(take);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(strangers, 0u);
    EXPECT_EQ(backwards, 0u);
    for (std::uint32_t k = 0; k < kKeys; ++k) ASSERT_EQ(seen[k], kRounds + 1) << "key " << k;
    EXPECT_FALSE(table->pending());
}

// Sized on the consumer's side for as many keys as the plug-in lists (ten
// thousand here, all changed between two drains): every listed key is taken
// and handed over with its last value; a key nobody listed is taken while
// room is left, and refused, without a long search, once the table is full.
TEST(LatestValues, ReservedForListedKeysTakesEveryOneAndRefusesStrangersWhenFull) {
    constexpr std::uint32_t kKeys = 10000;
    LatestValues<2048> t;
    EXPECT_FALSE(t.set(1, 0.5)) << "no table before it is reserved";
    std::vector<std::uint32_t> known;
    for (std::uint32_t k = 0; k < kKeys; ++k) known.push_back(k * 7919u + 3);
    t.reserve(kKeys, known.data(), known.size());
    EXPECT_EQ(t.capacity(), kKeys);
    {
        test::AllocTrap trap;
        for (std::uint32_t k = 0; k < kKeys; ++k) ASSERT_TRUE(t.set(known[k], 0.75)) << k;
        for (std::uint32_t k = 0; k < kKeys; k += 2) ASSERT_TRUE(t.set(known[k], 0.25)) << k;
        EXPECT_EQ(trap.count(), 0u);
    }
    EXPECT_FALSE(t.set(4, 0.5)) << "the table holds its number of keys: a stranger is refused";
    std::vector<double> seen(kKeys, -1.0);
    EXPECT_EQ(t.drain([&](std::uint32_t key, double value) { seen[(key - 3) / 7919u] = value; }), kKeys);
    for (std::uint32_t k = 0; k < kKeys; ++k) ASSERT_EQ(seen[k], k % 2 ? 0.75 : 0.25) << k;

    LatestValues<8> room;
    const std::uint32_t listed[] = {10, 20};
    room.reserve(3, listed, 2);
    EXPECT_TRUE(room.set(99, 1.0)) << "room for one more key";
    EXPECT_FALSE(room.set(98, 1.0));
    EXPECT_TRUE(room.set(20, 1.0));
}

// Whatever keys a plug-in lists, no search passes the stated bound: keys
// crowded onto a few home slots are refused when the table is reserved
// (counted) instead of lengthening every search, and their sets fail after a
// bounded search. Probes are counted, not timed.
TEST(LatestValues, EverySearchStaysWithinTheBoundWhateverTheKeys) {
    using Table = LatestValues<8192>;
    constexpr std::uint32_t kKeys = 4096;
    constexpr unsigned kShift = 64 - 13;  // 8192 slots for 4096 keys
    for (const test::KeySet& set : test::probe_key_sets(kKeys, kShift)) {
        Table t;
        t.reserve(kKeys, set.keys.data(), set.keys.size());
        std::size_t taken = 0, longest = 0, held = 0;
        for (const std::uint32_t key : set.keys) {
            held += t.holds(key) ? 1 : 0;
            taken += t.set(key, 0.5) ? 1 : 0;
            longest = std::max(longest, t.last_probes());
        }
        EXPECT_EQ(held, taken) << set.name << ": a held key is one a set takes";
        EXPECT_LE(longest, kMaxHandOverProbe) << set.name;
        EXPECT_EQ(taken + t.refused_keys(), kKeys) << set.name;
        EXPECT_FALSE(t.set(0xFFFFFFF0u, 0.5)) << set.name << ": a stranger finds no room";
        EXPECT_LE(t.last_probes(), kMaxHandOverProbe) << set.name;
        if (set.name == "crowded")
            EXPECT_GT(t.refused_keys(), 0u) << set.name;
        else
            EXPECT_EQ(t.refused_keys(), 0u) << set.name;
    }
}

}  // namespace
}  // namespace zendri
