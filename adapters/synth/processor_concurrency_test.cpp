// The host's threads and the audio thread share the runtime host without
// locks: host writes, editor edits, sound loads and value reads run while the
// audio thread renders blocks with timed changes. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "adapters/synth/processor.h"

namespace zendri_synth::formats {
namespace {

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
  std::thread audio([&] {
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

}  // namespace
}  // namespace zendri_synth::formats
