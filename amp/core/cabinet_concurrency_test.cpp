// The cabinet rebuilt for a "reset" command while the audio thread plays the
// one it is rebuilt from. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "amp/core/cabinet.h"
#include "amp/core/digest.h"
#include "amp/core/wav_builder_test_support.h"
#include "tests/support/scoped_threads.h"

namespace zendri::amp {
namespace {

// A "reset" command rebuilds the cabinet from the one the audio thread is
// playing: the copy reads only what was prepared, never what the playing
// filter writes, and starts exactly as a newly prepared cabinet does.
TEST(Cabinet, PrepareResetWhileTheSourcePlays) {
  const auto file = testing_support::float_wav(testing_support::random_ir(20000, 9), 2, 48000);
  Cabinet playing, reference;
  ASSERT_EQ(playing.prepare(file, sha256(file), 48000), 0u);
  ASSERT_EQ(reference.prepare(file, sha256(file), 48000), 0u);
  std::vector<float> in(256), expected(512), out(512);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.03 * i));
  ASSERT_EQ(reference.process(in, expected, 256), 0u);

  std::atomic<bool> done{false};
  zendri::test::ScopedThreads audio([&] { done = true; });
  audio.start([&] {
    std::vector<float> block(512, 0.5f), rendered(1024);
    block[7] = std::nanf("");  // the playing cabinet also faults now and then
    for (std::uint32_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
      playing.process(block, rendered, 1 + n % 512);
      if (n % 64 == 0) playing.reset();
    }
  });
  for (int round = 0; round < 20; ++round) {
    Cabinet copy;
    ASSERT_EQ(copy.prepare_reset(playing), 0u);
    EXPECT_FALSE(copy.faulted());
    ASSERT_EQ(copy.process(in, out, 256), 0u);
    EXPECT_EQ(out, expected) << round;
  }
  done = true;
  audio.join();
}

}  // namespace
}  // namespace zendri::amp
