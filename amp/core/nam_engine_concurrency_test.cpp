// The fault latch is written by the audio thread inside process() and read by
// control threads through faulted(): that read must be race-free while blocks
// run, fault and are reset.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "amp/core/nam_engine.h"
#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;

TEST(NamEngineConcurrency, TheFaultLatchIsReadWhileBlocksRun) {
  ts::TempDir dir;
  ts::command_output("/usr/bin/python3 " + (ts::source_root() / "tools" / "zabank.py").string() + " model lstm_1x16 -o " +
          (dir / "m.nam").string());
  const std::vector<std::uint8_t> bytes = ts::read_bytes(dir / "m.nam");
  NamEngine engine;
  ASSERT_EQ(engine.prepare(bytes, sha256(bytes), NamSpec{}), NamLoadResult::prepared);

  std::atomic<bool> done{false};
  std::atomic<int> seen_faulted{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) seen_faulted += engine.faulted() ? 1 : 0;
  });
  std::vector<float> in(128, 0.1f), out(128);
  int faults = 0;
  for (int block = 0; block < 2000; ++block) {
    in[10] = block % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.1f;
    faults += engine.process(in, out, 64) == NamEngine::faulted_status;
    if (block % 3 == 2) engine.reset_realtime();
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GT(faults, 600);
  engine.reset_realtime();
  EXPECT_FALSE(engine.faulted());
}

}  // namespace
}  // namespace zendri::amp
