#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/audio_node.h"

namespace zendri {

// The device input as a graph source (the engine's node 5). Holds the current
// device input block, interleaved at the stream's input width, for recording
// and for monitoring through the graph.
class InputNode : public AudioNode {
public:
    static constexpr int kPeakChannels = 64;

    InputNode();

    // Control thread: sizes the capture buffer (frames × channels, zeroed).
    void prepare(size_t frames, int channels);
    // Audio thread: copies min(frames, prepared frames) frames; null changes nothing.
    void write_input(const float* data, size_t frames);
    // Audio thread: the rest of a split block starts where its first part ended.
    void consume_prefix(size_t frames);

    // While monitoring, mixes the current input (channel 0 left, channel 1 or 0
    // right), scaled by the gain, into the node's output.
    void process(AudioBuffer& buffer, size_t frames) override;
    bool is_live_input() const override { return true; }

    const float* current_block() const { return buffer.empty() ? nullptr : buffer.data() + offset * static_cast<size_t>(channels); }
    size_t available_frames() const { return valid_frames > offset ? valid_frames - offset : 0; }

    std::atomic<bool> monitoring{false};
    float gain = 1.0f;
    std::vector<float> buffer;
    size_t prepared_frames = 0;
    int channels = 0;
    size_t valid_frames = 0;
    size_t offset = 0;
    std::array<std::atomic<float>, kPeakChannels> peaks{};
};

}  // namespace zendri
