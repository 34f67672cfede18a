// The run loop plug-in editors on Linux ask their host for: timers and
// file-descriptor callbacks (the VST3 run loop, CLAP's timer and fd support).
// One for the process; everything registered runs on the host's GUI thread
// when the host services editor events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zendri {

class EditorRunLoop {
public:
    using Id = std::uint64_t;
    static EditorRunLoop& main();

    // A repeating timer; 0 when refused (no callback). Intervals below 1 ms
    // count as 1 ms.
    Id add_timer(std::uint32_t milliseconds, std::function<void()> fn);
    // Called when `fd` is readable, or has an error or hang-up to report.
    Id add_fd(int fd, std::function<void()> fn);
    // False when nothing was registered under `id`. A handler of `id` that
    // another thread is running finishes before this returns, so what it
    // points into may be destroyed afterwards (from inside the handler
    // itself it returns at once).
    bool remove(Id id);
    std::size_t size() const;
    // Runs the handlers of ready descriptors and the timers that are due,
    // without waiting; the number run. Handlers may add and remove entries.
    // While one thread runs handlers, a call on another returns 0 at once.
    int run_due();

private:
    struct Entry {
        bool timer = true;
        int fd = -1;
        std::int64_t interval_ns = 0;
        std::int64_t due_ns = 0;
        std::function<void()> fn;
    };
    EditorRunLoop() = default;
    mutable std::mutex mutex_;
    std::condition_variable handler_done_;
    std::map<Id, Entry> entries_;
    Id next_ = 1;
    // The handlers running now, with the threads running them.
    std::vector<std::pair<Id, std::thread::id>> running_;
    // The thread inside run_due, and how deep (a handler may pump again).
    std::thread::id pump_;
    int pump_depth_ = 0;
    bool runs_elsewhere(Id id) const;
};

}  // namespace zendri
