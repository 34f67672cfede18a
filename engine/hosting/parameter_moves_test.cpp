#include "engine/hosting/parameter_moves.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zendri {
namespace {

TEST(ParameterMoves, AQueuedValueLandsUnlessItsParameterMovedOrTheStateWasRestoredSince) {
    MixerMoves counter;
    ParameterMoves moves;
    moves.list({9, 3, 7, 3, std::numeric_limits<std::uint32_t>::max()});
    const std::uint64_t before = counter.stamp();
    EXPECT_FALSE(moves.move(FieldWrite::move(counter), 7, 0.75, moves.before(7)));
    double value = 0.0;
    EXPECT_FALSE(moves.lands(7, before));
    ASSERT_TRUE(moves.moved_after(7, before, value));
    EXPECT_EQ(value, 0.75);
    // The move's value comes back as the mover gave it, whatever a float holds.
    for (const double exact : {42.0 / 127.0, 0.1, 0.7249999999, 1e-300}) {
        moves.move(FieldWrite::move(counter), 7, exact, moves.before(7));
        ASSERT_TRUE(moves.moved_after(7, before, value));
        EXPECT_EQ(value, exact);
    }
    // Other parameters, listed or not, and values queued after the move land.
    EXPECT_TRUE(moves.lands(3, before));
    EXPECT_TRUE(moves.lands(1234, before));
    EXPECT_FALSE(moves.moved_after(3, before, value));
    const std::uint64_t after_move = counter.stamp();
    EXPECT_TRUE(moves.lands(7, after_move));
    EXPECT_FALSE(moves.moved_after(7, after_move, value));
    const std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
    moves.move(FieldWrite::move(counter), last, 0.5, moves.before(last));
    EXPECT_FALSE(moves.lands(std::numeric_limits<std::uint32_t>::max(), after_move));

    // A restore supersedes every value queued before it, of any id.
    const std::uint64_t before_restore = counter.stamp();
    moves.restore(&counter);
    for (const std::uint32_t id : {3u, 7u, 9u, 1234u}) EXPECT_FALSE(moves.lands(id, before_restore)) << id;
    EXPECT_TRUE(moves.lands(9, counter.stamp()));
}

TEST(ParameterMoves, ANodeNoEngineOwnsOrdersNothing) {
    ParameterMoves moves;
    moves.list({1});
    EXPECT_FALSE(moves.move(FieldWrite::move_or_plain(nullptr), 1, 0.5, moves.before(1)));
    moves.restore(nullptr);
    EXPECT_TRUE(moves.lands(1, 0));
}

TEST(ParameterMoves, APlainWriteNeverOutranksAQueuedValue) {
    MixerMoves counter;
    ParameterMoves moves;
    moves.list({4});
    const auto before = counter.stamp();
    EXPECT_FALSE(moves.move(FieldWrite::plain(), 4, 0.25, moves.before(4)));
    double value = 0.0;
    EXPECT_TRUE(moves.lands(4, before));
    EXPECT_FALSE(moves.moved_after(4, before, value));
}

TEST(ParameterMoves, AMoveSeesAValueThePluginTookWhileItTookThisOne) {
    MixerMoves counter;
    ParameterMoves moves;
    moves.list({4, 5});
    // The block took a queued value (of any parameter) after the move's value
    // went to the plug-in and before its number: the move goes again.
    const auto taken = moves.before(4);
    moves.took();
    EXPECT_TRUE(moves.move(FieldWrite::move(counter), 4, 0.5, taken));
    // Nothing taken meanwhile: once is enough.
    EXPECT_FALSE(moves.move(FieldWrite::move(counter), 4, 0.6, moves.before(4)));
    // Another move of the parameter numbered meanwhile goes again too; one of
    // another parameter is no reason.
    const auto outer = moves.before(4);
    EXPECT_FALSE(moves.move(FieldWrite::move(counter), 5, 0.1, moves.before(5)));
    EXPECT_FALSE(moves.move(FieldWrite::move(counter), 4, 0.7, moves.before(4)));
    EXPECT_TRUE(moves.move(FieldWrite::move(counter), 4, 0.8, outer));
    double value = 0.0;
    ASSERT_TRUE(moves.moved_after(4, 0, value));
    EXPECT_EQ(value, 0.8) << "the value of the move numbered last";
}

TEST(ParameterMoves, APutBackUndoesTheNumberOfTheEnginesOwnMoveWithItsValue) {
    MixerMoves counter;
    ParameterMoves moves;
    moves.list({4});
    const std::uint64_t before_user = counter.stamp();
    moves.move(FieldWrite::move(counter), 4, 0.9, moves.before(4));  // the user's move
    const std::uint64_t mark = moves.number(4);
    ASSERT_GT(mark, 0u);
    // Values queued after the user's move: one before the engine's own edit,
    // one while it stood.
    const std::uint64_t before_edit = counter.stamp();
    moves.move(FieldWrite::move(counter), 4, 0.5, moves.before(4));  // the engine's edit
    const std::uint64_t during_edit = counter.stamp();
    ASSERT_FALSE(moves.lands(4, before_edit));
    EXPECT_FALSE(moves.move(FieldWrite::put_back(mark), 4, 0.9, moves.before(4)));
    EXPECT_EQ(moves.number(4), mark);
    double value = 0.0;
    for (const std::uint64_t stamp : {before_edit, during_edit}) {
        EXPECT_TRUE(moves.lands(4, stamp)) << stamp;
        EXPECT_FALSE(moves.moved_after(4, stamp, value)) << stamp;
    }
    // The user's move still outranks what was queued before it, with its value.
    EXPECT_FALSE(moves.lands(4, before_user));
    ASSERT_TRUE(moves.moved_after(4, before_user, value));
    EXPECT_EQ(value, 0.9);
    // A parameter never moved goes back to no number; an unlisted one has none.
    moves.list({4, 5});
    EXPECT_EQ(moves.number(5), 0u);
    moves.move(FieldWrite::move(counter), 5, 0.5, moves.before(5));
    moves.move(FieldWrite::put_back(0), 5, 0.1, moves.before(5));
    EXPECT_TRUE(moves.lands(5, 0));
    EXPECT_EQ(moves.number(1234), 0u);
}

TEST(ParameterMoves, AHandedValueWaitsUntilABlockStartedAfterItHasRun) {
    ParameterMoves moves;
    moves.list({4, 5});
    double value = 0.0;
    EXPECT_FALSE(moves.waiting(4, value)) << "nothing handed yet";
    moves.handed(4, 0.25);
    moves.handed(1234, 0.5);  // not listed: never waits
    ASSERT_TRUE(moves.waiting(4, value));
    EXPECT_DOUBLE_EQ(value, 0.25);
    EXPECT_FALSE(moves.waiting(5, value));
    EXPECT_FALSE(moves.waiting(1234, value));

    // A block that had started before the value was handed may have taken
    // its values ahead of it; one that misses (never ran) takes none.
    const std::uint64_t running = moves.block_starts();
    moves.handed(4, 0.75);
    moves.ran(running);
    ASSERT_TRUE(moves.waiting(4, value));
    EXPECT_DOUBLE_EQ(value, 0.75);
    moves.block_starts();
    ASSERT_TRUE(moves.waiting(4, value)) << "a missed block took nothing";
    moves.ran(moves.block_starts());
    EXPECT_FALSE(moves.waiting(4, value));

    // A restore replaces what waited; a value handed after it waits.
    moves.handed(4, 0.1);
    moves.handed(5, 0.2);
    moves.restore(nullptr);
    EXPECT_FALSE(moves.waiting(4, value));
    moves.handed(5, 0.3);
    ASSERT_TRUE(moves.waiting(5, value));
    EXPECT_EQ(value, 0.3);

    // The value comes back exactly as handed: a put-back of a double the
    // plug-in keeps (a stepped parameter's value near a half step) must not
    // move it.
    for (const double exact : {0.1, 0.4249999999, 0.7249999999, 1e-300}) {
        moves.handed(5, exact);
        ASSERT_TRUE(moves.waiting(5, value));
        EXPECT_EQ(value, exact) << "handed " << exact;
    }

    // Taken, it stays taken however many blocks run or miss since.
    for (int i = 0; i < 1000; ++i) moves.ran(moves.block_starts());
    for (int i = 0; i < 1000; ++i) moves.block_starts();
    EXPECT_FALSE(moves.waiting(5, value));
}

}  // namespace
}  // namespace zendri
