// Serial block run of the graph: N trivial gain nodes in chains and fan-ins.
// Reports ns per node per block.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"

namespace {

struct Gain : zendri::AudioNode {
    explicit Gain(uint32_t node_id) { id = node_id; }
    void process(zendri::AudioBuffer& b, size_t frames) override {
        const size_t n = frames * size_t(b.channels);
        for (size_t i = 0; i < n; ++i) b.data[i] *= 0.999f;
    }
};

// shape 0: one chain; shape 1: all nodes fan into the last one.
void run(benchmark::State& state, int shape) {
    const int n = int(state.range(0));
    const size_t frames = size_t(state.range(1));
    zendri::AudioGraph g;
    std::vector<std::unique_ptr<Gain>> nodes;
    for (int i = 0; i < n; ++i) {
        nodes.push_back(std::make_unique<Gain>(uint32_t(i + 1)));
        g.add_node(nodes.back().get());
    }
    for (int i = 1; i < n; ++i) g.connect(shape == 0 ? uint32_t(i) : uint32_t(i), shape == 0 ? uint32_t(i + 1) : uint32_t(n));
    g.set_output_node_ids({uint32_t(n)});
    g.reserve_block(frames * 2);
    g.sort();
    std::vector<float> out(frames * 2);
    zendri::AudioBuffer b{out.data(), frames, 2};
    for (auto _ : state) {
        g.process(b, frames, 2, false, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_node"] = benchmark::Counter(double(n) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void chain(benchmark::State& s) { run(s, 0); }
void fan_in(benchmark::State& s) { run(s, 1); }

}  // namespace

BENCHMARK(chain)->ArgsProduct({{8, 64, 500}, {64, 256}});
BENCHMARK(fan_in)->ArgsProduct({{8, 64, 500}, {64, 256}});
