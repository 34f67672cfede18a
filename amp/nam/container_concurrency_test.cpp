// Size switches from a control thread while the processing thread runs
// blocks: each block runs whole on one submodel, and no submodel is reset
// while a block runs on it (run under ThreadSanitizer too).
#include <thread>

#include <gtest/gtest.h>

#include "amp/nam/container.h"
#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using nlohmann::json;

TEST(ContainerConcurrencyTest, SwitchesLandBetweenBlocksAndNeverResetARunningSubmodel) {
  json submodels = json::array();
  const double max_values[] = {0.25, 0.5, 1.0};
  for (int i = 0; i < 3; ++i)
    submodels.push_back(
        {{"max_value", max_values[i]},
         {"model",
          {{"version", "0.7.0"}, {"architecture", "TestProbe"}, {"config", {{"gain", i + 1.0}, {"work", 20}}},
           {"weights", json::array()}}}});
  auto model = get_dsp(json{{"version", "0.7.0"},
                            {"architecture", "SlimmableContainer"},
                            {"config", {{"submodels", submodels}}},
                            {"weights", json::array()}});
  auto& c = dynamic_cast<container::ContainerModel&>(*model);
  model->Reset(48000.0, 64);

  std::atomic<bool> stop{false};
  std::atomic<int> mixed_blocks{0};
  std::atomic<int64_t> blocks{0};
  std::thread audio([&] {
    std::vector<float> in(64, 1.0f), out(64, 0.0f);
    float* ip = in.data();
    float* op = out.data();
    while (!stop.load(std::memory_order_acquire)) {
      model->process(&ip, &op, 64);
      for (float v : out)
        if (v != out[0] || !(v == 1.0f || v == 2.0f || v == 3.0f)) {
          ++mixed_blocks;
          break;
        }
      ++blocks;
    }
  });
  // Back and forth, so that a switch often returns to the submodel whose
  // last block is still running.
  const double sizes[] = {0.1, 0.9, 0.1, 0.3, 0.9, 0.3, 0.1};
  for (int i = 0; i < 3000; ++i) {
    c.SetSlimmableSize(sizes[i % 7]);
    if (i % 64 == 0)
      while (blocks.load() < i / 64) std::this_thread::yield();
  }
  stop = true;
  audio.join();

  EXPECT_EQ(mixed_blocks, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    auto& probe = dynamic_cast<test::ProbeModel&>(*c.GetSubmodels()[i].model);
    EXPECT_EQ(probe.overlaps, 0) << i;
    EXPECT_GT(probe.resets, 0) << i;
  }
}

}  // namespace
}  // namespace nam
