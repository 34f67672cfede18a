#include "engine/graph/graph_executor.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "engine/graph/graph_chain.h"
#include "engine/graph/profile.h"
#include "platform/process/process_thread.h"

namespace zendri {

namespace {

constexpr uint32_t kMaxWorkers = 16;
constexpr size_t kProbeRing = 4096;
constexpr int kMaxInlineDepth = 63;

inline void cpu_relax() { _mm_pause(); }
inline uint64_t now_ticks() { return profile_now_ticks(); }
inline double ticks_us(uint64_t t) { return double(t) * profile_tick_ns() / 1000.0; }

void sem_wait_retry(sem_t* s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const size_t n = sorted.size();
    return sorted[std::min(n - 1, size_t(double(n - 1) * q))];
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

std::atomic<double> g_kernel_sink{0};

// A fixed amount of dependent arithmetic, timed to compare cores.
double kernel_run(uint32_t iters) {
    double x = 1.000001;
    for (uint32_t i = 0; i < iters; ++i) x = x * 1.0000001 + 1e-9;
    g_kernel_sink.store(x, std::memory_order_relaxed);
    return x;
}

}  // namespace

uint32_t graph_executor_default_workers() {
    const char* s = std::getenv("ZENDRI_GRAPH_WORKERS");
    if (!s || !*s) return 3;
    long long v = 0;
    const auto r = std::from_chars(s, s + std::strlen(s), v);
    if (r.ec != std::errc() || v < 0) return 3;
    return uint32_t(std::min<long long>(v, kMaxWorkers));
}

struct alignas(64) Deque {
    std::atomic<int64_t> top{0};
    alignas(64) std::atomic<int64_t> bottom{0};
    std::atomic<uint32_t>* slots = nullptr;
    int64_t mask = 0;
    int64_t capacity = 0;
};

// One set's account of a run. `tasks` counts a task once its successors are
// released, so the sum over the sets is the run's completed count: each set
// bumps a line of its own instead of all of them one shared line per task.
struct alignas(64) SetStats {
    std::atomic<uint64_t> tasks{0};
    std::atomic<uint64_t> busy_ticks{0};
};

struct Worker {
    sem_t wake;
    sem_t ready_sem;
    ProcessThread thread;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wake_time{0};
    std::atomic<double> kernel_us{0};
    std::atomic<uint32_t> kernel_iters{0};
    std::atomic<int32_t> join_result{-2};
    std::atomic<bool> ready{false};
    std::atomic<bool> probe{false};
    std::atomic<uint64_t> probe_signal_time{0};
    // Set while the worker waits on `wake` with no deadline: the caller posts
    // only to a worker it takes this flag from. A worker awake for the next
    // block costs the caller no system call (on a virtual machine a post to a
    // halted processor cost tens of microseconds, at times milliseconds).
    alignas(64) std::atomic<uint8_t> sleeping{0};
    pthread_t handle{};
    Worker() {
        sem_init(&wake, 0, 0);
        sem_init(&ready_sem, 0, 0);
    }
    ~Worker() {
        sem_destroy(&wake);
        sem_destroy(&ready_sem);
    }
};

// One run's scheduler. What every task reads (the storage pointers and the
// run's description) sits on cache lines of its own, apart from the counters
// that every task writes: a shared line would make each completion cost
// every other thread a miss on its next task.
struct RunContext {
    std::atomic<uint64_t>* deque_overflows = nullptr;
    std::atomic<uint64_t>* refcount_underflows = nullptr;
    std::atomic<uint64_t>* poll_handovers = nullptr;
    std::unique_ptr<std::atomic<int32_t>[]> pending;
    std::unique_ptr<std::atomic<uint32_t>[]> deque_slots;
    std::vector<Deque> deques;
    std::vector<SetStats> stats;

    // The run's description, written by the caller before it offers the run.
    const ChainNode* tasks = nullptr;
    const uint32_t* successors = nullptr;
    const uint32_t* ready_list = nullptr;
    uint32_t ready_len = 0;
    uint32_t task_count = 0;
    uint32_t set_count = 0;
    void (*task_fn)(void*, uint32_t) = nullptr;
    void* const* set_contexts = nullptr;
    uint32_t caller_mxcsr = 0;

    alignas(64) std::atomic<uint32_t> ready_cursor{0};

    RunContext(uint32_t sets, int64_t cap, GraphExecutor::Pool& p);
    uint64_t completed() const {
        uint64_t n = 0;
        for (uint32_t s = 0; s < set_count; ++s) n += stats[s].tasks.load(std::memory_order_seq_cst);
        return n;
    }
    bool try_run_one(uint32_t s);
    void run_task(uint32_t s, uint32_t task, int depth);
    void push_ready(uint32_t s, uint32_t task, int depth);
};

namespace {

// A wait inside a run (a worker's for tasks, the caller's for the run's end,
// a full deque's for room). The run's threads share the device thread's
// first-in-first-out real-time priority, and `sched_yield` gives the
// processor only to a thread of that same priority: to a thread of the run
// that became ready on this processor (woken from a sleep inside its task, or
// preempted), which every 256th turn lets back on. A task that waits for an
// ordinary thread or process (a sandboxed plug-in's worker) needs more: while
// it waits, the run's other threads poll on every processor that thread may
// use, and only the kernel's real-time throttling (50 ms of each second) would
// let it run. So a poller that has seen no task of the run complete for
// kQuietNs sleeps for kNapNs at each check until one does, which leaves the
// processor to a thread of any policy.
// kQuietNs: a nap is late by its own length and more (a timer's wake-up on a
// busy machine), so polling stays a spin through any run whose tasks keep
// completing within a millisecond: a plug-in's heavy block of hundreds of
// microseconds is then taken up and its end seen within microseconds. A
// run quiet for longer is already waiting for something outside it, and a
// thread it waits for is then kept off the processor about a millisecond,
// not until the kernel's throttling.
// kNapNs: how late a napping poller may take up a released task or see the
// run's end, beside a task that has already taken over a millisecond; long
// against the few microseconds each return to the processor takes from the
// thread that runs meanwhile.
class RunPoll {
public:
    explicit RunPoll(RunContext& r) : run_(r) {}
    void pause() {
        ++turns_;
        if ((turns_ & 63u) == 0 && quiet()) {
            // Counted before the nap: a thread that runs during it sees it.
            run_.poll_handovers->fetch_add(1, std::memory_order_relaxed);
            const timespec nap{0, long(kNapNs)};
            nanosleep(&nap, nullptr);
        } else if ((turns_ & 255u) == 0) {
            sched_yield();
        } else {
            cpu_relax();
        }
    }

private:
    static constexpr uint64_t kQuietNs = 1000000, kNapNs = 50000;

    // Whether no task has completed for kQuietNs; read every 64th turn.
    bool quiet() {
        const uint64_t done = run_.completed();
        const uint64_t now = monotonic_ns();
        if (done != seen_ || since_ == 0) {
            seen_ = done;
            since_ = now;
            return false;
        }
        return now - since_ >= kQuietNs;
    }

    RunContext& run_;
    uint32_t turns_ = 0;
    uint64_t seen_ = 0, since_ = 0;
};

}  // namespace

struct GraphExecutor::Pool {
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<float> scratch_storage;
    // Earlier scratch storages stay alive until close: a block that fetched
    // its scratch pointers just before a reserve must not read freed memory.
    std::vector<std::vector<float>> retired_scratch;
    WorkGroup work_group = nullptr;
    uint32_t requested_workers = 0;
    uint64_t threads_started = 0, threads_joined = 0, open_count = 0, close_count = 0;
    uint64_t workgroup_joined = 0;
    int32_t workgroup_join_error = 0;
    std::atomic<uint64_t> worker_wakeups{0};
    // The worker count the audio thread sees: set once every worker is up,
    // cleared by close before the records go.
    std::atomic<uint32_t> live_workers{0};
    double last_join_ms = 0, max_join_ms = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> signal_ring, wake_ring;
    std::atomic<uint64_t> signal_count{0}, wake_count{0}, late{0};

    // Scheduler. Each run has a scheduler of its own among `contexts`, one
    // per thread that can be inside a run (every worker and the caller): a
    // worker late in leaving run N keeps only N's scheduler, and the next run
    // takes one that no worker is in, so the caller never waits for it.
    // The sizes are atomics: the audio thread checks them before a run while
    // `reserve` may rebuild.
    alignas(64) std::atomic<int64_t> capacity{0};
    std::atomic<uint32_t> deque_count{0};
    std::vector<std::unique_ptr<RunContext>> contexts;
    uint32_t last_context = 0;  // the caller's alone
    uint64_t generation = 0;    // the caller's alone

    // The run on offer: generation, scheduler and an active bit in one word,
    // so a worker that saw run N can tell it from any later run on the same
    // scheduler. Read by every waiting worker on each poll: written twice per run.
    alignas(64) std::atomic<uint64_t> run_word{0};
    // Workers inside each scheduler, on lines of their own; a scheduler is
    // reset only when it has none. Fixed storage: a worker may count itself
    // in before it learns the run is gone, even across a rebuild.
    struct alignas(64) Occupancy {
        std::atomic<uint32_t> n{0};
    };
    Occupancy occupants[kMaxWorkers + 1];

    std::atomic<void (*)(void*, uint32_t)> poll_hook{nullptr};
    std::atomic<void*> poll_hook_user{nullptr};

    // Linux has no device work group: the workers take the scheduling of the
    // thread that runs the blocks (the device's real-time thread), offered by
    // the caller when it first runs in parallel (policy << 32 | priority;
    // 0 none offered). A worker left at the default policy waits behind every
    // ordinary thread of the machine while the caller spins for its tasks.
    std::atomic<uint64_t> caller_scheduling{0};
    // The device's rhythm, for workers that wake on their own shortly before
    // the next block: the start of the last parallel run and the block's
    // period on the monotonic clock (0: no period known, no anticipation).
    alignas(64) std::atomic<uint64_t> last_start_ns{0};
    std::atomic<uint64_t> period_ns{0};
    pthread_t offered_by{};
    bool offered = false;  // the caller's alone, as `offered_by`

    // Counters.
    alignas(64) std::atomic<uint64_t> serial_runs{0};
    std::atomic<uint64_t> serial_tasks{0}, capacity_refusals{0}, scratch_refusals{0};
    std::atomic<uint64_t> parallel_runs{0}, parallel_tasks{0}, caller_tasks{0}, worker_tasks{0}, worker_signals{0},
        worker_anticipations{0};
    std::atomic<uint64_t> serial_caller_only_runs{0}, serial_no_worker_runs{0}, serial_below_threshold_runs{0},
        serial_latched_runs{0}, serial_session_veto_runs{0}, chain_refusals{0}, plan_refusals{0},
        parallel_capacity_refusals{0};
    std::atomic<uint64_t> deque_overflows{0}, refcount_underflows{0}, stalls{0}, fp_env_mismatches{0};
    // Naps of a run's pollers that had seen no task complete for a while.
    std::atomic<uint64_t> poll_handovers{0};
    std::atomic<uint64_t> work_ticks_total{0}, span_ticks_total{0}, span_ticks_max{0}, caller_wait_ticks_total{0},
        caller_wait_ticks_max{0}, caller_work_ticks_total{0}, worker_work_ticks_total{0};
    std::atomic<double> ema_work_us{0}, ema_span_us{0}, last_work_us{0}, last_span_us{0};

    uint32_t occupied() const {
        uint32_t n = 0;
        for (const Occupancy& o : occupants) n += o.n.load(std::memory_order_seq_cst);
        return n;
    }
};

// ---- scheduling ------------------------------------------------------------

bool RunContext::try_run_one(uint32_t s) {
    // Own deque, owner end. Only this set pushes to it and top only grows, so
    // an empty deque is seen without the fence; an idle set polls here often.
    Deque& own = deques[s];
    if (own.bottom.load(std::memory_order_relaxed) > own.top.load(std::memory_order_relaxed)) {
        const int64_t b = own.bottom.load(std::memory_order_relaxed) - 1;
        own.bottom.store(b, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        int64_t t = own.top.load(std::memory_order_relaxed);
        if (t <= b) {
            uint32_t task = own.slots[b & own.mask].load(std::memory_order_relaxed);
            bool got = true;
            if (t == b) {
                got = own.top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed);
                own.bottom.store(b + 1, std::memory_order_relaxed);
            }
            if (got) {
                run_task(s, task, 0);
                return true;
            }
        } else {
            own.bottom.store(b + 1, std::memory_order_relaxed);
        }
    }
    // The shared ready list.
    while (ready_cursor.load(std::memory_order_relaxed) < ready_len) {
        const uint32_t i = ready_cursor.fetch_add(1, std::memory_order_acq_rel);
        if (i < ready_len) {
            run_task(s, ready_list[i], 0);
            return true;
        }
    }
    // Steal from the others, once each. A victim that looks empty is passed
    // over without the fence; a task pushed meanwhile is found on the next poll.
    for (uint32_t k = 1; k < set_count; ++k) {
        uint32_t v = s + k;
        if (v >= set_count) v -= set_count;
        Deque& d = deques[v];
        if (d.top.load(std::memory_order_relaxed) >= d.bottom.load(std::memory_order_relaxed)) continue;
        int64_t t = d.top.load(std::memory_order_acquire);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const int64_t b = d.bottom.load(std::memory_order_acquire);
        if (t < b) {
            const uint32_t task = d.slots[t & d.mask].load(std::memory_order_relaxed);
            if (d.top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                run_task(s, task, 0);
                return true;
            }
        }
    }
    return false;
}

void RunContext::push_ready(uint32_t s, uint32_t task, int depth) {
    Deque& own = deques[s];
    RunPoll poll(*this);
    for (;;) {
        const int64_t b = own.bottom.load(std::memory_order_relaxed);
        const int64_t t = own.top.load(std::memory_order_acquire);
        if (b - t < own.capacity) {
            own.slots[b & own.mask].store(task, std::memory_order_relaxed);
            own.bottom.store(b + 1, std::memory_order_release);
            return;
        }
        if (depth < kMaxInlineDepth) {
            deque_overflows->fetch_add(1, std::memory_order_relaxed);
            run_task(s, task, depth + 1);
            return;
        }
        poll.pause();  // too deep to recurse: wait for thieves to make room
    }
}

void RunContext::run_task(uint32_t s, uint32_t task, int depth) {
    const uint64_t t0 = now_ticks();
    task_fn(set_contexts[s], task);
    SetStats& st = stats[s];
    st.busy_ticks.store(st.busy_ticks.load(std::memory_order_relaxed) + (now_ticks() - t0),
                        std::memory_order_relaxed);
    const ChainNode& node = tasks[task];
    for (uint32_t k = node.successor_count; k-- > 0;) {
        const uint32_t succ = successors[node.first_successor + k];
        // One read-modify-write per release; an extra release (a fault in
        // the chain) is undone and counted, so the count never stays negative.
        const int32_t c = pending[succ].fetch_sub(1, std::memory_order_acq_rel);
        if (c == 1) {
            push_ready(s, succ, depth);
        } else if (c <= 0) {
            pending[succ].fetch_add(1, std::memory_order_relaxed);
            refcount_underflows->fetch_add(1, std::memory_order_relaxed);
        }
    }
    st.tasks.fetch_add(1, std::memory_order_seq_cst);
}

// ---- lifecycle -------------------------------------------------------------

GraphExecutor::GraphExecutor() : pool_(std::make_unique<Pool>()) {
    const char* s = std::getenv("ZENDRI_PARALLEL_GRAPH");
    if (s && *s) parallel_env_override_ = std::strchr("0FfnN", s[0]) ? 0 : 1;
}

GraphExecutor::~GraphExecutor() { close(); }

uint32_t GraphExecutor::workers() const { return pool_->live_workers.load(std::memory_order_acquire); }

bool GraphExecutor::parallel_effective() const {
    if (parallel_env_override_ == 0 || parallel_env_override_ == 1) return parallel_env_override_ == 1;
    return parallel_enabled_.load() != 0;
}

RunContext::RunContext(uint32_t sets, int64_t cap, GraphExecutor::Pool& p)
    : deque_overflows(&p.deque_overflows),
      refcount_underflows(&p.refcount_underflows),
      poll_handovers(&p.poll_handovers),
      pending(std::make_unique<std::atomic<int32_t>[]>(size_t(cap))),
      deque_slots(std::make_unique<std::atomic<uint32_t>[]>(size_t(sets) * size_t(cap))),
      deques(sets),
      stats(sets) {
    for (uint32_t i = 0; i < sets; ++i) {
        deques[i].slots = deque_slots.get() + size_t(i) * size_t(cap);
        deques[i].mask = cap - 1;
        deques[i].capacity = cap;
    }
}

void GraphExecutor::prepare_scheduler(uint32_t sets) {
    Pool& p = *pool_;
    int64_t cap = 64;
    while (cap < int64_t(reserved_tasks_.load())) cap *= 2;
    p.capacity = cap;
    // One scheduler per thread that can be inside a run: with every worker
    // late in leaving a different earlier run, one is still free.
    p.contexts.clear();
    for (uint32_t i = 0; i < std::max<uint32_t>(sets, 1); ++i)
        p.contexts.push_back(std::make_unique<RunContext>(sets, cap, p));
    p.last_context = 0;
    p.deque_count = sets;
}

bool GraphExecutor::open(uint32_t workers, WorkGroup work_group) {
    if (open_.load()) return false;
    Pool& p = *pool_;
    policy_.reset_engagement();
    p.work_group = work_group;
    const uint32_t w = std::min(workers, kMaxWorkers);
    p.requested_workers = w;
    p.workgroup_joined = 0;
    p.workgroup_join_error = 0;
    if (scratch_floats_per_set_.load() < 16) scratch_floats_per_set_.store(16);
    const uint32_t sets = w + 1;
    p.scratch_storage.assign(size_t(sets) * scratch_floats_per_set_.load() + 16, 0.0f);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p.scratch_storage.data());
    scratch_base_.store(reinterpret_cast<float*>((a + 63) & ~uintptr_t{63}));
    scratch_sets_.store(sets);
    if (!p.signal_ring) {
        p.signal_ring = std::make_unique<std::atomic<uint64_t>[]>(kProbeRing);
        p.wake_ring = std::make_unique<std::atomic<uint64_t>[]>(kProbeRing);
    }
    p.signal_count = 0;
    p.wake_count = 0;
    p.late = 0;
    prepare_scheduler(sets);
    // Every record exists before any thread starts: workers index the list.
    for (uint32_t i = 1; i <= w; ++i) p.workers.push_back(std::make_unique<Worker>());
    for (uint32_t i = 1; i <= w; ++i) {
        try {
            p.workers[i - 1]->thread = std::thread([this, i] { worker_main(i); });
            p.workers[i - 1]->handle = p.workers[i - 1]->thread.native_handle();
        } catch (const std::system_error&) {
            for (uint32_t k = 1; k < i; ++k) {
                p.workers[k - 1]->stop = true;
                sem_post(&p.workers[k - 1]->wake);
                p.workers[k - 1]->thread.join();
            }
            p.workers.clear();
            scratch_sets_.store(0);
            scratch_base_.store(nullptr);
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
        p.threads_started += 1;
    }
    for (auto& worker : p.workers) {
        sem_wait_retry(&worker->ready_sem);
        const int32_t jr = worker->join_result.load();
        if (jr == 0) p.workgroup_joined += 1;
        if (jr > 0) p.workgroup_join_error = jr;
    }
    p.open_count += 1;
    p.live_workers.store(w, std::memory_order_release);
    open_.store(1, std::memory_order_release);
    return true;
}

void GraphExecutor::close() {
    if (!open_.exchange(0)) return;
    Pool& p = *pool_;
    p.live_workers.store(0, std::memory_order_release);
    policy_.reset_engagement();
    wake_probe_armed_.store(0);
    for (int i = 0; i < 1000000 && wake_probe_busy_.load(); ++i) std::this_thread::yield();
    wait_parallel_quiescent();
    p.last_start_ns.store(0);
    p.period_ns.store(0);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& w : p.workers) {
        w->stop.store(true);
        w->kernel_iters.store(0);
        sem_post(&w->wake);
    }
    for (auto& w : p.workers) {
        if (w->thread.joinable()) w->thread.join();
        p.threads_joined += 1;
    }
    p.last_join_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    p.max_join_ms = std::max(p.max_join_ms, p.last_join_ms);
    p.workers.clear();
    scratch_sets_.store(0);
    scratch_base_.store(nullptr);
    std::vector<float>().swap(p.scratch_storage);
    p.retired_scratch.clear();
    p.work_group = nullptr;
    p.close_count += 1;
}

namespace {

constexpr uint64_t kRunActive = 1;
constexpr uint32_t kContextShift = 1, kGenerationShift = 8;
static_assert(kMaxWorkers + 1 <= (1u << (kGenerationShift - kContextShift)));

uint64_t run_word_of(uint64_t generation, uint32_t context, bool active) {
    return generation << kGenerationShift | uint64_t(context) << kContextShift | (active ? kRunActive : 0);
}

uint32_t context_of(uint64_t word) { return uint32_t(word >> kContextShift) & ((1u << (kGenerationShift - kContextShift)) - 1); }

// A woken worker takes part in the run on offer, if any. It counts itself in
// the run's scheduler before it touches it and checks the offer again: a run
// that ended meanwhile (its scheduler possibly reset for a later one) is left
// untouched.
uint64_t join_run(GraphExecutor::Pool& p, uint32_t index) {
    for (;;) {
        const uint64_t word = p.run_word.load(std::memory_order_seq_cst);
        if (!(word & kRunActive)) return 0;
        std::atomic<uint32_t>& in = p.occupants[context_of(word)].n;
        in.fetch_add(1, std::memory_order_seq_cst);
        if (p.run_word.load(std::memory_order_seq_cst) != word) {
            in.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        RunContext& r = *p.contexts[context_of(word)];
        if (_mm_getcsr() != r.caller_mxcsr) {
            p.fp_env_mismatches.fetch_add(1, std::memory_order_relaxed);
            _mm_setcsr(r.caller_mxcsr);
        }
        if (index < r.set_count) {
            RunPoll poll(r);
            while (p.run_word.load(std::memory_order_acquire) == word) {
                if (auto hook = p.poll_hook.load(std::memory_order_acquire))
                    hook(p.poll_hook_user.load(std::memory_order_relaxed), index);
                if (!r.try_run_one(index)) poll.pause();
            }
        }
        in.fetch_sub(1, std::memory_order_seq_cst);
        return word;
    }
}

enum class Awake { run, posted, none };

// Raises the worker's asleep flag, so that a caller that offers a run posts
// it, unless a run is already on offer. `run` when the worker took back its
// flag for that run, `posted` when a caller took it first (its post is on
// the way and is consumed here), `none` when the worker may sleep.
Awake fall_asleep(GraphExecutor::Pool& p, Worker& w, uint64_t joined) {
    w.sleeping.store(1, std::memory_order_seq_cst);
    const uint64_t word = p.run_word.load(std::memory_order_seq_cst);
    if (!(word & kRunActive) || word == joined) return Awake::none;
    if (w.sleeping.exchange(0, std::memory_order_seq_cst)) return Awake::run;
    sem_wait_retry(&w.wake);
    return Awake::posted;
}

// Between blocks a worker sleeps on its own timer until shortly before the
// next block is due, then polls for it, so that the caller need not wake it.
// The timed sleep is a wait on its wake semaphore with the asleep flag up: a
// device whose period holds several blocks delivers them back to back, long
// before the period's end, and the caller's post must end the sleep.
// It always sleeps part of each period: a real-time thread that never sleeps
// would meet the kernel's real-time throttling, and the polling yields now
// and then so that a thread of the same priority queued here (the device's
// thread) is not held behind it. With no rhythm to follow (no period, or no
// block by its due time and a short grace) it returns `none` and the worker
// sleeps until posted.
Awake anticipate_next_run(GraphExecutor::Pool& p, Worker& w, uint64_t joined) {
    const uint64_t period = p.period_ns.load(std::memory_order_relaxed);
    const uint64_t start = p.last_start_ns.load(std::memory_order_relaxed);
    if (period == 0 || start == 0) return Awake::none;
    const uint64_t due = start + period;
    // A late block is late by the device's jitter, not by a share of a long
    // period: polling past a couple of milliseconds only burns a core.
    const uint64_t give_up = due + std::min<uint64_t>(period / 2, 2000000);
    const uint64_t now = monotonic_ns();
    if (now >= give_up) return Awake::none;
    const uint64_t lead = std::min<uint64_t>(period * 15 / 100, 400000);
    const uint64_t rest = period * 15 / 100;
    const uint64_t wake_at = std::max(due - std::min(lead, due), now + rest);
    const timespec at{time_t(wake_at / 1000000000u), long(wake_at % 1000000000u)};
    if (const Awake a = fall_asleep(p, w, joined); a != Awake::none) return a;
    for (;;) {
        if (sem_clockwait(&w.wake, CLOCK_MONOTONIC, &at) == 0) {
            // Posted: by a caller (which lowered the flag) or by a probe,
            // a kernel run or the close (which leave it up).
            w.sleeping.store(0, std::memory_order_seq_cst);
            return Awake::posted;
        }
        if (errno != EINTR) break;
    }
    if (!w.sleeping.exchange(0, std::memory_order_seq_cst)) {
        // A caller lowered the flag as the timer ran out: its post is on the way.
        sem_wait_retry(&w.wake);
        return Awake::posted;
    }
    for (uint32_t i = 1;; ++i) {
        const uint64_t word = p.run_word.load(std::memory_order_acquire);
        if ((word & kRunActive) && word != joined) return Awake::run;
        if ((i & 255) == 0) {
            if (sem_trywait(&w.wake) == 0) return Awake::posted;
            if (monotonic_ns() >= give_up) return Awake::none;
            sched_yield();
        }
        cpu_relax();
    }
}

}  // namespace

void GraphExecutor::set_worker_poll_hook_for_test(void (*hook)(void* user, uint32_t worker), void* user) {
    pool_->poll_hook_user.store(user, std::memory_order_relaxed);
    pool_->poll_hook.store(hook, std::memory_order_release);
}

uint64_t GraphExecutor::poll_handovers_for_test() const {
    return pool_->poll_handovers.load(std::memory_order_relaxed);
}

void GraphExecutor::set_stall_limit_for_test(double seconds) {
    // No number of seconds (NaN would pass the clamp into the conversion).
    if (!std::isfinite(seconds)) return;
    const double ns = std::clamp(seconds, 1e-3, 86400.0) * 1e9;
    stall_limit_ns_.store(uint64_t(ns), std::memory_order_relaxed);
}

void GraphExecutor::worker_main(uint32_t index) {
    Pool& p = *pool_;
    Worker& w = *p.workers[index - 1];
    char name[16];
    std::snprintf(name, sizeof name, "zendri-graph-%u", index);
    pthread_setname_np(pthread_self(), name);
    // Linux offers no device work group: report "none" and keep the default policy.
    w.join_result.store(p.work_group ? 0 : -1);
    w.ready.store(true);
    sem_post(&w.ready_sem);
    uint64_t scheduling = 0;
    uint64_t joined = 0;
    for (;;) {
        Awake how = anticipate_next_run(p, w, joined);
        if (how == Awake::none) {
            // Sleep until posted.
            how = fall_asleep(p, w, joined);
            if (how == Awake::none) {
                sem_wait_retry(&w.wake);
                w.sleeping.store(0, std::memory_order_seq_cst);
            }
        }
        if (how == Awake::run) p.worker_anticipations.fetch_add(1, std::memory_order_relaxed);
        const uint64_t woke = now_ticks();
        w.wake_time.store(woke, std::memory_order_relaxed);
        if (w.stop.load()) return;
        if (const uint64_t s = p.caller_scheduling.load(std::memory_order_acquire); s != scheduling) {
            scheduling = s;
            sched_param param{};
            param.sched_priority = int(uint32_t(s));
            // Refused (no right to real-time scheduling): the worker keeps its policy.
            pthread_setschedparam(pthread_self(), int(s >> 32), &param);
        }
        if (w.probe.load(std::memory_order_acquire)) {
            w.probe.store(false, std::memory_order_release);
            const uint64_t sent = w.probe_signal_time.load(std::memory_order_relaxed);
            if (woke > sent) {
                const uint64_t n = p.wake_count.fetch_add(1, std::memory_order_relaxed);
                p.wake_ring[n % kProbeRing].store(woke - sent, std::memory_order_relaxed);
            }
            continue;
        }
        if (const uint64_t word = join_run(p, index)) joined = word;
        const uint32_t iters = w.kernel_iters.load();
        if (iters != 0) {
            const uint64_t t0 = now_ticks();
            kernel_run(iters);
            w.kernel_us.store(ticks_us(now_ticks() - t0));
            sem_post(&w.ready_sem);
        }
    }
}

void GraphExecutor::reserve(uint32_t tasks, size_t scratch_floats) {
    Pool& p = *pool_;
    if (tasks > reserved_tasks_.load()) reserved_tasks_.store(tasks);
    const size_t want = (scratch_floats + 15) / 16 * 16;
    const bool floats_grew = want > scratch_floats_per_set_.load();
    if (floats_grew) scratch_floats_per_set_.store(want);
    if (!open_.load()) return;
    reconfiguring_.store(1, std::memory_order_seq_cst);
    wait_parallel_quiescent();
    if (floats_grew) {
        std::vector<float> fresh(size_t(scratch_sets_.load()) * want + 16, 0.0f);
        p.retired_scratch.push_back(std::move(p.scratch_storage));
        p.scratch_storage = std::move(fresh);
        const uintptr_t a = reinterpret_cast<uintptr_t>(p.scratch_storage.data());
        scratch_base_.store(reinterpret_cast<float*>((a + 63) & ~uintptr_t{63}));
    }
    prepare_scheduler(p.deque_count.load());
    reconfiguring_.store(0, std::memory_order_seq_cst);
}

void GraphExecutor::reserve_tasks_grew_while_open() {
    if (open_.load() && pool_->capacity.load() < int64_t(reserved_tasks_.load())) reserve(0, 0);
}

void GraphExecutor::set_reserved_tasks(uint32_t tasks) {
    reserved_tasks_.store(tasks);
    reserve_tasks_grew_while_open();
}

void GraphExecutor::wait_parallel_quiescent() const {
    // Workers leave a run after its end; the scheduler they read may only be
    // rebuilt once they have.
    for (int i = 0; parallel_in_progress_.load(std::memory_order_seq_cst) || pool_->occupied() != 0; ++i) {
        if (i < 1000)
            cpu_relax();
        else
            std::this_thread::yield();
    }
}

float* GraphExecutor::scratch(uint32_t set, size_t floats) {
    float* base = scratch_base_.load(std::memory_order_acquire);
    const size_t per = scratch_floats_per_set_.load(std::memory_order_acquire);
    if (!open_.load(std::memory_order_acquire) || set >= scratch_sets_.load() || floats > per || !base) {
        pool_->scratch_refusals.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return base + size_t(set) * per;
}

void GraphExecutor::set_parallel_enabled(bool on) {
    parallel_enabled_.store(on ? 1 : 0);
    policy_.reset_engagement();
}

void GraphExecutor::set_parallel_fractions(double enter, double exit) { policy_.set_fractions(enter, exit); }

// ---- running a block -------------------------------------------------------

void GraphExecutor::note_work_estimate(double us) {
    std::atomic<double>& ema = pool_->ema_work_us;
    const double e = ema.load(std::memory_order_relaxed);
    ema.store(e + (us - e) * 0.125, std::memory_order_relaxed);
}

void GraphExecutor::run_serial_timed(const GraphRunArgs& a) {
    Pool& p = *pool_;
    p.serial_runs.fetch_add(1, std::memory_order_relaxed);
    p.serial_tasks.fetch_add(a.task_count, std::memory_order_relaxed);
    const uint64_t t0 = now_ticks();
    for (uint32_t t = 0; t < a.task_count; ++t) a.task(a.context, t);
    note_work_estimate(ticks_us(now_ticks() - t0));
}

bool GraphExecutor::run(const GraphRunArgs& a) {
    Pool& p = *pool_;
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint32_t reserved = reserved_tasks_.load(relaxed);
    if (a.task_count > reserved) p.capacity_refusals.fetch_add(1, relaxed);
    if (wake_probe_armed_.load(relaxed)) {
        wake_probe_busy_.store(1);
        if (wake_probe_armed_.load()) signal_wake_probe();
        wake_probe_busy_.store(0);
    }
    if (parallel_env_override_ == 0 || (parallel_env_override_ == -1 && !parallel_enabled_.load(relaxed))) {
        p.serial_runs.fetch_add(1, relaxed);
        p.serial_tasks.fetch_add(a.task_count, relaxed);
        for (uint32_t t = 0; t < a.task_count; ++t) a.task(a.context, t);
        return false;
    }
    std::atomic<uint64_t>* reason = nullptr;
    const GraphChain* c = a.chain;
    if (a.offline)
        reason = &p.serial_caller_only_runs;
    else if (a.set_count < 2 || !a.set_contexts || !open_.load(std::memory_order_acquire) ||
             p.live_workers.load(relaxed) == 0)
        reason = &p.serial_no_worker_runs;
    else if (a.task_count > reserved || int64_t(a.task_count) > p.capacity.load(relaxed) ||
             a.set_count > p.deque_count.load(relaxed))
        reason = &p.parallel_capacity_refusals;
    else if (!c || !c->valid || c->topology_errors != 0 || c->nodes.size() != a.task_count ||
             c->ordered_successors.size() != c->successors.size() || (c->sources.empty() && a.task_count > 0))
        reason = &p.chain_refusals;
    else if (!a.exclusive_slices)
        reason = &p.plan_refusals;
    else if (parallel_fault_latched_.load(relaxed))
        reason = &p.serial_latched_runs;
    else {
        const int d = policy_.decide(p.ema_work_us.load(relaxed), a.budget_us);
        if (d == ExecutorPolicy::kSessionVeto)
            reason = &p.serial_session_veto_runs;
        else if (d == ExecutorPolicy::kBelowThreshold)
            reason = &p.serial_below_threshold_runs;
        else if (run_parallel(a))
            return true;
        else
            reason = &p.serial_no_worker_runs;
    }
    reason->fetch_add(1, relaxed);
    run_serial_timed(a);
    return false;
}

void GraphExecutor::offer_caller_scheduling() {
    Pool& p = *pool_;
    p.offered = true;
    p.offered_by = pthread_self();
    // Two system calls, once per calling thread: neither takes a lock.
    sched_param param{};
    const int policy = sched_getscheduler(0);
    if (policy < 0 || sched_getparam(0, &param) != 0) return;
    const uint64_t word = uint64_t(uint32_t(policy & ~SCHED_RESET_ON_FORK)) << 32 | uint32_t(param.sched_priority);
    p.caller_scheduling.store(word, std::memory_order_release);
}

bool GraphExecutor::run_parallel(const GraphRunArgs& a) {
    Pool& p = *pool_;
    parallel_in_progress_.store(1, std::memory_order_seq_cst);
    if (!open_.load(std::memory_order_seq_cst) || reconfiguring_.load(std::memory_order_seq_cst) ||
        p.workers.empty() || p.deque_count.load(std::memory_order_relaxed) < a.set_count) {
        parallel_in_progress_.store(0, std::memory_order_seq_cst);
        return false;
    }
    // The previous run's scheduler may still hold workers on their way out
    // (they saw its end, or were preempted while polling): take the next one
    // that holds none rather than wait for them. With one scheduler per
    // thread one is always free; the refusal below is a guard.
    const uint32_t n = uint32_t(p.contexts.size());
    uint32_t ci = n;
    for (uint32_t k = 1; k <= n && ci == n; ++k) {
        const uint32_t cand = (p.last_context + k) % n;
        if (p.occupants[cand].n.load(std::memory_order_seq_cst) == 0) ci = cand;
    }
    if (ci == n) {
        parallel_in_progress_.store(0, std::memory_order_seq_cst);
        return false;
    }
    p.last_context = ci;
    if (!p.offered || !pthread_equal(p.offered_by, pthread_self())) offer_caller_scheduling();
    RunContext& r = *p.contexts[ci];
    const GraphChain& c = *a.chain;
    const uint64_t start = now_ticks();
    r.tasks = c.nodes.data();
    r.successors = c.ordered_successors.data();
    r.ready_list = c.sources.data();
    r.ready_len = uint32_t(c.sources.size());
    r.task_count = a.task_count;
    r.set_count = a.set_count;
    r.task_fn = a.task;
    r.set_contexts = a.set_contexts;
    r.caller_mxcsr = _mm_getcsr();
    for (uint32_t t = 0; t < a.task_count; ++t)
        r.pending[t].store(int32_t(c.nodes[t].dependencies), std::memory_order_relaxed);
    for (uint32_t s = 0; s < a.set_count; ++s) {
        r.stats[s].tasks.store(0, std::memory_order_relaxed);
        r.stats[s].busy_ticks.store(0, std::memory_order_relaxed);
        r.deques[s].top.store(0, std::memory_order_relaxed);
        r.deques[s].bottom.store(0, std::memory_order_relaxed);
    }
    r.ready_cursor.store(0, std::memory_order_relaxed);
    const uint64_t generation = ++p.generation;
    p.last_start_ns.store(monotonic_ns(), std::memory_order_relaxed);
    p.period_ns.store(a.budget_us > 0 && a.budget_us < 1e6 ? uint64_t(a.budget_us * 1000.0) : 0,
                      std::memory_order_relaxed);
    p.run_word.store(run_word_of(generation, ci, true), std::memory_order_seq_cst);

    // The caller wakes every worker itself before its own first task. Handing
    // part of the wake-ups to the first woken workers (a chain or tree) was
    // measured slower: a parked worker takes several times longer to run than
    // a post costs the poster, so the earliest free thread, the caller, is the
    // one that should post.
    // Every worker asleep, on its own timer or without one, is posted; the
    // others are polling for this run.
    const uint32_t offered = std::min<uint32_t>(a.set_count - 1, uint32_t(p.workers.size()));
    uint32_t signals = 0;
    for (uint32_t i = 0; i < offered; ++i) {
        if (p.workers[i]->sleeping.exchange(0, std::memory_order_seq_cst)) {
            sem_post(&p.workers[i]->wake);
            ++signals;
        }
    }
    p.worker_signals.fetch_add(signals, std::memory_order_relaxed);

    // Work as set 0 until every task is done; latch a fault once when nothing
    // moves for a second.
    const uint64_t stall_ticks = uint64_t(double(stall_limit_ns_.load(std::memory_order_relaxed)) / profile_tick_ns());
    uint64_t seen = 0;
    uint64_t since = now_ticks();
    bool latched = false;
    RunPoll poll(r);
    for (;;) {
        // A task found means the run is not over: completion is summed only
        // when there is nothing to take.
        if (r.try_run_one(0)) continue;
        const uint64_t done = r.completed();
        if (done >= a.task_count) break;
        poll.pause();
        const uint64_t now = now_ticks();
        if (done != seen) {
            seen = done;
            since = now;
        } else if (!latched && now - since > stall_ticks) {
            latched = true;
            p.stalls.fetch_add(1, std::memory_order_relaxed);
            parallel_fault_latched_.store(1, std::memory_order_relaxed);
        }
    }
    p.run_word.store(run_word_of(generation, ci, false), std::memory_order_seq_cst);
    const uint64_t span = now_ticks() - start;
    uint64_t work = 0;
    for (uint32_t s = 0; s < a.set_count; ++s) work += r.stats[s].busy_ticks.load(std::memory_order_relaxed);
    const uint64_t caller_work = r.stats[0].busy_ticks.load(std::memory_order_relaxed);
    const uint64_t caller_tasks = r.stats[0].tasks.load(std::memory_order_relaxed);
    // The run counts as in progress until its statistics are read: `reserve`
    // rebuilds them once it sees the run over.
    parallel_in_progress_.store(0, std::memory_order_seq_cst);
    const uint64_t wait = span > caller_work ? span - caller_work : 0;
    constexpr auto relaxed = std::memory_order_relaxed;
    p.parallel_runs.fetch_add(1, relaxed);
    p.parallel_tasks.fetch_add(a.task_count, relaxed);
    p.caller_tasks.fetch_add(caller_tasks, relaxed);
    p.worker_tasks.fetch_add(a.task_count - caller_tasks, relaxed);
    p.work_ticks_total.fetch_add(work, relaxed);
    p.span_ticks_total.fetch_add(span, relaxed);
    p.caller_wait_ticks_total.fetch_add(wait, relaxed);
    p.caller_work_ticks_total.fetch_add(caller_work, relaxed);
    p.worker_work_ticks_total.fetch_add(work - caller_work, relaxed);
    if (span > p.span_ticks_max.load(relaxed)) p.span_ticks_max.store(span, relaxed);
    if (wait > p.caller_wait_ticks_max.load(relaxed)) p.caller_wait_ticks_max.store(wait, relaxed);
    const double work_us = ticks_us(work), span_us = ticks_us(span);
    p.last_work_us.store(work_us, relaxed);
    p.last_span_us.store(span_us, relaxed);
    note_work_estimate(work_us);
    const double es = p.ema_span_us.load(relaxed);
    p.ema_span_us.store(es + (span_us - es) * 0.125, relaxed);
    return true;
}

// ---- reports and probes ----------------------------------------------------

GraphExecutorReport GraphExecutor::report() const {
    const Pool& p = *pool_;
    GraphExecutorReport r;
    r.open = open_.load() != 0;
    r.workers = p.workers.size();
    r.requested_workers = p.requested_workers;
    r.threads_started = p.threads_started;
    r.threads_joined = p.threads_joined;
    r.open_count = p.open_count;
    r.close_count = p.close_count;
    r.last_join_ms = p.last_join_ms;
    r.max_join_ms = p.max_join_ms;
    r.scratch_sets = scratch_sets_.load();
    r.scratch_floats_per_set = scratch_floats_per_set_.load();
    r.scratch_bytes_per_set = r.scratch_floats_per_set * sizeof(float);
    r.scratch_bytes_total = r.scratch_bytes_per_set * r.scratch_sets;
    r.reserved_tasks = reserved_tasks_.load();
    r.workgroup_present = p.work_group != nullptr;
    r.workgroup_joined = p.workgroup_joined;
    r.workgroup_join_error = p.workgroup_join_error;
    r.serial_runs = p.serial_runs.load();
    r.serial_tasks = p.serial_tasks.load();
    r.parallel_runs = p.parallel_runs.load();
    r.parallel_tasks = p.parallel_tasks.load();
    r.worker_wakeups = p.worker_wakeups.load();
    r.capacity_refusals = p.capacity_refusals.load();
    r.scratch_refusals = p.scratch_refusals.load();
    bool cpu_ok = !p.workers.empty();
    for (const auto& w : p.workers) {
        clockid_t cid;
        timespec ts{};
        if (pthread_getcpuclockid(w->handle, &cid) == 0 && clock_gettime(cid, &ts) == 0)
            r.worker_cpu_seconds += double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
        else
            cpu_ok = false;
    }
    r.worker_cpu_valid = cpu_ok;
    r.wake_probe_armed = wake_probe_armed_.load() != 0;
    r.wake_probe_blocks = wake_probe_blocks_.load();
    r.parallel_enabled = parallel_enabled_.load() != 0;
    r.parallel_env_override = parallel_env_override_;
    r.parallel_effective = parallel_effective();
    r.parallel_fault_latched = parallel_fault_latched_.load() != 0;
    const ExecutorPolicy::Snapshot pol = policy_.report();
    r.parallel_threshold_us = pol.floor_us;
    r.scheduler_capacity = uint64_t(p.capacity.load());
    r.serial_caller_only_runs = p.serial_caller_only_runs.load();
    r.serial_no_worker_runs = p.serial_no_worker_runs.load();
    r.serial_below_threshold_runs = p.serial_below_threshold_runs.load();
    r.serial_latched_runs = p.serial_latched_runs.load();
    r.serial_session_veto_runs = p.serial_session_veto_runs.load();
    r.chain_refusals = p.chain_refusals.load();
    r.plan_refusals = p.plan_refusals.load();
    r.parallel_capacity_refusals = p.parallel_capacity_refusals.load();
    r.caller_tasks = p.caller_tasks.load();
    r.worker_tasks = p.worker_tasks.load();
    r.worker_signals = p.worker_signals.load();
    r.worker_anticipations = p.worker_anticipations.load();
    r.deque_overflows = p.deque_overflows.load();
    r.refcount_underflows = p.refcount_underflows.load();
    r.stalls = p.stalls.load();
    r.fp_env_mismatches = p.fp_env_mismatches.load();
    r.ema_work_us = p.ema_work_us.load();
    r.ema_span_us = p.ema_span_us.load();
    r.last_work_us = p.last_work_us.load();
    r.last_span_us = p.last_span_us.load();
    r.parallel_work_us_total = ticks_us(p.work_ticks_total.load());
    r.parallel_span_us_total = ticks_us(p.span_ticks_total.load());
    r.parallel_span_max_us = ticks_us(p.span_ticks_max.load());
    r.caller_wait_us_total = ticks_us(p.caller_wait_ticks_total.load());
    r.caller_wait_max_us = ticks_us(p.caller_wait_ticks_max.load());
    r.caller_work_us_total = ticks_us(p.caller_work_ticks_total.load());
    r.worker_work_us_total = ticks_us(p.worker_work_ticks_total.load());
    r.parallel_enter_fraction = pol.enter_fraction;
    r.parallel_exit_fraction = pol.exit_fraction;
    r.parallel_session_veto = pol.session_veto;
    r.parallel_engaged = pol.engaged;
    r.last_budget_us = pol.last_budget_us;
    r.last_enter_us = pol.last_enter_us;
    r.last_exit_us = pol.last_exit_us;
    r.policy_decisions = pol.decisions;
    r.policy_engagements = pol.engagements;
    r.policy_disengagements = pol.disengagements;
    r.policy_hysteresis_holds = pol.hysteresis_holds;
    r.policy_budget_absent = pol.budget_absent;
    return r;
}

void GraphExecutor::reset_counters() {
    Pool& p = *pool_;
    for (std::atomic<uint64_t>* c :
         {&p.serial_runs, &p.serial_tasks, &p.capacity_refusals, &p.scratch_refusals, &p.parallel_runs,
          &p.parallel_tasks, &p.caller_tasks, &p.worker_tasks, &p.worker_signals, &p.worker_anticipations,
          &p.serial_caller_only_runs,
          &p.serial_no_worker_runs, &p.serial_below_threshold_runs, &p.serial_latched_runs,
          &p.serial_session_veto_runs, &p.chain_refusals, &p.plan_refusals, &p.parallel_capacity_refusals,
          &p.deque_overflows, &p.refcount_underflows, &p.stalls, &p.fp_env_mismatches, &p.work_ticks_total,
          &p.span_ticks_total, &p.span_ticks_max, &p.caller_wait_ticks_total, &p.caller_wait_ticks_max,
          &p.caller_work_ticks_total, &p.worker_work_ticks_total, &p.poll_handovers})
        c->store(0);
    policy_.reset_counters();
}

void GraphExecutor::arm_wake_probe(bool on) {
    Pool& p = *pool_;
    if (!on) {
        wake_probe_armed_.store(0);
        return;
    }
    if (!open_.load()) return;
    p.signal_count = 0;
    p.wake_count = 0;
    p.late = 0;
    wake_probe_blocks_.store(0);
    wake_probe_armed_.store(1);
}

void GraphExecutor::signal_wake_probe() {
    Pool& p = *pool_;
    if (p.workers.empty()) return;
    Worker& w = *p.workers[0];
    if (w.probe.load(std::memory_order_acquire)) {
        p.late.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t t0 = now_ticks();
    w.probe_signal_time.store(t0, std::memory_order_relaxed);
    w.probe.store(true, std::memory_order_release);
    sem_post(&w.wake);
    const uint64_t n = p.signal_count.fetch_add(1, std::memory_order_relaxed);
    p.signal_ring[n % kProbeRing].store(now_ticks() - t0, std::memory_order_relaxed);
    wake_probe_blocks_.fetch_add(1, std::memory_order_relaxed);
}

namespace {
void summarise(const std::atomic<uint64_t>* ring, uint64_t count, double& mn, double& p50, double& p95, double& p99,
               double& mx, double& avg) {
    std::vector<double> v;
    const size_t n = size_t(std::min<uint64_t>(count, kProbeRing));
    for (size_t i = 0; i < n; ++i) v.push_back(ticks_us(ring[i].load(std::memory_order_relaxed)));
    std::sort(v.begin(), v.end());
    mn = v.empty() ? 0 : v.front();
    mx = v.empty() ? 0 : v.back();
    p50 = percentile(v, 0.5);
    p95 = percentile(v, 0.95);
    p99 = percentile(v, 0.99);
    avg = mean(v);
}
}  // namespace

GraphWakeProbe GraphExecutor::wake_probe_report() const {
    const Pool& p = *pool_;
    GraphWakeProbe r;
    r.armed = wake_probe_armed_.load() != 0;
    r.blocks = wake_probe_blocks_.load();
    r.samples = std::min<uint64_t>(p.wake_count.load(), kProbeRing);
    r.late = p.late.load();
    r.tick_ns = profile_tick_ns();
    r.workgroup_joined = p.work_group && !p.workers.empty() && p.workgroup_joined == p.workers.size();
    r.valid = p.signal_count.load() > 0 && p.wake_count.load() > 0;
    if (!p.signal_ring) return r;
    summarise(p.signal_ring.get(), p.signal_count.load(), r.signal_min, r.signal_p50, r.signal_p95, r.signal_p99,
              r.signal_max, r.signal_mean);
    summarise(p.wake_ring.get(), p.wake_count.load(), r.wake_min, r.wake_p50, r.wake_p95, r.wake_p99, r.wake_max,
              r.wake_mean);
    return r;
}

GraphWakeBenchmark GraphExecutor::wake_benchmark(uint32_t iterations, uint32_t period_us, uint32_t kernel_iters) {
    Pool& p = *pool_;
    GraphWakeBenchmark r;
    r.tick_ns = profile_tick_ns();
    if (!open_.load() || p.workers.empty() || iterations == 0 || kernel_iters == 0) return r;
    iterations = std::min<uint32_t>(iterations, 20000);
    Worker& w = *p.workers[0];
    w.kernel_iters.store(kernel_iters);
    for (int i = 0; i < 64; ++i) {
        sem_post(&w.wake);
        p.worker_wakeups.fetch_add(1);
        sem_wait_retry(&w.ready_sem);
    }
    std::vector<double> wake, trip, kw, kc;
    for (uint32_t i = 0; i < iterations; ++i) {
        const uint64_t until = now_ticks() + uint64_t(period_us * 1000.0 / profile_tick_ns());
        while (now_ticks() < until) cpu_relax();
        const uint64_t t1 = now_ticks();
        sem_post(&w.wake);
        p.worker_wakeups.fetch_add(1);
        sem_wait_retry(&w.ready_sem);
        const uint64_t t2 = now_ticks();
        const uint64_t woke = w.wake_time.load();
        wake.push_back(woke > t1 ? ticks_us(woke - t1) : 0.0);
        trip.push_back(ticks_us(t2 - t1));
        kw.push_back(w.kernel_us.load());
        const uint64_t k0 = now_ticks();
        kernel_run(kernel_iters);
        kc.push_back(ticks_us(now_ticks() - k0));
    }
    w.kernel_iters.store(0);
    for (auto* v : {&wake, &trip, &kw, &kc}) std::sort(v->begin(), v->end());
    r.valid = true;
    r.iterations = iterations;
    r.workers = p.workers.size();
    r.workgroup_joined = p.work_group && p.workgroup_joined == p.workers.size();
    r.period_us = period_us;
    r.wake_min = wake.front();
    r.wake_p05 = percentile(wake, 0.05);
    r.wake_p50 = percentile(wake, 0.5);
    r.wake_p95 = percentile(wake, 0.95);
    r.wake_p99 = percentile(wake, 0.99);
    r.wake_max = wake.back();
    r.wake_mean = mean(wake);
    r.trip_min = trip.front();
    r.trip_p50 = percentile(trip, 0.5);
    r.trip_p95 = percentile(trip, 0.95);
    r.trip_p99 = percentile(trip, 0.99);
    r.trip_max = trip.back();
    r.trip_mean = mean(trip);
    r.kernel_worker_p50 = percentile(kw, 0.5);
    r.kernel_worker_p95 = percentile(kw, 0.95);
    r.kernel_worker_p99 = percentile(kw, 0.99);
    r.kernel_worker_max = kw.back();
    r.kernel_caller_p50 = percentile(kc, 0.5);
    r.kernel_caller_p95 = percentile(kc, 0.95);
    r.kernel_caller_max = kc.back();
    return r;
}

GraphClusterProbe GraphExecutor::cluster_probe(uint32_t rounds, uint32_t kernel_iters) {
    Pool& p = *pool_;
    GraphClusterProbe r;
    r.tick_ns = profile_tick_ns();
    if (!open_.load() || p.workers.empty() || rounds == 0 || kernel_iters == 0) return r;
    rounds = std::min<uint32_t>(rounds, 20000);
    const size_t n = p.workers.size();
    for (auto& w : p.workers) w->kernel_iters.store(kernel_iters);
    auto round = [&](std::vector<double>* caller, std::vector<std::vector<double>>* per_worker) {
        for (auto& w : p.workers) {
            sem_post(&w->wake);
            p.worker_wakeups.fetch_add(1);
        }
        const uint64_t t0 = now_ticks();
        kernel_run(kernel_iters);
        if (caller) caller->push_back(ticks_us(now_ticks() - t0));
        for (size_t i = 0; i < n; ++i) {
            sem_wait_retry(&p.workers[i]->ready_sem);
            if (per_worker) (*per_worker)[i].push_back(p.workers[i]->kernel_us.load());
        }
    };
    for (int i = 0; i < 4; ++i) round(nullptr, nullptr);
    std::vector<double> caller;
    std::vector<std::vector<double>> per(n);
    for (uint32_t i = 0; i < rounds; ++i) round(&caller, &per);
    for (auto& w : p.workers) w->kernel_iters.store(0);
    std::sort(caller.begin(), caller.end());
    r.valid = true;
    r.rounds = rounds;
    r.kernel_iters = kernel_iters;
    r.workers = n;
    r.workgroup_joined = p.work_group && p.workgroup_joined == n;
    r.caller_min = caller.front();
    r.caller_p50 = percentile(caller, 0.5);
    r.caller_p95 = percentile(caller, 0.95);
    r.caller_max = caller.back();
    for (size_t i = 0; i < n; ++i) {
        std::sort(per[i].begin(), per[i].end());
        r.worker_min.push_back(per[i].front());
        r.worker_p50.push_back(percentile(per[i], 0.5));
        r.worker_p95.push_back(percentile(per[i], 0.95));
        r.worker_max.push_back(per[i].back());
        const double ratio = r.caller_p50 > 0 ? r.worker_p50.back() / r.caller_p50 : 0.0;
        r.worker_ratio.push_back(ratio);
        r.worker_join_rc.push_back(p.workers[i]->join_result.load());
        r.worst_ratio = std::max(r.worst_ratio, ratio);
    }
    return r;
}

}  // namespace zendri
