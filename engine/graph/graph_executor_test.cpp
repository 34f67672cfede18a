#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "engine/graph/audio_graph.h"
#include "engine/graph/graph_executor.h"
#include "engine/graph/test_nodes.h"
#include "tests/support/graph_chains.h"

namespace zendri {
namespace {

struct EnvVar {
    const char* name;
    EnvVar(const char* n, const char* v) : name(n) {
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvVar() { unsetenv(name); }
};

TEST(GraphExecutorEnv, DefaultWorkersAndOverride) {
    struct Case { const char* value; uint32_t workers; };
    for (const Case c : {Case{nullptr, 3}, Case{"", 3}, Case{"40", 16}, Case{"-2", 3}, Case{"5x", 5},
                         Case{"x", 3}, Case{"0", 0}}) {
        EnvVar e("ZENDRI_GRAPH_WORKERS", c.value);
        EXPECT_EQ(graph_executor_default_workers(), c.workers) << (c.value ? c.value : "unset");
    }
    struct Override { const char* value; int32_t expect; };
    for (const Override o : {Override{nullptr, -1}, Override{"", -1}, Override{"no", 0}, Override{"False", 0},
                             Override{"0", 0}, Override{"yes", 1}, Override{"1", 1}}) {
        EnvVar e("ZENDRI_PARALLEL_GRAPH", o.value);
        GraphExecutor ex;
        EXPECT_EQ(ex.parallel_env_override(), o.expect) << (o.value ? o.value : "unset");
    }
}

TEST(ExecutorPolicy, ThresholdsHysteresisAndVeto) {
    ExecutorPolicy p;
    EXPECT_NEAR(p.enter_us(5805), 4527.9, 0.1);
    EXPECT_NEAR(p.exit_us(5805), 3192.75, 0.1);
    EXPECT_EQ(p.enter_us(100), 150);
    EXPECT_EQ(p.exit_us(100), 150);
    EXPECT_EQ(p.decide(4000, 5805), ExecutorPolicy::kBelowThreshold);
    EXPECT_EQ(p.decide(4600, 5805), ExecutorPolicy::kParallel);
    EXPECT_EQ(p.decide(3500, 5805), ExecutorPolicy::kParallel);
    EXPECT_EQ(p.decide(3000, 5805), ExecutorPolicy::kBelowThreshold);
    auto s = p.report();
    EXPECT_EQ(s.engagements, 1u);
    EXPECT_EQ(s.hysteresis_holds, 1u);
    EXPECT_EQ(s.disengagements, 1u);
    EXPECT_EQ(s.decisions, 4u);
    p.decide(9000, 0);
    EXPECT_EQ(p.report().budget_absent, 1u);
    ASSERT_TRUE(p.report().engaged);
    p.set_session_veto(true);  // clears the engagement itself
    EXPECT_EQ(p.decide(9000, 5805), ExecutorPolicy::kSessionVeto);
    EXPECT_EQ(p.report().disengagements, 1u);

    p.set_fractions(0.5, 0.9);
    EXPECT_EQ(p.report().enter_fraction, 0.5);
    EXPECT_EQ(p.report().exit_fraction, 0.5);
    p.set_floor_us(-1);
    EXPECT_EQ(p.report().floor_us, 0);
}

TEST(ExecutorPolicy, EnvironmentValuesOutsideTheirRangeAreIgnored) {
    {
        EnvVar a("ZENDRI_PARALLEL_THRESHOLD_US", "2e9");
        EnvVar b("ZENDRI_PARALLEL_ENTER_FRACTION", "9");
        ExecutorPolicy p;
        EXPECT_EQ(p.report().floor_us, 150);
        EXPECT_EQ(p.report().enter_fraction, 0.78);
    }
    EnvVar a("ZENDRI_PARALLEL_THRESHOLD_US", "300us");
    EnvVar b("ZENDRI_PARALLEL_EXIT_FRACTION", "0.9");
    ExecutorPolicy p;
    EXPECT_EQ(p.report().floor_us, 300);
    EXPECT_EQ(p.report().exit_fraction, 0.78);  // clamped to the enter share
}

// Adds its own id times a factor to the mix of its inputs, so any ordering
// fault shows up in the output.
struct MixNode : AudioNode {
    explicit MixNode(uint32_t node_id) { id = node_id; }
    void process(AudioBuffer& b, size_t frames) override {
        for (size_t i = 0; i < frames * 2; ++i) b.data[i] = b.data[i] * 0.5f + float(id) * 0.001f;
    }
};

struct RandomGraph {
    AudioGraph g;
    std::vector<std::unique_ptr<MixNode>> nodes;
    RandomGraph(int n, unsigned seed) {
        std::mt19937 rng(seed);
        g.arena_reuse = false;
        for (int i = 0; i < n; ++i) {
            nodes.push_back(std::make_unique<MixNode>(uint32_t(i + 1)));
            g.add_node(nodes.back().get());
        }
        for (int i = 2; i <= n; ++i) {
            const int fan = 1 + int(rng() % 3);
            for (int k = 0; k < fan; ++k) g.connect(1 + rng() % uint32_t(i - 1), uint32_t(i));
        }
        g.reserve_block(256);
    }
};

void force_parallel(GraphExecutor& ex) {
    ex.set_parallel_threshold_us(0);
    ex.set_parallel_fractions(0, 0);
    // A worker starved of the processor on a loaded machine makes no progress
    // for seconds without anything being wrong: only a hang latches here.
    ex.set_stall_limit_for_test(300.0);
}

TEST(GraphExecutor, ParallelRunsGiveTheSerialResult) {
    for (uint32_t workers = 1; workers <= 8; ++workers) {
        for (unsigned seed : {7u, 11u, 23u}) {
            RandomGraph serial(120, seed), parallel(120, seed);
            serial.g.sort();
            GraphExecutor ex;
            ASSERT_TRUE(ex.open(workers));
            EXPECT_FALSE(ex.open(workers));
            force_parallel(ex);
            parallel.g.set_executor(&ex);
            parallel.g.sort();
            for (int block = 0; block < 20; ++block) {
                auto want = test::run_block(serial.g, 128);
                auto got = test::run_block(parallel.g, 128);
                ASSERT_EQ(want, got) << "workers " << workers << " seed " << seed << " block " << block;
            }
            const GraphExecutorReport r = ex.report();
            EXPECT_EQ(r.parallel_runs, 20u) << workers;
            // Only a worker asleep when a run is offered is posted.
            EXPECT_LE(r.worker_signals, 20u * workers) << workers;
            EXPECT_EQ(r.caller_tasks + r.worker_tasks, r.parallel_tasks);
            EXPECT_EQ(r.refcount_underflows, 0u);
            EXPECT_EQ(r.stalls, 0u);
            EXPECT_EQ(r.workers, workers);
            EXPECT_EQ(r.scratch_sets, workers + 1);
            ex.close();
            ex.close();
            EXPECT_EQ(ex.report().close_count, 1u);
            EXPECT_EQ(ex.report().threads_joined, workers);
        }
    }
}

TEST(GraphExecutor, RefusalsFallBackToSerialUnderTheirReason) {
    RandomGraph t(40, 3);
    GraphExecutor ex;
    ex.open(2);
    force_parallel(ex);
    t.g.set_executor(&ex);
    t.g.sort();
    auto reference = [&] {
        AudioGraph& g = t.g;
        g.set_executor(nullptr);
        auto v = test::run_block(g, 64);
        g.set_executor(&ex);
        return v;
    };

    // Arena reuse on: the plan's slices are shared, so the run stays serial.
    t.g.arena_reuse = true;
    t.g.connect(1000, 1001);
    t.g.sort();
    test::run_block(t.g, 64);
    EXPECT_EQ(ex.report().plan_refusals, 1u);
    t.g.arena_reuse = false;
    t.g.connect(1000, 1002);
    t.g.sort();

    // A task count above the reserve.
    ex.set_reserved_tasks(10);
    test::run_block(t.g, 64);
    EXPECT_EQ(ex.report().capacity_refusals, 1u);
    EXPECT_EQ(ex.report().parallel_capacity_refusals, 1u);
    ex.set_reserved_tasks(256);

    // A chain with a backward edge.
    t.g.chain.topology_errors = 1;
    test::run_block(t.g, 64);
    EXPECT_EQ(ex.report().chain_refusals, 1u);
    t.g.chain.topology_errors = 0;

    // Offline renders stay on the caller.
    std::vector<float> out(128, 0.0f);
    AudioBuffer b{out.data(), 64, 2};
    t.g.process(b, 64, 2, true, 0);
    EXPECT_EQ(ex.report().serial_caller_only_runs, 1u);

    // The preference off: plain serial runs, no reason counted.
    ex.set_parallel_enabled(false);
    const auto before = ex.report();
    test::run_block(t.g, 64);
    EXPECT_EQ(ex.report().serial_runs, before.serial_runs + 1);
    EXPECT_FALSE(t.g.executor->parallel_permitted());
    ex.set_parallel_enabled(true);

    EXPECT_EQ(test::run_block(t.g, 64), reference());
    EXPECT_EQ(ex.report().parallel_runs, 1u);
}

TEST(GraphExecutor, ForcedOffByTheEnvironmentCountsOnlySerialRuns) {
    EnvVar e("ZENDRI_PARALLEL_GRAPH", "no");
    RandomGraph t(10, 1);
    GraphExecutor ex;
    ex.open(2);
    force_parallel(ex);
    t.g.set_executor(&ex);
    t.g.sort();
    test::run_block(t.g, 64);
    const auto r = ex.report();
    EXPECT_EQ(r.serial_runs, 1u);
    EXPECT_EQ(r.parallel_runs + r.serial_no_worker_runs + r.chain_refusals + r.plan_refusals, 0u);
}

GraphRunArgs direct_args(GraphChain& chain, void** sets, void (*fn)(void*, uint32_t)) {
    GraphRunArgs a;
    a.task = fn;
    a.context = sets[0];
    a.set_contexts = sets;
    a.set_count = 2;
    a.task_count = uint32_t(chain.nodes.size());
    a.chain = &chain;
    a.exclusive_slices = 1;
    return a;
}

using test::fan_out_chain;

// One source releasing 300 successors at once: each runs exactly once.
TEST(GraphExecutor, WideFanOutRunsEveryTaskOnce) {
    constexpr uint32_t kTasks = 301;
    GraphChain chain = fan_out_chain(kTasks);
    GraphExecutor ex;
    ex.reserve(kTasks, 16);
    ex.open(2);
    force_parallel(ex);
    static std::atomic<int> ran[kTasks];
    for (auto& r : ran) r = 0;
    int cx = 0;
    void* sets[2] = {&cx, &cx};
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(ex.run(direct_args(chain, sets, [](void*, uint32_t t) { ran[t].fetch_add(1); })));
    }
    for (uint32_t i = 0; i < kTasks; ++i) ASSERT_EQ(ran[i].load(), 20) << i;
    EXPECT_EQ(ex.report().scheduler_capacity, 512u);
    EXPECT_EQ(ex.report().refcount_underflows, 0u);
}

// A pool sized for `tasks` that runs every block it may in parallel.
void open_forced(GraphExecutor& ex, uint32_t tasks, uint32_t workers) {
    ex.reserve(tasks, 16);
    ex.open(workers);
    force_parallel(ex);
}

// Blocks run on a real-time thread (a device's): the workers that share them
// run under its real-time policy too, not behind every ordinary thread.
TEST(GraphExecutor, WorkersTakeTheRealTimeSchedulingOfTheThreadThatRunsTheBlocks) {
    constexpr uint32_t kTasks = 301;
    GraphChain chain = fan_out_chain(kTasks);
    GraphExecutor ex;
    open_forced(ex, kTasks, 2);
    static pthread_t caller;
    static std::atomic<int> worker_runs{0}, ordinary_runs{0};
    worker_runs = ordinary_runs = 0;
    bool realtime = false, parallel = true;
    std::thread device([&] {
        sched_param param{};
        param.sched_priority = 10;
        caller = pthread_self();
        if (pthread_setschedparam(caller, SCHED_FIFO, &param) != 0) return;  // no right to real time here
        realtime = true;
        int cx = 0;
        void* sets[2] = {&cx, &cx};
        parallel = ex.run(direct_args(chain, sets, [](void*, uint32_t task) {
            if (task == 0) return;  // the source: every other task waits for it
            if (pthread_equal(pthread_self(), caller)) {
                // The caller holds the first successor it takes until a
                // worker has run another, so the run needs a worker however
                // late the worker wakes.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (worker_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) sched_yield();
                return;
            }
            worker_runs.fetch_add(1);
            if (sched_getscheduler(0) != SCHED_FIFO) ordinary_runs.fetch_add(1);
        }));
    });
    device.join();
    if (!realtime) GTEST_SKIP() << "real-time scheduling is not permitted here";
    EXPECT_TRUE(parallel);
    EXPECT_GT(worker_runs.load(), 0);
    EXPECT_EQ(ordinary_runs.load(), 0);
}

// The processor a test's run threads share (the last of `allowed`, the ones
// this process may use), or -1 when there is no other left for the test's own
// watch.
int shared_processor(cpu_set_t& allowed) {
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return -1;
    int shared = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) shared = c;
    return shared;
}

// The threads of a run share one processor under the same real-time policy
// and priority (a device's thread and its workers on a machine, or in a
// container, of few cores). When one of them sleeps inside its task (a block
// waiting for a sandboxed plug-in's process), the thread that polls meanwhile
// (a worker for more tasks, or the caller for the run's end) must let it back
// onto the processor: a first-in-first-out thread that never gives it up keeps
// the woken one queued behind it for good.
TEST(GraphExecutor, ARunEndsWhenItsThreadsShareOneProcessorAndOneSleepsInItsTask) {
    cpu_set_t allowed;
    const int shared = shared_processor(allowed);
    if (shared < 0) GTEST_SKIP() << "needs a processor beside the shared one for the watch";
    GraphChain chain;
    chain.valid = true;
    chain.nodes.resize(2);
    chain.nodes[1].slot = chain.nodes[1].id = 1;
    chain.sources = {0, 1};
    // Which thread sleeps in its task once the other has taken its own.
    for (const bool caller_sleeps : {true, false}) {
        SCOPED_TRACE(caller_sleeps ? "the caller sleeps, a worker polls for tasks"
                                   : "a worker sleeps, the caller polls for the run's end");
        static std::atomic<bool> sleeper_is_caller{false}, worker_started{false};
        static int caller_cx = 0, worker_cx = 1;
        sleeper_is_caller = caller_sleeps;
        worker_started = false;
        std::mutex m;
        std::condition_variable cv;
        enum { starting, running, refused, ran, serial } state = starting;
        std::atomic<pid_t> device_tid{0};
        GraphExecutor ex;
        std::thread device([&] {
            device_tid = pid_t(gettid());
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(shared, &one);
            sched_param param{};
            param.sched_priority = sched_get_priority_min(SCHED_FIFO);
            // The workers start from this thread: they share its processor.
            const bool ok = sched_setaffinity(0, sizeof one, &one) == 0 &&
                            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
            if (ok) open_forced(ex, 2, 1);
            {
                std::lock_guard<std::mutex> lock(m);
                state = ok ? running : refused;
            }
            if (!ok) return cv.notify_all();
            void* sets[2] = {&caller_cx, &worker_cx};
            const bool parallel = ex.run(direct_args(chain, sets, [](void* c, uint32_t) {
                const bool is_caller = c == &caller_cx;
                if (!is_caller) worker_started = true;
                // Asleep, not yielding: a worker still at the ordinary policy
                // runs only once this thread leaves the processor.
                for (int i = 0; is_caller && !worker_started && i < 30000; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (is_caller == sleeper_is_caller.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }));
            {
                std::lock_guard<std::mutex> lock(m);
                state = parallel ? ran : serial;
            }
            cv.notify_all();
        });
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(m);
            // A bound for a hang only: on a free processor the run takes milliseconds.
            ended = cv.wait_for(lock, std::chrono::seconds(30), [&] { return state == ran || state == serial ||
                                                                             state == refused; });
        }
        if (!ended) {
            ADD_FAILURE() << "the run has not ended in 30 s: a thread of it is held off the shared processor "
                          << shared << " (device thread " << device_tid.load() << ", worker started "
                          << worker_started.load() << ")";
            // Every thread of the process may use every processor again, so
            // the held one runs and the run ends.
            if (DIR* tasks = opendir("/proc/self/task")) {
                while (const dirent* e = readdir(tasks))
                    if (const int tid = std::atoi(e->d_name); tid > 0) sched_setaffinity(tid, sizeof allowed, &allowed);
                closedir(tasks);
            }
        }
        device.join();
        ex.close();
        if (state == refused) GTEST_SKIP() << "real-time scheduling or pinning to processor " << shared
                                           << " is not permitted here";
        EXPECT_EQ(state, ran) << "the run was not parallel";
        EXPECT_TRUE(worker_started.load());
    }
}

// The executor's workers (by their thread names) that run under the
// first-in-first-out policy.
int realtime_workers() {
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* e = readdir(tasks)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        char path[64], comm[32] = {};
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        if (FILE* f = std::fopen(path, "r")) {
            const bool read = std::fgets(comm, sizeof comm, f) != nullptr;
            std::fclose(f);
            if (read && std::strncmp(comm, "zendri-graph-", 13) == 0 && sched_getscheduler(tid) == SCHED_FIFO) ++n;
        }
    }
    closedir(tasks);
    return n;
}

// A task waits for a thread at the ordinary policy (a block waiting for a
// sandboxed plug-in's process) while the run's other threads, at the device's
// first-in-first-out priority, poll on the only processor that thread may
// use. The pollers must give that processor up: the helper has to run because
// a poller slept for it (it sees the poller's hand-over counted when it runs),
// not because the kernel's real-time throttling stopped every poller.
TEST(GraphExecutor, APollerGivesTheProcessorToAnOrdinaryThreadATaskWaitsFor) {
    cpu_set_t allowed;
    const int shared = shared_processor(allowed);
    if (shared < 0) GTEST_SKIP() << "needs a processor beside the shared one for the watch";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(shared, &one);
    constexpr uint32_t kTasks = 16, kWaiting = 5;
    GraphChain chain = fan_out_chain(kTasks);
    static sem_t to_helper, from_helper;
    sem_init(&to_helper, 0, 0);
    sem_init(&from_helper, 0, 0);
    static GraphExecutor* executor = nullptr;
    static std::atomic<bool> stop{false};
    static std::atomic<int64_t> handovers_when_helped{-1};
    stop = false;
    GraphExecutor ex;
    executor = &ex;
    std::atomic<int> helper_pinned{-1};
    std::thread helper([&] {
        const sched_param ordinary{};
        helper_pinned = sched_setaffinity(0, sizeof one, &one) == 0 &&
                                pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary) == 0
                            ? 1
                            : 0;
        for (;;) {
            while (sem_wait(&to_helper) != 0) {
            }
            if (stop.load()) return;
            handovers_when_helped = int64_t(executor->poll_handovers_for_test());
            sem_post(&from_helper);
        }
    });
    // On its processor before any task can wait for it.
    while (helper_pinned.load() < 0) std::this_thread::yield();
    std::mutex m;
    std::condition_variable cv;
    enum { starting, refused, ran, serial } state = starting;
    std::thread device([&] {
        sched_param param{};
        param.sched_priority = 10;
        // The workers start from this thread: they share its processor and,
        // from the first run, its priority.
        const bool ok = sched_setaffinity(0, sizeof one, &one) == 0 &&
                        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        bool parallel = false;
        if (ok) {
            open_forced(ex, kTasks, 2);
            int cx[3] = {0, 1, 2};
            void* sets[3] = {&cx[0], &cx[1], &cx[2]};
            static std::atomic<bool> wait_for_helper{false};
            wait_for_helper = false;
            GraphRunArgs a = direct_args(chain, sets, [](void*, uint32_t t) {
                if (t != kWaiting || !wait_for_helper.load()) return;
                sem_post(&to_helper);
                while (sem_wait(&from_helper) != 0) {
                }
            });
            a.set_count = 3;
            // The workers take this thread's priority when they next wake
            // after a run offered it; until then they would share the
            // processor with the helper as equals. Asleep here, so that they run.
            ex.run(a);
            for (int i = 0; realtime_workers() < 2 && i < 30000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            wait_for_helper = true;
            parallel = ex.run(a);
        }
        {
            std::lock_guard<std::mutex> lock(m);
            state = !ok ? refused : parallel ? ran : serial;
        }
        cv.notify_all();
    });
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(m);
        // A bound for a hang only (a kernel without real-time throttling
        // never stops the pollers).
        ended = cv.wait_for(lock, std::chrono::seconds(60), [&] { return state != starting; });
    }
    if (!ended) {
        ADD_FAILURE() << "the run has not ended in 60 s: the helper is held off processor " << shared;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(tasks))
                if (const int tid = std::atoi(e->d_name); tid > 0) sched_setaffinity(tid, sizeof allowed, &allowed);
            closedir(tasks);
        }
    }
    device.join();
    const uint64_t handovers = ex.poll_handovers_for_test();
    ex.close();
    stop = true;
    sem_post(&to_helper);
    helper.join();
    sem_destroy(&to_helper);
    sem_destroy(&from_helper);
    if (state == refused || helper_pinned.load() != 1)
        GTEST_SKIP() << "real-time scheduling or pinning to processor " << shared << " is not permitted here";
    EXPECT_EQ(state, ran) << "the run was not parallel";
    EXPECT_GT(handovers_when_helped.load(), 0)
        << "the helper ran with no hand-over of the processor counted (" << handovers_when_helped.load()
        << "; " << handovers << " by the run's end): the pollers kept processor " << shared
        << " until the kernel's real-time throttling stopped them";
}

// Two tasks release a third that claims one dependency: the second release
// finds the count spent, is counted, and the task still runs once per block.
TEST(GraphExecutor, AReleaseBeyondTheDependenciesIsCountedNotRun) {
    GraphChain chain;
    chain.valid = true;
    chain.nodes.resize(3);
    for (uint32_t i = 0; i < 3; ++i) chain.nodes[i].slot = chain.nodes[i].id = i;
    chain.nodes[0].successor_count = 1;
    chain.nodes[1].first_successor = 1;
    chain.nodes[1].successor_count = 1;
    chain.nodes[2].dependencies = 1;
    chain.successors = {2, 2};
    chain.ordered_successors = chain.successors;
    chain.sources = {0, 1};
    GraphExecutor ex;
    open_forced(ex, 64, 2);
    static std::atomic<int> ran[3];
    for (auto& r : ran) r = 0;
    int cx = 0;
    void* sets[2] = {&cx, &cx};
    constexpr int kBlocks = 200;
    for (int round = 0; round < kBlocks; ++round)
        ASSERT_TRUE(ex.run(direct_args(chain, sets, [](void*, uint32_t t) { ran[t].fetch_add(1); })));
    for (auto& r : ran) EXPECT_EQ(r.load(), kBlocks);
    EXPECT_EQ(ex.report().refcount_underflows, uint64_t(kBlocks));
}

// `chains` independent chains of `length` tasks, each following the one before it.
GraphChain parallel_chains(uint32_t chains, uint32_t length) {
    GraphChain chain;
    chain.valid = true;
    chain.nodes.resize(chains * length);
    for (uint32_t c = 0; c < chains; ++c) {
        chain.sources.push_back(c * length);
        for (uint32_t k = 0; k < length; ++k) {
            const uint32_t t = c * length + k;
            ChainNode& n = chain.nodes[t];
            n.slot = n.id = t;
            n.dependencies = k > 0 ? 1 : 0;
            if (k + 1 < length) {
                n.first_successor = uint32_t(chain.successors.size());
                n.successor_count = 1;
                chain.successors.push_back(t + 1);
            }
        }
    }
    chain.ordered_successors = chain.successors;
    return chain;
}

// The control thread grows the reserve (rebuilding the scheduler and the
// scratch) while the audio thread runs blocks back to back: every block runs
// each task exactly once, in parallel or refused to the serial path.
TEST(GraphExecutor, ReserveWhileBlocksRunKeepsEveryTaskOnce) {
    constexpr uint32_t kChains = 16, kLength = 4, kTasks = kChains * kLength;
    GraphChain chain = parallel_chains(kChains, kLength);
    GraphExecutor ex;
    open_forced(ex, kTasks, 3);
    static std::atomic<int> ran[kTasks];
    for (auto& r : ran) r = 0;
    int cx[4] = {};
    void* sets[4] = {&cx[0], &cx[1], &cx[2], &cx[3]};
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (uint32_t i = 1; i <= 100; ++i) {
            const uint32_t grow = std::min(i, 64u);
            ex.reserve(kTasks + 64 * grow, 16 * grow);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done = true;
    });
    int blocks = 0, parallel = 0;
    while (!done.load()) {
        GraphRunArgs a = direct_args(chain, sets, [](void*, uint32_t t) { ran[t].fetch_add(1); });
        a.set_count = 4;
        parallel += ex.run(a) ? 1 : 0;
        ++blocks;
    }
    control.join();
    for (uint32_t t = 0; t < kTasks; ++t) ASSERT_EQ(ran[t].load(), blocks) << t;
    const GraphExecutorReport r = ex.report();
    EXPECT_EQ(r.parallel_runs, uint64_t(parallel));
    EXPECT_GT(parallel, 0);
    EXPECT_EQ(r.refcount_underflows, 0u);
    EXPECT_EQ(r.stalls, 0u);
}

// Blocks at a device's period, then after gaps longer than it, then back to
// back: workers either wake on their own before a block or are posted, and
// every task of every block runs once whichever way they came.
TEST(GraphExecutor, BlocksAtAPeriodAfterGapsAndBackToBackEachRunEveryTaskOnce) {
    constexpr uint32_t kChains = 12, kLength = 3, kTasks = kChains * kLength;
    GraphChain chain = parallel_chains(kChains, kLength);
    GraphExecutor ex;
    ex.reserve(kTasks, 16);
    ASSERT_TRUE(ex.open(3));
    force_parallel(ex);
    static std::atomic<int> ran[kTasks];
    static std::atomic<int> round{0}, out_of_order{0};
    for (auto& r : ran) r = 0;
    round = out_of_order = 0;
    int cx[4] = {};
    void* sets[4] = {&cx[0], &cx[1], &cx[2], &cx[3]};
    GraphRunArgs a = direct_args(chain, sets, [](void*, uint32_t t) {
        if (t % kLength != 0 && ran[t - 1].load() != round.load() + 1) out_of_order.fetch_add(1);
        ran[t].fetch_add(1);
    });
    a.set_count = 4;
    a.budget_us = 1000;  // a 1 ms device period
    // Gaps in microseconds: none, within the period, and beyond it (where
    // the workers give up waiting and sleep until posted).
    const int gaps[] = {1000, 1000, 1000, 0, 0, 300, 2500, 1000, 20000, 0, 1000, 5000, 1000, 1000};
    int blocks = 0;
    for (int pass = 0; pass < 10; ++pass) {
        for (int gap : gaps) {
            const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(gap);
            while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
            ASSERT_TRUE(ex.run(a)) << blocks;
            ++blocks;
            ++round;
        }
    }
    ex.close();
    for (uint32_t t = 0; t < kTasks; ++t) ASSERT_EQ(ran[t].load(), blocks) << t;
    EXPECT_EQ(out_of_order.load(), 0);
    const GraphExecutorReport r = ex.report();
    EXPECT_EQ(r.parallel_runs, uint64_t(blocks));
    EXPECT_EQ(r.caller_tasks + r.worker_tasks, r.parallel_tasks);
    EXPECT_EQ(r.refcount_underflows + r.stalls, 0u);
    EXPECT_EQ(r.threads_joined, 3u);
}

// A device whose period holds several blocks delivers them back to back:
// every block of the burst is offered while the workers wait for the next
// period's start. A post must reach them, or blocks 2..n of each burst run
// on the caller alone. The caller's first task of a run waits for a worker
// to take part (bounded far below the period, which a worker left asleep
// would sleep through).
TEST(GraphExecutor, WorkersTakeTasksInEveryBlockOfABurst) {
    constexpr uint32_t kTasks = 8;
    constexpr int kRuns = 1 + 2 + 4;
    GraphChain chain = parallel_chains(kTasks, 1);
    GraphExecutor ex;
    open_forced(ex, kTasks, 3);
    static int cx[4];
    static std::atomic<int> round{0};
    static std::atomic<bool> worker_took[kRuns], caller_gave_up[kRuns];
    for (int i = 0; i < kRuns; ++i) worker_took[i] = caller_gave_up[i] = false;
    round = 0;
    void* sets[4] = {&cx[0], &cx[1], &cx[2], &cx[3]};
    GraphRunArgs a = direct_args(chain, sets, [](void* set, uint32_t) {
        const int run = round.load();
        if (set != &cx[0]) {
            worker_took[run].store(true);
        } else if (!caller_gave_up[run].load()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            while (!worker_took[run].load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (!worker_took[run].load()) caller_gave_up[run].store(true);
        }
        // About 200 us of work, so one thread alone could not keep up with a burst.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    a.set_count = 4;
    a.budget_us = 900000;  // one block's share of a long device period
    for (int burst : {1, 2, 4}) {
        for (int b = 0; b < burst; ++b) {
            ASSERT_TRUE(ex.run(a)) << "burst " << burst << " block " << b;
            ++round;
        }
    }
    ex.close();
    int run = 0;
    for (int burst : {1, 2, 4})
        for (int b = 0; b < burst; ++b, ++run)
            EXPECT_TRUE(worker_took[run].load()) << "burst of " << burst << ", block " << b + 1 << " ran on the caller alone";
    const GraphExecutorReport r = ex.report();
    EXPECT_EQ(r.parallel_runs, uint64_t(kRuns));
    EXPECT_EQ(r.refcount_underflows + r.stalls, 0u);
}

// A worker held inside a finished run (as a preempted one would be) while
// the caller runs the next blocks: they run in parallel, every task once and
// in order, and the caller never waits for the held worker. Once let go, the
// worker finds nothing of the later runs to take.
TEST(GraphExecutor, AWorkerLateLeavingARunNeitherBlocksNorTouchesTheNext) {
    constexpr uint32_t kLength = 4, kTasks = 16 * kLength;
    GraphChain chain = parallel_chains(16, kLength);
    GraphExecutor ex;
    open_forced(ex, kTasks, 2);
    struct Hold {
        std::atomic<int> state{0};  // 0 not yet, 1 holding, 2 let go, 3 gave up waiting
        std::atomic<bool> release{false};
    };
    static Hold hold;
    hold.state = 0;
    hold.release = false;
    ex.set_worker_poll_hook_for_test(
        [](void* user, uint32_t worker) {
            Hold& h = *static_cast<Hold*>(user);
            int expected = 0;
            if (worker != 1 || !h.state.compare_exchange_strong(expected, 1)) return;
            // Bounded so that a caller that waits for this worker fails the
            // test instead of hanging it.
            for (int i = 0; i < 10000 && !h.release.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h.state.store(h.release.load() ? 2 : 3);
        },
        &hold);
    static std::atomic<int> ran[kTasks];
    static std::atomic<int> round{0}, out_of_order{0};
    for (auto& r : ran) r = 0;
    round = 0;
    out_of_order = 0;
    int cx[3] = {};
    void* sets[3] = {&cx[0], &cx[1], &cx[2]};
    auto task = [](void*, uint32_t t) {
        // The first block lasts until worker 1, however late it wakes, is
        // inside it and held.
        for (int i = 0; t == 0 && round.load() == 0 && hold.state.load() == 0 && i < 10000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (t % kLength != 0 && ran[t - 1].load() != round.load() + 1) out_of_order.fetch_add(1);
        ran[t].fetch_add(1);
    };
    GraphRunArgs a = direct_args(chain, sets, task);
    a.set_count = 3;
    int blocks = 1;
    ASSERT_TRUE(ex.run(a));
    ++round;
    ASSERT_EQ(hold.state.load(), 1) << "worker 1 never polled the first block";
    for (int i = 0; i < 20; ++i, ++blocks, ++round) ASSERT_TRUE(ex.run(a)) << i;
    EXPECT_EQ(hold.state.load(), 1);
    hold.release = true;
    ex.close();
    EXPECT_EQ(hold.state.load(), 2);
    for (uint32_t t = 0; t < kTasks; ++t) ASSERT_EQ(ran[t].load(), blocks) << t;
    EXPECT_EQ(out_of_order.load(), 0);
    const GraphExecutorReport r = ex.report();
    EXPECT_EQ(r.parallel_runs, uint64_t(blocks));
    EXPECT_EQ(r.parallel_tasks, uint64_t(blocks) * kTasks);
    EXPECT_EQ(r.refcount_underflows + r.stalls, 0u);
}

// The worker's task outlives the watchdog while the caller has nothing to do.
static void expect_a_stalled_run_latches_the_fault(const std::vector<double>& limits) {
    GraphChain chain;
    chain.valid = true;
    chain.nodes.resize(2);
    chain.nodes[1].slot = chain.nodes[1].id = 1;
    chain.sources = {0, 1};
    GraphExecutor ex;
    ex.reserve(64, 16);
    ex.open(1);
    force_parallel(ex);
    for (const double limit : limits) ex.set_stall_limit_for_test(limit);
    static std::atomic<bool> worker_started{false};
    static GraphExecutor* executor = nullptr;
    worker_started = false;  // a repeated run starts over
    executor = &ex;
    static int caller_cx = 0, worker_cx = 1;
    void* sets[2] = {&caller_cx, &worker_cx};
    auto fn = [](void* c, uint32_t) {
        if (c == &worker_cx) {
            worker_started = true;
            // Stalled until the caller has given up on it, however late the
            // caller gets to look.
            for (int i = 0; i < 30000 && !executor->report().parallel_fault_latched; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            for (int i = 0; i < 60000 && !worker_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_TRUE(ex.run(direct_args(chain, sets, fn)));
    auto r = ex.report();
    ASSERT_EQ(r.worker_tasks, 1u);
    EXPECT_EQ(r.stalls, 1u);
    EXPECT_TRUE(r.parallel_fault_latched);
    auto quick = [](void*, uint32_t) {};
    EXPECT_FALSE(ex.run(direct_args(chain, sets, quick)));
    EXPECT_EQ(ex.report().serial_latched_runs, 1u);
    ex.clear_parallel_fault_latch();
    EXPECT_TRUE(ex.run(direct_args(chain, sets, quick)));
}

TEST(GraphExecutor, StalledRunLatchesTheFaultAndLaterBlocksRunSerially) {
    expect_a_stalled_run_latches_the_fault({0.05});
}

// A limit that is no number of seconds leaves the one set before.
TEST(GraphExecutor, ANonFiniteStallLimitIsIgnored) {
    expect_a_stalled_run_latches_the_fault({0.05, std::nan(""), std::numeric_limits<double>::infinity()});
}

TEST(GraphExecutor, ProbesNeedAnOpenPoolAndAKernel) {
    GraphExecutor ex;
    EXPECT_FALSE(ex.wake_benchmark(10, 10, 100).valid);
    ex.open(2);
    EXPECT_FALSE(ex.wake_benchmark(10, 10, 0).valid);
    EXPECT_FALSE(ex.cluster_probe(10, 0).valid);
    const auto w = ex.wake_benchmark(20, 50, 1000);
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.iterations, 20u);
    EXPECT_GE(w.trip_max, w.trip_min);
    const auto c = ex.cluster_probe(10, 1000);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.worker_p50.size(), 2u);
    EXPECT_EQ(c.worker_join_rc, (std::vector<int64_t>{-1, -1}));  // no work group here
    ex.arm_wake_probe(true);
    for (int i = 0; i < 20; ++i) {
        ex.signal_wake_probe();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto p = ex.wake_probe_report();
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.blocks + p.late, 20u);
    EXPECT_EQ(ex.scratch(9, 4), nullptr);
    EXPECT_EQ(ex.report().scratch_refusals, 1u);
    EXPECT_NE(ex.scratch(2, 16), nullptr);
}

}  // namespace
}  // namespace zendri
