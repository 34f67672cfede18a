#pragma once
// A thread owned by the process that started it. A fork copies its owner's
// memory, this handle included, but not the thread: a join in the child
// crashes (the handle names a thread the child does not have) and a
// destructor that signals first may wait on a lock some parent thread held at
// the fork. In another process the handle is left as it is: joining, asking
// `here()` to skip the signalling, or dropping it costs the leak of one
// handle, and a forked child is about to exit or exec anyway.
#include <atomic>
#include <thread>
#include <utility>

#include "platform/process/process_identity.h"

namespace zendri {

class ProcessThread {
public:
    ProcessThread() = default;
    // Takes a started thread; the process that hands it over owns it.
    ProcessThread(std::thread&& thread) noexcept : thread_(std::move(thread)) {}  // NOLINT: stands in for std::thread
    ProcessThread(ProcessThread&& other) noexcept
        : thread_(std::move(other.thread_)), started_(other.started_) {}
    ProcessThread& operator=(ProcessThread&& other) noexcept {
        if (this != &other) {
            leave();
            thread_ = std::move(other.thread_);
            started_ = other.started_;
        }
        return *this;
    }
    ProcessThread& operator=(std::thread&& thread) noexcept {
        leave();
        thread_ = std::move(thread);
        started_.record();
        return *this;
    }
    ProcessThread(const ProcessThread&) = delete;
    ProcessThread& operator=(const ProcessThread&) = delete;
    // As std::thread ends a program that drops a running thread, except in
    // another process, where there is nothing to end.
    ~ProcessThread() { leave(); }

    // Whether this process started the thread (and so may signal and join it).
    bool here() const noexcept { return started_.here(); }
    // Whether there is a thread to join here: in another process, never.
    bool joinable() const noexcept { return thread_.joinable() && here(); }
    // Joins in the process that started the thread; elsewhere lets go of it.
    void join() {
        if (here())
            thread_.join();
        else
            leave();
    }
    std::thread::id get_id() const noexcept { return thread_.get_id(); }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

private:
    // Lets go of a thread of another process without touching it: std::thread
    // would end the program, and detach writes into the copy of the thread's
    // record, which the child may already have handed to a thread of its own.
    // The handle is never freed, but kept reachable (a leak checker at the
    // child's exit finds nothing lost) on a list without a lock: a copied
    // lock may be held by a parent's thread.
    void leave() noexcept {
        if (!thread_.joinable() || here()) return;
        auto* left = new Left{std::move(thread_), left_.load(std::memory_order_relaxed)};
        while (!left_.compare_exchange_weak(left->next, left, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

    struct Left {
        std::thread thread;
        Left* next;
    };
    static inline std::atomic<Left*> left_{nullptr};

    std::thread thread_;
    StartedInProcess started_;
};

}  // namespace zendri
