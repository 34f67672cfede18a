// The worker prepares and retires while the audio thread hands over and a
// control thread requests and reads: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "amp/core/amp_runtime.h"
#include "amp/core/asset_test_support.h"
#include "amp/core/zabank_fixture.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;

// The worker and audio threads loop until told to stop while this thread makes twelve requests,
// alternating between two slots. The final check compares each slot's settled generation with the
// last one it was given.
TEST(RuntimeThreads, RequestsPrepareAndHandOverWhileAudioRuns) {
  ts::TempDir dir;
  ASSERT_TRUE(ts::write_zabank_models(dir.path(), {{"a2_lite", "models/a.nam"}}));
  StateDocument document;
  document.state = new_instance(InstanceId{1}, 1);
  document.state.model = ts::reference_to(ts::read_bytes(dir / "models" / "a.nam"), 2, "models/a.nam", true);
  // Index 10 is the cabinet switch. This test gives the document a model but no impulse response,
  // and a sound without a cabinet is refused at the hand-over while this value is nonzero.
  document.state.values[10] = 0.0f;
  const AssetRoots roots{{}, dir.path()};

  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      runtime.worker_poll();
      std::this_thread::yield();
    }
  });
  std::thread audio([&] {
    std::vector<float> in(1024), out(1024);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * static_cast<float>(std::sin(0.01 * i));
    while (!done.load()) {
      RuntimeBlock blocks[2];
      // Both slots may share these buffers because process() finishes one block before the next,
      // and the output is never examined. At 128 frames a block uses 256 of the 1024 floats.
      for (std::uint32_t s = 0; s < 2; ++s) {
        blocks[s].slot = s;
        blocks[s].input = in;
        blocks[s].output = out;
      }
      runtime.process(blocks, 128, true);
    }
  });
  std::uint64_t last[2] = {0, 0};
  for (int round = 0; round < 12; ++round) {
    const std::uint32_t slot = round % 2;
    document.state.values[1] = -0.5f * static_cast<float>(round);
    // Rounds 4 and 9 remove, so slot 0 and slot 1 each get one removal among their applies.
    const std::uint64_t g = round % 5 == 4 ? runtime.remove(slot)
                                          : runtime.request(slot, document, roots, RestorePolicy::strict, true);
    // A zero leaves the earlier generation as the one to wait for.
    if (g) last[slot] = g;
    AppliedState applied;
    AppliedParameters parameters;
    MeterSnapshot meters;
    StateDocument read;
    for (int i = 0; i < 50; ++i) {
      (void)runtime.read_applied(slot, applied);
      (void)runtime.read_parameters(slot, parameters);
      (void)runtime.read_meters(slot, meters);
      (void)runtime.read_state(slot, read);
      runtime.last_failure(slot);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Every last request settles. Preparing a model under a thread checker on
  // a loaded machine takes seconds: the deadline only bounds a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (std::uint32_t slot = 0; slot < 2; ++slot) {
    AppliedState applied;
    while (!(runtime.read_applied(slot, applied) && applied.settled == last[slot]) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(applied.settled, last[slot]) << slot;
  }
  // The threads must run until both waits end, since settling depends on them.
  done = true;
  worker.join();
  audio.join();
}

}  // namespace
}  // namespace zendri::amp
