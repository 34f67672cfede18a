// Parallel graph executor: 32 independent chains of heavy nodes and a
// diamond-heavy DAG, serial and with 1..N workers; plus the per-task overhead
// of near-empty nodes. Compare the parallel rows' time with the serial row.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/graph_executor.h"

namespace {

// About `iters` dependent multiply-adds of work per block.
struct Heavy : zendri::AudioNode {
    Heavy(uint32_t node_id, int it) : iters(it) { id = node_id; }
    void process(zendri::AudioBuffer& b, size_t) override {
        double x = b.data[0] + 1.0;
        for (int i = 0; i < iters; ++i) x = x * 1.0000001 + 1e-9;
        b.data[0] = float(x * 1e-9);
    }
    int iters;
};

struct Fixture {
    zendri::AudioGraph g;
    std::vector<std::unique_ptr<Heavy>> nodes;
    zendri::GraphExecutor ex;
    Heavy& add(int iters) {
        nodes.push_back(std::make_unique<Heavy>(uint32_t(nodes.size() + 1), iters));
        g.add_node(nodes.back().get());
        return *nodes.back();
    }
    void finish(int workers) {
        g.arena_reuse = false;
        g.reserve_block(128);
        if (workers > 0) {
            ex.open(uint32_t(workers));
            ex.set_parallel_threshold_us(0);
            ex.set_parallel_fractions(0, 0);
            g.set_executor(&ex);
        }
        g.sort();
    }
};

// shape 0: 32 chains of 4; shape 1: layers of 16 fully connected to the next.
void build(Fixture& f, int shape, int iters) {
    if (shape == 0) {
        for (int c = 0; c < 32; ++c) {
            uint32_t prev = 0;
            for (int k = 0; k < 4; ++k) {
                const uint32_t id = f.add(iters).id;
                if (prev) f.g.connect(prev, id);
                prev = id;
            }
        }
    } else {
        std::vector<uint32_t> layer;
        for (int l = 0; l < 8; ++l) {
            std::vector<uint32_t> next;
            for (int k = 0; k < 16; ++k) {
                const uint32_t id = f.add(iters).id;
                for (uint32_t p : layer) f.g.connect(p, id);
                next.push_back(id);
            }
            layer = next;
        }
    }
}

void run(benchmark::State& state, int shape, int iters) {
    Fixture f;
    build(f, shape, iters);
    f.finish(int(state.range(0)));
    std::vector<float> out(128);
    zendri::AudioBuffer b{out.data(), 64, 2};
    for (auto _ : state) f.g.process(b, 64, 2, false, 0);
    const auto r = f.ex.report();
    state.counters["parallel_share"] = r.parallel_runs ? double(r.parallel_runs) / double(state.iterations()) : 0.0;
    state.counters["ns_per_task"] = benchmark::Counter(double(f.nodes.size()) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ~20 us of arithmetic per node.
constexpr int kHeavy = 4000;
void chains(benchmark::State& s) { run(s, 0, kHeavy); }
void diamonds(benchmark::State& s) { run(s, 1, kHeavy); }
// Near-empty nodes: the time per task is the scheduling overhead.
void overhead(benchmark::State& s) { run(s, 0, 1); }

int max_workers() { return int(std::min(8u, std::max(2u, std::thread::hardware_concurrency()))) - 1; }

void workers(benchmark::internal::Benchmark* b) {
    for (int w = 0; w <= max_workers(); ++w) b->Arg(w);
    b->UseRealTime();
}

}  // namespace

BENCHMARK(chains)->Apply(workers);
BENCHMARK(diamonds)->Apply(workers);
BENCHMARK(overhead)->Apply(workers);
