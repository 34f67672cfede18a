#pragma once
// The newest value of each key, handed from one producer thread (the audio
// thread) to one consumer thread (the control thread). The producer never
// allocates, locks or waits. A key set many times before the consumer comes
// is handed over once, with its last value, and keys come out in the order
// of their last change, so a change that moves other keys (a program change)
// is followed by the changes made after it. A key stays in the table once
// set: a table of Keys keys never refuses a key it already holds. When more
// changes come between two drains than the ring holds, nothing is lost: the
// next drain hands over every key whose last value it has not yet handed
// over, in table order.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/lockfree/spsc_ring.h"

namespace zendri {

template <std::size_t Keys, std::size_t RingEntries = Keys>
class LatestValues {
    static_assert(Keys > 0 && Keys < (std::size_t{1} << 32) && RingEntries > 0);

public:
    // Producer: false when the table already holds Keys other keys.
    bool set(std::uint32_t key, double value) noexcept {
        const std::uint64_t tag = std::uint64_t{key} + 1;
        std::size_t at = static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) % Keys;
        for (std::size_t probe = 0;; ++probe, at = (at + 1) % Keys) {
            if (probe == Keys) return false;
            // Only the producer writes keys; the consumer reads a slot's key
            // after its sequence number handed it over.
            const std::uint64_t held = slots_[at].key.load(std::memory_order_relaxed);
            if (held == tag) break;
            if (held == 0) {
                slots_[at].key.store(tag, std::memory_order_relaxed);
                break;
            }
        }
        Slot& s = slots_[at];
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        s.bits.store(bits, std::memory_order_relaxed);
        const std::uint64_t seq = ++last_seq_;
        s.seq.store(seq, std::memory_order_release);
        if (!ring_.push(Entry{static_cast<std::uint32_t>(at), seq})) overflowed_.store(true, std::memory_order_release);
        return true;
    }

    // Consumer: `deliver(key, value)` for each key set since the last drain;
    // returns how many were delivered. A value set while this runs arrives
    // in this drain or the next.
    template <class Deliver>
    std::size_t drain(Deliver&& deliver) {
        std::size_t n = 0;
        Entry e;
        while (ring_.pop(e)) {
            // An older change of a key that changed again waits for its last.
            if (slots_[e.slot].seq.load(std::memory_order_acquire) != e.seq) continue;
            n += hand_over(slots_[e.slot], e.seq, deliver);
        }
        if (overflowed_.exchange(false, std::memory_order_acq_rel))
            for (Slot& s : slots_) n += hand_over(s, s.seq.load(std::memory_order_acquire), deliver);
        return n;
    }

    // Either side: whether changes wait for the consumer.
    bool pending() const noexcept { return ring_.size() != 0 || overflowed_.load(std::memory_order_acquire); }

private:
    struct Slot {
        std::atomic<std::uint64_t> key{0};  // the key + 1; 0 while free
        std::atomic<std::uint64_t> bits{0};
        std::atomic<std::uint64_t> seq{0};  // of its last change
        std::uint64_t delivered = 0;        // consumer's own: the last change handed over
    };
    struct Entry {
        std::uint32_t slot = 0;
        std::uint64_t seq = 0;
    };

    // The value read after its sequence number is that change's or a newer
    // one's, never an older one.
    template <class Deliver>
    static std::size_t hand_over(Slot& s, std::uint64_t seq, Deliver& deliver) {
        if (seq <= s.delivered) return 0;
        s.delivered = seq;
        const std::uint64_t bits = s.bits.load(std::memory_order_relaxed);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        deliver(static_cast<std::uint32_t>(s.key.load(std::memory_order_relaxed) - 1), value);
        return 1;
    }

    std::array<Slot, Keys> slots_{};
    std::uint64_t last_seq_ = 0;  // producer's own
    SpscRing<Entry, RingEntries + 1> ring_;
    std::atomic<bool> overflowed_{false};
};

}  // namespace zendri
