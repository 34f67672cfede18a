#pragma once
// A locked member that must wait for an outside peer, or call back into its
// host, does so with the control mutex free, taken back after, waiting as
// lock() does. A wait gives up the calling thread's whole hold (its own
// levels and any caller's): nothing runs on the thread meanwhile, and the
// peer may need the mutex. Callbacks give up only the member's own levels: a
// caller that holds the engine over host code (an open scope) asked others
// to wait, and the callbacks are host code as the caller's is; they may even
// end that hold, which is then no longer there to give back.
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
bool hold_given_up(void*& token, bool for_callbacks);
void hold_taken_back(void* token);
}  // namespace control_mutex_detail

class ControlMutexReleased {
public:
    enum class For { Wait, Callbacks };
    explicit ControlMutexReleased(ControlMutex& mutex, For use = For::Wait)
        : mutex_(mutex), given_(mutex.give_up_here(use == For::Callbacks)) {
        // Host code run by callbacks runs as on a thread in no hold, whatever
        // the thread keeps.
        given_up_ = (use == For::Callbacks || given_.levels > 0) &&
                    control_mutex_detail::hold_given_up(token_, use == For::Callbacks);
    }
    ~ControlMutexReleased() {
        mutex_.take_back_here(given_);
        if (given_up_) control_mutex_detail::hold_taken_back(token_);
    }
    ControlMutexReleased(const ControlMutexReleased&) = delete;
    ControlMutexReleased& operator=(const ControlMutexReleased&) = delete;

private:
    ControlMutex& mutex_;
    ControlMutex::GivenUp given_;
    bool given_up_ = false;
    void* token_ = nullptr;
};

}  // namespace zendri
