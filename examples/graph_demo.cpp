// Builds a small audio graph of latency test nodes, compensates it, runs a few
// blocks and prints where an impulse comes out on each path.
#include <cstdio>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/latency_test_node.h"

namespace {

// One stereo impulse in the first frame of the first block.
struct Impulse : zendri::AudioNode {
    Impulse() { id = 1; num_inputs = 0; }
    void process(zendri::AudioBuffer& b, size_t) override {
        if (!fired) b.data[0] = b.data[1] = 1.0f;
        fired = true;
    }
    bool fired = false;
};

// Sums its inputs (the graph already did) and reports the frame of each peak.
struct Probe : zendri::AudioNode {
    explicit Probe(uint32_t node_id) { id = node_id; }
    void process(zendri::AudioBuffer& b, size_t frames) override {
        for (size_t f = 0; f < frames; ++f)
            if (b.data[f * 2] != 0.0f) std::printf("  node %u: %.1f at frame %zu\n", id, b.data[f * 2], seen + f);
        seen += frames;
    }
    size_t seen = 0;
};

}  // namespace

int main() {
    zendri::AudioGraph graph;
    Impulse source;
    zendri::LatencyTestNode slow, fast;
    slow.id = 10;
    fast.id = 11;
    slow.set_latency(100);
    fast.set_latency(30);
    Probe mix(20);
    for (zendri::AudioNode* n : {(zendri::AudioNode*)&source, (zendri::AudioNode*)&slow,
                                 (zendri::AudioNode*)&fast, (zendri::AudioNode*)&mix})
        graph.add_node(n);
    graph.connect(1, 10);
    graph.connect(1, 11);
    graph.connect(10, 20);
    graph.connect(11, 20);
    graph.set_output_node_ids({20});
    graph.reserve_block(2 * 64);
    graph.sort();

    std::printf("paths of 100 and 30 frames meet at node 20, uncompensated:\n");
    std::vector<float> out(2 * 64);
    for (int block = 0; block < 3; ++block) {
        zendri::AudioBuffer b{out.data(), 64, 2};
        graph.process(b, 64, 2, false, 0);
    }

    graph.solve_latency();
    graph.apply_edge_compensation();
    source.fired = false;
    mix.seen = 0;
    std::printf("after compensation (edge 11->20 delayed by %d frames):\n", graph.edges[3].comp_delay);
    for (int block = 0; block < 3; ++block) {
        zendri::AudioBuffer b{out.data(), 64, 2};
        graph.process(b, 64, 2, false, 0);
    }
    const auto report = graph.plan_report();
    std::printf("plan: %llu nodes, %llu inputs, %llu arena slices of %llu floats, node 20 latency %d\n",
                (unsigned long long)report.nodes, (unsigned long long)report.edges,
                (unsigned long long)report.arena_slices, (unsigned long long)report.slot_stride_floats,
                mix.accumulated_latency);
    return 0;
}
