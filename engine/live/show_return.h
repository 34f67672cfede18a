#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// Plays returned show audio into the device output. With nothing to return it
// clears the device output it is handed, as the real return does before it
// writes its mapped channels; real-time safe.
class ShowReturn {
public:
    void output(float* data, std::size_t frames, int channels);

    std::atomic<std::uint64_t> blocks{0};
};

}  // namespace zendri
