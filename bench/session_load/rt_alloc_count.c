// Counts the heap calls made on real-time threads (SCHED_FIFO or SCHED_RR) of
// the process it is preloaded into (LD_PRELOAD): tools/session-load reads the
// counts through ctypes to show that a live session allocates nothing on its
// audio and worker threads. With ZENDRI_RT_ALLOC_TRACE=<n>, the first n such
// calls print their stack to stderr.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);

static atomic_uint_fast64_t allocations;
static atomic_uint_fast64_t releases;
static atomic_int_fast64_t trace_left = -1;  // -1: not read yet
// A thread's policy is read again after any policy change in the process:
// one relaxed load per call instead of a system call.
static atomic_uint_fast64_t policy_generation = 1;
static __thread uint64_t seen_generation;
static __thread int realtime;
static __thread int inside;

static int on_realtime_thread(void) {
    const uint64_t generation = atomic_load_explicit(&policy_generation, memory_order_relaxed);
    if (seen_generation != generation) {
        const int policy = sched_getscheduler(0);
        realtime = policy == SCHED_FIFO || policy == SCHED_RR;
        seen_generation = generation;
    }
    return realtime;
}

static void trace(void) {
    int_fast64_t left = atomic_load(&trace_left);
    if (left < 0) {
        const char* s = getenv("ZENDRI_RT_ALLOC_TRACE");
        left = s ? atoll(s) : 0;
        int_fast64_t unset = -1;
        atomic_compare_exchange_strong(&trace_left, &unset, left);
        left = atomic_load(&trace_left);
    }
    if (left <= 0 || atomic_fetch_sub(&trace_left, 1) <= 0) return;
    void* frames[32];
    const int n = backtrace(frames, 32);
    static const char line[] = "--- heap call on a real-time thread\n";
    (void)!write(2, line, sizeof line - 1);
    backtrace_symbols_fd(frames, n, 2);
}

static void count(atomic_uint_fast64_t* counter) {
    if (inside || !on_realtime_thread()) return;
    atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
    inside = 1;
    trace();
    inside = 0;
}

void* malloc(size_t n) { count(&allocations); return __libc_malloc(n); }
void* calloc(size_t k, size_t n) { count(&allocations); return __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { count(&allocations); return __libc_realloc(p, n); }
void free(void* p) {
    if (p) count(&releases);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) { count(&allocations); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { count(&allocations); return __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    count(&allocations);
    void* p = __libc_memalign(a, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

// Policy changes: every thread reads its own again at its next heap call.
static int policy_changed(int result) {
    atomic_fetch_add(&policy_generation, 1);
    return result;
}
typedef int (*set_thread_policy)(pthread_t, int, const struct sched_param*);
typedef int (*set_process_policy)(pid_t, int, const struct sched_param*);
int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param* param) {
    static set_thread_policy next;
    if (!next) next = (set_thread_policy)dlsym(RTLD_NEXT, "pthread_setschedparam");
    return policy_changed(next(thread, policy, param));
}
int sched_setscheduler(pid_t pid, int policy, const struct sched_param* param) {
    static set_process_policy next;
    if (!next) next = (set_process_policy)dlsym(RTLD_NEXT, "sched_setscheduler");
    return policy_changed(next(pid, policy, param));
}

uint64_t zendri_rt_allocations(void) { return atomic_load(&allocations); }
uint64_t zendri_rt_releases(void) { return atomic_load(&releases); }
