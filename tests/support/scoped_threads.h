// The threads a test starts, stopped and joined on every way out of the test.
// A failed ASSERT returns and a throw unwinds past the test's locals; a
// joinable std::thread among them ends the process ("terminate called without
// an active exception") and the failure's own text is lost. Declare the holder
// after everything its threads use, so it goes first. Header-only (needs gtest).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zendri::test {

class ScopedThreads {
 public:
  // `on_stop` runs once when stopping begins, before the joins: the place to
  // set a test's own flag or wake a thread that waits on a condition.
  explicit ScopedThreads(std::function<void()> on_stop = {}) : on_stop_(std::move(on_stop)) {}
  ~ScopedThreads() { stop_and_join(); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

  // Runs `body` on a new thread: `body()` or `body(const ScopedThreads&)`,
  // the latter to loop while `!stopping()`. An exception that leaves the
  // body fails the test with its text and stops the other threads.
  template <class F>
  void start(F body) {
    threads_.emplace_back([this, body = std::move(body)]() mutable {
      try {
        if constexpr (std::is_invocable_v<F&, const ScopedThreads&>) {
          body(static_cast<const ScopedThreads&>(*this));
        } else {
          body();
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a test thread ended by an exception: " << e.what();
        stop_.store(true);
      } catch (...) {
        ADD_FAILURE() << "a test thread ended by an exception that is not a std::exception";
        stop_.store(true);
      }
    });
  }

  bool stopping() const { return stop_.load(); }

  // Waits for every thread to end by itself.
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Stops and joins every thread; the test's checks of what the threads left
  // come after this. Safe to call more than once.
  void stop_and_join() {
    stop_.store(true);
    if (!stopped_once_) {
      stopped_once_ = true;
      if (on_stop_) on_stop_();
    }
    join();
  }

 private:
  std::function<void()> on_stop_;
  std::atomic<bool> stop_{false};
  bool stopped_once_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zendri::test
