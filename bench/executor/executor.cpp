// Parallel graph executor against its own serial run of the same graph.
//
// Every row is one thread count T (the caller and T - 1 workers). Each
// iteration runs one block in parallel (the timed part) and then the same
// block serially on the same thread with parallel runs switched off: the
// serial block is the anchor, and the ideal is the serial time divided by T.
// Running both in the same iteration exposes them to the same load on a
// shared machine.
//
// Counters:
//   speedup      median serial block / median parallel block
//   speedup_best fastest serial block / fastest parallel block (least disturbed)
//   efficiency   speedup / T (1 is the ideal linear speed-up)
//   ideal_us     median serial block / T, beside parallel_us (its median)
//   ns_per_task  median parallel block / tasks (the scheduling cost once the
//                tasks are trivial), serial_ns_per_task beside it
//   wait_us      mean time per block the caller spent not running tasks
//   caller_share the share of the tasks the caller ran (1 / T when the
//                workers join at once)
//   load         the one-minute load average when the row started
//
// Shapes: 32 independent chains of 4 heavy nodes; layers of 16 nodes each
// fully connected to the next; 32 chains of 4 and 64 chains of 16 near-empty
// nodes (overhead).
// The paced rows leave a millisecond between blocks, as a device callback
// does, so that the workers park and every block pays their wake-up.
//
// Spinning threads suffer badly from preemption when the machine has more
// runnable threads than cores; there, run it under a real-time policy
// (`chrt -f 10`), as audio threads run, and read `load` beside each row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
    void finish(int threads) {
        g.arena_reuse = false;
        g.reserve_block(128);
        // The graph hands the executor one set per opened worker, the caller
        // being set 0, so T threads take T workers (one never signalled).
        ex.open(threads >= 2 ? uint32_t(threads) : 0u);
        ex.set_parallel_threshold_us(0);
        ex.set_parallel_fractions(0, 0);
        g.set_executor(&ex);
        g.sort();
    }
};

// shape 0: 32 chains of 4; shape 1: layers of 16 fully connected to the next;
// shape 2: 64 chains of 16.
void build(Fixture& f, int shape, int iters) {
    if (shape != 1) {
        const int chains = shape == 0 ? 32 : 64, length = shape == 0 ? 4 : 16;
        for (int c = 0; c < chains; ++c) {
            uint32_t prev = 0;
            for (int k = 0; k < length; ++k) {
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

double median(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

void run(benchmark::State& state, int shape, int iters, bool paced) {
    using clock = std::chrono::steady_clock;
    const int threads = int(state.range(0));
    Fixture f;
    build(f, shape, iters);
    f.finish(threads);
    std::vector<float> out(128);
    zendri::AudioBuffer b{out.data(), 64, 2};
    std::vector<double> par, ser;
    par.reserve(1 << 18);
    ser.reserve(1 << 18);
    const double load = load_average();
    // Warm-up: the policy engages and the workers have run once.
    for (int i = 0; i < 4; ++i) f.g.process(b, 64, 2, false, 0);
    f.ex.reset_counters();
    for (auto _ : state) {
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t0 = clock::now();
        f.g.process(b, 64, 2, false, 0);
        const double p = std::chrono::duration<double>(clock::now() - t0).count();
        state.SetIterationTime(p);
        f.ex.set_parallel_enabled(false);
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t1 = clock::now();
        f.g.process(b, 64, 2, false, 0);
        const double s = std::chrono::duration<double>(clock::now() - t1).count();
        f.ex.set_parallel_enabled(true);
        if (par.size() < par.capacity()) {
            par.push_back(p);
            ser.push_back(s);
        }
    }
    const auto r = f.ex.report();
    const double tasks = double(f.nodes.size());
    const double best_p = *std::min_element(par.begin(), par.end());
    const double best_s = *std::min_element(ser.begin(), ser.end());
    const double med_p = median(par), med_s = median(ser);
    state.counters["threads"] = threads;
    state.counters["parallel_share"] = double(r.parallel_runs) / double(state.iterations());
    state.counters["speedup"] = med_s / med_p;
    state.counters["speedup_best"] = best_s / best_p;
    state.counters["efficiency"] = med_s / med_p / threads;
    state.counters["parallel_us"] = med_p * 1e6;
    state.counters["ideal_us"] = med_s * 1e6 / threads;
    state.counters["ns_per_task"] = med_p * 1e9 / tasks;
    state.counters["serial_ns_per_task"] = med_s * 1e9 / tasks;
    state.counters["wait_us"] = r.parallel_runs ? r.caller_wait_us_total / double(r.parallel_runs) : 0.0;
    state.counters["caller_share"] = r.parallel_tasks ? double(r.caller_tasks) / double(r.parallel_tasks) : 1.0;
    state.counters["load"] = load;
}

// ~8 us of arithmetic per node on this machine.
constexpr int kHeavy = 4000;
void chains(benchmark::State& s) { run(s, 0, kHeavy, false); }
void diamonds(benchmark::State& s) { run(s, 1, kHeavy, false); }
void chains_paced(benchmark::State& s) { run(s, 0, kHeavy, true); }
// Near-empty nodes: the time per task is the scheduling overhead. The block
// of 128 shows what a block's fixed costs (waking the workers) add per task;
// the block of 1024 shows the cost of a task itself.
void overhead(benchmark::State& s) { run(s, 0, 1, false); }
void overhead_paced(benchmark::State& s) { run(s, 0, 1, true); }
void overhead_1024(benchmark::State& s) { run(s, 2, 1, false); }

void thread_counts(benchmark::internal::Benchmark* b) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int t : {1, 2, 4, 8})
        if (t <= cores) b->Arg(t);
    b->ArgName("threads")->UseManualTime();
}

}  // namespace

BENCHMARK(chains)->Apply(thread_counts);
BENCHMARK(diamonds)->Apply(thread_counts);
BENCHMARK(chains_paced)->Apply(thread_counts);
BENCHMARK(overhead)->Apply(thread_counts);
BENCHMARK(overhead_paced)->Apply(thread_counts);
BENCHMARK(overhead_1024)->Apply(thread_counts);
