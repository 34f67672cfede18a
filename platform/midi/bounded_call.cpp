/*
 * The call's thread and its BoundedCall share one State: the thread sets done under the mutex, and
 * wait() and done() read it there.
 */
#include "platform/midi/bounded_call.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zendri {

struct BoundedCall::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

BoundedCall::BoundedCall(std::function<void()> call) : state_(std::make_shared<State>()) {
    // The thread holds its own reference to the state, so it can finish after the BoundedCall is
    // destroyed.
    std::thread([call = std::move(call), state = state_] {
        // Not marked as a whole: the body's library calls are, each through
        // parked_on_abort; what the body does around them is ours.
        call();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    }).detach();
}

namespace {
std::atomic<bool> g_hurried{false};
}  // namespace

void BoundedCall::hurry() { g_hurried.store(true, std::memory_order_release); }

std::chrono::milliseconds BoundedCall::limit_now(std::chrono::milliseconds limit) {
    // Hurrying only shortens: 5 minutes becomes 2 s, 0 ms stays 0. A wait already begun keeps its
    // limit.
    if (g_hurried.load(std::memory_order_acquire))
        return std::min<std::chrono::milliseconds>(limit, kHurriedLimit);
    return limit;
}

bool BoundedCall::wait(std::chrono::milliseconds limit) const {
    limit = limit_now(limit);
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Checking done first catches a call that ended before this wait, even with a limit of 0.
    return state_->ended.wait_for(lock, limit, [&] { return state_->done; });
}

bool BoundedCall::done() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

}  // namespace zendri
