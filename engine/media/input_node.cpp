/*
 * Holds one block of interleaved device input and mixes it into the graph on request. prepare
 * sizes the block; until it has run the capacity is zero, so the other methods move no samples.
 * write_input overwrites the front of the block and publishes its peaks as relaxed atomics, and
 * process reads the block without changing it, adding to whatever the output already holds.
 */
#include "engine/media/input_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zendri {

namespace {

float channel_peak(const float* data, std::size_t frames, std::size_t width, std::size_t channel) {
    float peak = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(data[f * width + channel]));
    return peak;
}

}  // namespace

InputNode::InputNode() { num_inputs = 0; }

void InputNode::prepare(std::size_t frames, int channel_count) {
    channels = std::max(channel_count, 0);
    prepared_frames = frames;
    // All zero, not only the new samples: a layout change must not replay
    // the old block's samples under the new channel order.
    buffer.assign(frames * static_cast<std::size_t>(channels), 0.0f);
}

void InputNode::write_input(const float* data, std::size_t frames) noexcept {
    if (!data) return;
    // Clamping to the prepared capacity keeps the copy inside the buffer: with 256 frames
    // prepared, a call with 300 copies 256 and drops the rest.
    const std::size_t n = std::min(frames, prepared_frames);
    const auto width = static_cast<std::size_t>(channels);
    if (n != 0 && width != 0) std::memcpy(buffer.data(), data, n * width * sizeof(float));
    float left = 0.0f, right = 0.0f;
    // A mono input reports the same peak on both sides; with no frames or no channels both peaks
    // become zero.
    if (width >= 1) left = right = channel_peak(buffer.data(), n, width, 0);
    if (width >= 2) right = channel_peak(buffer.data(), n, width, 1);
    left_peak.store(left, std::memory_order_relaxed);
    right_peak.store(right, std::memory_order_relaxed);
}

void InputNode::clear_capture() noexcept { std::fill(buffer.begin(), buffer.end(), 0.0f); }

void InputNode::consume_prefix(std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, prepared_frames);
    const std::size_t drop = n * static_cast<std::size_t>(channels);
    if (drop == 0 || drop > buffer.size()) return;
    // The ranges may overlap, hence memmove. With 4 stereo frames prepared, dropping 1 moves the
    // last 6 samples down by 2.
    std::memmove(buffer.data(), buffer.data() + drop, (buffer.size() - drop) * sizeof(float));
}

void InputNode::reset_peaks() noexcept {
    left_peak.store(0.0f, std::memory_order_relaxed);
    right_peak.store(0.0f, std::memory_order_relaxed);
}

void InputNode::process(AudioBuffer& out, std::size_t frames) {
    if (!monitoring.load(std::memory_order_acquire) || channels <= 0 || !out.data || out.channels <= 0) return;
    const float g = gain.load(std::memory_order_relaxed);
    const std::size_t n = std::min(frames, prepared_frames);
    const auto width = static_cast<std::size_t>(channels);
    const auto out_width = static_cast<std::size_t>(out.channels);
    const std::size_t right_channel = channels > 1 ? 1 : 0;
    for (std::size_t f = 0; f < n; ++f) {
        const float* in = buffer.data() + f * width;
        out.data[f * out_width] += in[0] * g;
        if (out_width > 1) out.data[f * out_width + 1] += in[right_channel] * g;
    }
}

}  // namespace zendri
