// Serial block run of the graph: N trivial gain nodes in chains and fan-ins.
// Reports ns per node per block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"

namespace {

// A plain element loop of unknown length stays scalar under the default
// optimisation: at 256 frames it cost about 200 ns per node, four times the
// graph's own work, so it is kept only for the rows that compare with earlier
// figures.
struct ScalarGain : zendri::AudioNode {
    explicit ScalarGain(uint32_t node_id) { id = node_id; }
    void process(zendri::AudioBuffer& b, size_t frames) override {
        const size_t n = frames * size_t(b.channels);
        for (size_t i = 0; i < n; ++i) b.data[i] *= 0.999f;
    }
};

// The trivial node: the same multiplies written in blocks of eight so that the
// compiler turns them into vector code, as a real node's inner loop would be.
// Each element is one rounding either way, so the bits are those of the
// scalar loop.
struct Gain : zendri::AudioNode {
    explicit Gain(uint32_t node_id) { id = node_id; }
    void process(zendri::AudioBuffer& b, size_t frames) override {
        const size_t n = frames * size_t(b.channels);
        float* d = b.data;
        size_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (size_t k = 0; k < 8; ++k) d[i + k] *= 0.999f;
        for (; i < n; ++i) d[i] *= 0.999f;
    }
};

// Does nothing, so that the rows below show the graph's own cost per node.
struct Pass : zendri::AudioNode {
    explicit Pass(uint32_t node_id) { id = node_id; }
    void process(zendri::AudioBuffer&, size_t) override {}
};

// shape 0: one chain; shape 1: all nodes fan into the last one.
template <typename Node = Gain>
void run(benchmark::State& state, int shape) {
    const int n = int(state.range(0));
    const size_t frames = size_t(state.range(1));
    zendri::AudioGraph g;
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < n; ++i) {
        nodes.push_back(std::make_unique<Node>(uint32_t(i + 1)));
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

// Anchor: the memory traffic of one stereo block per node with none of the
// graph's bookkeeping. Per node a block is zeroed, the previous node's block is
// added into it and the result copied on, over as many blocks as there are
// nodes so that the footprint is that of a graph without slice reuse.
void block_traffic(benchmark::State& state) {
    const int n = int(state.range(0));
    const size_t floats = size_t(state.range(1)) * 2;
    std::vector<float> blocks(size_t(n) * floats, 0.5f);
    std::vector<float> out(floats);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            float* d = blocks.data() + size_t(i) * floats;
            const float* s = blocks.data() + size_t(i == 0 ? n - 1 : i - 1) * floats;
            std::memset(d, 0, floats * sizeof(float));
            for (size_t k = 0; k < floats; ++k) d[k] += s[k];
            std::memcpy(out.data(), d, floats * sizeof(float));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_node"] = benchmark::Counter(double(n) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void chain(benchmark::State& s) { run(s, 0); }
void fan_in(benchmark::State& s) { run(s, 1); }
void chain_pass(benchmark::State& s) { run<Pass>(s, 0); }
void chain_scalar_gain(benchmark::State& s) { run<ScalarGain>(s, 0); }
void fan_in_scalar_gain(benchmark::State& s) { run<ScalarGain>(s, 1); }
void fan_in_pass(benchmark::State& s) { run<Pass>(s, 1); }

}  // namespace

BENCHMARK(block_traffic)->ArgsProduct({{8, 64, 500}, {64, 256}});
BENCHMARK(chain)->ArgsProduct({{8, 64, 500}, {64, 256}});
BENCHMARK(fan_in)->ArgsProduct({{8, 64, 500}, {64, 256}});
BENCHMARK(chain_pass)->ArgsProduct({{500}, {64, 256}});
BENCHMARK(fan_in_pass)->ArgsProduct({{500}, {64, 256}});
// The rows measured before the trivial node was vectorised.
BENCHMARK(chain_scalar_gain)->ArgsProduct({{8, 64, 500}, {64, 256}});
BENCHMARK(fan_in_scalar_gain)->ArgsProduct({{8, 64, 500}, {64, 256}});
