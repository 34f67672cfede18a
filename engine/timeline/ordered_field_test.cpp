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
    const std::uint32_t before = moves.stamp();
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

    // Move numbers compare modulo 2^32: a move just past the wrap is newer
    // than a command stamped just before it.
    OrderedField<std::uint8_t> flag{0};
    flag.move(2u, 1);
    EXPECT_FALSE(flag.land(0xFFFFFFF0u, 0));
    EXPECT_EQ(flag.load(), 1);
    EXPECT_TRUE(flag.land(5u, 0));
    EXPECT_EQ(flag.load(), 0);
}

// The audio thread keeps landing a command stamped before the control
// thread's first move while the control thread moves the field again and
// again: check-and-store is one step, so after each move the control thread
// reads its own value, never the stale one written late.
TEST(OrderedField, AStaleCommandNeverLandsBetweenAMoveAndItsStore) {
    MixerMoves moves;
    OrderedField<float> gain{0.0f};
    const std::uint32_t stale = moves.stamp();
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

}  // namespace
}  // namespace zendri
