#include "engine/graph/control_mutex.h"
#include "engine/graph/held_control_mutexes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zendri {

namespace {
// Both halves change together: a waiter reads one consistent pair.
std::atomic<const BlockingWaitHooks*> g_hooks{nullptr};
BlockingWaitHooks g_slots[2];
std::atomic<int> g_next{0};

// Every live control mutex, for the check that no wait on an outside peer is
// entered holding one (a hold can move to another thread, so a per-thread
// count would be wrong after `adopt`).
std::mutex g_registry_mutex;
std::vector<ControlMutex*>& registry() {
    static auto* all = new std::vector<ControlMutex*>();
    return *all;
}

[[maybe_unused]] bool holds_any_control_mutex() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return std::any_of(registry().begin(), registry().end(), [](ControlMutex* m) { return m->held_here(); });
}
}  // namespace

ControlMutex::ControlMutex() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry().push_back(this);
}

ControlMutex::~ControlMutex() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    std::erase(registry(), this);
}

bool ControlMutex::held_here() {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void release_control_mutexes_held_here() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (ControlMutex* m : registry())
        while (m->held_here()) m->unlock();
}

void set_blocking_wait_hooks(BlockingWaitHooks hooks) {
    if (!hooks.begin || !hooks.end) {
        g_hooks.store(nullptr, std::memory_order_release);
        return;
    }
    // Installed once per process in practice; two slots let a re-install
    // never rewrite the pair a waiter may be reading.
    const int slot = g_next.fetch_add(1, std::memory_order_relaxed) & 1;
    g_slots[slot] = hooks;
    g_hooks.store(&g_slots[slot], std::memory_order_release);
}

BlockingWait::BlockingWait([[maybe_unused]] Peer peer) {
#ifdef ZENDRI_CHECK_WAITS
    if (peer == Peer::Other && holds_any_control_mutex()) {
        std::fprintf(stderr, "ControlMutex: a wait on another thread or a device was entered holding the engine's "
                             "control mutex\n");
        std::abort();
    }
#endif
    const BlockingWaitHooks* hooks = g_hooks.load(std::memory_order_acquire);
    if (!hooks) return;
    end_ = hooks->end;
    token_ = hooks->begin();
}

BlockingWait::~BlockingWait() {
    if (end_) end_(token_);
}

void ControlMutex::lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (depth_ == 0 || owner_ == self) {
            owner_ = self;
            ++depth_;
            return;
        }
        // The hooks may take a host lock: never while holding mutex_, neither
        // before the wait nor after it. And the end hook may keep this thread
        // for good (its host is shutting down): it runs before the mutex is
        // taken, so a thread kept there holds nothing another one waits for.
        lock.unlock();
        {
            BlockingWait waiting(BlockingWait::Peer::ControlMutex);
            std::unique_lock<std::mutex> state(mutex_);
            ++waiting_;
            released_.wait(state, [&] { return depth_ == 0; });
            --waiting_;
        }
        lock.lock();
    }
}

bool ControlMutex::try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ != 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    return true;
}

void ControlMutex::unlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (depth_ == 0) return;
    if (--depth_ == 0) owner_ = std::thread::id{};
    const bool wake = waiting_ != 0;
    lock.unlock();
    if (wake) released_.notify_all();
}

bool ControlMutex::adopt(std::thread::id owner, int levels) {
    // Bounded: the owner may hold other levels for long (another open
    // scope), and then the hold stays with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (owner_ != owner || depth_ < levels) return false;
        if (depth_ == levels) {
            owner_ = std::this_thread::get_id();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // As in lock(): the end hook runs before the hold is taken over.
        lock.unlock();
        {
            BlockingWait waiting(BlockingWait::Peer::ControlMutex);
            std::unique_lock<std::mutex> state(mutex_);
            ++waiting_;
            released_.wait_until(state, deadline, [&] { return owner_ != owner || depth_ <= levels; });
            --waiting_;
        }
        lock.lock();
    }
}

}  // namespace zendri
