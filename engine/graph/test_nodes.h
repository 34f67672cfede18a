#pragma once
// Small nodes that graph tests build fixtures from.
#include <algorithm>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"

namespace zendri::test {

// Leaves its summed input as it is.
struct PassNode : AudioNode {
    explicit PassNode(uint32_t node_id = 0) { id = node_id; }
    void process(AudioBuffer&, size_t) override { ++blocks; }
    int blocks = 0;
};

// Adds a constant to every sample.
struct ConstNode : AudioNode {
    ConstNode(uint32_t node_id, float v) : value(v) { id = node_id; num_inputs = 0; }
    void process(AudioBuffer& b, size_t frames) override {
        for (size_t i = 0; i < frames * size_t(b.channels); ++i) b.data[i] += value;
    }
    float value;
};

// Writes its frame index (left) and its negation (right), counting on from block to block.
struct RampSource : AudioNode {
    explicit RampSource(uint32_t node_id) { id = node_id; num_inputs = 0; }
    void process(AudioBuffer& b, size_t frames) override {
        for (size_t f = 0; f < frames; ++f) {
            b.data[f * 2] += float(next);
            b.data[f * 2 + 1] -= float(next);
            ++next;
        }
    }
    int next = 1;
};

// Records the keys it is given and how the idle gate treats it.
struct KeyedNode : AudioNode {
    explicit KeyedNode(uint32_t node_id, int kind = 0, bool idle_capable = false)
        : kind_(kind), idle_capable_(idle_capable) { id = node_id; }
    void process(AudioBuffer& b, size_t frames) override {
        seen_input.assign(b.data, b.data + frames * size_t(b.channels));
    }
    void set_sidechain_input(const float* data, size_t frames, int channels) override {
        ++key_calls;
        key.assign(data ? data : nullptr, data ? data + frames * size_t(channels) : nullptr);
        has_key = data != nullptr;
    }
    int strip_kind() const override { return kind_; }
    bool can_go_idle() const override { return idle_capable_; }
    void going_idle() override { ++went_idle; }
    void back_in_plan() override { ++came_back; }
    void set_key_duty(bool on, AudioNode* partner) override { duty = on; key_partner = partner; }
    void set_solo_muted(bool m) override { solo_muted = m; }
    bool audible() const override { return is_audible; }

    int kind_;
    bool idle_capable_;
    int key_calls = 0;
    bool has_key = false;
    std::vector<float> key;
    std::vector<float> seen_input;
    int went_idle = 0, came_back = 0;
    bool duty = false;
    AudioNode* key_partner = nullptr;
    bool solo_muted = false;
    bool is_audible = true;
};

// Runs one block of `frames` stereo frames into a fresh zeroed buffer.
inline std::vector<float> run_block(AudioGraph& g, size_t frames) {
    std::vector<float> out(frames * 2, 0.0f);
    AudioBuffer b{out.data(), frames, 2};
    g.process(b, frames, 2, false, 0.0);
    return out;
}

}  // namespace zendri::test
