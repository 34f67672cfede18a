#pragma once
// The control side's wait for the audio callback to come round, for a step
// that may only be taken once the blocks have seen an earlier change.
#include <atomic>
#include <cstdint>

namespace zendri {

class AudioEngine;

// Waits until the callback count reaches `target` (an earlier reading plus
// the blocks wanted since it), or no block may run any more (a stop came back
// from the device), at most 500 ms; false on time-out. Spins: a block is a
// few milliseconds at most.
bool wait_for_callback_epoch(const AudioEngine& engine, std::uint64_t target);

// What the callback uses only while the control side lets it, and the
// control side may take away only once no block uses it. The callback
// passes the gate around each use; closing it waits only for a block that
// is inside to leave, not for later blocks to come (a long device period
// would make that wait a refusal with blocks missed meanwhile). A close that
// cannot be had leaves the gate open as it was and no block went by it
// closed, so what the blocks feed has no gap; one state word keeps that
// decision and the blocks' entries in one order. One control caller at a
// time (its owner's mutex); the callback side only touches atomics.
class CallbackGate {
public:
    // --- audio thread --------------------------------------------------------
    // True: the block may use what the gate guards until leave(). False: the
    // gate is closed; the block uses nothing and does not leave().
    bool enter() noexcept {
        std::uint64_t s = state_.load(std::memory_order_acquire);
        for (;;) {
            if (s & kClosed) {
                if (s & kPassedClosed) return false;
                if (state_.compare_exchange_weak(s, s | kPassedClosed, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                    return false;
            } else if (state_.compare_exchange_weak(s, s + kInside, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
                return true;
            }
        }
    }
    void leave() noexcept { state_.fetch_sub(kInside, std::memory_order_release); }

    // --- control side --------------------------------------------------------
    bool is_open() const { return (state_.load(std::memory_order_acquire) & kClosed) == 0; }
    // Opens a gate that a close got (what it guards set up anew meanwhile).
    void open() { state_.fetch_and(~(kClosed | kPassedClosed), std::memory_order_acq_rel); }
    // True once no block is inside: no block uses what the gate guards until
    // it opens again (at once when none was inside or it was closed already).
    // False after 500 ms with a block still inside: the gate is open again as
    // it was. A block that found it closed meanwhile makes the close hold.
    bool close();

    // The close in its steps, for its tests: begin_close() closes and says
    // whether no block is inside; withdraw_close() opens again while a block
    // is inside and none found the gate closed, and says whether it did.
    bool begin_close() { return inside(state_.fetch_or(kClosed, std::memory_order_acq_rel)) == 0; }
    bool withdraw_close();

private:
    static constexpr std::uint64_t kClosed = 1;
    static constexpr std::uint64_t kPassedClosed = 2;  // a block found it closed since it closed
    static constexpr std::uint64_t kInside = 4;        // one block inside, counted above these flags
    static std::uint64_t inside(std::uint64_t s) { return s / kInside; }

    std::atomic<std::uint64_t> state_{kClosed | kPassedClosed};
};

}  // namespace zendri
