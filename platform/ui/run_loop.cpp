/*
 * Keeps timers in a map by id and runs their callbacks once their due time is reached. Both clocks
 * meet in fireDue(): advance() drives it with manual time, runDue() with monotonic time. One
 * single-shot Qt timer is armed for the earliest due time and armed again after each pass. Timer
 * wraps one scheduled id and cancels it on restart or destruction.
 */
#include "platform/ui/run_loop.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <vector>

namespace zendri::ui {

RunLoop& RunLoop::main() {
  static RunLoop* loop = new RunLoop();
  return *loop;
}

// False on any thread until a UI thread has been set.
bool RunLoop::isUiThread() const { return uiThread_ != std::thread::id{} && uiThread_ == std::this_thread::get_id(); }
void RunLoop::adoptUiThreadIfUnset() {
  if (uiThread_ == std::thread::id{}) uiThread_ = std::this_thread::get_id();
}

void RunLoop::useManualClock() {
  manual_ = true;
  manualNow_ = 0;
  timers_.clear();
}

void RunLoop::useRealClock() {
  manual_ = false;
  timers_.clear();
  armQtTimer();
}

double RunLoop::now() const {
  if (manual_) return manualNow_;
  using namespace std::chrono;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

RunLoop::Id RunLoop::schedule(double interval, bool repeats, double tolerance, std::function<void()> fn) {
  // The negated test also turns NaN into 0.
  if (!(interval >= 0)) interval = 0;
  // A repeating timer of zero interval would spin the loop.
  if (repeats && interval < 1e-4) interval = 1e-4;
  Id id = nextId_++;
  timers_[id] = {now() + interval, interval, std::max(tolerance, 0.0), repeats, std::move(fn)};
  armQtTimer();
  return id;
}

void RunLoop::cancel(Id id) {
  timers_.erase(id);
}

void RunLoop::fireDue(double upTo) {
  for (;;) {
    // Earliest due timer; ties go to the one scheduled first.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= upTo && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    if (next == timers_.end()) break;
    double due = next->second.due;
    if (manual_) manualNow_ = std::max(manualNow_, due);
    // Copied because the entry may be erased below, or by the callback itself while it runs.
    std::function<void()> fn = next->second.fn;
    if (next->second.repeats) {
      // Reschedule from the due time, not from now, so a 1/30 s timer keeps
      // its rate; a timer that fell far behind skips the missed ticks.
      double nextDue = due + next->second.interval;
      // Due 1.0, interval 0.1, checked at 1.35: 1.1 has passed, so the next tick is 1.45. The
      // manual clock keeps missed ticks, so advancing 2 s fires a 0.5 s timer four times.
      if (nextDue <= upTo && !manual_) nextDue = upTo + next->second.interval;
      next->second.due = nextDue;
    } else {
      timers_.erase(next);
    }
    fn();  // may cancel or schedule timers, including itself
  }
}

void RunLoop::advance(double seconds) {
  if (!manual_) return;
  double target = manualNow_ + std::max(seconds, 0.0);
  fireDue(target);
  // Time moves to the target even when no timer was due.
  manualNow_ = target;
}

void RunLoop::runDue() {
  if (manual_) return;
  fireDue(now());
  armQtTimer();
}

double RunLoop::nextDueIn() const {
  if (timers_.empty()) return -1;
  double earliest = 1e300;
  for (auto& [id, e] : timers_) earliest = std::min(earliest, e.due);
  // An overdue timer gives 0, keeping negative results for "no timer".
  return std::max(0.0, earliest - now());
}

void RunLoop::armQtTimer() {
  // Without a Qt application nothing is armed, and a host's loop has to call runDue() itself.
  if (manual_ || !QCoreApplication::instance() || !isUiThread()) return;
  if (!qtTimer_) {
    qtTimer_ = new QTimer(QCoreApplication::instance());
    qtTimer_->setSingleShot(true);
    qtTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(qtTimer_, &QTimer::timeout, [this] { runDue(); });
  }
  if (timers_.empty()) {
    qtTimer_->stop();
    return;
  }
  double wait = nextDueIn();
  // Rounded up to whole milliseconds, so 16.2 ms waits 17; rounding down would wake before the
  // timer is due.
  qtTimer_->start(int(std::ceil(wait * 1000)));
}

void Timer::start(double interval, bool repeats, std::function<void()> fn, double tolerance) {
  invalidate();
  id_ = RunLoop::main().schedule(interval, repeats, tolerance, std::move(fn));
}

void Timer::invalidate() {
  // Ids start at 1, so 0 can stand for no timer and repeated calls do nothing.
  if (id_) RunLoop::main().cancel(id_);
  id_ = 0;
}

}  // namespace zendri::ui
