#include "engine/media/input_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zendri {

InputNode::InputNode() { num_inputs = 0; }

void InputNode::prepare(size_t frames, int channel_count) {
    channels = std::max(channel_count, 0);
    prepared_frames = frames;
    buffer.assign(frames * static_cast<size_t>(channels), 0.0f);
    valid_frames = 0;
    offset = 0;
}

void InputNode::write_input(const float* data, size_t frames) {
    if (!data || buffer.empty()) return;
    const size_t n = std::min(frames, prepared_frames);
    const auto width = static_cast<size_t>(channels);
    std::memcpy(buffer.data(), data, n * width * sizeof(float));
    valid_frames = n;
    offset = 0;
    const int metered = std::min(channels, kPeakChannels);
    for (int c = 0; c < metered; ++c) {
        float peak = 0.0f;
        for (size_t f = 0; f < n; ++f) peak = std::max(peak, std::fabs(buffer[f * width + static_cast<size_t>(c)]));
        peaks[static_cast<size_t>(c)].store(peak, std::memory_order_relaxed);
    }
}

void InputNode::consume_prefix(size_t frames) {
    offset = std::min(offset + std::min(frames, prepared_frames), valid_frames);
}

void InputNode::process(AudioBuffer& out, size_t frames) {
    if (!monitoring.load(std::memory_order_acquire) || channels <= 0 || !out.data || out.channels <= 0) return;
    const float* in = current_block();
    const size_t n = std::min(frames, available_frames());
    const auto width = static_cast<size_t>(channels);
    const auto out_width = static_cast<size_t>(out.channels);
    for (size_t f = 0; f < n; ++f) {
        const float left = in[f * width];
        const float right = channels > 1 ? in[f * width + 1] : left;
        out.data[f * out_width] += left * gain;
        if (out_width > 1) out.data[f * out_width + 1] += right * gain;
    }
}

}  // namespace zendri
