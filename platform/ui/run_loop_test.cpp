/*
 * Drives the shared RunLoop with a manual clock that the tests move with advance, so the order of
 * timers and delayed calls can be checked without waiting. The last two tests use the real
 * application: one compares threads, the other lets Qt's event loop fire the timers. Because the
 * tests share RunLoop::main(), the Qt test puts the manual clock back when it is done.
 */
#include "platform/ui/run_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <thread>

#include "platform/ui/application.h"

namespace zendri::ui {
namespace {

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { RunLoop::main().useManualClock(); }
  RunLoop& loop = RunLoop::main();
};

TEST_F(ManualClock, RepeatingTimerKeepsItsRate) {
  std::vector<double> fired;
  Timer t;
  t.start(1.0 / 30, true, [&] { fired.push_back(loop.now()); }, 0.004);
  // The extra nanosecond keeps the 30th tick, due at about 1.0, inside this step despite rounding.
  loop.advance(1.0 + 1e-9);
  ASSERT_EQ(fired.size(), 30u);
  for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_NEAR(fired[i], (i + 1) / 30.0, 1e-9);
  // Advancing in small steps gives the same ticks as one big step.
  fired.clear();
  for (int i = 0; i < 100; ++i) loop.advance(0.01);
  EXPECT_EQ(fired.size(), 30u);
  t.invalidate();
  loop.advance(1);
  EXPECT_EQ(fired.size(), 30u);
}

TEST_F(ManualClock, DelayedCallsRunOnceInDueOrder) {
  std::vector<int> order;
  loop.callAfter(0.5, [&] { order.push_back(2); });
  loop.callAfter(0.2, [&] { order.push_back(1); });
  auto cancelled = loop.callAfter(0.3, [&] { order.push_back(99); });
  loop.cancel(cancelled);
  loop.advance(0.19);
  EXPECT_TRUE(order.empty());
  // The earliest live call is due at 0.2 and the clock stands at 0.19, which leaves 0.01.
  EXPECT_NEAR(loop.nextDueIn(), 0.01, 1e-12);  // what a host's loop may sleep
  loop.advance(1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.pendingCount(), 0u);
  EXPECT_EQ(loop.nextDueIn(), -1);
}

TEST_F(ManualClock, TimersMayStopThemselvesAndScheduleOthers) {
  int ticks = 0, later = 0;
  Timer t;
  t.start(0.1, true, [&] {
    if (++ticks == 3) {
      t.invalidate();  // an idle view stops its own timer from the tick
      loop.callAfter(0, [&] { ++later; });
    }
  });
  // Ticks fall at 0.1, 0.2 and 0.3; the call scheduled with no delay at the third still runs
  // within this same advance.
  loop.advance(2);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(later, 1);
  {
    Timer scoped;
    scoped.start(0.1, true, [&] { ++ticks; });
  }  // destroyed with its owner: never fires
  loop.advance(1);
  EXPECT_EQ(ticks, 3);
}

TEST(RunLoopThreads, OnlyTheUiThreadIsTheUiThread) {
  ensureApplication();
  EXPECT_TRUE(RunLoop::main().isUiThread());
  bool other = true;
  std::thread([&] { other = RunLoop::main().isUiThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(RunLoopQt, TimersRideTheApplicationLoop) {
  ensureApplication();
  RunLoop& loop = RunLoop::main();
  loop.useRealClock();
  int ticks = 0;
  bool once = false;
  Timer t;
  t.start(0.005, true, [&] { ++ticks; });
  loop.callAfter(0.01, [&] { once = true; });
  // Sixty seconds is just a limit for a stalled loop; the wait ends as soon as both conditions are
  // met.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ticks < 3 || !once) && std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  t.invalidate();
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(once);
  loop.useManualClock();
}

}  // namespace
}  // namespace zendri::ui
