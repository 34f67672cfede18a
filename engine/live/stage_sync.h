#pragma once
#include <atomic>
#include <cstdint>

namespace zendri {

// Stage synchronisation; the engine only tests whether one is published.
class StageSync {
public:
    std::atomic<std::uint64_t> locked_blocks{0};
};

}  // namespace zendri
