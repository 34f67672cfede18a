#pragma once
#include <cstdint>
#include <string>

namespace zendri {

// Which device input channels go into which track's recording file.
struct RecordingTargetSpec {
    std::int32_t track_index = 0;
    std::int32_t input_channel = 0;  // first device input channel, from 0
    std::int32_t channels = 1;       // consecutive input channels
    std::string path;
};

// What became of one target when recording stopped.
struct RecordingTargetResult {
    std::int32_t track_index = 0;
    std::int32_t input_channel = 0;
    std::int32_t channels = 0;
    std::string path;
    std::int64_t frames_written = 0;
    bool ok = false;          // at least one frame was written
    std::int32_t error = 0;   // the writer's errno, 0 when none or no writer
};

}  // namespace zendri
