/*
 * Holds registered locks across `fork`, so the child does not inherit one locked by a thread it
 * lacks. Each rank has one slot, holding either a mutex or a set of functions, and registering
 * again replaces it. Locks are taken in ascending rank before the fork and given back in
 * descending rank on both sides.
 */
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
using Hold = void (*)();
constinit std::array<std::atomic<Hold>, kRanks> g_take{}, g_give{}, g_give_in_child{};
constinit std::atomic<bool> g_handlers{false};

void before_fork() {
    for (std::size_t i = 0; i < kRanks; ++i) {
        if (std::mutex* m = g_kept[i].load(std::memory_order_acquire)) m->lock();
        else if (Hold take = g_take[i].load(std::memory_order_acquire)) take();
    }
}

void after_fork(bool in_child) {
    for (std::size_t i = kRanks; i-- > 0;) {
        if (std::mutex* m = g_kept[i].load(std::memory_order_acquire)) {
            m->unlock();
            continue;
        }
        // The child prefers its own function and falls back to the ordinary `give` when none was
        // registered.
        Hold give = in_child ? g_give_in_child[i].load(std::memory_order_acquire) : nullptr;
        if (!give) give = g_give[i].load(std::memory_order_acquire);
        if (give) give();
    }
}

void after_fork_in_parent() { after_fork(false); }
void after_fork_in_child() { after_fork(true); }

// The exchange lets only the first registration install the handlers; later ones just change the
// slots these read.
void keep_handled() {
    // The child's only thread is the one that took them before the fork.
    if (!g_handlers.exchange(true)) ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

// Only the address is stored, so the mutex must outlive its registration.
void keep_across_fork(ForkKeptMutex rank, std::mutex& mutex) {
    const auto i = static_cast<std::size_t>(rank);
    g_take[i].store(nullptr, std::memory_order_release);
    g_give[i].store(nullptr, std::memory_order_release);
    g_give_in_child[i].store(nullptr, std::memory_order_release);
    g_kept[i].store(&mutex, std::memory_order_release);
    keep_handled();
}

void keep_across_fork(ForkKeptMutex rank, void (*take)(), void (*give)(), void (*give_in_child)()) {
    const auto i = static_cast<std::size_t>(rank);
    g_kept[i].store(nullptr, std::memory_order_release);
    // Both or neither: a lock whose unlock is missing would stay held.
    const bool paired = take && give;
    g_give[i].store(paired ? give : nullptr, std::memory_order_release);
    // A child function given without `take` and `give` is kept: it runs after the fork in the
    // child with nothing taken before.
    g_give_in_child[i].store(paired || (!take && !give) ? give_in_child : nullptr, std::memory_order_release);
    // Stored last, so a fork that reads this `take` also sees the `give` that belongs to it.
    g_take[i].store(paired ? take : nullptr, std::memory_order_release);
    keep_handled();
}

}  // namespace zendri
