/*
 * Drives a Session against a real Processor and checks the status, snapshot, device and history
 * after each step. Without start the processor is inactive and changes apply at once; after start
 * they are queued, so a test runs blocks of audio and then polls before it looks at the result.
 * Statuses are compared as plain numbers: 0 applied, 1 queued, 2 invalid, 3 unsupported, 5 busy, 6
 * stale and 8 unavailable. The last test works on a History alone.
 */
#include <gtest/gtest.h>

#include <memory>

#include "eq/runtime/control.h"

namespace zendri::eq::control {
namespace {

const uint32_t kGain0 = band_id(0, kGain);

struct SessionRig {
    std::unique_ptr<Session> s = std::make_unique<Session>();
    std::unique_ptr<Snapshot> snap = std::make_unique<Snapshot>();
    ZEQ_Receipt receipt{};
    uint64_t t = 0;

    Processor& p() { return s->processor(); }
    // Transactions start at 1 and rise, so each request in a test can be told apart by its
    // receipt.
    uint64_t next() { return ++t; }
    void start() {
        const ZEQ_Config c{sizeof(ZEQ_Config), 1, 48000, 256, 2, 2, 0, 32, 0};
        ASSERT_EQ(p().prepare(c, false), 0u);
        ASSERT_EQ(p().activate(), 0u);
        t = 0;
    }
    // Runs whole blocks of 256 frames, rounding up: 512 gives two blocks, 257 would as well. The
    // static input is zero, so the audio is silence; only the handling of the queue matters here.
    void blocks(uint32_t frames) {
        static float in[2][256], out[2][256];
        const float* i[2] = {in[0], in[1]};
        float* o[2] = {out[0], out[1]};
        for (uint32_t done = 0; done < frames; done += 256) ASSERT_EQ(p().process(i, o, 256, {}, p().epoch()), 0u);
    }
    uint32_t poll() { return s->poll(*snap); }
};

TEST(EqSession, SelectCopyResetUndoRedoWhileInactive) {
    SessionRig r;
    EXPECT_EQ(r.s->undo(r.next(), r.receipt), 8u);
    // Slot 0 is active already, so both containers are equal and no undo step is recorded.
    EXPECT_EQ(r.s->select(0, r.next(), r.receipt), 0u);  // verification only
    EXPECT_EQ(r.s->history().count, 0u);
    EXPECT_EQ(r.s->copy(0, 0, r.next(), r.receipt), 2u);
    EXPECT_EQ(r.s->select(2, r.next(), r.receipt), 2u);

    // Change slot A, copy it onto B: one undo step, audio unchanged.
    Sound loud = Sound::defaults();
    loud.output_db() = 4;
    state::Device d;
    d.slots[0].sound = loud;
    state::Bytes bytes;
    ASSERT_EQ(state::encode(d, bytes), 0u);
    ASSERT_EQ(r.s->restore(bytes, r.next(), r.receipt), 0u);
    EXPECT_EQ(r.s->history().count, 0u);  // a restore clears history
    EXPECT_EQ(r.s->device(), r.s->saved());
    ASSERT_EQ(r.s->copy(0, 1, r.next(), r.receipt), 0u);
    EXPECT_EQ(r.s->device().slots[1].sound.output_db(), 4);
    EXPECT_EQ(r.s->history().count, 1u);
    EXPECT_FALSE(r.s->device() == r.s->saved());

    // The active slot goes back to its defaults while slot B keeps the copy with 4 dB, which the
    // select further down relies on.
    ASSERT_EQ(r.s->reset(r.next(), r.receipt), 0u);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.snap->base.output_db(), 0);
    EXPECT_EQ(r.s->history().count, 2u);
    // The history holds the copy and the reset. Undo takes back the reset, cursor 2 to 1, and the
    // redo below brings it to 2 again, where nothing is left to redo.
    ASSERT_EQ(r.s->undo(r.next(), r.receipt), 0u);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.snap->base.output_db(), 4);
    EXPECT_EQ(r.s->history().cursor, 1u);
    ASSERT_EQ(r.s->redo(r.next(), r.receipt), 0u);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.snap->base.output_db(), 0);
    EXPECT_EQ(r.s->redo(r.next(), r.receipt), 8u);

    // Selecting B makes B's sound the audio.
    ASSERT_EQ(r.s->select(1, r.next(), r.receipt), 0u);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.snap->base.output_db(), 4);
    EXPECT_EQ(r.s->device().active, 1u);

    // Switching to host history clears the three steps made so far, and the reset below adds none.
    ASSERT_EQ(r.s->host_history(true), 0u);
    EXPECT_EQ(r.s->history().count, 0u);
    EXPECT_EQ(r.s->undo(r.next(), r.receipt), 3u);
    EXPECT_EQ(r.s->redo(r.next(), r.receipt), 3u);
    ASSERT_EQ(r.s->reset(r.next(), r.receipt), 0u);
    EXPECT_EQ(r.s->history().count, 0u);
}

TEST(EqSession, QueuedChangesOneAtATime) {
    SessionRig r;
    r.start();
    const Value six[] = {{kGain0, 6}};
    EXPECT_EQ(r.s->patch(six, r.next(), r.receipt, 0, 0), 2u);  // automation cannot patch
    ASSERT_EQ(r.s->patch(six, r.next(), r.receipt, 1, 0), 1u);
    // No block has run since the first patch, so it is still pending and holds off every further
    // change.
    EXPECT_EQ(r.s->patch(six, r.next(), r.receipt, 1, 0), 5u);
    EXPECT_EQ(r.s->reset(r.next(), r.receipt), 5u);
    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_FALSE(r.s->has_pending());
    EXPECT_EQ(r.s->device().slots[0].sound.band(0, kGain), 6);
    EXPECT_EQ(r.s->history().count, 1u);

    ASSERT_EQ(r.s->reset(r.next(), r.receipt), 1u);
    EXPECT_EQ(r.s->select(1, r.next(), r.receipt), 5u);
    r.blocks(256);
    // The poll inside select settles the reset first. Even a change that alters nothing goes
    // through the queue while audio runs, hence 1 and not 0; it leaves the history at two steps,
    // the patch and the reset.
    ASSERT_EQ(r.s->select(0, r.next(), r.receipt), 1u);  // the reset completed; a verification now
    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.s->history().count, 2u);
    EXPECT_EQ(r.s->device().slots[0].sound, Sound::defaults());
}

TEST(EqSession, AGestureMakesOneUndoStep) {
    SessionRig r;
    r.start();
    const uint32_t ids[] = {kGain0};
    ASSERT_EQ(r.s->begin_gesture(ids, r.next(), 1, 99, r.receipt), 1u);
    EXPECT_EQ(r.s->begin_gesture(ids, r.next(), 1, 98, r.receipt), 5u);
    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    // Each patch must land before the next, since only one change may be pending. None of the
    // three adds a step.
    for (double v : {1.0, 2.0, 3.0}) {
        const Value value[] = {{kGain0, v}};
        ASSERT_EQ(r.s->patch(value, r.next(), r.receipt, 1, 99), 1u);
        r.blocks(256);
        ASSERT_EQ(r.poll(), 0u);
    }
    const Value other[] = {{kGain0, 4}};
    // The token 98 does not match the open gesture 99, so the patch is refused although nothing is
    // pending.
    EXPECT_EQ(r.s->patch(other, r.next(), r.receipt, 1, 98), 5u);
    EXPECT_EQ(r.s->history().count, 0u);
    ASSERT_EQ(r.s->end_gesture(r.next(), r.receipt), 1u);
    EXPECT_EQ(r.s->end_gesture(r.next(), r.receipt), 8u);
    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_FALSE(r.s->has_gesture());
    // One step covers the whole gesture, from gain 0 to gain 3, so a single undo returns to 0.
    EXPECT_EQ(r.s->history().count, 1u);
    ASSERT_EQ(r.s->undo(r.next(), r.receipt), 1u);
    r.blocks(512);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.snap->base.band(0, kGain), 0);
    EXPECT_EQ(r.s->history().cursor, 0u);
}

TEST(EqSession, CapturesWaitForTheirBarrier) {
    SessionRig r;
    r.start();
    state::Bytes bytes;
    EXPECT_EQ(r.s->finish_capture(bytes), 8u);
    ASSERT_EQ(r.s->request_capture(r.next(), r.receipt), 1u);
    EXPECT_EQ(r.s->request_capture(r.next(), r.receipt), 5u);
    // The barrier has no receipt before a block has run, which reads as still queued.
    EXPECT_EQ(r.s->finish_capture(bytes), 1u);
    r.blocks(256);
    ASSERT_EQ(r.s->finish_capture(bytes), 0u);
    state::Device d;
    EXPECT_EQ(state::decode(bytes, d), 0u);
    EXPECT_EQ(d, r.s->device());
    // A capture can be fetched once; the request ended with the fetch above.
    EXPECT_EQ(r.s->finish_capture(bytes), 8u);
}

TEST(EqSession, CancelledRestoresAreDroppedAndForeignRestoresCanBeRecovered) {
    SessionRig r;
    r.start();
    Sound loud = Sound::defaults();
    loud.output_db() = 7;
    state::Device d;
    d.slots[0].sound = loud;
    state::Bytes bytes;
    ASSERT_EQ(state::encode(d, bytes), 0u);
    EXPECT_EQ(r.s->cancel_restore(), 8u);
    ASSERT_EQ(r.s->restore(bytes, r.next(), r.receipt), 1u);
    // The cancel is itself only queued. The next block carries it out, and poll then drops the
    // pending restore, leaving the device at 0 dB.
    ASSERT_EQ(r.s->cancel_restore(), 1u);
    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_FALSE(r.s->has_pending());
    EXPECT_EQ(r.s->device().slots[0].sound.output_db(), 0);

    // A restore the session did not stage: every operation answers 6 ...
    ZEQ_Receipt receipt{};
    // Goes to the processor directly, so the session's expected identity no longer matches the
    // last restore played.
    ASSERT_EQ(r.p().restore(loud, r.p().epoch(), r.next(), receipt, false, false), 1u);
    r.blocks(256);
    EXPECT_EQ(r.poll(), 6u);
    EXPECT_EQ(r.s->select(1, r.next(), r.receipt), 6u);
    // ... until a restore stages a new identity.
    ASSERT_EQ(r.s->restore(bytes, r.next(), r.receipt), 1u);
    r.blocks(256);  // waits for the foreign restore's crossfade to end
    EXPECT_EQ(r.poll(), 6u);
    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    EXPECT_EQ(r.s->device().slots[0].sound.output_db(), 7);
    EXPECT_EQ(r.s->device(), r.s->saved());
    // The session's own restore has set a matching identity, so ordinary edits are accepted again.
    EXPECT_EQ(r.s->select(1, r.next(), r.receipt), 1u);
}

// A later restore that is refused (no room in the command ring until the
// next block) is refused whole: the earlier restore stays queued and plays.
TEST(EqSession, ARestoreRefusedForAFullRingKeepsTheQueuedOne) {
    SessionRig r;
    r.start();
    auto encoded = [](double output_db) {
        state::Device d;
        d.slots[0].sound = Sound::defaults();
        d.slots[0].sound.output_db() = output_db;
        state::Bytes bytes;
        EXPECT_EQ(state::encode(d, bytes), 0u);
        return bytes;
    };
    const state::Bytes first = encoded(7), second = encoded(3);
    // Kept so that the receipt of the first restore can be looked up after the second was refused.
    const uint64_t t_first = r.next();
    ASSERT_EQ(r.s->restore(first, t_first, r.receipt), 1u);
    for (int i = 0; i < 15; ++i) {  // the ring's other fifteen places
        Request barrier;
        barrier.epoch = r.p().epoch();
        barrier.transaction = r.next();
        barrier.origin = ZEQ_ORIGIN_HOST_CONTROL;
        barrier.kind = Processor::Barrier;
        ASSERT_EQ(r.p().submit(barrier, r.receipt), 1u) << i;
    }
    // Sixteen commands are queued, one restore and fifteen barriers, so the second restore finds
    // no place and must leave the first one pending.
    EXPECT_EQ(r.s->restore(second, r.next(), r.receipt), 5u);
    EXPECT_TRUE(r.s->has_pending());

    r.blocks(256);
    ASSERT_EQ(r.poll(), 0u);
    const ZEQ_Receipt* played = r.snap->receipt(r.p().epoch(), t_first);
    ASSERT_NE(played, nullptr);
    EXPECT_LE(played->status, 1u);  // applied (settling through its crossfade), not cancelled
    EXPECT_NE(played->applied_generation, 0u);
    EXPECT_EQ(r.s->device().slots[0].sound.output_db(), 7);
    // Tried again, the later restore is the one that stays.
    ASSERT_EQ(r.s->restore(second, r.next(), r.receipt), 1u);
    // The second restore may have to wait for the crossfade of the first, so the test allows up to
    // eight blocks.
    for (int i = 0; i < 8 && r.s->has_pending(); ++i) {
        r.blocks(256);
        ASSERT_EQ(r.poll(), 0u);
    }
    EXPECT_FALSE(r.s->has_pending());
    EXPECT_EQ(r.s->device().slots[0].sound.output_db(), 3);
}

TEST(EqSession, HistoryKeepsSixtyFourStepsWithinItsBudget) {
    auto h = std::make_unique<History>();
    // Step i goes from byte i to i + 1, so after 65 pushes the first entry kept starts with 1.
    for (int i = 0; i < 65; ++i) h->push(state::Bytes(10, uint8_t(i)), state::Bytes(10, uint8_t(i + 1)));
    EXPECT_EQ(h->count, 64u);
    EXPECT_EQ(h->cursor, 64u);
    EXPECT_EQ(h->entries[0].first[0], 1u);  // the oldest was dropped
    h->push(state::Bytes(3, 1), state::Bytes(3, 1));
    EXPECT_EQ(h->count, 64u);  // equal containers record nothing
    const uint64_t room = History::kBudget - History::kOverhead;
    h->push(state::Bytes(room / 2 + 1, 1), state::Bytes(room / 2, 2));
    EXPECT_EQ(h->count, 0u);  // too large alone: everything else made way, nothing recorded
    // Exactly fills the budget. It is accepted, because push refuses only what goes over.
    h->push(state::Bytes(room / 2, 1), state::Bytes(room / 2, 2));
    EXPECT_EQ(h->count, 1u);
    h->push(state::Bytes(10, 1), state::Bytes(10, 2));
    EXPECT_EQ(h->count, 1u);  // the big step made way
    // With the cursor at 0 the one step left can only be redone, so the next push replaces it
    // instead of adding a second.
    h->cursor = 0;
    h->push(state::Bytes(5, 1), state::Bytes(5, 2));  // drops the redo part
    EXPECT_EQ(h->count, 1u);
    EXPECT_EQ(h->entries[0].first.size(), 5u);
}

}  // namespace
}  // namespace zendri::eq::control
