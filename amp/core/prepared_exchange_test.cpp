/*
 * Drives PreparedExchange through its worker, audio and control calls, mostly from a single
 * thread, so that return codes and stages can be checked exactly. A Plan tells the factory what to
 * build or how to fail, and the factory records the generations it was asked for. TestResource
 * counts its live instances in g_alive, which shows when a replaced or refused resource is really
 * destroyed. Stages are compared as numbers: 0 idle, 1 preparing, 2 prepared, 3 fading, 4 retired.
 */
#include "amp/core/prepared_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

std::atomic<int> g_alive{0};
// A default id belongs to no running thread, so deletes are counted as bad only while a test has
// set this.
std::atomic<std::thread::id> g_forbidden_deleter{};
std::atomic<int> g_bad_deletes{0};

struct TestResource : PreparedResource {
  explicit TestResource(std::uint64_t g) : generation(g) { ++g_alive; }
  ~TestResource() override {
    --g_alive;
    if (std::this_thread::get_id() == g_forbidden_deleter.load()) ++g_bad_deletes;
  }
  std::uint64_t generation;
};

// What the factory builds, set per test.
struct Plan {
  // The defaults match an exchange of rate 48000 and latency 79. With any other pair worker_poll
  // refuses the resource and returns 4.
  std::uint32_t availability = 1;
  std::uint32_t rate = 48000;
  std::uint32_t latency = 79;
  bool zero_digest = false;
  bool fail = false;
  bool throw_error = false;
  PreparedExchange* supersede = nullptr;  // requests again during preparation
  std::vector<std::uint64_t> seen;
};

// The generation is noted before any failure, so seen also lists attempts that gave nothing. With
// supersede set, the new request lands between worker_poll's choice of a generation and its second
// look at desired_.
std::unique_ptr<PreparedResource> factory(void* context, std::uint32_t slot, std::uint64_t g) {
  auto* plan = static_cast<Plan*>(context);
  plan->seen.push_back(g);
  if (plan->throw_error) throw std::runtime_error("boom");
  if (plan->fail) return nullptr;
  if (plan->supersede) plan->supersede->request(slot);
  auto r = std::make_unique<TestResource>(g);
  r->digest[0] = plan->zero_digest ? 0 : 1;
  r->availability = plan->availability;
  r->rate = plan->rate;
  r->latency = plan->latency;
  return r;
}

AppliedState applied(const PreparedExchange& x, std::uint32_t slot) {
  AppliedState s;
  EXPECT_TRUE(x.read_applied(slot, s));
  return s;
}

// Runs periods of `frames` for the slots in `mask` until the exchange is idle or retired.
int run_periods(PreparedExchange& x, std::uint32_t frames, std::uint32_t mask) {
  // Returns the frames played while the stage was fading. The cap of 1000 periods ends the loop
  // when mask leaves out the fading slot, as the fade then never advances.
  int total = 0;
  for (int i = 0; i < 1000 && x.stage() == 3; ++i) {
    EXPECT_TRUE(x.audio_begin(frames, mask, nullptr, nullptr, true));
    EXPECT_TRUE(x.audio_finish(frames));
    total += static_cast<int>(frames);
  }
  return total;
}

class AmpExchange : public ::testing::Test {
 protected:
  // Each test's exchange is a local of the test body and is gone by now, so a count above 0 means
  // a leaked resource.
  void TearDown() override { EXPECT_EQ(g_alive.load(), 0); }
};

TEST_F(AmpExchange, ConstructionLimits) {
  EXPECT_THROW(PreparedExchange(22050, 0, true), std::invalid_argument);
  EXPECT_THROW(PreparedExchange(48000, 577, true), std::invalid_argument);
  EXPECT_NO_THROW(PreparedExchange(96000, 576, false));
  try {
    PreparedExchange x(22050, 0, true);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid exchange rate/latency");
  }
}

TEST_F(AmpExchange, OnlyTheNewestRequestIsPreparedAndCancelRules) {
  PreparedExchange x(48000, 79, false);
  Plan plan;
  const std::uint64_t first = x.request(2);
  const std::uint64_t second = x.request(2);
  EXPECT_EQ(second, first + 1);
  // The second request replaced the first in desired_, so cancelling the first answers 2. Slot 16
  // is one past the last and generation 0 is never handed out, hence 3 for both.
  EXPECT_EQ(x.cancel(2, first), 2u);
  EXPECT_EQ(x.cancel(16, second), 3u);
  EXPECT_EQ(x.cancel(2, 0), 3u);
  EXPECT_EQ(x.desired(2), second);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  EXPECT_EQ(plan.seen, std::vector<std::uint64_t>{second});
  EXPECT_EQ(x.worker_poll(factory, &plan), 1u);  // one hand-over at a time

  // No resource yet in the slot and no cross-fade: the claim completes at once.
  ASSERT_TRUE(x.audio_begin(64, 1u << 2, nullptr, nullptr, true));
  EXPECT_EQ(x.stage(), 0u);
  EXPECT_EQ(x.cancel(2, second), 1u);  // too late: it plays
  EXPECT_EQ(x.audio_view(2).current, x.audio_view(2).old);
  ASSERT_NE(x.audio_view(2).current, nullptr);
  ASSERT_TRUE(x.audio_finish(64));
  const AppliedState s = applied(x, 2);
  EXPECT_EQ(s.applied, second);
  EXPECT_EQ(s.settled, second);
  EXPECT_EQ(s.availability, 1u);
  EXPECT_EQ(s.digest[0], 1);
  // The claimed flag puts the desired value above kCancelled, so the slot offers no work.
  EXPECT_EQ(x.worker_poll(factory, &plan), 0u);
}

TEST_F(AmpExchange, CancelledRequestIsNeverPrepared) {
  PreparedExchange x(48000, 79, true);
  Plan plan;
  const std::uint64_t g = x.request(0);
  EXPECT_EQ(x.cancel(0, g), 0u);
  // Cancelling twice is no error: the value found already carries the cancelled flag, which
  // worker_poll passes over.
  EXPECT_EQ(x.cancel(0, g), 0u);
  EXPECT_EQ(x.worker_poll(factory, &plan), 0u);
  EXPECT_TRUE(plan.seen.empty());
}

TEST_F(AmpExchange, RefusedResourcesAreReportedFailed) {
  struct Case {
    const char* what;
    void (*change)(Plan&);
    std::uint32_t result;
  };
  const Case cases[] = {
      {"other rate", [](Plan& p) { p.rate = 44100; }, 4},
      {"other latency", [](Plan& p) { p.latency = 80; }, 4},
      {"availability 3", [](Plan& p) { p.availability = 3; }, 4},
      {"zero digest", [](Plan& p) { p.zero_digest = true; }, 4},
      {"no resource", [](Plan& p) { p.fail = true; }, 4},
      {"factory throws", [](Plan& p) { p.throw_error = true; }, 4},
      {"inert is fine", [](Plan& p) { p.availability = 2; }, 2},
  };
  // Each case gets a fresh exchange, so last_failed and stage show that case alone. A refusal
  // returns the stage to idle; the inert resource stays prepared and is deleted by the exchange's
  // destructor.
  for (const Case& c : cases) {
    PreparedExchange x(48000, 79, true);
    Plan plan;
    c.change(plan);
    const std::uint64_t g = x.request(5);
    EXPECT_EQ(x.worker_poll(factory, &plan), c.result) << c.what;
    EXPECT_EQ(x.last_failed(5), c.result == 4 ? g : 0u) << c.what;
    EXPECT_EQ(x.stage(), c.result == 4 ? 0u : 2u) << c.what;
  }
}

TEST_F(AmpExchange, SupersededDuringPreparation) {
  PreparedExchange x(48000, 79, true);
  Plan plan;
  plan.supersede = &x;
  x.request(1);
  // Generation 1 is built and dropped because the factory asked for generation 2 meanwhile.
  // Without clearing supersede, the next poll would outdate itself in the same way.
  EXPECT_EQ(x.worker_poll(factory, &plan), 3u);
  plan.supersede = nullptr;
  EXPECT_EQ(x.worker_poll(factory, &plan), 2u);  // the newer generation
  EXPECT_EQ(plan.seen.back(), 2u);
}

TEST_F(AmpExchange, ClaimWaitsForItsSlotAndAllowance) {
  PreparedExchange x(48000, 79, true);
  Plan plan;
  const std::uint64_t g = x.request(3);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  // Two reasons to wait take turns: first the claim isn't allowed, then the period covers slot 0
  // instead of 3. Both leave the resource prepared.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(x.audio_begin(128, 1u << 3, nullptr, nullptr, false));
    ASSERT_TRUE(x.audio_finish(128));
    ASSERT_TRUE(x.audio_begin(128, 1u << 0, nullptr, nullptr, true));
    ASSERT_TRUE(x.audio_finish(128));
  }
  EXPECT_EQ(x.stage(), 2u);
  EXPECT_EQ(x.cancel(3, g + 100), 2u);

  // 513 frames exceed the limit of 512. The refusal opens no period, so the next call can succeed.
  EXPECT_FALSE(x.audio_begin(513, 1u << 3, nullptr, nullptr, true));
  ASSERT_TRUE(x.audio_begin(64, 1u << 3, nullptr, nullptr, true));
  EXPECT_FALSE(x.audio_begin(64, 1u << 3, nullptr, nullptr, true));  // period already open
  EXPECT_EQ(x.stage(), 3u);  // claimed, cross-fading (always)
  // A wrong frame count leaves the period open; it closes only with the 64 frames it was opened
  // with.
  EXPECT_FALSE(x.audio_finish(32));
  EXPECT_FALSE(x.audio_finish(0));  // still open
  EXPECT_TRUE(x.audio_finish(64));
  EXPECT_TRUE(x.audio_finish(0));
}

TEST_F(AmpExchange, ClaimCheckRefusalKeepsTheSlot) {
  PreparedExchange x(48000, 79, true);
  Plan plan;
  const std::uint64_t g = x.request(0);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  auto refuse = [](void*, std::uint32_t, const PreparedResource*, const PreparedResource*) noexcept {
    return false;
  };
  // The check runs before the claim, so working_ is untouched and applied stays 0. The refused
  // resource is only retired, which keeps it alive until the worker polls.
  ASSERT_TRUE(x.audio_begin(64, 1, refuse, nullptr, true));
  ASSERT_TRUE(x.audio_finish(64));
  EXPECT_EQ(x.stage(), 4u);
  EXPECT_EQ(x.last_failed(0), g);
  EXPECT_EQ(applied(x, 0).applied, 0u);
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_EQ(x.worker_poll(factory, &plan), 0u);  // destroys the refused one; g was attempted
  EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(AmpExchange, CrossfadeLengthsAtFortyEightKilohertz) {
  PreparedExchange x(48000, 79, true);
  Plan plan;
  x.request(0);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  // Periods of a single frame let the fade length be counted exactly. This first one is the 1 in
  // the sums below; with 64 frames the 559 would round up to 576.
  ASSERT_TRUE(x.audio_begin(1, 1, nullptr, nullptr, true));
  const auto view = x.audio_view(0);
  EXPECT_TRUE(view.fading);
  EXPECT_EQ(view.old, nullptr);
  EXPECT_NE(view.current, nullptr);
  EXPECT_EQ(view.length, 480u);
  EXPECT_EQ(view.offset, 79u);
  EXPECT_TRUE(applied(x, 0).fading);
  ASSERT_TRUE(x.audio_finish(1));
  EXPECT_EQ(1 + run_periods(x, 1, 1), 79 + 480);  // into a ready resource
  // The slot had no old resource, yet the fade still ends in retired, with a null one for the
  // worker to delete.
  EXPECT_EQ(x.stage(), 4u);
  EXPECT_EQ(applied(x, 0).settled, 1u);
  EXPECT_FALSE(applied(x, 0).fading);

  plan.availability = 2;
  x.request(0);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);  // also retires the empty predecessor
  ASSERT_TRUE(x.audio_begin(1, 1, nullptr, nullptr, true));
  ASSERT_TRUE(x.audio_finish(1));
  // Availability 2 starts without the latency offset, so 480 frames are enough.
  EXPECT_EQ(1 + run_periods(x, 1, 1), 480);  // into an inert resource
  EXPECT_EQ(applied(x, 0).availability, 2u);
}

TEST_F(AmpExchange, ResetCompletesFadeAndFaultsPublishOnce) {
  // Without crossfade_always the first resource goes straight into the empty slot, while the
  // second finds one there and has to fade.
  PreparedExchange x(48000, 0, false);
  Plan plan;
  plan.latency = 0;
  x.request(4);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  ASSERT_TRUE(x.audio_begin(32, 1u << 4, nullptr, nullptr, true));
  ASSERT_TRUE(x.audio_finish(32));
  const auto* first = x.audio_view(4).current;

  x.audio_fault(4);
  EXPECT_TRUE(applied(x, 4).faulted);
  x.audio_fault(4);
  EXPECT_TRUE(x.audio_view(4).faulted);

  x.request(4);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  ASSERT_TRUE(x.audio_begin(32, 1u << 4, nullptr, nullptr, true));
  EXPECT_EQ(x.stage(), 3u);  // an active resource exists: cross-fade
  // The claim clears the fault left by the old resource.
  EXPECT_FALSE(applied(x, 4).faulted);
  EXPECT_EQ(x.audio_view(4).old, first);
  // Reset ends the fade inside an open period, and audio_finish must still accept the 32 frames to
  // close it.
  x.audio_reset(4);
  EXPECT_EQ(x.stage(), 4u);
  EXPECT_EQ(applied(x, 4).settled, 2u);
  EXPECT_EQ(g_alive.load(), 2);  // the old one waits for the worker
  ASSERT_TRUE(x.audio_finish(32));
  EXPECT_EQ(x.worker_poll(factory, &plan), 0u);
  EXPECT_EQ(g_alive.load(), 1);
}

// Settling between periods lets the worker prepare the newest request at
// once: a cross-fade under way completes, a superseded prepared resource is
// dropped, a prepared one still desired stays for the next period, and
// nothing moves inside a period.
TEST_F(AmpExchange, SettleFinishesTheHandOverUnderWay) {
  PreparedExchange x(48000, 0, true);
  Plan plan;
  plan.latency = 0;
  x.request(2);
  ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
  x.audio_settle();
  EXPECT_EQ(x.stage(), 2u);  // still desired: the next period takes it

  ASSERT_TRUE(x.audio_begin(32, 1u << 2, nullptr, nullptr, true));
  ASSERT_EQ(x.stage(), 3u);
  x.audio_settle();
  EXPECT_EQ(x.stage(), 3u);  // inside a period
  ASSERT_TRUE(x.audio_finish(32));
  x.request(2);
  EXPECT_EQ(x.worker_poll(factory, &plan), 1u);  // the cross-fade holds it back
  x.audio_settle();
  EXPECT_EQ(x.stage(), 4u);
  EXPECT_EQ(applied(x, 2).settled, 1u);
  EXPECT_FALSE(applied(x, 2).fading);
  EXPECT_EQ(x.worker_poll(factory, &plan), 2u);  // generation 2, prepared now

  x.request(2);  // supersedes the prepared generation 2
  EXPECT_EQ(x.worker_poll(factory, &plan), 1u);
  x.audio_settle();
  EXPECT_EQ(x.stage(), 4u);
  EXPECT_EQ(x.worker_poll(factory, &plan), 2u);
  ASSERT_TRUE(x.audio_begin(32, 1u << 2, nullptr, nullptr, true));
  // Generation 2 was prepared but never applied, so the published state goes from 1 to 3.
  EXPECT_EQ(applied(x, 2).applied, 3u);
  ASSERT_TRUE(x.audio_finish(32));
  x.audio_settle();
  EXPECT_EQ(x.worker_poll(factory, &plan), 0u);
  EXPECT_EQ(plan.seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

// Worker, audio and control threads race; the audio thread must never
// destroy a resource, generations applied must only grow, and nothing leaks.
TEST_F(AmpExchange, ThreeThreadsNeverFreeOnTheAudioThread) {
  g_bad_deletes = 0;
  {
    PreparedExchange x(44100, 264, true);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> worst_order{0};
    std::thread audio([&] {
      g_forbidden_deleter = std::this_thread::get_id();
      std::uint64_t last_applied[kSlotCount] = {};
      while (!stop.load(std::memory_order_relaxed)) {
        x.audio_begin(64, 0x0003, nullptr, nullptr, true);
        for (std::uint32_t slot = 0; slot < 2; ++slot) {
          const auto view = x.audio_view(slot);
          if (view.current) {
            const auto g = static_cast<const TestResource*>(view.current)->generation;
            if (g < last_applied[slot]) worst_order = g;
            last_applied[slot] = g;
          }
        }
        x.audio_finish(64);
      }
    });
    std::thread worker([&] {
      Plan plan;
      while (!stop.load(std::memory_order_relaxed)) {
        plan.availability = plan.seen.size() % 3 == 0 ? 2 : 1;
        x.worker_poll(factory, &plan);
        plan.seen.clear();
      }
    });
    for (int i = 0; i < 3000; ++i) {
      const std::uint64_t g = x.request(i % 2);
      if (i % 7 == 0) x.cancel(i % 2, g);
      AppliedState s;
      (void)x.read_applied(i % 2, s);
      if (i % 100 == 0) std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    audio.join();
    worker.join();
    EXPECT_EQ(worst_order.load(), 0u);
  }
  g_forbidden_deleter = std::thread::id{};
  EXPECT_EQ(g_bad_deletes.load(), 0);
}

TEST_F(AmpExchange, AudioSideNeitherAllocatesNorFrees) {
  // One fade into a ready resource is 394 + 960 = 1354 frames, which takes six blocks of 256, well
  // within the limit of 20.
  PreparedExchange x(96000, 394, true);
  Plan plan;
  plan.rate = 96000;
  plan.latency = 394;
  auto check = [](void*, std::uint32_t, const PreparedResource*, const PreparedResource* next) noexcept {
    return next->availability != 2;
  };
  std::uint32_t handovers = 0;
  for (int round = 0; round < 6; ++round) {
    plan.availability = round == 3 ? 2 : 1;  // round 3 is refused by the check
    x.request(round % 2);
    ASSERT_EQ(x.worker_poll(factory, &plan), 2u);
    // Declared after worker_poll, so the worker's own allocations and deletes stay out of the
    // counts.
    const zendri::test::AllocTrap heap;
    bool fault = true;
    for (int block = 0; block < 20 && x.stage() != 4; ++block) {
      x.audio_begin(256, 0x3, check, nullptr, true);
      const auto view = x.audio_view(round % 2);
      if (view.fading && fault) {
        // One fault is raised in mid-fade, so that publishing it is measured too.
        x.audio_fault(round % 2);
        fault = false;
      }
      x.audio_finish(256);
      // By now the sixth period has ended the fade, so this reset only clears the fault and
      // publishes.
      if (block == 5 && round == 5) x.audio_reset(round % 2);
    }
    EXPECT_EQ(heap.count(), 0u) << "round " << round;
    EXPECT_EQ(heap.releases(), 0u) << "round " << round;
    handovers += x.stage() == 4;
  }
  EXPECT_EQ(handovers, 6u);  // five completed hand-overs and one refusal, all retired
  // Generations run across both slots: round 3 asks for slot 1 and gets generation 4, which the
  // check refuses.
  EXPECT_EQ(x.last_failed(1), 4u);
}

TEST(AmpPreparation, MutexIsOneRecursiveInstance) {
  // Locking twice on one thread works only because the mutex is recursive; code holding it may
  // call code that takes it again.
  auto& a = loading_detail::preparation_mutex();
  std::lock_guard<std::recursive_mutex> first(a);
  std::lock_guard<std::recursive_mutex> again(loading_detail::preparation_mutex());
  EXPECT_EQ(&a, &loading_detail::preparation_mutex());
}

}  // namespace
}  // namespace zendri::amp
