#include "engine/graph/control_mutex.h"

#include <atomic>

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

}  // namespace zendri
