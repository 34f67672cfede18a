// The ordering the restart hand-off needs (each side stores its own flag, then
// reads the other's), split unevenly between its sides. The audio thread
// enters every block and pays only a compiler barrier; the control thread
// restarts a plug-in rarely and pays for both with a process-wide barrier,
// which runs a full fence on every thread of the process that is running at
// that moment. Where the kernel does not offer it, both sides keep full
// sequentially consistent fences.
#pragma once

#include <atomic>

namespace zendri::hand_off_fence {

// Set once while the library is loaded, before any block can run: whether
// the process is registered for the process-wide barrier.
extern const bool asymmetric;

// The block's side: `flag` (its in-block flag) is set, and every load after
// this call is ordered after the store.
inline void enter(std::atomic<bool>& flag) {
    if (asymmetric) {
        flag.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        flag.store(true, std::memory_order_seq_cst);
    }
}

// The control side, between storing its own flag and reading the block's;
// false when the barrier failed, and the block's flag cannot be trusted.
bool order_against_blocks();

}  // namespace zendri::hand_off_fence
