#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zendri {

// Reads statistics that the audio thread writes while `block_seq` is odd:
// `build` is retried until it ran between two equal even values, for at most
// 50 ms; after that whatever was read is kept and reported as inconsistent.
template <class Build>
void read_under_block_seq(const std::atomic<uint64_t>& block_seq, Build&& build, bool& consistent,
                          uint32_t& attempts, uint64_t& seq_out) {
    const auto start = std::chrono::steady_clock::now();
    bool built = false;
    for (uint32_t n = 1;; ++n) {
        const uint64_t a = block_seq.load(std::memory_order_acquire);
        if ((a & 1) == 0) {
            build();
            built = true;
            if (block_seq.load(std::memory_order_acquire) == a) {
                consistent = true;
                attempts = n;
                seq_out = a;
                return;
            }
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50)) {
            if (!built) build();
            consistent = false;
            attempts = n;
            seq_out = block_seq.load(std::memory_order_acquire);
            return;
        }
        std::this_thread::yield();
    }
}

}  // namespace zendri
