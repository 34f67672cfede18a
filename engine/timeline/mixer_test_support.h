#pragma once
// Fixtures shared by the mixer node tests.
#include <cmath>
#include <memory>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/test_nodes.h"
#include "engine/timeline/transport.h"

namespace zendri::testing {

// A graph that owns its nodes.
struct MixGraph {
    AudioGraph g;
    std::vector<std::unique_ptr<AudioNode>> owned;
    template <class N, class... A>
    N& add(uint32_t id, A... args) {
        owned.push_back(std::make_unique<N>(args...));
        owned.back()->id = id;
        g.add_node(owned.back().get());
        return static_cast<N&>(*owned.back());
    }
    void ready(std::vector<uint32_t> outputs) {
        g.set_output_node_ids(outputs);
        g.reserve_block(4096);
        g.sort();
    }
    std::vector<float> run(size_t frames) { return test::run_block(g, frames); }

    // A constant source (id 1) into a new node `id`, whose output (or
    // auxiliary output through `source_output`) node 30 takes as its key.
    template <class N>
    std::pair<N*, test::KeyedNode*> keyed_chain(uint32_t id, float value, uint8_t source_output = 0) {
        add<test::ConstNode>(1, 0, value);
        N& node = add<N>(id);
        auto& consumer = add<test::KeyedNode>(30, 0);
        g.connect(1, id);
        g.connect(id, 30);
        if (source_output) g.set_edge_source_output(id, 30, source_output);
        g.set_edge_dest_input(id, 30, 1);
        ready({30});
        return {&node, &consumer};
    }
};

// Interleaved stereo block with constant left and right values.
inline std::vector<float> stereo(size_t frames, float left, float right) {
    std::vector<float> v(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        v[2 * f] = left;
        v[2 * f + 1] = right;
    }
    return v;
}

// A playing transport block at `position` (48 kHz, 120 bpm) over `map`.
inline HostTransportBlock playing_block(std::int64_t position, const TempoMap* map = nullptr) {
    HostTransportBlock b;
    b.tempo_map = map;
    b.valid = true;
    b.playing = true;
    b.sample_rate = 48000.0;
    b.position_samples = position;
    return b;
}

}  // namespace zendri::testing
