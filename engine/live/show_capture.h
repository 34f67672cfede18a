#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// Records the show's device inputs. Until the capture writer is built it only
// counts what it is offered; real-time safe.
class ShowCapture {
public:
    void input(const float* data, std::size_t frames, int channels, bool xrun);

    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> frames_offered{0};
    std::atomic<std::uint64_t> frames_lost{0};
};

}  // namespace zendri
