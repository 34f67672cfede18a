// Waits for a condition a test expects to come true: the deadline only ends
// a run that went wrong, so make it generous. Header-only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zendri::test {

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zendri::test
