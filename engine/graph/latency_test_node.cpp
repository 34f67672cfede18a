/*
 * Delays the first two channels of each block in place through a ring of stereo frames, then adds
 * the stored sidechain samples on top, undelayed. The sidechain has to be handed over before the
 * block that is to use it. One latency setting drives both the delay and the figure reported.
 */
#include "engine/graph/latency_test_node.h"

#include <algorithm>
#include <cstring>

namespace zendri {

LatencyTestNode::LatencyTestNode()
    : ring_(kCapacityFrames * 2, 0.0f), sidechain_(kSidechainFloats, 0.0f) {
    num_inputs = 2;
    num_outputs = 2;
}

void LatencyTestNode::set_latency(int frames) {
    latency_ = std::max(0, frames);
    const uint64_t d = std::min<uint64_t>(capacity_frames_, uint64_t(latency_));
    if (d != delay_frames_) {
        // A new delay starts from silence rather than replaying stale history.
        delay_frames_ = d;
        std::fill(ring_.begin(), ring_.end(), 0.0f);
        write_index_ = 0;
    }
    // Reported in full even when the ring caps the delay.
    local_latency = latency_;
}

void LatencyTestNode::process(AudioBuffer& buffer, size_t frames) {
    const int ch = buffer.channels;
    if (delay_frames_ > 0 && frames > 0) {
        float* ring = ring_.data();
        for (size_t f = 0; f < frames; ++f) {
            // Adding the capacity keeps the unsigned subtraction from going below zero: with delay
            // 3 and write index 0 this reads slot 16381, and three frames later slot 0.
            const uint64_t read = (capacity_frames_ + write_index_ - delay_frames_) % capacity_frames_;
            float* frame = buffer.data + f * size_t(ch);
            // Read before the slot is written: at a delay of 16384 both indices are equal.
            const float l = ring[read * 2], r = ring[read * 2 + 1];
            ring[write_index_ * 2] = ch > 0 ? frame[0] : 0.0f;
            ring[write_index_ * 2 + 1] = ch > 1 ? frame[1] : 0.0f;
            if (ch > 0) frame[0] = l;
            if (ch > 1) frame[1] = r;
            write_index_ = (write_index_ + 1) % capacity_frames_;
        }
    }
    if (sidechain_passthrough_ && has_sidechain_) {
        // A block longer than the stored key gets no sidechain past its end.
        const size_t n = std::min<size_t>(frames * size_t(std::max(ch, 0)), sidechain_count_);
        for (size_t i = 0; i < n; ++i) buffer.data[i] += sidechain_[i];
        has_sidechain_ = false;  // a held key feeds exactly one block
    }
}

void LatencyTestNode::set_sidechain_input(const float* data, size_t frames, int channels) {
    if (data != nullptr && channels > 0) {
        const size_t n = std::min(frames * size_t(channels), kSidechainFloats);
        // Copied, so the caller's buffer may change before the block runs.
        std::memcpy(sidechain_.data(), data, n * sizeof(float));
        sidechain_count_ = n;
        has_sidechain_ = true;
    } else {
        has_sidechain_ = false;
        sidechain_count_ = 0;
    }
}

}  // namespace zendri
