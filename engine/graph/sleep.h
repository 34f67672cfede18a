#pragma once
#include <atomic>
#include <cstdint>

namespace zendri {

// The idle gate's switch: armed bit, current accounting window and the block
// sequence counter (odd while a block runs with the gate armed).
struct SleepControl {
    std::atomic<uint8_t> armed{0};
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint64_t> block_seq{0};
};

constexpr int kSleepHoldReasons = 14;

// Per-node account of idle decisions in one window (sampler and plug-in nodes).
struct SleepCell {
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint64_t> evaluated{0};
    std::atomic<uint64_t> render_skipped{0};
    std::atomic<uint64_t> slept{0};
    std::atomic<uint64_t> holds[kSleepHoldReasons]{};
    std::atomic<uint64_t> scans{0};
    std::atomic<uint64_t> scan_refusals{0};
    std::atomic<uint64_t> wakes{0};
    std::atomic<uint8_t> state{0};  // 0 awake, 1 render skipped, 2 asleep
};

}  // namespace zendri
