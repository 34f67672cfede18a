#pragma once
// The newest value of each key, handed from one producer thread (the audio
// thread) to one consumer thread (the control thread). The producer never
// allocates, locks or waits. A key set many times before the consumer comes
// is handed over once, with its last value, and keys come out in the order
// of their last change, so a change that moves other keys (a program change)
// is followed by the changes made after it. A key stays in the table once
// set: a table reserved for N keys never refuses a key it already holds, nor
// one listed when it was reserved and taken (see the bound below). When more
// changes come between two drains than the ring holds, nothing is lost: the
// next drain hands over every key whose last value it has not yet handed
// over, in table order.
//
// The table is sized on the consumer's side, while no producer runs, from the
// number of keys it must hold; the producer searches at most kMaxHandOverProbe
// slots (engine/graph/hand_over_probe.h),
// whatever keys it is given: a listed key whose search would be longer (keys
// crowded onto one home slot) is refused when the table is reserved and
// counted, and the producer's set of it fails like any other refused key.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/graph/hand_over_probe.h"
#include "platform/lockfree/spsc_ring.h"

namespace zendri {

template <std::size_t RingEntries>
class LatestValues {
    static_assert(RingEntries > 0);

public:
    // The fewest slots the producer searches for a key (the most is
    // kMaxHandOverProbe).
    static constexpr std::size_t kMinProbe = 16;

    LatestValues() = default;
    explicit LatestValues(std::size_t keys) { reserve(keys); }

    // Consumer, no producer running: an empty table for up to `keys` keys,
    // holding `known` already (the keys the producer will set), each found
    // within the probe bound. Allocates.
    void reserve(std::size_t keys, const std::uint32_t* known = nullptr, std::size_t known_count = 0) {
        keys = std::max(keys, known_count);
        std::size_t slots = 1;
        while (slots < 2 * keys) slots <<= 1;
        slots_.reset(keys ? new Slot[slots] : nullptr);
        slot_count_ = keys ? slots : 0;
        shift_ = 64;
        for (std::size_t s = slot_count_; s > 1; s >>= 1) --shift_;
        capacity_ = keys;
        held_ = 0;
        probe_limit_ = kMinProbe;
        refused_keys_ = 0;
        last_probes_ = 0;
        last_seq_ = 0;
        Entry e;
        while (ring_.pop(e)) {
        }
        overflowed_.store(false, std::memory_order_relaxed);
        for (std::size_t i = 0; i < known_count; ++i) {
            const std::uint64_t tag = std::uint64_t{known[i]} + 1;
            std::size_t at = home(known[i]);
            std::size_t probe = 0;
            for (;; ++probe, at = (at + 1) & (slot_count_ - 1)) {
                if (probe == kMaxHandOverProbe) {
                    ++refused_keys_;
                    break;
                }
                const std::uint64_t held = slots_[at].key.load(std::memory_order_relaxed);
                if (held == tag) break;
                if (held == 0) {
                    slots_[at].key.store(tag, std::memory_order_relaxed);
                    ++held_;
                    break;
                }
            }
            probe_limit_ = std::max(probe_limit_, std::min(probe + 1, kMaxHandOverProbe));
        }
        // A refused key's room is no stranger's.
        capacity_ -= std::min(capacity_, refused_keys_);
    }

    std::size_t capacity() const noexcept { return capacity_; }
    // Listed keys the last reservation refused: their search passed kMaxHandOverProbe.
    std::size_t refused_keys() const noexcept { return refused_keys_; }
    // Producer's side: the slots the last `set` searched.
    std::size_t last_probes() const noexcept { return last_probes_; }

    // Producer: whether the key is in the table (a set of it cannot fail).
    bool holds(std::uint32_t key) const noexcept { return slot_of(key) >= 0; }

    // Producer: the table slot holding the key, below slot_count(), or -1
    // when it is not in the table. A table reserved with the keys known and
    // never set beyond them is a fixed map of those keys to slots, which a
    // caller may index its own per-key records by.
    std::ptrdiff_t slot_of(std::uint32_t key) const noexcept {
        if (slot_count_ == 0) return -1;
        const std::uint64_t tag = std::uint64_t{key} + 1;
        std::size_t at = home(key);
        for (std::size_t probe = 0; probe < probe_limit_ && probe < slot_count_; ++probe, at = (at + 1) & (slot_count_ - 1)) {
            const std::uint64_t held = slots_[at].key.load(std::memory_order_relaxed);
            if (held == tag) return static_cast<std::ptrdiff_t>(at);
            if (held == 0) return -1;
        }
        return -1;
    }
    std::size_t slot_count() const noexcept { return slot_count_; }

    // Producer: false when the key is not in the table and cannot join it
    // (the table holds its number of keys, or no free slot lies within the
    // probe bound).
    bool set(std::uint32_t key, double value) noexcept {
        if (slot_count_ == 0) return false;
        const std::uint64_t tag = std::uint64_t{key} + 1;
        std::size_t at = home(key);
        for (std::size_t probe = 0;; ++probe, at = (at + 1) & (slot_count_ - 1)) {
            last_probes_ = probe;
            if (probe == probe_limit_ || probe == slot_count_) return false;
            last_probes_ = probe + 1;
            // Only the producer writes keys (and the consumer while it
            // reserves, with no producer running); the consumer reads a
            // slot's key after its sequence number handed it over.
            const std::uint64_t held = slots_[at].key.load(std::memory_order_relaxed);
            if (held == tag) break;
            if (held == 0) {
                if (held_ >= capacity_) return false;
                ++held_;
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
            if (e.slot >= slot_count_ || slots_[e.slot].seq.load(std::memory_order_acquire) != e.seq) continue;
            n += hand_over(slots_[e.slot], e.seq, deliver);
        }
        if (overflowed_.exchange(false, std::memory_order_acq_rel))
            for (std::size_t i = 0; i < slot_count_; ++i)
                n += hand_over(slots_[i], slots_[i].seq.load(std::memory_order_acquire), deliver);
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

    std::size_t home(std::uint32_t key) const noexcept {
        return shift_ >= 64 ? 0 : static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift_);
    }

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

    std::unique_ptr<Slot[]> slots_;
    std::size_t slot_count_ = 0;  // a power of two, or 0
    unsigned shift_ = 64;         // 64 - log2(slot_count_)
    std::size_t capacity_ = 0;
    std::size_t probe_limit_ = kMinProbe;  // at most kMaxHandOverProbe
    std::size_t refused_keys_ = 0;
    std::size_t last_probes_ = 0;  // producer's own
    std::size_t held_ = 0;        // producer's own (and the reservation's)
    std::uint64_t last_seq_ = 0;  // producer's own
    SpscRing<Entry, RingEntries + 1> ring_;
    std::atomic<bool> overflowed_{false};
};

}  // namespace zendri
