#include "sfz/loader_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "sfz/diag.h"

namespace zendri::sfz {

LoaderPool::LoaderPool(unsigned threads) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

LoaderPool::~LoaderPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

std::shared_ptr<LoaderPool> LoaderPool::shared() {
    static std::mutex mutex;
    static std::weak_ptr<LoaderPool> current;
    std::lock_guard lock(mutex);
    if (auto p = current.lock()) return p;
    const unsigned hw = std::thread::hardware_concurrency();
    auto p = std::make_shared<LoaderPool>(hw > 3 ? hw - 2 : 1);
    current = p;
    return p;
}

std::future<void> LoaderPool::submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto future = task.get_future();
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return future;
}

void LoaderPool::run() {
    pthread_setname_np(pthread_self(), "sfz-loader");
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Queued jobs still run when stopping: their futures are waited on.
            if (jobs_.empty()) return;
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        task();
    }
}

void raise_loader_thread_priority() {
    // A thread keeps its policy once set, and one that may not have it will
    // not get it on the next job either: try once per thread, say it once.
    thread_local bool tried = false;
    if (tried) return;
    tried = true;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) {
        diag_once("Cannot get current thread scheduling parameters");
        return;
    }
    const int lo = sched_get_priority_min(SCHED_RR), hi = sched_get_priority_max(SCHED_RR);
    param.sched_priority = lo + (hi - lo) / 2;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0)
        diag_once("Cannot set current thread scheduling parameters");
}

}  // namespace zendri::sfz
