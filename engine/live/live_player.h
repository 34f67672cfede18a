#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// The live player. No set is loaded in this build: it renders nothing.
class LivePlayer {
public:
    // Renders the player's part of a device block; returns frames written (0: none).
    std::size_t render(float* output, std::size_t frames, int channels, std::uint64_t host_time_ns);

    std::atomic<std::uint64_t> blocks{0};
};

}  // namespace zendri
