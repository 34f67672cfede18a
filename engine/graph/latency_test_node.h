#pragma once
#include <cstdint>
#include <vector>

#include "engine/graph/audio_node.h"

namespace zendri {

// Delays its stereo input by a settable number of frames (at most 16384) and can
// add its sidechain input to its output; used to test latency compensation and
// sidechain routing end to end.
class LatencyTestNode : public AudioNode {
public:
    static constexpr uint64_t kCapacityFrames = 16384;
    static constexpr size_t kSidechainFloats = 32768;

    LatencyTestNode();

    void process(AudioBuffer& buffer, size_t frames) override;
    void set_sidechain_input(const float* data, size_t frames, int channels) override;

    // Control thread, while the node is not being processed (it rewrites the ring).
    void set_latency(int frames);
    int latency() const { return latency_; }
    bool sidechain_passthrough() const { return sidechain_passthrough_; }
    void set_sidechain_passthrough(bool on) { sidechain_passthrough_ = on; }
    bool has_sidechain() const { return has_sidechain_; }
    uint64_t delay_frames() const { return delay_frames_; }

private:
    int32_t latency_ = 0;
    std::vector<float> ring_;
    uint64_t capacity_frames_ = kCapacityFrames;
    uint64_t delay_frames_ = 0;
    uint64_t write_index_ = 0;
    std::vector<float> sidechain_;
    uint64_t sidechain_count_ = 0;
    bool has_sidechain_ = false;
    bool sidechain_passthrough_ = false;
};

}  // namespace zendri
