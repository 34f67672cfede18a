// Parallel graph executor against its own serial run of the same graph.
//
// Every row is one thread count T (the caller and T - 1 workers). Each
// iteration runs one block in parallel (the timed part) and then the same
// block serially on the same thread without the executor: the serial block
// is the anchor, and the ideal is the serial time divided by T.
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
//   serial_us    the median serial block (the work the block holds)
//
// Shapes: 32 independent chains of 4 heavy nodes; layers of 16 nodes each
// fully connected to the next; 32 chains of 4 and 64 chains of 16 near-empty
// nodes (overhead).
// The paced rows leave a millisecond between blocks, as a device callback
// does, so that the workers park and every block pays their wake-up. The
// engaged rows size the chains to the work at which the executor's policy
// starts running blocks in parallel for a given device period, and let the
// policy decide each block (parallel_share shows how many it ran in parallel).
//
// Spinning threads suffer badly from preemption when the machine has more
// runnable threads than cores; there, run it under a real-time policy
// (`chrt -f 10`), as audio threads run, and read `load` beside each row.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/graph_executor.h"
#include "tests/support/graph_chains.h"

namespace {

// The executor's workers park on POSIX semaphores; the anchors' threads park
// the same way so that both pay the same wake-ups.
struct Semaphore {
    sem_t s;
    Semaphore() { sem_init(&s, 0, 0); }
    ~Semaphore() { sem_destroy(&s); }
    void post() { sem_post(&s); }
    void wait() {
        while (sem_wait(&s) != 0 && errno == EINTR) {
        }
    }
};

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
    // With `policy` the executor's own policy decides each block; otherwise
    // every block that can run in parallel does.
    void finish(int threads, bool policy) {
        g.arena_reuse = false;
        g.reserve_block(128);
        // The caller is set 0 and each opened worker one more set: T threads
        // are the caller and T - 1 workers.
        ex.open(uint32_t(threads - 1));
        if (!policy) {
            ex.set_parallel_threshold_us(0);
            ex.set_parallel_fractions(0, 0);
        }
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

using Clock = std::chrono::steady_clock;

// The anchor: the graph's own serial run of every node in order, without the
// executor (so that the executor's smoothed estimate and policy state are
// those of its own blocks only).
double serial_block(Fixture& f, zendri::AudioBuffer& b) {
    f.g.set_executor(nullptr);
    const auto t0 = Clock::now();
    f.g.process(b, 64, 2, false, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    f.g.set_executor(&f.ex);
    return s;
}

double serial_block_us(Fixture& f, zendri::AudioBuffer& b, int blocks) {
    std::vector<double> v;
    for (int i = 0; i < blocks; ++i) v.push_back(serial_block(f, b) * 1e6);
    return median(v);
}

// `budget_us` 0: every block runs in parallel. Otherwise the nodes are made
// heavy enough that the serial block is the work at which the executor's
// policy engages parallel runs for a device period of that budget, and the
// blocks go through the policy with that budget.
void run(benchmark::State& state, int shape, int iters, bool paced, double budget_us = 0) {
    const int threads = int(state.range(0));
    Fixture f;
    build(f, shape, iters);
    f.finish(threads, budget_us > 0);
    std::vector<float> out(128);
    zendri::AudioBuffer b{out.data(), 64, 2};
    if (budget_us > 0) {
        const auto pol = f.ex.report();
        const double enter = std::max(pol.parallel_threshold_us, pol.parallel_enter_fraction * budget_us);
        // A little above the threshold, so that the block still engages when
        // the machine's load slows or speeds the calibration.
        const double target = enter * 1.1;
        for (int round = 0; round < 2; ++round) {
            const double scale = target / serial_block_us(f, b, 15);
            for (auto& n : f.nodes) n->iters = std::max(1, int(n->iters * scale));
        }
        state.counters["enter_us"] = enter;
    }
    std::vector<double> par, ser;
    par.reserve(1 << 18);
    ser.reserve(1 << 18);
    const double load = load_average();
    // Warm-up: the workers have run once and the policy's estimate has
    // settled (it moves an eighth of the way per block).
    for (int i = 0; i < (budget_us > 0 ? 64 : 4); ++i) f.g.process(b, 64, 2, false, budget_us);
    f.ex.reset_counters();
    for (auto _ : state) {
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t0 = Clock::now();
        f.g.process(b, 64, 2, false, budget_us);
        const double p = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(p);
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double s = serial_block(f, b);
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
    state.counters["serial_us"] = med_s * 1e6;
    if (budget_us > 0) state.counters["budget_us"] = budget_us;
}

// ~8 us of arithmetic per node on this machine.
constexpr int kHeavy = 4000;
void chains(benchmark::State& s) { run(s, 0, kHeavy, false); }
void diamonds(benchmark::State& s) { run(s, 1, kHeavy, false); }
void chains_paced(benchmark::State& s) { run(s, 0, kHeavy, true); }
// The chains at the policy's engagement point for device periods of 64 and
// 128 frames at 48 kHz (budgets of 1333 and 2667 us, engaging at 1040 and
// 2080 us: serial blocks of about 1140 and 2290 us), paced as device
// callbacks are.
void chains_engaged_64(benchmark::State& s) { run(s, 0, kHeavy, true, 64 / 48000.0 * 1e6); }
void chains_engaged_128(benchmark::State& s) { run(s, 0, kHeavy, true, 128 / 48000.0 * 1e6); }
// The limit a parked pool meets on this machine: the same 32 chains of 4,
// paced the same way, split evenly and in advance between the caller and
// T - 1 plain threads that park on the same semaphores and are woken by the
// caller at the start of each block. No scheduler runs: what this row loses
// against the serial block is only the wake-ups and the waiting for the last
// thread, the floor under the executor's paced rows.
void chains_static_anchor(benchmark::State& state) {
    const int threads = int(state.range(0));
    Fixture f;
    build(f, 0, kHeavy);
    f.g.arena_reuse = false;
    f.g.reserve_block(128);
    f.g.sort();
    std::vector<float> out(128);
    zendri::AudioBuffer b{out.data(), 64, 2};
    constexpr int kChains = 32, kLength = 4;
    std::vector<std::vector<float>> bufs(size_t(threads), std::vector<float>(128));
    auto share = [&](int t) {
        zendri::AudioBuffer own{bufs[size_t(t)].data(), 64, 2};
        for (int c = t; c < kChains; c += threads)
            for (int k = 0; k < kLength; ++k) f.nodes[size_t(c * kLength + k)]->process(own, 64);
    };
    std::vector<std::unique_ptr<Semaphore>> wake;
    for (int t = 1; t < threads; ++t) wake.push_back(std::make_unique<Semaphore>());
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (;;) {
                wake[size_t(t - 1)]->wait();
                if (stop.load()) return;
                share(t);
                done.fetch_add(1, std::memory_order_release);
            }
        });
    std::vector<double> par, ser;
    par.reserve(1 << 18);
    ser.reserve(1 << 18);
    const double load = load_average();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t0 = Clock::now();
        done.store(0, std::memory_order_relaxed);
        for (auto& w : wake) w->post();
        share(0);
        while (done.load(std::memory_order_acquire) < threads - 1) _mm_pause();
        const double p = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double s = serial_block(f, b);
        if (par.size() < par.capacity()) {
            par.push_back(p);
            ser.push_back(s);
        }
    }
    stop = true;
    for (auto& w : wake) w->post();
    for (auto& t : pool) t.join();
    const double med_p = median(par), med_s = median(ser);
    state.counters["threads"] = threads;
    state.counters["efficiency"] = med_s / med_p / threads;
    state.counters["speedup"] = med_s / med_p;
    state.counters["parallel_us"] = med_p * 1e6;
    state.counters["ideal_us"] = med_s * 1e6 / threads;
    state.counters["serial_us"] = med_s * 1e6;
    state.counters["load"] = load;
}

// A task that waits for a thread outside the run at the ordinary policy (a
// block waiting for a sandboxed plug-in's process): 64 tasks released by the
// first, the sixth of which hands 2 ms of work to such a helper and sleeps
// until it answers. The run's threads (the caller at the device's
// first-in-first-out priority and T - 1 workers, which take it) share two
// processors with the helper, so while the sixth task sleeps the others poll
// on every processor the helper may use. Each iteration runs the block in
// parallel, then serially on the same thread (the anchor: the same tasks and
// the same wait, nobody polling). mean_ms and worst_ms are the parallel
// blocks, serial_mean_ms and serial_worst_ms the anchor's.
// long_task: the same block with the sixth task spinning 300 us on its own
// thread instead, no helper: what the pollers' naps beside a long task cost
// the block (against the same anchor).
void helper_or_long_task(benchmark::State& state, bool helped) {
    const int threads = int(state.range(0));
    constexpr uint32_t kTasks = 64, kWaiting = 5;
    cpu_set_t allowed, two;
    CPU_ZERO(&allowed);
    CPU_ZERO(&two);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &allowed)) CPU_SET(c, &two), ++n;
    int old_policy = 0;
    sched_param old_param{}, fifo{}, other{};
    pthread_getschedparam(pthread_self(), &old_policy, &old_param);
    fifo.sched_priority = 10;
    if (sched_setaffinity(0, sizeof two, &two) != 0 || pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
        state.SkipWithError("real-time scheduling or pinning is not permitted here");
        for (auto _ : state) {
        }
        return;
    }
    static Semaphore to_helper, from_helper;
    std::atomic<bool> stop{false};
    std::thread helper([&] {
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &other);
        for (;;) {
            to_helper.wait();
            if (stop.load()) return;
            const auto until = Clock::now() + std::chrono::milliseconds(2);
            double x = 1;
            while (Clock::now() < until) x = x * 1.0000001 + 1e-9;
            benchmark::DoNotOptimize(x);
            from_helper.post();
        }
    });
    zendri::GraphChain chain = zendri::test::fan_out_chain(kTasks);
    static bool use_helper = false;
    use_helper = helped;
    auto task = [](void*, uint32_t t) {
        if (t == kWaiting && use_helper) {
            to_helper.post();
            from_helper.wait();
            return;
        }
        if (t == kWaiting) {
            const auto until = Clock::now() + std::chrono::microseconds(300);
            double x = 1;
            while (Clock::now() < until) x = x * 1.0000001 + 1e-9;
            benchmark::DoNotOptimize(x);
            return;
        }
        double x = 1;
        for (int i = 0; i < 1000; ++i) x = x * 1.0000001 + 1e-9;
        benchmark::DoNotOptimize(x);
    };
    zendri::GraphExecutor ex;
    ex.reserve(kTasks, 16);
    ex.open(uint32_t(threads - 1));  // the workers start on this thread's two processors
    ex.set_parallel_threshold_us(0);
    ex.set_parallel_fractions(0, 0);
    std::vector<int> sets(static_cast<size_t>(threads));
    std::vector<void*> contexts;
    for (int& s : sets) contexts.push_back(&s);
    zendri::GraphRunArgs a;
    a.task = task;
    a.context = contexts[0];
    a.set_contexts = contexts.data();
    a.set_count = uint32_t(threads);
    a.task_count = kTasks;
    a.chain = &chain;
    a.exclusive_slices = 1;
    a.budget_us = 64 / 48000.0 * 1e6;
    std::vector<double> par, ser;
    const double load = load_average();
    uint64_t parallel = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        parallel += ex.run(a) ? 1 : 0;
        const double p = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(p);
        const auto t1 = Clock::now();
        for (uint32_t t = 0; t < kTasks; ++t) task(nullptr, t);
        ser.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
        par.push_back(p);
    }
    const auto r = ex.report();
    ex.close();
    stop = true;
    to_helper.post();
    helper.join();
    pthread_setschedparam(pthread_self(), old_policy, &old_param);
    sched_setaffinity(0, sizeof allowed, &allowed);
    auto mean_of = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0.0 : s / double(v.size());
    };
    state.counters["threads"] = threads;
    state.counters["parallel_share"] = double(parallel) / double(state.iterations());
    state.counters["mean_ms"] = mean_of(par) * 1e3;
    state.counters["worst_ms"] = *std::max_element(par.begin(), par.end()) * 1e3;
    state.counters["serial_mean_ms"] = mean_of(ser) * 1e3;
    state.counters["serial_worst_ms"] = *std::max_element(ser.begin(), ser.end()) * 1e3;
    state.counters["stalls"] = double(r.stalls);
    state.counters["load"] = load;
}
void helper_wait(benchmark::State& s) { helper_or_long_task(s, true); }
void long_task(benchmark::State& s) { helper_or_long_task(s, false); }

// Near-empty nodes: the time per task is the scheduling overhead. The block
// of 128 shows what a block's fixed costs (waking the workers) add per task;
// the block of 1024 shows the cost of a task itself.
void overhead(benchmark::State& s) { run(s, 0, 1, false); }
void overhead_paced(benchmark::State& s) { run(s, 0, 1, true); }
void overhead_1024(benchmark::State& s) { run(s, 2, 1, false); }

// What one wake-up costs on this machine, apart from any graph: the audio
// thread's time inside the post (signal_*), and the time from the post until
// the parked worker runs (wake_*), one post per millisecond as blocks come.
// The benchmark's round trip (trip_*) adds the worker's report back; the
// kernel figures compare the worker's core with the caller's.
void wake_latency(benchmark::State& state) {
    zendri::GraphExecutor ex;
    ex.open(1);
    const double load = load_average();
    zendri::GraphWakeProbe probe;
    zendri::GraphWakeBenchmark wb;
    for (auto _ : state) {
        ex.arm_wake_probe(true);
        for (int i = 0; i < 1000; ++i) {
            ex.signal_wake_probe();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ex.arm_wake_probe(false);
        probe = ex.wake_probe_report();
        wb = ex.wake_benchmark(1000, 1000, 1000);
    }
    state.counters["signal_p50_us"] = probe.signal_p50;
    state.counters["signal_p95_us"] = probe.signal_p95;
    state.counters["wake_p50_us"] = probe.wake_p50;
    state.counters["wake_p95_us"] = probe.wake_p95;
    state.counters["wake_p99_us"] = probe.wake_p99;
    state.counters["spun_wake_p50_us"] = wb.wake_p50;
    state.counters["spun_wake_p95_us"] = wb.wake_p95;
    state.counters["trip_p50_us"] = wb.trip_p50;
    state.counters["kernel_worker_p50_us"] = wb.kernel_worker_p50;
    state.counters["kernel_caller_p50_us"] = wb.kernel_caller_p50;
    state.counters["load"] = load;
}

void thread_counts(benchmark::internal::Benchmark* b) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int t : {1, 2, 4, 8})
        if (t <= cores) b->Arg(t);
    b->ArgName("threads")->UseManualTime();
}

}  // namespace

BENCHMARK(wake_latency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(chains)->Apply(thread_counts);
BENCHMARK(diamonds)->Apply(thread_counts);
BENCHMARK(chains_paced)->Apply(thread_counts);
BENCHMARK(chains_engaged_64)->Apply(thread_counts);
BENCHMARK(chains_engaged_128)->Apply(thread_counts);
BENCHMARK(chains_static_anchor)->Apply(thread_counts);
BENCHMARK(overhead)->Apply(thread_counts);
BENCHMARK(overhead_paced)->Apply(thread_counts);
BENCHMARK(overhead_1024)->Apply(thread_counts);
// 30 blocks each: before the pollers gave the processor up, a block lasted
// until the kernel's real-time throttling (about a second).
BENCHMARK(helper_wait)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("threads")
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(long_task)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("threads")
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
