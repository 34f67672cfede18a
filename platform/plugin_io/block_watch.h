// Whether the host's blocks are coming, told from a count the audio thread
// bumps at every process call. A control-side call that needs a block to put
// the host's values in first (a save, a change that must come after them)
// waits for that block a bounded while, and goes without once blocks stop:
// a host that saves while it plays gets its save, rather than a refusal that
// would keep an older state, and one that stopped is not held up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zendri::plugin_io {

// A host block lasts a few milliseconds at most: a host that sent none for
// this long is not processing now.
inline constexpr std::chrono::milliseconds kBlockGap{200};
// How long a control-side call waits for the blocks before it gives up.
inline constexpr std::chrono::milliseconds kBlockWait{500};

class BlockWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit BlockWatch(const std::atomic<std::uint32_t>& blocks)
        : blocks_(blocks), seen_(blocks.load(std::memory_order_acquire)), at_(Clock::now()) {}
    // A block came within kBlockGap of the last look.
    bool coming() {
        const Clock::time_point now = Clock::now();
        const std::uint32_t blocks = blocks_.load(std::memory_order_acquire);
        if (blocks != seen_) {
            seen_ = blocks;
            at_ = now;
        }
        return now - at_ < kBlockGap;
    }

private:
    const std::atomic<std::uint32_t>& blocks_;
    std::uint32_t seen_;
    Clock::time_point at_;
};

// Tries `in` until it holds, while the host plays (`playing`) and its
// blocks keep coming, for at most kBlockWait: true once it held.
template <typename Playing, typename In>
bool wait_for_blocks(const std::atomic<std::uint32_t>& blocks, Playing&& playing, In&& in) {
    const BlockWatch::Clock::time_point start = BlockWatch::Clock::now();
    BlockWatch watch(blocks);
    while (!in()) {
        if (!playing() || !watch.coming() || BlockWatch::Clock::now() - start >= kBlockWait) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zendri::plugin_io
