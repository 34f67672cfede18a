#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/audio_node.h"

namespace zendri {

// The device input as a graph source (the engine's node 5). Holds the current
// device input block, interleaved at the stream's input width, for recording
// and for monitoring through the graph; meters the block's first two channels.
// The graph never delays it for latency compensation: it is live input.
class InputNode : public AudioNode {
public:
    InputNode();

    // Control thread: capacity and channel count; the capture buffer becomes
    // frames × channels zeroed samples.
    void prepare(std::size_t frames, int channels);
    // Audio thread: copies min(capacity, frames) frames and measures their
    // peaks (this block only). Null changes nothing.
    void write_input(const float* data, std::size_t frames) noexcept;
    void clear_capture() noexcept;
    // Audio thread: drops the first min(frames, capacity) frames by moving the
    // rest to the front, so the part of a block after the record count-in
    // starts where the count-in part ended. The freed tail keeps its samples.
    void consume_prefix(std::size_t frames) noexcept;

    // While monitoring, adds the capture scaled by the gain: input channel 0 to
    // the first output channel, and channel 1 (channel 0 for a mono input) to
    // the second of a stereo or wider buffer.
    void process(AudioBuffer& buffer, std::size_t frames) override;
    void set_sidechain_input(const float*, std::size_t, int) override {}
    bool is_live_input() const override { return true; }

    float peak_left() const noexcept { return left_peak.load(std::memory_order_relaxed); }
    float peak_right() const noexcept { return right_peak.load(std::memory_order_relaxed); }
    void reset_peaks() noexcept;
    int input_channels() const noexcept { return channels; }
    std::size_t capacity() const noexcept { return prepared_frames; }
    // The captured block that recording writes (null before prepare).
    const float* current_block() const noexcept { return buffer.empty() ? nullptr : buffer.data(); }

    std::vector<float> buffer;  // capture buffer: one block of interleaved input
    std::size_t prepared_frames = 0;
    int channels = 2;
    // Set from the control thread while the audio thread reads them.
    std::atomic<bool> monitoring{false};
    std::atomic<float> gain{1.0f};
    std::atomic<float> left_peak{0.0f};
    std::atomic<float> right_peak{0.0f};
};

}  // namespace zendri
