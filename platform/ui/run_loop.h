// The UI thread's timers and delayed calls. In tests a manual clock drives
// them; in a Qt application they ride on the application's event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

class QTimer;

namespace zendri::ui {

class RunLoop {
 public:
  using Id = std::uint64_t;

  static RunLoop& main();

  bool isUiThread() const;
  void adoptUiThreadIfUnset();
  void setUiThread(std::thread::id id) { uiThread_ = id; }

  // Switches to a manual clock that only advance() moves, starting at 0.
  void useManualClock();
  // Back to the monotonic clock; pending timers are dropped.
  void useRealClock();
  bool manual() const { return manual_; }
  double now() const;  // seconds
  // Moves the manual clock forward, firing every timer that falls due in
  // order of its due time, each at its own due time.
  void advance(double seconds);

  // A repeating timer fires every interval; a one-shot fires once. The
  // tolerance lets the loop batch nearby timers; it never fires one early.
  Id schedule(double interval, bool repeats, double tolerance, std::function<void()> fn);
  Id callAfter(double delay, std::function<void()> fn) { return schedule(delay, false, 0, std::move(fn)); }
  void cancel(Id id);
  bool isScheduled(Id id) const { return timers_.count(id) != 0; }
  std::size_t pendingCount() const { return timers_.size(); }

  // Fires what is due now (real clock); called by the Qt timer, or by a
  // host's own run loop, which asks how long it may sleep (-1: no timer).
  void runDue();
  double nextDueIn() const;

 private:
  RunLoop() = default;
  struct Entry {
    double due, interval, tolerance;
    bool repeats;
    std::function<void()> fn;
  };
  void fireDue(double upTo);
  void armQtTimer();

  std::thread::id uiThread_{};
  bool manual_ = false;
  double manualNow_ = 0;
  Id nextId_ = 1;
  std::map<Id, Entry> timers_;
  QTimer* qtTimer_ = nullptr;
};

// A timer owned by a view: stops itself when destroyed, so a callback never
// outlives the object it calls into.
class Timer {
 public:
  Timer() = default;
  ~Timer() { invalidate(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(double interval, bool repeats, std::function<void()> fn, double tolerance = 0);
  void invalidate();
  bool isValid() const { return id_ != 0 && RunLoop::main().isScheduled(id_); }

 private:
  RunLoop::Id id_ = 0;
};

}  // namespace zendri::ui
