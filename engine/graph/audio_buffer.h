#pragma once
#include <cstddef>

namespace zendri {

// One block of interleaved float samples. Does not own its memory: inside the
// graph it is the node's arena slice. Frame f, channel c is data[f * channels + c].
struct AudioBuffer {
    float* data = nullptr;
    size_t frames = 0;
    int channels = 0;
};

}  // namespace zendri
