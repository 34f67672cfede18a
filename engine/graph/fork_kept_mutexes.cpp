#include "engine/graph/fork_kept_mutexes.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace zendri {

namespace {

constexpr std::size_t kRanks = static_cast<std::size_t>(ForkKeptMutex::Count);
// Constant-initialised: registrations from other files' load-time code may
// come before this file's own.
constinit std::array<std::atomic<std::mutex*>, kRanks> g_kept{};
constinit std::atomic<bool> g_handlers{false};

void before_fork() {
    for (auto& slot : g_kept)
        if (std::mutex* m = slot.load(std::memory_order_acquire)) m->lock();
}

void after_fork() {
    for (std::size_t i = kRanks; i-- > 0;)
        if (std::mutex* m = g_kept[i].load(std::memory_order_acquire)) m->unlock();
}

}  // namespace

void keep_across_fork(ForkKeptMutex rank, std::mutex& mutex) {
    g_kept[static_cast<std::size_t>(rank)].store(&mutex, std::memory_order_release);
    // The child's only thread is the one that took them before the fork.
    if (!g_handlers.exchange(true)) ::pthread_atfork(before_fork, after_fork, after_fork);
}

}  // namespace zendri
