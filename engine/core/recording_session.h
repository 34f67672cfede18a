#pragma once
// The engine's recording state: the writers of the recording in progress,
// the results of the last one, and the tracks' arm and monitor settings.
// Owned by the engine; recording_control.cpp runs it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/recording_target.h"
#include "engine/media/record_writer.h"

namespace zendri {

struct RecordingSession {
    struct ActiveRecording {
        RecordingTargetSpec target;
        std::unique_ptr<RecordWriter> writer;
    };
    // Changes only under the graph lock and `mutex`; the callback reads it,
    // readers on other control threads take the mutex.
    std::vector<ActiveRecording> active;
    std::vector<RecordingTargetResult> results;  // of the last recording stopped
    mutable std::mutex mutex;
    std::int64_t start_sample = 0;
    int width = 0;                                 // interleave width of the input the writers take
    bool waits_for_count_in = false;               // started while a count-in still had samples to play
    std::atomic<std::uint64_t> blocks_refused{0};  // input block narrower than the recording
    // Per track, changed by the audio side's commands; reserved for every
    // track at construction, so a control-side read below the size never
    // touches freed memory.
    std::vector<std::uint8_t> track_armed;
    std::vector<std::uint8_t> track_monitor_modes;
};

}  // namespace zendri
