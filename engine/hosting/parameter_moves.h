#pragma once
// The control side's last move of each parameter of one plug-in node, and of
// its whole state (a restore), numbered from the engine's move counter as the
// mixer's fields are (engine/timeline/ordered_field.h). A value queued in the
// command ring carries the counter as it stood when it was queued; the block
// that takes it drops it when a move of its parameter, or a restore, came
// after: the newest host action is the one the plug-in keeps.
//
// Only what the plug-in accepted counts: a move or a restore is numbered once
// the plug-in took it (a refused one leaves the queued value to land). A
// block may then take a queued value between the plug-in taking the move and
// its number: the block counts what it takes, and whichever side comes
// second sends the move's value again (the block when it sees the number,
// the control side when it sees the count), so the move is the value kept.
// Writes that put back what the engine itself changed (FieldWrite::put_back)
// take back the number the parameter had before, with its value: an undone
// change, numbered or not, never outranks a command.
//
// The ids are the plug-in's own, listed once when the node gets its backend
// (no block runs it then) and searched by bisection, so the audio thread's
// look-up is bounded by the parameter limit's logarithm and never allocates.
// An id listed later (a plug-in that changes its list) is ordered against
// restores alone.
//
// It also keeps the last value handed to the plug-in for each parameter until
// a block of the plug-in has taken it: a plug-in may show a value only once it
// processed one (a VST3 controller that answers from its processor, a CLAP
// plug-in that takes values with its events), so a value waiting for that
// block is what the parameter holds, whatever the plug-in answers meanwhile.
// Every kind of plug-in is read so. A value is stamped with the number of the
// last block started when it was handed (read after it went to the plug-in),
// and it waits until a block started after it has run: one that had started
// before may have collected its values ahead of it. (A flush is no such block:
// a plug-in may leave a call without samples unread, and get its values again
// at the start of the next block.) An edit the plug-in's editor hands over
// replaces the waiting value: it is the newer one, and the one it keeps.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/timeline/ordered_field.h"

namespace zendri {

class ParameterMoves {
public:
    // Control side, while no block runs the node: the ids moves are kept for.
    void list(std::vector<std::uint32_t> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        fields_.reset(ids.empty() ? nullptr : new Moved[ids.size()]);
        handed_.reset(ids.empty() ? nullptr : new Handed[ids.size()]);
        ids_ = std::move(ids);
    }

    // What a move compares with once the plug-in took its value: the count
    // of queued values blocks have taken, and the number of the parameter's
    // last move.
    struct Before {
        std::uint64_t taken = 0, number = 0;
    };
    // Control side, before the value for `id` goes to the plug-in, for `move`.
    Before before(std::uint32_t id) const noexcept { return {taken_.load(std::memory_order_seq_cst), number(id)}; }
    // Control side, once the plug-in accepted `value`: as `write` says (a
    // move, which no command queued before it outranks; or a plain write).
    // Returns whether a value may have reached the plug-in after this one
    // since `before` (read before the value went to the plug-in): a queued
    // one a block took, or another move of the parameter the plug-in took
    // while it was still taking this one (a plug-in that calls the host back
    // from its set lets the engine go meanwhile). This move is numbered
    // after it: the caller sends the move's value again.
    bool move(const FieldWrite& write, std::uint32_t id, double value, const Before& before) noexcept {
        Moved* moved = find(id);
        if (!moved) return false;
        // The value before its number: a block that sees the number reads
        // this move's value (or a newer move's), never an older one.
        moved->value.store(std::bit_cast<std::uint64_t>(value), std::memory_order_seq_cst);
        const std::uint64_t number_before = moved->order.move_number();
        write(moved->order, std::uint8_t{1});
        if (!write.moves()) return false;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return taken_.load(std::memory_order_seq_cst) != before.taken || number_before != before.number;
    }
    // Control side, once a state is accepted (before any block runs the node
    // again): no command queued before it lands. Without an engine (`moves`
    // null) nothing is queued against the node.
    // The state's values replace any that waited for a block.
    void restore(MixerMoves* moves) noexcept {
        if (moves) moves->move(restore_, std::uint8_t{1});
        ran(started_.fetch_add(1, std::memory_order_seq_cst) + 1);
    }

    // The block's side, before the plug-in is called: the block's number, for `ran`.
    std::uint64_t block_starts() noexcept {
        const std::uint64_t block = started_.fetch_add(1, std::memory_order_seq_cst) + 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return block;
    }
    // The block's side, once the plug-in processed block `block` (and took
    // the values handed before it started).
    // Only ever forward: a block and a restore on two threads may end in
    // either order.
    void ran(std::uint64_t block) noexcept {
        std::uint64_t seen = ran_.load(std::memory_order_seq_cst);
        while (seen < block && !ran_.compare_exchange_weak(seen, block, std::memory_order_seq_cst)) {
        }
    }
    // Either side, once the plug-in accepted `value` for `id`; and the
    // plug-in's own editor, once it handed the host an edit for the processor
    // (the newest value then, over any the host handed before it).
    void handed(std::uint32_t id, double value) noexcept {
        const std::ptrdiff_t at = index(id);
        if (at < 0) return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const std::uint64_t block = started_.load(std::memory_order_seq_cst);
        Handed& h = handed_[static_cast<std::size_t>(at)];
        h.sequence.fetch_add(1, std::memory_order_seq_cst);
        h.value.store(std::bit_cast<std::uint64_t>(value), std::memory_order_seq_cst);
        h.block.store(block, std::memory_order_seq_cst);
        h.sequence.fetch_add(1, std::memory_order_seq_cst);
    }
    // Any thread: the value handed for `id` that no block has taken yet,
    // exactly as handed.
    bool waiting(std::uint32_t id, double& value) const noexcept {
        const std::ptrdiff_t at = index(id);
        if (at < 0) return false;
        const Handed& h = handed_[static_cast<std::size_t>(at)];
        std::uint64_t bits = kNoneHanded, block = 0;
        // A read that a hand overlapped goes again. A writer held up inside
        // its two stores is waited for a bounded while only: past it the pair
        // read is a value handed with the stamp of one handed about then.
        for (int tries = 0; tries < kReadTries; ++tries) {
            const std::uint64_t before = h.sequence.load(std::memory_order_seq_cst);
            bits = h.value.load(std::memory_order_seq_cst);
            block = h.block.load(std::memory_order_seq_cst);
            if ((before & 1) == 0 && h.sequence.load(std::memory_order_seq_cst) == before) break;
        }
        const double v = std::bit_cast<double>(bits);
        if (std::isnan(v)) return false;
        // Taken once a block started after it was handed has run.
        if (ran_.load(std::memory_order_seq_cst) > block) return false;
        value = v;
        return true;
    }
    // The block's side, after a queued value went to the plug-in (see above).
    void took() noexcept {
        taken_.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    // Any thread: the number of the last move of `id` (0 for an id not
    // listed, or never moved), for a put-back of what it holds now.
    std::uint64_t number(std::uint32_t id) const noexcept {
        const Moved* moved = find(id);
        return moved ? moved->order.move_number() : 0;
    }

    // Any thread: whether a command stamped `stamp` for `id` lands (no move
    // of it and no restore numbered past the stamp).
    bool lands(std::uint32_t id, std::uint64_t stamp) const noexcept {
        if (restore_.moved_after(stamp)) return false;
        const Moved* moved = find(id);
        return !moved || !moved->order.moved_after(stamp);
    }
    // Any thread: a move of `id` numbered past `stamp`, with its value exactly
    // as the mover gave it (none while that move is still being written: its
    // mover sends it again).
    bool moved_after(std::uint32_t id, std::uint64_t stamp, double& value) const noexcept {
        const Moved* moved = find(id);
        std::uint8_t written = 0;
        if (!moved || !moved->order.moved_after(stamp, written)) return false;
        value = std::bit_cast<double>(moved->value.load(std::memory_order_seq_cst));
        return true;
    }

private:
    // The bits of none handed (a NaN value: none is handed as one).
    static constexpr std::uint64_t kNoneHanded = 0x7FF8000000000000u;
    static constexpr int kReadTries = 1000;
    // Per id: the order of its moves against queued values, and the last
    // move's value, kept as the double the mover gave: a value re-sent after
    // a queued one must arrive as it was set, and the ordered word has room
    // for 32 bits only.
    struct Moved {
        OrderedField<std::uint8_t> order;
        std::atomic<std::uint64_t> value{0};
    };
    // Per id: the value last handed, exactly, and the number of the last
    // block started then; `sequence` is odd while a hand writes the two.
    // Hands from two threads at once may leave the value of one with the
    // stamp of the other: either was the newest, and the stamps are blocks
    // apart at most.
    struct Handed {
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<std::uint64_t> value{kNoneHanded};
        std::atomic<std::uint64_t> block{0};
    };

    std::ptrdiff_t index(std::uint32_t id) const noexcept {
        const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        return at == ids_.end() || *at != id ? -1 : at - ids_.begin();
    }
    Moved* find(std::uint32_t id) const noexcept {
        const std::ptrdiff_t at = index(id);
        return at < 0 ? nullptr : &fields_[static_cast<std::size_t>(at)];
    }

    std::vector<std::uint32_t> ids_;
    std::unique_ptr<Moved[]> fields_;
    OrderedField<std::uint8_t> restore_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::unique_ptr<Handed[]> handed_;
    // The number of the last block started, and of the last one run (or of
    // the last restore).
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> ran_{0};
};

}  // namespace zendri
