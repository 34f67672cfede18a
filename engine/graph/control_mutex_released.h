#pragma once
// A locked member that must wait for an outside peer, or call back into its
// host, does so with the control mutex free: the calling thread's whole hold
// (its own level and any caller's) is given up for a scope and taken back
// after, waiting as lock() does.
#include "engine/graph/control_mutex.h"

namespace zendri {

class ControlMutexReleased {
public:
    explicit ControlMutexReleased(ControlMutex& mutex) : mutex_(mutex) {
        while (mutex_.held_here()) {
            mutex_.unlock();
            ++levels_;
        }
    }
    ~ControlMutexReleased() {
        for (int i = 0; i < levels_; ++i) mutex_.lock();
    }
    ControlMutexReleased(const ControlMutexReleased&) = delete;
    ControlMutexReleased& operator=(const ControlMutexReleased&) = delete;

private:
    ControlMutex& mutex_;
    int levels_ = 0;
};

}  // namespace zendri
