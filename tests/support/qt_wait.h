// Lets Qt run its events (timers, window-system input) until a condition
// holds or the time is up: for tests of views on Qt's own event loop.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

namespace zendri::test {

inline bool wait_for(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zendri::test
