// Width changes staged from a control thread while the processing thread
// runs blocks (run under ThreadSanitizer too): every block runs whole on one
// model, the processing thread never allocates, and the last request wins.
#include <thread>

#include <gtest/gtest.h>

#include "amp/nam/slimmable_wavenet.h"
#include "amp/nam/model_test_support.h"
#include "amp/nam/wavenet_config.h"

namespace nam {
namespace {

using nlohmann::json;

// The main thread acts as the control thread and starts the processing thread after Reset, so
// blocks of 64 frames match the buffer size the model was set up for.
TEST(SlimmableWavenetConcurrencyTest, StagedWidthsAreTakenOverBetweenBlocks) {
  const json config = {
      {"layers",
       {{{"input_size", 1}, {"condition_size", 1}, {"head_size", 1}, {"channels", 8}, {"kernel_size", 3},
         {"dilations", {1, 2, 4}}, {"activation", "Tanh"}, {"gated", false}, {"head_bias", true},
         {"slimmable", {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {2, 4, 8}}}}}}}}},
      {"head", nullptr},
      {"head_scale", 0.5}};
  // Weights in order: 8 for the input, then per dilation 192 for the convolution, 8 bias, 8
  // condition, 64 + 8 for the one-tap layer, then 8 + 1 for the head and one last scalar: 858.
  const std::size_t count = 8 + 3 * (8 * 8 * 3 + 8 + 8 + 64 + 8) + 8 + 1 + 1;
  auto model = wavenet::create_config(config, 48000.0)->create(test::random_floats(count, 1, -0.3f, 0.3f), 48000.0);
  auto& s = dynamic_cast<slimmable_wavenet::SlimmableWavenet&>(*model);
  model->SetPrewarmOnReset(false);
  model->Reset(48000.0, 64);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> blocks{0};
  std::atomic<uint64_t> allocations{0};
  std::thread audio([&] {
    std::vector<float> in = test::random_floats(64, 2), out(64);
    float* ip = in.data();
    float* op = out.data();
    while (!stop.load(std::memory_order_acquire)) {
      test::AllocationCounter counter;
      model->process(&ip, &op, 64);
      // Added before the block is counted, and on this thread, because the counter reads a
      // thread-local total.
      allocations += counter.count();
      ++blocks;
    }
  });
  // With three allowed widths, 0.0 gives 2 channels, 0.5 gives 4, and both 0.9 and 1.0 give 8, so
  // one step repeats a width.
  const double sizes[] = {0.0, 0.5, 1.0, 0.5, 0.0, 1.0, 0.9};
  for (int i = 0; i < 300; ++i) {
    s.SetSlimmableSize(sizes[i % 7]);
    while (blocks.load() < i) std::this_thread::yield();
  }
  s.SetSlimmableSize(0.4);
  // A block already running may end as seen + 1 on the old model; the one after it starts with the
  // request staged.
  const int64_t seen = blocks.load();
  while (blocks.load() < seen + 2) std::this_thread::yield();
  stop = true;
  audio.join();
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(s.GetCurrentChannels(), (std::vector<int>{4}));
}

}  // namespace
}  // namespace nam
