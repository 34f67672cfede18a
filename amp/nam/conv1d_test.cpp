/*
 * Compares the convolution with a separately run reference, with its own stateless form and with
 * values worked by hand. For the reference test, each case writes its weights and input to a
 * scratch directory and adds an entry to job.json. The reference then runs once for the whole job,
 * and its .out files are compared with the results kept in memory. The other tests cover
 * allocation, refused shapes, argument order and the cached prewarm state.
 */
#include "amp/nam/conv1d.h"

#include <random>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

struct ConvCase {
  int in, out, kernel, dilation, groups;
  bool bias;
  // The expected count is kernel x out x in / groups, plus out with a bias. The 4-to-6 case with
  // two groups gives 3 x 6 x 4 / 2 + 6 = 42.
  int64_t weights;
  int max_block;
};

// Shapes of the capture layouts (3 and 8 channels, kernel 6 and 15, wide
// dilations, the 16-tap head), a grouped and a depthwise one.
const ConvCase kCases[] = {
    {3, 3, 6, 7, 1, true, 57, 64},     {8, 8, 6, 41, 1, true, 392, 128}, {8, 8, 15, 13, 1, false, 960, 33},
    {8, 1, 16, 1, 1, true, 129, 17},   {4, 6, 3, 2, 2, true, 42, 20},    {5, 5, 4, 3, 5, true, 25, 9},
    {2, 3, 2, 4, 1, false, 12, 1},
};

TEST(Conv1DTest, MatchesNumpyAcrossIrregularBlocks) {
  test::ScratchDir dir;
  nlohmann::json job = nlohmann::json::array();
  std::vector<Eigen::MatrixXf> results, stateless;
  const int frames = 900;
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    Conv1D conv(c.in, c.out, c.kernel, c.bias, c.dilation, c.groups);
    ASSERT_EQ(conv.get_num_weights(), c.weights) << n;
    // Depthwise needs in, out and groups all equal, so the 5-channel case qualifies and the 4-to-6
    // case with two groups does not.
    ASSERT_EQ(conv.is_depthwise(), c.in == c.out && c.in == c.groups);
    auto w = test::random_floats(static_cast<std::size_t>(c.weights), 10 + n);
    auto it = w.begin();
    conv.set_weights_(it);
    // The iterator must stop exactly at the end, as a model reads its next layer from wherever
    // this one stops.
    ASSERT_EQ(it, w.end());
    const auto xin = test::random_floats(static_cast<std::size_t>(c.in * frames), 20 + n);
    // The samples lie one channel after another, while Eigen stores columns together by default.
    // The row-major map makes column t the frame at time t.
    const Eigen::MatrixXf x =
        Eigen::Map<const Eigen::Matrix<float, -1, -1, Eigen::RowMajor>>(xin.data(), c.in, frames);

    // Blocks of every length up to the maximum, so the ring rewinds at
    // varying positions; the history must carry across all of them.
    conv.SetMaxBufferSize(c.max_block);
    Eigen::MatrixXf y(c.out, frames);
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (int t = 0; t < frames;) {
      // Lengths run from 1 to max_block, and the last block is cut to the frames left.
      const int len = std::min<int>(frames - t, 1 + static_cast<int>(rng() % c.max_block));
      conv.Process(x.middleCols(t, len), len);
      y.middleCols(t, len) = conv.GetOutput().leftCols(len);
      t += len;
    }
    results.push_back(y);

    // The stateless form over the same signal with its zero history in front.
    const long pad = static_cast<long>(c.dilation) * (c.kernel - 1);
    // The first output looks back dilation x (kernel - 1) frames, so that many zero columns stand
    // in for an empty history. Case 0 needs 7 x 5 = 35.
    Eigen::MatrixXf padded = Eigen::MatrixXf::Zero(c.in, pad + frames);
    padded.rightCols(frames) = x;
    Eigen::MatrixXf direct(c.out, frames);
    conv.process_(padded, direct, pad, frames, 0);
    stateless.push_back(direct);

    const std::string id = "c" + std::to_string(n);
    test::write_floats(dir / (id + ".w"), w);
    test::write_floats(dir / (id + ".x"), xin);
    job.push_back({{"op", "conv1d"}, {"id", id}, {"in", c.in}, {"out", c.out}, {"kernel", c.kernel},
                   {"dilation", c.dilation}, {"groups", c.groups}, {"bias", c.bias}, {"weights", id + ".w"},
                   {"input", id + ".x"}});
  }
  test::write_text(dir / "job.json", job.dump());
  // Must follow the writing of job.json and the inputs it names, and precede the reading of the
  // .out files.
  test::run_reference(dir.path());
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const auto ref = test::read_doubles(dir / ("c" + std::to_string(n) + ".out"));
    ASSERT_EQ(ref.size(), static_cast<std::size_t>(kCases[n].out * frames));
    for (int r = 0; r < kCases[n].out; ++r)
      for (int t = 0; t < frames; ++t) {
        // The reference is also one channel after another, so row r at frame t is element r *
        // frames + t.
        ASSERT_NEAR(results[n](r, t), ref[r * frames + t], 2e-5) << "case " << n << " row " << r << " frame " << t;
        ASSERT_NEAR(stateless[n](r, t), ref[r * frames + t], 2e-5) << "case " << n;
      }
  }
}

TEST(Conv1DTest, ProcessAllocatesNothing) {
  for (const auto& c : kCases) {
    Conv1D conv(c.in, c.out, c.kernel, c.bias, c.dilation, c.groups);
    conv.SetMaxBufferSize(256);
    Eigen::MatrixXf x = Eigen::MatrixXf::Random(c.in, 256);
    test::AllocationCounter allocations;
    // Eigen's own switch traps its heap use at the spot, while the counter watches allocations as
    // well. It is a global flag, so it goes back on before the next case constructs anything.
    Eigen::internal::set_is_malloc_allowed(false);
    // Block lengths fall from 256 to 123, so the ring position does not advance by a fixed step.
    for (int i = 0; i < 20; ++i) conv.Process(x, 256 - i * 7);
    Eigen::internal::set_is_malloc_allowed(true);
    EXPECT_EQ(allocations.count(), 0u);
  }
}

TEST(Conv1DTest, ShapesAndRefusals) {
  Conv1D grouped(4, 6, 3, true, 1, 2);
  EXPECT_EQ(grouped.get_in_channels(), 4);
  EXPECT_EQ(grouped.get_out_channels(), 6);
  EXPECT_EQ(grouped.get_kernel_size(), 3);
  Conv1D empty;
  EXPECT_EQ(empty.get_in_channels(), 0);
  EXPECT_EQ(empty.get_kernel_size(), 0);

  struct Case {
    int in, out, groups;
    const char* message;
  } cases[] = {{6, 4, 4, "in_channels (6) must be divisible by numGroups (4)"},
               {4, 6, 4, "out_channels (6) must be divisible by numGroups (4)"},
               {4, 4, 0, "in_channels (4) must be divisible by numGroups (0)"}};
  // Each refusal starts from a valid 2-channel convolution, which shows that the check comes
  // before any member changes.
  for (const auto& c : cases) {
    Conv1D conv(2, 2, 2, true, 1, 1);
    try {
      conv.set_size_(c.in, c.out, 2, true, 1, c.groups);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(conv.get_in_channels(), 2);  // unchanged by the refusal
  }
  // Sizes from a hostile file are refused before allocation.
  EXPECT_THROW(Conv1D(1 << 15, 1 << 15, 3, true, 1, 1), std::length_error);
  // The look-back here is (2^20 - 1) x 2^20, nearly 2^40 frames, more than an int can count.
  EXPECT_THROW(Conv1D(8, 8, 1 << 20, true, 1 << 20, 1), std::length_error);

  // set_size_and_weights_ takes the dilation before the bias flag.
  std::vector<float> w = {1, 2, 0.5f};
  auto it = w.begin();
  Conv1D d;
  d.set_size_and_weights_(1, 1, 2, 4, true, 1, it);
  EXPECT_EQ(d.get_dilation(), 4);
  EXPECT_TRUE(d.has_bias());
  // Kernel 2, dilation 4: y[t] = 1 x[t-4] + 2 x[t] + 0.5.
  d.SetMaxBufferSize(8);
  Eigen::MatrixXf x(1, 8);
  x << 1, 2, 3, 4, 5, 6, 7, 8;
  d.Process(x, 8);
  // At frame 3 the old tap still reads silence: 2 x 4 + 0.5 = 8.5. Frame 4 is the first to reach
  // x[0]. These values are exact in float, so plain equality holds.
  EXPECT_EQ(d.GetOutput()(0, 3), 8.5f);
  EXPECT_EQ(d.GetOutput()(0, 4), 1 + 10 + 0.5f);
}

TEST(Conv1DTest, PrewarmCacheGivesTheSteadyStateAtOnce) {
  Conv1D conv(3, 2, 4, true, 5, 1);
  auto w = test::random_floats(static_cast<std::size_t>(conv.get_num_weights()), 7);
  auto it = w.begin();
  conv.set_weights_(it);
  conv.SetMaxBufferSize(16);
  Eigen::MatrixXf constant(3, 16);
  constant.colwise() = Eigen::Vector3f(0.25f, -0.5f, 0.75f);
  // The taps reach back 3 x 5 = 15 frames, so after 64 constant frames the output no longer
  // depends on the initial silence.
  for (int i = 0; i < 4; ++i) conv.Process(constant, 16);
  const Eigen::VectorXf steady = conv.GetOutput().col(15);
  EXPECT_FALSE(conv.HasCachedPrewarmState());
  conv.CacheStateAsPrewarmed();
  EXPECT_TRUE(conv.HasCachedPrewarmState());

  // Overwrites recent history with noise. Without the cache, the first 15 frames after it would
  // still mix that noise in.
  conv.Process(Eigen::MatrixXf::Random(3, 16), 16);
  conv.PrewarmFromCache();
  conv.Process(constant, 5);
  for (int t = 0; t < 5; ++t) EXPECT_TRUE(conv.GetOutput().col(t).isApprox(steady, 1e-6f)) << t;

  // New weights forget the cached frame.
  it = w.begin();
  conv.set_weights_(it);
  EXPECT_FALSE(conv.HasCachedPrewarmState());
}

}  // namespace
}  // namespace nam
