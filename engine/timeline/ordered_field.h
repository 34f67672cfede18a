#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zendri {

// A mixer value that the control side moves directly and that queued engine
// commands set too (a fader, a pan, a mute, the metronome volume, a width
// setting). A command made before a direct move must not land after it, or
// the older value wins. The value shares one word with the number of the
// last direct move that set it, so the audio thread's "land unless a move
// came after this command" is one compare-and-swap: no window in which an
// older value can be written last.
//
// Move numbers come from one counter per engine (MixerMoves), 64 bits wide,
// so they never wrap: a field moved once long ago stays older than any
// command made since, however many moves the engine made meanwhile. A
// command carries the counter as it stood when it was queued.
//
// Writes that are not moves (automation, the engine restoring what a render
// changed, a node no engine owns) keep the number. Every operation is
// lock-free and never waits: a compare-and-swap retries only while another
// thread changed the word.
template <class T>
class OrderedField {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 4, "a field packs into 32 bits");

public:
    OrderedField(T value = T{}) noexcept : word_(pack(0, value)) {}
    OrderedField(const OrderedField&) = delete;
    OrderedField& operator=(const OrderedField&) = delete;

    T load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return value_of(word_.load(order)); }
    operator T() const noexcept { return load(); }

    // A write that is not a move: the value changes, the move number stays.
    void store(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        std::uint64_t seen = word_.load(std::memory_order_relaxed);
        while (!word_.compare_exchange_weak(seen, pack(tag_of(seen), value), order, std::memory_order_relaxed)) {
        }
    }
    OrderedField& operator=(T value) noexcept {
        store(value);
        return *this;
    }
    T exchange(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        std::uint64_t seen = word_.load(std::memory_order_relaxed);
        while (!word_.compare_exchange_weak(seen, pack(tag_of(seen), value), order, std::memory_order_relaxed)) {
        }
        return value_of(seen);
    }

    // A direct move numbered `move` (taken from the engine's counter). The
    // number goes first, so a command deciding meanwhile already sees it; the
    // word takes the value with the number's low half, which makes any
    // command's compare-and-swap over the older word fail.
    void move(std::uint64_t move, T value) noexcept {
        number_.store(move, std::memory_order_seq_cst);
        word_.store(pack(static_cast<std::uint32_t>(move), value), std::memory_order_seq_cst);
    }

    // Takes back what the field held before moves the engine itself made and
    // now undoes: `value`, with the number `move` of the last move it had
    // then, so a command queued after that move lands as though the undone
    // ones never were. The word goes first: until the number follows, a
    // command still sees the undone move and is dropped, as it was before.
    void put_back(std::uint64_t move, T value) noexcept {
        word_.store(pack(static_cast<std::uint32_t>(move), value), std::memory_order_seq_cst);
        number_.store(move, std::memory_order_seq_cst);
    }

    // Whether a move numbered past `stamp` set the field: the one comparison
    // of move numbers with commands' stamps.
    bool moved_after(std::uint64_t stamp) const noexcept { return number_.load(std::memory_order_seq_cst) > stamp; }
    // The same, with the value that move set; false while that move is still
    // writing its word (its value is not readable yet, and its mover sends it
    // on itself).
    bool moved_after(std::uint64_t stamp, T& value) const noexcept {
        const std::uint64_t number = number_.load(std::memory_order_seq_cst);
        if (number <= stamp) return false;
        const std::uint64_t word = word_.load(std::memory_order_seq_cst);
        if (tag_of(word) != static_cast<std::uint32_t>(number)) return false;
        value = value_of(word);
        return true;
    }

    // A command queued when the counter stood at `stamp` lands unless a
    // move numbered past it set the field since. Returns whether it landed.
    bool land(std::uint64_t stamp, T value) noexcept {
        std::uint64_t seen = word_.load(std::memory_order_seq_cst);
        for (;;) {
            // Read after the word: a move whose value is not in the word yet
            // shows its number already (and its word fails the swap below).
            if (moved_after(stamp)) return false;
            if (word_.compare_exchange_weak(seen, pack(tag_of(seen), value), std::memory_order_seq_cst,
                                            std::memory_order_seq_cst))
                return true;
        }
    }

    std::uint64_t move_number() const noexcept { return number_.load(std::memory_order_seq_cst); }

private:
    static std::uint64_t pack(std::uint32_t tag, T value) noexcept {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(T));
        return (std::uint64_t{tag} << 32) | bits;
    }
    static std::uint32_t tag_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
    static T value_of(std::uint64_t word) noexcept {
        const auto bits = static_cast<std::uint32_t>(word);
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    }

    // The value, with the low half of the last move's number (the tag).
    std::atomic<std::uint64_t> word_;
    // The last move's number.
    std::atomic<std::uint64_t> number_{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

// The engine's move counter: a direct move takes the next number, a command
// is stamped with the counter as it stands.
class MixerMoves {
public:
    std::uint64_t stamp() const noexcept { return counter_.load(std::memory_order_acquire); }
    template <class T>
    void move(OrderedField<T>& field, T value) noexcept { field.move(take(), value); }
    // The next move's number, taken before its field is written: a command
    // stamped with it lands unless a later move set the field meanwhile.
    std::uint64_t take() noexcept { return counter_.fetch_add(1, std::memory_order_acq_rel) + 1; }

private:
    std::atomic<std::uint64_t> counter_{0};
};

// How a setter writes the ordered fields it touches: plainly, as a direct
// move, as a queued command stamped when it was made, or as a put-back of
// what a field held before the engine's own moves (with that move number). A setter that
// writes several fields (the width state) passes the same one to each.
class FieldWrite {
public:
    static FieldWrite plain() noexcept { return FieldWrite(nullptr, 0, false); }
    static FieldWrite move(MixerMoves& moves) noexcept { return FieldWrite(&moves, 0, false); }
    static FieldWrite command(std::uint64_t stamp) noexcept { return FieldWrite(nullptr, stamp, true); }
    // A node no engine owns has nothing queued against it: its moves are plain.
    static FieldWrite move_or_plain(MixerMoves* moves) noexcept { return FieldWrite(moves, 0, false); }
    // `move` is the field's move number as it stood before the undone writes.
    static FieldWrite put_back(std::uint64_t move) noexcept {
        FieldWrite write(nullptr, move, false);
        write.put_back_ = true;
        return write;
    }

    // Whether the write numbers its fields as a move.
    bool moves() const noexcept { return moves_ != nullptr; }

    // Whether the value was written (a stale command writes nothing).
    template <class T>
    bool operator()(OrderedField<T>& field, T value) const noexcept {
        if (command_) return field.land(stamp_, value);
        if (put_back_) {
            field.put_back(stamp_, value);
            return true;
        }
        if (moves_) {
            moves_->move(field, value);
            return true;
        }
        field.store(value, std::memory_order_relaxed);
        return true;
    }

private:
    FieldWrite(MixerMoves* moves, std::uint64_t stamp, bool command) noexcept
        : moves_(moves), stamp_(stamp), command_(command) {}
    MixerMoves* moves_;
    std::uint64_t stamp_;
    bool command_;
    bool put_back_ = false;
};

}  // namespace zendri
