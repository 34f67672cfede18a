#pragma once
#include <atomic>

namespace zendri {

// An offline render of the engine's graph. Only its cancellation is present
// in this build: a running render polls the request before each pass.
class OfflineRenderer {
public:
    virtual ~OfflineRenderer() = default;
    // Any thread: asks the render to stop at its next block.
    void cancel() { cancel_requested.store(true, std::memory_order_release); }
    bool cancelled() const { return cancel_requested.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancel_requested{false};
};

}  // namespace zendri
