// The host's threads and the audio thread share the runtime host without
// locks: host writes, editor edits, sound loads and value reads run while the
// audio thread renders blocks with timed changes. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/synth/processor.h"
#include "adapters/synth/processor_test_seam.h"
#include "tests/support/scoped_threads.h"

namespace zendri_synth::formats {
namespace {

// Plug-in states whose parameter 1 is -10, -15, -20 and so on.
std::vector<std::vector<uint8_t>> states_with_levels(int count) {
  std::vector<std::vector<uint8_t>> states;
  for (int k = 0; k < count; ++k) {
    Processor source;
    EXPECT_TRUE(source.cache(1, -10.0 - 5.0 * k));
    states.push_back(source.save());
  }
  return states;
}

TEST(ProcessorConcurrency, HostWritesEditsLoadsAndReadsBesideTheAudioThread) {
  auto p = std::make_unique<Processor>();
  ASSERT_TRUE(p->activate(48000.0, 128));
  state::Patch patch{};
  ASSERT_EQ(state::decode_patch(p->patch(), patch), 0);
  std::vector<std::vector<uint8_t>> sounds(2);
  for (int k = 0; k < 2; ++k) {
    patch.values[0] = -10.0 - k;
    ASSERT_EQ(state::encode_patch(patch, sounds[k]), 0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  zendri::test::ScopedThreads audio([&] { done.store(true, std::memory_order_release); });
  audio.start([&] {
    std::vector<float> left(128), right(128);
    for (int b = 0; !done.load(std::memory_order_acquire); ++b) {
      p->begin(128);
      p->parameter(b % 128, 2, (b % 20) / 20.0);
      if (b % 7 == 0) p->parameter(0, kBypassId, (b / 7) % 2);
      p->process(left.data(), right.data(), nullptr, nullptr, nullptr);
      if (b % 5 == 0) p->flush_parameter(1282, 0.5);
      blocks.fetch_add(1, std::memory_order_release);
    }
  });
  int loads = 0;
  for (int i = 0; i < 3000 || blocks.load(std::memory_order_acquire) < 300; ++i) {
    p->cache(1284, (i % 10) / 10.0);
    uint64_t serial = 0;
    p->control_parameter(1026, 200.0 + i % 1000, &serial);
    const std::array<double, kSynthParameters> values = p->snapshot_values();
    for (double v : values) ASSERT_TRUE(std::isfinite(v));
    const double ducking = p->value(kDuckingGainId);
    ASSERT_TRUE(ducking >= 0.0 && ducking <= 1.0);
    if (i % 100 == 0 && p->load_patch(sounds[loads % 2], nullptr, nullptr)) ++loads;
    if (i % 50 == 0) p->service();
  }
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_GT(loads, 0);
  p->deactivate();
  EXPECT_TRUE(std::isfinite(p->value(1)));
}

// Host restores come faster than the runtime takes sounds, so most are held
// and landed by the hold's retry thread while the host goes on calling and
// the audio thread renders. Every save returns the last accepted state, and
// the last one is what plays in the end.
TEST(ProcessorConcurrency, HeldRestoresLandBesideTheHostAndTheAudioThread) {
  const std::vector<std::vector<uint8_t>> states = states_with_levels(3);
  auto p = std::make_unique<Processor>();
  ASSERT_TRUE(p->activate(48000.0, 128));
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  // A block that meets a restore cutting a sound change short is silent and
  // counted, never half-rendered.
  uint64_t refused = 0, loud_refusals = 0;
  zendri::test::ScopedThreads audio([&] { done.store(true, std::memory_order_release); });
  audio.start([&] {
    std::vector<float> left(128), right(128);
    while (!done.load(std::memory_order_acquire)) {
      std::fill(left.begin(), left.end(), 1.0f);
      p->begin(128);
      if (p->process(left.data(), right.data(), nullptr, nullptr, nullptr) == ZS_STATUS_BUSY) {
        ++refused;
        if (left[0] != 0.0f || left[127] != 0.0f) ++loud_refusals;
      }
      blocks.fetch_add(1, std::memory_order_release);
    }
  });
  size_t last = 0;
  for (int i = 0; i < 400 || blocks.load(std::memory_order_acquire) < 200; ++i) {
    const size_t k = static_cast<size_t>(i) % states.size();
    ASSERT_TRUE(p->load(states[k]));
    last = k;
    ASSERT_EQ(p->save(), states[last]) << i;
    ASSERT_TRUE(std::isfinite(p->value(1)));
    if (i % 8 == 0) std::this_thread::yield();
  }
  // The last one lands once the runtime is free again.
  for (int wait = 0; wait < 60000 && p->value(1) != -10.0 - 5.0 * last; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(refused, p->refused_blocks.load());
  EXPECT_EQ(loud_refusals, 0u);
  EXPECT_EQ(p->value(1), -10.0 - 5.0 * last);
  EXPECT_EQ(p->save(), states[last]);
  p->deactivate();
  EXPECT_EQ(p->value(1), -10.0 - 5.0 * last);
}

// The host's automation in a block given while a host state is held (a sound
// change still fading, a block running): it is the later word and plays and
// is saved once the state is in. Automation still waiting behind one state
// when a newer state comes is older than that one and never plays over it.
// The audio thread renders only the blocks the test asks for, so every case
// reaches the held state whatever the machine's load: a state given while
// the runtime still waits to adopt the one before, with the runtime taken
// as a block takes it, cannot land at once.
TEST(ProcessorConcurrency, AutomationAfterAHeldStatePlaysOnceItLands) {
  const std::vector<std::vector<uint8_t>> states = states_with_levels(3);
  const auto level = [](size_t k) { return -10.0 - 5.0 * static_cast<double>(k); };
  const auto saved_value = [](const std::vector<uint8_t>& bytes) {
    std::span<const uint8_t> sound;
    bool bypass = false;
    state::Patch patch{};
    if (!unwrap_state(bytes, sound, bypass) || state::decode_patch(sound, patch) != 0) return 999.0;
    return patch.values[0];
  };
  // The runtime's crossfade of 20 ms at 48 kHz, in blocks, and the blocks
  // after it that adopt the next sound and play what waited behind it.
  constexpr int kFadeBlocks = (960 + 127) / 128;
  constexpr int kLandingBlocks = kFadeBlocks + 3;
  auto p = std::make_unique<Processor>();
  ASSERT_TRUE(p->activate(48000.0, 128));
  std::mutex m;
  std::condition_variable cv;
  int asked = 0, rendered = 0;
  double automate = 0.0;
  bool done = false;
  zendri::test::ScopedThreads audio([&] {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  audio.start([&] {
    std::vector<float> left(128), right(128);
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return done || rendered < asked; });
      if (done) return;
      const double x = std::exchange(automate, 0.0);
      lock.unlock();
      p->begin(128);
      if (x != 0.0) p->parameter(0, 1, x);
      p->process(left.data(), right.data(), nullptr, nullptr, nullptr);
      lock.lock();
      ++rendered;
      cv.notify_all();
    }
  });
  // Renders `blocks` blocks, the first with the automation `x` when given,
  // and returns once the audio thread is between blocks again.
  const auto render = [&](int blocks, double x = 0.0) {
    std::unique_lock lock(m);
    automate = x;
    asked += blocks;
    cv.notify_all();
    cv.wait(lock, [&] { return rendered == asked; });
  };
  const uint64_t refused_before = p->refused_blocks.load();
  for (int held = 1; held <= 6; ++held) {
    SCOPED_TRACE(held);
    const size_t k = static_cast<size_t>(held) % 2;
    // A sound the runtime adopts at its next block, then this case's state
    // while the runtime is taken: it is held, not cut in.
    ASSERT_TRUE(p->load(states[1 - k]));
    ProcessorTestSeam::hold_runtime(*p);
    const bool loaded = p->load(states[k]);
    ProcessorTestSeam::free_runtime(*p);
    ASSERT_TRUE(loaded);
    ASSERT_NE(p->value(1), level(k)) << "the state landed at once";
    const double x = -30.0 - held;
    render(1, x);
    const uint64_t superseded = p->values_superseded();
    ASSERT_EQ(p->values_waiting(), 1u) << "the automation did not wait behind the held state";
    if (held % 2 == 0) {
      // A newer state right after: the automation kept behind the older one
      // goes with it.
      ASSERT_TRUE(p->load(states[2]));
      render(kLandingBlocks);
      EXPECT_EQ(p->values_superseded(), superseded + 1);
      EXPECT_EQ(p->values_waiting(), 0u);
      EXPECT_EQ(p->value(1), level(2)) << "automation older than the state played over it";
      EXPECT_EQ(saved_value(p->save()), level(2));
      continue;
    }
    // Saved on top of the held state; the save, a host call between blocks,
    // also sends the state on, so it lands within the blocks counted here.
    EXPECT_EQ(saved_value(p->save()), x);
    for (int b = 0; b < kLandingBlocks && p->value(1) != x; ++b) render(1);
    EXPECT_EQ(p->value(1), x) << "the held state took back the automation given after it";
    EXPECT_EQ(p->values_waiting(), 0u);
    EXPECT_EQ(saved_value(p->save()), x);
  }
  EXPECT_EQ(p->refused_blocks.load(), refused_before);
  audio.stop_and_join();
  p->deactivate();
}

// An offline bounce: blocks back to back, as fast as they render. A host
// state given meanwhile (often while a block runs, or while the crossfade to
// the state before is under way) is taken by the first block that can adopt
// it, and the host's automation given after the state plays in the block
// after that: a wait counted in blocks whatever the block rate, never the
// hold's retry period, and the state never takes the automation back.
TEST(ProcessorConcurrency, OfflineAutomationBehindAHeldStateWaitsOnlyForTheBlockThatTakesIt) {
  const std::vector<std::vector<uint8_t>> states = states_with_levels(2);
  constexpr uint32_t kFrames = 64;
  // The runtime's crossfade of 20 ms at 48 kHz, in blocks.
  constexpr long kFadeBlocks = (960 + kFrames - 1) / kFrames;
  auto p = std::make_unique<Processor>();
  ASSERT_TRUE(p->activate(48000.0, kFrames));
  std::atomic<bool> done{false};
  std::atomic<double> automate{0.0}, given{0.0};
  std::atomic<long> waited_for{0};
  zendri::test::ScopedThreads audio([&] { done.store(true, std::memory_order_release); });
  audio.start([&] {
    std::vector<float> left(kFrames), right(kFrames);
    double last = 0.0;
    long waited = 0;
    while (!done.load(std::memory_order_acquire)) {
      p->begin(kFrames);
      const double x = automate.load(std::memory_order_acquire);
      if (x != 0.0) p->parameter(0, 1, x);
      p->process(left.data(), right.data(), nullptr, nullptr, nullptr);
      if (x == 0.0 || x == last) continue;
      if (p->values_waiting() > 0 || p->handed_on()) {
        ++waited;
        continue;
      }
      waited_for.store(waited, std::memory_order_relaxed);
      waited = 0;
      last = x;
      given.store(x, std::memory_order_release);
    }
  });
  const auto wait_for = [&](const std::function<bool()>& done_waiting) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Once seen is enough: a value read while a block publishes may show the
    // host's side for that read.
    bool seen = false;
    while (!(seen = done_waiting()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return seen;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(p->load(states[static_cast<size_t>(round) % 2]));
    const double x = -20.0 - 0.25 * round;  // a new value each round, all in range
    automate.store(x, std::memory_order_release);
    ASSERT_TRUE(wait_for([&] { return given.load(std::memory_order_acquire) == x; }));
    // The crossfade to the state before may still run: the state waits for
    // its end, one block takes it, and the next plays the automation.
    EXPECT_LE(waited_for.load(std::memory_order_relaxed), kFadeBlocks + 2);
    ASSERT_TRUE(wait_for([&] { return p->value(1) == x; })) << "the state took the automation back";
  }
  done.store(true, std::memory_order_release);
  audio.join();
  p->deactivate();
}

}  // namespace
}  // namespace zendri_synth::formats
