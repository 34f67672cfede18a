#include "engine/timeline/ordered_field.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace zendri {
namespace {

TEST(OrderedField, ACommandLandsOnlyOnAFieldNoMoveSetSinceItWasStamped) {
    MixerMoves moves;
    OrderedField<float> gain{1.0f};
    const std::uint64_t before = moves.stamp();
    EXPECT_TRUE(FieldWrite::command(before)(gain, 0.5f));  // nothing moved since
    EXPECT_EQ(gain.load(), 0.5f);

    FieldWrite::move(moves)(gain, 0.9f);
    EXPECT_FALSE(FieldWrite::command(before)(gain, 0.1f)) << "a command older than the move landed";
    EXPECT_EQ(gain.load(), 0.9f);
    EXPECT_TRUE(FieldWrite::command(moves.stamp())(gain, 0.2f)) << "a command newer than the move did not land";
    EXPECT_EQ(gain.load(), 0.2f);

    // A plain write (automation, a render putting back what it changed) keeps
    // the move's number: the old command stays stale.
    FieldWrite::plain()(gain, 0.3f);
    EXPECT_FALSE(gain.land(before, 0.1f));
    EXPECT_EQ(gain.load(), 0.3f);
}

// The audio thread keeps landing a command stamped before the control
// thread's first move while the control thread moves the field again and
// again: check-and-store is one step, so after each move the control thread
// reads its own value, never the stale one written late.
TEST(OrderedField, AStaleCommandNeverLandsBetweenAMoveAndItsStore) {
    MixerMoves moves;
    OrderedField<float> gain{0.0f};
    const std::uint64_t stale = moves.stamp();
    constexpr int kMoves = 200000;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        while (!done.load(std::memory_order_acquire)) gain.land(stale, -1.0f);
    });
    int seen_stale = 0;
    float first_wrong = 0.0f;
    for (int i = 1; i <= kMoves; ++i) {
        moves.move(gain, static_cast<float>(i));
        const float read = gain.load();
        if (read != static_cast<float>(i) && seen_stale++ == 0) first_wrong = read;
    }
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(seen_stale, 0) << "after a move the field read " << first_wrong;
    EXPECT_EQ(gain.load(), static_cast<float>(kMoves));
}

// Move numbers never wrap: a field moved once, long before 2^31 (or 2^32)
// other moves of the engine, stays older than a command made now, and a move
// numbered past 2^32 stays newer than a command made before it.
TEST(OrderedField, MoveNumbersOrderPastTheCounters32Bits) {
    OrderedField<float> gain{0.0f};
    gain.move(1, 0.5f);
    for (const std::uint64_t now : {(std::uint64_t{1} << 31) + 2, (std::uint64_t{1} << 32) + 1}) {
        EXPECT_TRUE(gain.land(now, 0.25f)) << "a command stamped " << now << " was judged older than move 1";
        EXPECT_EQ(gain.load(), 0.25f);
    }
    gain.move((std::uint64_t{1} << 32) + 5, 0.75f);
    EXPECT_FALSE(gain.land(10, 0.1f)) << "a command stamped 10 landed over move 2^32 + 5";
    EXPECT_EQ(gain.load(), 0.75f);
}

}  // namespace
}  // namespace zendri
