#pragma once
// The threads that read sample files in the background, shared by every file
// pool of the process: the first pool creates them, the last one to let go
// ends them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zendri::sfz {

class LoaderPool {
public:
    explicit LoaderPool(unsigned threads);
    ~LoaderPool();
    LoaderPool(const LoaderPool&) = delete;
    LoaderPool& operator=(const LoaderPool&) = delete;

    // The process-wide pool of max(1, hardware threads - 2) threads, alive
    // while some caller holds it.
    static std::shared_ptr<LoaderPool> shared();

    std::future<void> submit(std::function<void()> job);
    size_t thread_count() const { return threads_.size(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Raises the calling thread to round-robin scheduling at the middle of its
// priority range; reports a failure on standard error and carries on.
void raise_loader_thread_priority();

}  // namespace zendri::sfz
