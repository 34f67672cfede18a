#pragma once
// A locked member that must wait for an outside peer, or call back into its
// host, does so with the control mutex free: the calling thread's whole hold
// (its own level and any caller's) is given up for a scope and taken back
// after, waiting as lock() does.
#include "engine/graph/control_mutex.h"

namespace zendri {

// What a host keeps per thread for the length of a hold (an interpreter's
// quiet while the thread may not run host code) ends with the hold: the
// scope runs as a thread holding nothing, and gets it back with the mutex.
struct ControlMutexReleaseHooks {
    // Called once the mutex is free; returns a token for `taken_back`.
    void* (*given_up)() = nullptr;
    // Called on the same thread once the mutex is held again.
    void (*taken_back)(void* token) = nullptr;
};

// Installs the hooks for the whole process (a null pair removes them).
void set_control_mutex_release_hooks(ControlMutexReleaseHooks hooks);

namespace control_mutex_detail {
// False, calling nothing, while the thread still holds another control mutex.
bool hold_given_up(void*& token);
void hold_taken_back(void* token);
}  // namespace control_mutex_detail

class ControlMutexReleased {
public:
    explicit ControlMutexReleased(ControlMutex& mutex) : mutex_(mutex) {
        while (mutex_.held_here()) {
            mutex_.unlock();
            ++levels_;
        }
        given_up_ = levels_ > 0 && control_mutex_detail::hold_given_up(token_);
    }
    ~ControlMutexReleased() {
        for (int i = 0; i < levels_; ++i) mutex_.lock();
        if (given_up_) control_mutex_detail::hold_taken_back(token_);
    }
    ControlMutexReleased(const ControlMutexReleased&) = delete;
    ControlMutexReleased& operator=(const ControlMutexReleased&) = delete;

private:
    ControlMutex& mutex_;
    int levels_ = 0;
    bool given_up_ = false;
    void* token_ = nullptr;
};

}  // namespace zendri
