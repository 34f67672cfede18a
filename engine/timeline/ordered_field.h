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
// Move numbers come from one counter per engine (MixerMoves); a command
// carries the counter as it stood when it was queued. Numbers compare modulo
// 2^32, which orders any two moves less than 2^31 moves apart.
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
        while (!word_.compare_exchange_weak(seen, pack(number_of(seen), value), order, std::memory_order_relaxed)) {
        }
    }
    OrderedField& operator=(T value) noexcept {
        store(value);
        return *this;
    }
    T exchange(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        std::uint64_t seen = word_.load(std::memory_order_relaxed);
        while (!word_.compare_exchange_weak(seen, pack(number_of(seen), value), order, std::memory_order_relaxed)) {
        }
        return value_of(seen);
    }

    // A direct move numbered `move` (taken from the engine's counter).
    void move(std::uint32_t move, T value) noexcept { word_.store(pack(move, value), std::memory_order_release); }

    // A command queued when the counter stood at `stamp` lands unless a
    // move numbered past it set the field since. Returns whether it landed.
    bool land(std::uint32_t stamp, T value) noexcept {
        std::uint64_t seen = word_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint32_t number = number_of(seen);
            if (static_cast<std::int32_t>(number - stamp) > 0) return false;
            if (word_.compare_exchange_weak(seen, pack(number, value), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return true;
        }
    }

    std::uint32_t move_number() const noexcept { return number_of(word_.load(std::memory_order_acquire)); }

private:
    static std::uint64_t pack(std::uint32_t number, T value) noexcept {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(T));
        return (std::uint64_t{number} << 32) | bits;
    }
    static std::uint32_t number_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
    static T value_of(std::uint64_t word) noexcept {
        const auto bits = static_cast<std::uint32_t>(word);
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    }

    std::atomic<std::uint64_t> word_;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

// The engine's move counter: a direct move takes the next number, a command
// is stamped with the counter as it stands.
class MixerMoves {
public:
    std::uint32_t stamp() const noexcept { return counter_.load(std::memory_order_acquire); }
    template <class T>
    void move(OrderedField<T>& field, T value) noexcept { field.move(take(), value); }
    // The next move's number, taken before its field is written: a command
    // stamped with it lands unless a later move set the field meanwhile.
    std::uint32_t take() noexcept { return counter_.fetch_add(1, std::memory_order_acq_rel) + 1; }

private:
    std::atomic<std::uint32_t> counter_{0};
};

// How a setter writes the ordered fields it touches: plainly, as a direct
// move, or as a queued command stamped when it was made. A setter that
// writes several fields (the width state) passes the same one to each.
class FieldWrite {
public:
    static FieldWrite plain() noexcept { return FieldWrite(nullptr, 0, false); }
    static FieldWrite move(MixerMoves& moves) noexcept { return FieldWrite(&moves, 0, false); }
    static FieldWrite command(std::uint32_t stamp) noexcept { return FieldWrite(nullptr, stamp, true); }
    // A node no engine owns has nothing queued against it: its moves are plain.
    static FieldWrite move_or_plain(MixerMoves* moves) noexcept { return FieldWrite(moves, 0, false); }

    // Whether the write numbers its fields as a move.
    bool moves() const noexcept { return moves_ != nullptr; }

    // Whether the value was written (a stale command writes nothing).
    template <class T>
    bool operator()(OrderedField<T>& field, T value) const noexcept {
        if (command_) return field.land(stamp_, value);
        if (moves_) {
            moves_->move(field, value);
            return true;
        }
        field.store(value, std::memory_order_relaxed);
        return true;
    }

private:
    FieldWrite(MixerMoves* moves, std::uint32_t stamp, bool command) noexcept
        : moves_(moves), stamp_(stamp), command_(command) {}
    MixerMoves* moves_;
    std::uint32_t stamp_;
    bool command_;
};

}  // namespace zendri
