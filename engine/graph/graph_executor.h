#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/graph/executor_policy.h"

namespace zendri {

struct GraphChain;

// Argument record of one block run handed to the executor.
struct GraphRunArgs {
    void (*task)(void* context, uint32_t task_index) = nullptr;
    void* context = nullptr;
    void* const* set_contexts = nullptr;  // set 0 the caller, set i worker i
    uint32_t set_count = 0;
    uint32_t task_count = 0;
    const GraphChain* chain = nullptr;
    uint8_t exclusive_slices = 0;
    uint8_t offline = 0;
    double budget_us = 0;
};

struct GraphExecutorReport {
    bool open = false;
    uint64_t workers = 0, requested_workers = 0, threads_started = 0, threads_joined = 0, open_count = 0,
             close_count = 0;
    double last_join_ms = 0, max_join_ms = 0;
    uint64_t scratch_sets = 0, scratch_floats_per_set = 0, scratch_bytes_per_set = 0, scratch_bytes_total = 0,
             reserved_tasks = 0;
    bool workgroup_present = false;
    uint64_t workgroup_joined = 0;
    int32_t workgroup_join_error = 0;
    uint64_t serial_runs = 0, serial_tasks = 0, parallel_runs = 0, parallel_tasks = 0, worker_wakeups = 0,
             capacity_refusals = 0, scratch_refusals = 0;
    double worker_cpu_seconds = 0;
    bool worker_cpu_valid = false, wake_probe_armed = false;
    uint64_t wake_probe_blocks = 0;
    bool parallel_enabled = false;
    int32_t parallel_env_override = -1;
    bool parallel_effective = false, parallel_fault_latched = false;
    double parallel_threshold_us = 0;
    uint64_t scheduler_capacity = 0, serial_caller_only_runs = 0, serial_no_worker_runs = 0,
             serial_below_threshold_runs = 0, serial_latched_runs = 0, serial_session_veto_runs = 0,
             chain_refusals = 0, plan_refusals = 0, parallel_capacity_refusals = 0, caller_tasks = 0,
             worker_tasks = 0, worker_signals = 0, worker_anticipations = 0, deque_overflows = 0,
             refcount_underflows = 0, stalls = 0,
             fp_env_mismatches = 0;
    bool fp_env_tracked = true;
    double ema_work_us = 0, ema_span_us = 0, last_work_us = 0, last_span_us = 0, parallel_work_us_total = 0,
           parallel_span_us_total = 0, parallel_span_max_us = 0, caller_wait_us_total = 0, caller_wait_max_us = 0,
           caller_work_us_total = 0, worker_work_us_total = 0;
    double parallel_enter_fraction = 0, parallel_exit_fraction = 0;
    bool parallel_session_veto = false, parallel_engaged = false;
    double last_budget_us = 0, last_enter_us = 0, last_exit_us = 0;
    uint64_t policy_decisions = 0, policy_engagements = 0, policy_disengagements = 0, policy_hysteresis_holds = 0,
             policy_budget_absent = 0;
};

struct GraphWakeProbe {
    bool valid = false, armed = false, workgroup_joined = false;
    uint64_t blocks = 0, samples = 0, late = 0;
    double tick_ns = 1;
    double signal_min = 0, signal_p50 = 0, signal_p95 = 0, signal_p99 = 0, signal_max = 0, signal_mean = 0;
    double wake_min = 0, wake_p50 = 0, wake_p95 = 0, wake_p99 = 0, wake_max = 0, wake_mean = 0;
};

struct GraphWakeBenchmark {
    bool valid = false;
    uint64_t iterations = 0, workers = 0;
    bool workgroup_joined = false;
    uint64_t period_us = 0;
    double tick_ns = 1;
    double wake_min = 0, wake_p05 = 0, wake_p50 = 0, wake_p95 = 0, wake_p99 = 0, wake_max = 0, wake_mean = 0;
    double trip_min = 0, trip_p50 = 0, trip_p95 = 0, trip_p99 = 0, trip_max = 0, trip_mean = 0;
    double kernel_worker_p50 = 0, kernel_worker_p95 = 0, kernel_worker_p99 = 0, kernel_worker_max = 0;
    double kernel_caller_p50 = 0, kernel_caller_p95 = 0, kernel_caller_max = 0;
};

struct GraphClusterProbe {
    bool valid = false;
    uint64_t rounds = 0, kernel_iters = 0, workers = 0;
    bool workgroup_joined = false;
    double tick_ns = 1, caller_min = 0, caller_p50 = 0, caller_p95 = 0, caller_max = 0;
    std::vector<double> worker_min, worker_p50, worker_p95, worker_max, worker_ratio;
    std::vector<int64_t> worker_join_rc;
    double worst_ratio = 0;
};

// The real-time work group a worker joins; Linux has none, so this is always
// null and workers report "no work group".
using WorkGroup = void*;

// Worker count from ZENDRI_GRAPH_WORKERS: 3 when unset, empty, unparsable or
// negative, otherwise the value capped at 16.
uint32_t graph_executor_default_workers();

// Worker pool that runs a plan's per-node dependency graph, most expensive
// remaining path first, with work stealing. The caller of `run` works as set 0.
// Between blocks at a known period (the run's budget) workers wake on their
// own timer shortly before the next block is due; a run offered while a
// worker sleeps (a burst of blocks within one period) posts it.
class GraphExecutor {
public:
    GraphExecutor();
    ~GraphExecutor();
    GraphExecutor(const GraphExecutor&) = delete;
    GraphExecutor& operator=(const GraphExecutor&) = delete;

    bool open(uint32_t workers, WorkGroup work_group = nullptr);
    void close();
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    uint32_t workers() const;
    void reserve(uint32_t tasks, size_t scratch_floats);
    void reserve_tasks_grew_while_open();
    void set_reserved_tasks(uint32_t tasks);
    void wait_parallel_quiescent() const;
    // Runs the block; true when it ran in parallel.
    bool run(const GraphRunArgs& args);
    void note_work_estimate(double us);

    void set_parallel_enabled(bool on);
    bool parallel_enabled() const { return parallel_enabled_.load() != 0; }
    int32_t parallel_env_override() const { return parallel_env_override_; }
    bool parallel_effective() const;
    // Whether blocks may be offered for parallel runs at all (the effective setting).
    bool parallel_permitted() const { return parallel_effective(); }
    void set_parallel_threshold_us(double us) { policy_.set_floor_us(us); }
    void set_parallel_fractions(double enter, double exit);
    void set_parallel_session_veto(bool veto) { policy_.set_session_veto(veto); }
    void clear_parallel_fault_latch() { parallel_fault_latched_.store(0); }

    size_t scratch_floats_per_set() const { return scratch_floats_per_set_.load(std::memory_order_acquire); }
    // The set's scratch area, or null (counted) when the pool did not prepare it.
    float* scratch(uint32_t set, size_t floats);
    float* worker_scratch(uint32_t set, size_t floats) { return scratch(set, floats); }

    GraphExecutorReport report() const;
    void reset_counters();

    void arm_wake_probe(bool on);
    void signal_wake_probe();
    GraphWakeProbe wake_probe_report() const;
    GraphWakeBenchmark wake_benchmark(uint32_t iterations, uint32_t period_us, uint32_t kernel_iters);
    GraphClusterProbe cluster_probe(uint32_t rounds, uint32_t kernel_iters);

    // Test seam: called by a worker (index from 1) before each poll of a
    // run's work, so a test can hold a worker inside a run while the caller
    // finishes it and starts others. Null removes it.
    void set_worker_poll_hook_for_test(void (*hook)(void* user, uint32_t worker), void* user);
    // Test seam: how long a run may make no progress before the caller
    // latches the fault (one second). A test whose workers may be starved of
    // the processor on a loaded machine sets a limit only a hang reaches. A
    // limit that is not finite is ignored.
    void set_stall_limit_for_test(double seconds);
    // Test seam: how often a run's pollers, having seen no task complete for
    // a while, slept to leave the processor to threads of any policy.
    uint64_t poll_handovers_for_test() const;

    struct Pool;

private:
    bool run_parallel(const GraphRunArgs& args);
    // Caller: the workers take this thread's scheduling at their next wake.
    void offer_caller_scheduling();
    void run_serial_timed(const GraphRunArgs& args);
    void prepare_scheduler(uint32_t sets);
    void worker_main(uint32_t index);

    std::unique_ptr<Pool> pool_;
    std::atomic<uint8_t> open_{0};
    std::atomic<uint8_t> parallel_enabled_{1};
    int32_t parallel_env_override_ = -1;
    ExecutorPolicy policy_;
    std::atomic<uint8_t> parallel_fault_latched_{0};
    std::atomic<uint64_t> stall_limit_ns_{1'000'000'000};
    std::atomic<uint8_t> parallel_in_progress_{0};
    std::atomic<uint8_t> reconfiguring_{0};
    std::atomic<uint64_t> scratch_floats_per_set_{0};
    std::atomic<uint32_t> scratch_sets_{0};
    std::atomic<uint32_t> reserved_tasks_{0};
    std::atomic<float*> scratch_base_{nullptr};
    std::atomic<uint8_t> wake_probe_armed_{0}, wake_probe_busy_{0};
    std::atomic<uint64_t> wake_probe_blocks_{0};

    friend struct ExecutorAccess;
};

}  // namespace zendri
