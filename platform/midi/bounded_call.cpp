#include "platform/midi/bounded_call.h"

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
    std::thread([call = std::move(call), state = state_] {
        call();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    }).detach();
}

bool BoundedCall::wait(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended.wait_for(lock, limit, [&] { return state_->done; });
}

bool BoundedCall::done() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

}  // namespace zendri
