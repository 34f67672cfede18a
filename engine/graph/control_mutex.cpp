#include "engine/graph/control_mutex.h"
#include "engine/graph/control_mutex_released.h"
#include "engine/graph/held_control_mutexes.h"
#include "engine/graph/fork_kept_mutexes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zendri {

namespace {
// A pair of host hooks: both halves change together, so a thread reads one
// consistent pair. Installed once per process in practice; two slots let a
// re-install never rewrite the pair a thread may be reading.
template <class Hooks>
class HookPair {
public:
    void set(const Hooks& hooks, bool complete) {
        if (!complete) {
            current_.store(nullptr, std::memory_order_release);
            return;
        }
        const int slot = next_.fetch_add(1, std::memory_order_relaxed) & 1;
        slots_[slot] = hooks;
        current_.store(&slots_[slot], std::memory_order_release);
    }
    const Hooks* get() const { return current_.load(std::memory_order_acquire); }

private:
    std::atomic<const Hooks*> current_{nullptr};
    Hooks slots_[2];
    std::atomic<int> next_{0};
};

HookPair<BlockingWaitHooks> g_wait_hooks;
HookPair<ControlMutexReleaseHooks> g_release_hooks;

// Every live control mutex, for the check that no wait on an outside peer is
// entered holding one (a hold can move to another thread, so a per-thread
// count would be wrong after `adopt`).
std::mutex g_registry_mutex;
const bool g_registry_kept = (keep_across_fork(ForkKeptMutex::ControlMutexList, g_registry_mutex), true);
std::vector<ControlMutex*>& registry() {
    static auto* all = new std::vector<ControlMutex*>();
    return *all;
}

bool holds_any_control_mutex() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return std::any_of(registry().begin(), registry().end(), [](ControlMutex* m) { return m->held_here(); });
}
}  // namespace

void set_control_mutex_release_hooks(ControlMutexReleaseHooks hooks) {
    g_release_hooks.set(hooks, hooks.given_up && hooks.taken_back);
}

namespace control_mutex_detail {

bool hold_given_up(void*& token, bool for_callbacks) {
    const ControlMutexReleaseHooks* hooks = g_release_hooks.get();
    // Another engine's hold kept over a wait keeps what a hold asks of it;
    // callbacks run host code whatever the thread keeps (a scope's levels
    // are held over host code anyway).
    if (!hooks || (!for_callbacks && holds_any_control_mutex())) return false;
    token = hooks->given_up();
    return true;
}

void hold_taken_back(void* token) {
    if (const ControlMutexReleaseHooks* hooks = g_release_hooks.get()) hooks->taken_back(token);
}

}  // namespace control_mutex_detail

ControlMutex::ControlMutex() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    registry().push_back(this);
}

ControlMutex::ControlMutex(AnyProcess) : ControlMutex() { any_process_ = true; }

ControlMutex::ControlMutex(ProcessBound bound) : ControlMutex() { refusal_in_child_ = bound.refusal; }

ControlMutex::~ControlMutex() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    std::erase(registry(), this);
}

bool ControlMutex::held_here() {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void ControlMutex::end_hold_here() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
        ended_owner_ = owner_;
        owner_ = std::thread::id{};
        callers_ = 0;
    }
    // A closer waiting to take its level over (adopt) looks again.
    released_.notify_all();
}

bool ControlMutex::take_ended(std::thread::id owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::thread::id{} || ended_owner_ != owner) return false;
    owner_ = std::this_thread::get_id();
    ended_owner_ = std::thread::id{};
    return true;
}

void ControlMutex::return_ended(std::thread::id owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    ended_owner_ = owner;
    owner_ = std::thread::id{};
    callers_ = 0;
}

void release_control_mutexes_held_here() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (ControlMutex* m : registry()) {
        while (m->held_here()) m->unlock();
        m->give_up_turns_here();
    }
}

void set_blocking_wait_hooks(BlockingWaitHooks hooks) { g_wait_hooks.set(hooks, hooks.begin && hooks.end); }

bool host_interrupt_pending() {
    const BlockingWaitHooks* hooks = g_wait_hooks.get();
    return hooks && hooks->interrupted && hooks->interrupted();
}

BlockingWait::BlockingWait([[maybe_unused]] Peer peer) {
#ifdef ZENDRI_CHECK_WAITS
    if (peer == Peer::Other && holds_any_control_mutex()) {
        std::fprintf(stderr, "ControlMutex: a wait on another thread or a device was entered holding the engine's "
                             "control mutex\n");
        std::abort();
    }
#endif
    const BlockingWaitHooks* hooks = g_wait_hooks.get();
    if (!hooks) return;
    end_ = hooks->end;
    token_ = hooks->begin();
}

BlockingWait::~BlockingWait() {
    if (end_) end_(token_);
}

void ControlMutex::lock() { lock_waiting(true); }

void ControlMutex::given_up_at_exit_here() {
    std::lock_guard<std::mutex> lock(mutex_);
    given_up_at_exit_by_ = std::this_thread::get_id();
}

void ControlMutex::lock_waiting(bool refusable) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (depth_ != 0 && owner_ == self) {
        ++depth_;
        return;
    }
    if (depth_ == 0 && queued_.empty()) {
        owner_ = self;
        depth_ = 1;
        return;
    }
    // The exit's wait on this thread already ended without the mutex: this
    // one would not end either (the exit's end hook never keeps the thread
    // that runs it, and the holder is not coming back).
    if (refusable && given_up_at_exit_by_ == self) throw std::runtime_error(kEngineGivenUpAtExit);
    // Waiters are served in the order they came. A freed mutex is not the
    // first thread's to take back at once: a waiter runs its end hook
    // (taking back a host lock the first thread may hold) before it looks
    // again, and a thread that locks again straight away would win every
    // time and keep the waiter out for as long as it loops. A wait left by a
    // throw (from a hook) passes its place on: the first waiter's place held
    // for good would keep the free mutex from everyone.
    struct Place {
        ControlMutex& mutex;
        std::unique_lock<std::mutex>& lock;
        std::uint64_t ticket = 0;
        bool queued = false;
        ~Place() {
            if (!queued) return;
            if (!lock.owns_lock()) lock.lock();
            std::erase_if(mutex.queued_, [&](const Waiter& w) { return w.ticket == ticket; });
            lock.unlock();
            // The next waiter may be first now, with the mutex free.
            mutex.released_.notify_all();
        }
    } place{*this, lock};
    for (;;) {
        // A place given up while the thread was kept (give_up_turns_here) is
        // gone: a thread that comes back after all waits again at the end.
        if (!place.queued || !in_queue(place.ticket)) {
            place.queued = false;
            queued_.push_back({next_ticket_, self});  // may throw: the queue is as it was
            place.ticket = next_ticket_++;
            place.queued = true;
        }
        if (depth_ == 0 && queued_.front().ticket == place.ticket) {
            queued_.erase(queued_.begin());
            place.queued = false;
            owner_ = self;
            depth_ = 1;
            return;
        }
        // The hooks may take a host lock: never while holding mutex_, neither
        // before the wait nor after it. And the end hook may keep this thread
        // for good (its host is shutting down): it runs before the mutex is
        // taken, so a thread kept there holds nothing another one waits for:
        // its place passes on as it is kept (give_up_turns_here).
        lock.unlock();
        {
            BlockingWait waiting(BlockingWait::Peer::ControlMutex);
            std::unique_lock<std::mutex> state(mutex_);
            ++waiting_;
            released_.wait(state, [&] { return depth_ == 0 && first_or_gone(place.ticket); });
            --waiting_;
        }
        lock.lock();
    }
}

bool ControlMutex::in_queue(std::uint64_t ticket) const {
    return std::any_of(queued_.begin(), queued_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
}

bool ControlMutex::first_or_gone(std::uint64_t ticket) const {
    return queued_.empty() || queued_.front().ticket == ticket || !in_queue(ticket);
}

void ControlMutex::give_up_turns_here() {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::erase_if(queued_, [&](const Waiter& w) { return w.thread == self; }) == 0) return;
    }
    // The next waiter may be first now, with the mutex free.
    released_.notify_all();
}

bool ControlMutex::try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ != 0 ? owner_ != self : !queued_.empty()) return false;
    owner_ = self;
    ++depth_;
    return true;
}

bool ControlMutex::unlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ == 0) {
        owner_ = std::thread::id{};
        callers_ = 0;
    }
    callers_ = std::min(callers_, depth_);
    const bool wake = waiting_ != 0;
    lock.unlock();
    if (wake) released_.notify_all();
    return true;
}

int ControlMutex::lock_member() {
    lock();
    std::lock_guard<std::mutex> state(mutex_);
    const int before = callers_;
    callers_ = depth_ - 1;
    return before;
}

void ControlMutex::unlock_member(int callers_before) {
    {
        std::lock_guard<std::mutex> state(mutex_);
        // The caller's levels may have ended meanwhile (its scope closed in a
        // callback): never more than are left under this member's level.
        if (owner_ == std::this_thread::get_id()) callers_ = std::min(callers_before, std::max(depth_ - 1, 0));
    }
    unlock();
}

ControlMutex::GivenUp ControlMutex::give_up_here(bool keep_callers) {
    GivenUp given;
    {
        std::lock_guard<std::mutex> state(mutex_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return given;
        given.callers = callers_;
        given.levels = keep_callers ? depth_ - callers_ : depth_;
    }
    for (int i = 0; i < given.levels; ++i) unlock();
    return given;
}

void ControlMutex::take_back_here(GivenUp given) {
    for (int i = 0; i < given.levels; ++i) lock_waiting(false);
    if (given.levels == 0) return;
    std::lock_guard<std::mutex> state(mutex_);
    // What the thread holds now under the levels taken back is its caller's.
    callers_ = std::min(given.callers, depth_ - given.levels);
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
            callers_ = 0;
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
