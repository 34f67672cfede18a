#include "engine/graph/control_mutex.h"

#include <atomic>
#include <chrono>

namespace zendri {

namespace {
// Both halves change together: a waiter reads one consistent pair.
std::atomic<const BlockingWaitHooks*> g_hooks{nullptr};
BlockingWaitHooks g_slots[2];
std::atomic<int> g_next{0};
}  // namespace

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

BlockingWait::BlockingWait() {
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
    if (depth_ == 0 || owner_ == self) {
        owner_ = self;
        ++depth_;
        return;
    }
    // The hooks may take a host lock: never while holding mutex_, neither
    // before the wait nor after it (the end hook runs as `waiting` goes).
    lock.unlock();
    BlockingWait waiting;
    lock.lock();
    ++waiting_;
    released_.wait(lock, [&] { return depth_ == 0; });
    --waiting_;
    owner_ = self;
    depth_ = 1;
    lock.unlock();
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
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ != owner || depth_ < levels) return false;
    if (depth_ > levels) {
        lock.unlock();
        BlockingWait waiting;
        lock.lock();
        ++waiting_;
        // Bounded: the owner may hold other levels for long (another open
        // scope), and then the hold stays with it.
        released_.wait_for(lock, std::chrono::seconds(5), [&] { return owner_ != owner || depth_ <= levels; });
        --waiting_;
        const bool taken = owner_ == owner && depth_ == levels;
        if (taken) owner_ = std::this_thread::get_id();
        lock.unlock();  // before the end hook, as in lock()
        return taken;
    }
    owner_ = std::this_thread::get_id();
    return true;
}

}  // namespace zendri
