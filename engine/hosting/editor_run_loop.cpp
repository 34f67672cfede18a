#include "engine/hosting/editor_run_loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace zendri {

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

EditorRunLoop& EditorRunLoop::main() {
    static EditorRunLoop* loop = new EditorRunLoop();
    return *loop;
}

EditorRunLoop::Id EditorRunLoop::add_timer(std::uint32_t milliseconds, std::function<void()> fn) {
    if (!fn) return 0;
    Entry e;
    e.interval_ns = static_cast<std::int64_t>(std::max<std::uint32_t>(milliseconds, 1)) * 1000000;
    e.due_ns = now_ns() + e.interval_ns;
    e.fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(next_, std::move(e));
    return next_++;
}

EditorRunLoop::Id EditorRunLoop::add_fd(int fd, std::function<void()> fn) {
    if (!fn || fd < 0) return 0;
    Entry e;
    e.timer = false;
    e.fd = fd;
    e.fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(next_, std::move(e));
    return next_++;
}

bool EditorRunLoop::remove(Id id) {
    std::function<void()> dropped;  // released after the mutex: it may own plug-in objects
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    dropped = std::move(it->second.fn);
    entries_.erase(it);
    handler_done_.wait(lock, [&] { return !runs_elsewhere(id); });
    return true;
}

bool EditorRunLoop::runs_elsewhere(Id id) const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(running_.begin(), running_.end(),
                       [&](const auto& r) { return r.first == id && r.second != self; });
}

std::size_t EditorRunLoop::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

int EditorRunLoop::run_due() {
    std::vector<Id> fds_ids;
    std::vector<pollfd> fds;
    std::vector<Id> timers;
    const std::int64_t now = now_ns();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One thread at a time runs the handlers (a nested call on that
        // thread goes on). Two pumps would otherwise both run a readable
        // descriptor's handler at once, and two handlers removing each
        // other's entries would each wait for the other for good. The other
        // pump does not wait: its turn comes with its next call.
        const auto self = std::this_thread::get_id();
        if (pump_depth_ > 0 && pump_ != self) return 0;
        pump_ = self;
        ++pump_depth_;
    }
    struct PumpDone {
        EditorRunLoop& loop;
        ~PumpDone() {
            std::lock_guard<std::mutex> lock(loop.mutex_);
            if (--loop.pump_depth_ == 0) loop.pump_ = std::thread::id();
        }
    } pump_done{*this};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, e] : entries_) {
            if (!e.timer) {
                fds_ids.push_back(id);
                fds.push_back(pollfd{e.fd, POLLIN, 0});
            } else if (e.due_ns <= now) {
                timers.push_back(id);
                // From now, not from the due time: a loop serviced late does
                // not fire a burst of missed ticks.
                e.due_ns = now + e.interval_ns;
            }
        }
    }
    std::vector<Id> ready;
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0)
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ready.push_back(fds_ids[i]);
    ready.insert(ready.end(), timers.begin(), timers.end());
    int ran = 0;
    for (Id id : ready) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end()) continue;  // removed by an earlier handler
            fn = it->second.fn;
            running_.emplace_back(id, std::this_thread::get_id());
        }
        // A removal on another thread waits for this handler to end, however it ends.
        struct Done {
            EditorRunLoop& loop;
            Id id;
            ~Done() {
                {
                    std::lock_guard<std::mutex> lock(loop.mutex_);
                    const auto self = std::make_pair(id, std::this_thread::get_id());
                    loop.running_.erase(std::find(loop.running_.begin(), loop.running_.end(), self));
                }
                loop.handler_done_.notify_all();
            }
        } done{*this, id};
        fn();
        ++ran;
    }
    return ran;
}

}  // namespace zendri
