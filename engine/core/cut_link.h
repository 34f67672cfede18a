#pragma once
// What a thread outside the engine's control (the device watch's, or the
// audio system's own) holds to reach the engine: the one path its calls take,
// cut under its own small lock when the engine lets the stream or the watch
// go. A call left to its thread (a device that stopped answering) may come
// back long after the engine is gone; it then finds the link cut, so the
// link must outlive every such call (shared by them, or kept for the process).
#include <memory>
#include <mutex>

#include "engine/core/kept_for_process.h"

namespace zendri {

template <class Target>
class CutLink {
public:
    explicit CutLink(Target* target) : target_(target) {}
    CutLink(const CutLink&) = delete;
    CutLink& operator=(const CutLink&) = delete;

    // Runs `call` on the target unless the link was cut; the cut waits for it.
    template <class Call>
    void with(Call&& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (target_) call(*target_);
    }
    // The same for a real-time caller, which never waits: false (nothing run)
    // when the link is cut or being cut now.
    template <class Call>
    bool try_with(Call&& call) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !target_) return false;
        call(*target_);
        return true;
    }
    // From here on no call reaches the target; one under way ends first.
    void cut() {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    Target* target_;
};

}  // namespace zendri
