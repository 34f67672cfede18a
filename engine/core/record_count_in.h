#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/audio_buffer.h"

namespace zendri {

class AudioEngine;

// The count-in before a recording: a number of clicks at a fixed spacing while
// the transport is started but held. When the count-in ends inside a device
// block, the block renders in two parts so that the timeline starts exactly at
// the frame after the last count-in sample.
class RecordCountIn {
public:
    // Control thread, under the engine's control mutex.
    void configure(AudioEngine& engine, double samples_per_click, int clicks, int beats_per_bar);
    void cancel(AudioEngine& engine);
    void reset() { remaining_samples_ = 0; }
    std::uint32_t clicks_remaining() const;
    std::int64_t remaining_frames() const { return remaining_samples_; }
    // Audio thread: renders one device block while count-in samples remain.
    void process(AudioEngine& engine, AudioBuffer& buffer);

    // Audio thread, while process() renders a block: which part of it runs
    // (the count-in's, or the timeline's after the count-in ended inside the
    // block), where the block splits and the host time of its first frame.
    bool in_count_in() const { return in_count_in_ != 0; }
    bool after_count_in() const { return after_count_in_ != 0; }
    std::uint64_t split_block_frames() const { return split_block_frames_; }
    std::uint64_t count_in_frames() const { return count_in_frames_; }
    std::uint64_t split_host_ticks() const { return split_host_ticks_; }

private:
    friend class EngineTestSeam;
    std::uint8_t in_count_in_ = 0;
    std::uint8_t after_count_in_ = 0;
    std::uint64_t split_block_frames_ = 0;
    std::uint64_t count_in_frames_ = 0;
    std::uint64_t split_host_ticks_ = 0;
    std::int64_t remaining_samples_ = 0;
    std::int64_t total_samples = 0;
    double samples_per_click = 0.0;
    std::int32_t clicks = 0;
    std::int32_t accent_every = 4;
    std::int32_t next_click = 0;
};

}  // namespace zendri
