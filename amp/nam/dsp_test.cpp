/*
 * Exercises the base model, its history buffers and the 1x1 convolution, mostly on inputs small
 * enough to work out by hand. Two small subclasses make hidden behaviour visible: one counts what
 * prewarming sends through the virtual process call, the other turns the protected input history
 * into an output that can be checked sample by sample. The convolution cases instead write weights
 * and inputs to a scratch directory, run a reference once over all of them, and compare its
 * results with outputs kept from earlier. Sizes are set before processing throughout, since that
 * is when the buffers get their room.
 */
#include "amp/nam/dsp.h"

#include <thread>

#include <gtest/gtest.h>

#include "amp/nam/ring_buffer.h"
#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using test::ScratchDir;

// Counts what the base prewarm feeds through process().
class CountingModel : public DSP {
 public:
  CountingModel(int prewarm_samples, int in = 1, int out = 1) : DSP(in, out, 48000.0), _prewarm(prewarm_samples) {}
  int GetPrewarmSamples() override { return _prewarm; }
  void process(float** input, float** output, int n) override {
    ++calls;
    frames += n;
    // Only the first input channel is inspected; each comparison adds 0 or 1 to the count.
    for (int i = 0; i < n; ++i) nonzero_input += input[0][i] != 0.0f;
    DSP::process(input, output, n);
  }
  int calls = 0;
  long frames = 0;
  int nonzero_input = 0;

 private:
  int _prewarm;
};

TEST(DspTest, BaseProcessCopiesCommonChannelsAndZeroesTheRest) {
  float a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 9};
  // The third output starts at 9, so reading 0 later proves that process() wrote it.
  float o0[3], o1[3], o2[3] = {9, 9, 9};
  float* in[3] = {a, b, c};
  float* out[3] = {o0, o1, o2};
  DSP widen(2, 3, -1.0);
  widen.process(in, out, 3);
  EXPECT_EQ(o0[2], 3.0f);
  EXPECT_EQ(o1[0], 4.0f);
  EXPECT_EQ(o2[0], 0.0f);
  EXPECT_EQ(o2[2], 0.0f);

  DSP narrow(3, 2, -1.0);
  // Overwrites the 5 left by the widening run, so the check below can only pass if the narrowing
  // run writes it again.
  o1[1] = -1;
  narrow.process(in, out, 3);
  EXPECT_EQ(o1[1], 5.0f);

  EXPECT_THROW(DSP(0, 1, 48000.0), std::runtime_error);
  try {
    DSP(1, -2, 48000.0);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Channel counts must be positive");
  }
}

TEST(DspTest, PrewarmFeedsSilenceInBlocksUntilEnough) {
  // The calls are the prewarm length divided by the block, rounded up, and the last block is not
  // trimmed: 4096 samples in blocks of 1000 take 5 calls and 5000 frames. Zero and negative
  // lengths make no call.
  struct Case {
    int prewarm, max_block, calls, block;
  } cases[] = {{0, 1000, 0, 0}, {-5, 1000, 0, 0}, {4096, 1000, 5, 1000}, {4096, 0, 1, 4096}, {4097, 0, 2, 4096}};
  for (const auto& c : cases) {
    CountingModel m(c.prewarm);
    // A max_block of 0 here means the size is never set, so the model's own default applies; the
    // expected block of 4096 pins that default, and 4097 samples then need a second full block.
    if (c.max_block) m.SetMaxBufferSize(c.max_block);
    m.prewarm();
    EXPECT_EQ(m.calls, c.calls) << c.prewarm << " " << c.max_block;
    EXPECT_EQ(m.frames, static_cast<long>(c.calls) * c.block);
    EXPECT_EQ(m.nonzero_input, 0);
  }
}

TEST(DspTest, ResetPrewarmsOnlyWhenAsked) {
  CountingModel m(100);
  m.SetPrewarmOnReset(false);
  m.Reset(44100.0, 64);
  EXPECT_EQ(m.calls, 0);
  EXPECT_TRUE(m.HasExternalSampleRate());
  EXPECT_EQ(m.GetExternalSampleRate(), 44100.0);
  EXPECT_EQ(m.GetMaxBufferSize(), 64);

  // 100 samples in blocks of 64 take 2 calls. The explicit prewarm runs although the flag is off,
  // and must leave the flag off.
  m.ResetAndPrewarm(48000.0, 64);
  EXPECT_EQ(m.calls, 2);
  EXPECT_FALSE(m.GetPrewarmOnReset());

  m.SetPrewarmOnReset(true);
  // The counter is cumulative: 100 / 50 adds 2 calls to the earlier 2.
  m.Reset(48000.0, 50);
  EXPECT_EQ(m.calls, 4);
}

TEST(DspTest, PrewarmDefaultIsPerThreadAndScoped) {
  {
    ScopedPrewarmOnResetDefault off(false);
    EXPECT_FALSE(CountingModel(0).GetPrewarmOnReset());
    // Starts false so that true can only have come from the thread, which sees the initial default
    // and not this thread's override. The join makes the read below well ordered.
    bool other_thread = false;
    std::thread([&] { other_thread = CountingModel(0).GetPrewarmOnReset(); }).join();
    EXPECT_TRUE(other_thread);
    {
      ScopedPrewarmOnResetDefault on(true);
      EXPECT_TRUE(CountingModel(0).GetPrewarmOnReset());
    }
    // Leaving the inner scope brings back the enclosing scope's false, not the initial true.
    EXPECT_FALSE(GetPrewarmOnResetDefault());
  }
  EXPECT_TRUE(GetPrewarmOnResetDefault());
  EXPECT_TRUE(CountingModel(0).GetPrewarmOnReset());
}

TEST(DspTest, MetadataLevelsAndLoudness) {
  DSP m(1, 1, -1.0);
  EXPECT_FALSE(m.HasLoudness());
  try {
    m.GetLoudness();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Asked for loudness of a model that doesn't know how loud it is!");
  }
  m.SetLoudness(-18.5);
  EXPECT_EQ(m.GetLoudness(), -18.5);
  EXPECT_EQ(m.GetInputLevel(), 0.0);
  m.SetInputLevel(0.1);  // held as a 32-bit float
  EXPECT_TRUE(m.HasInputLevel());
  // 0.1 has no exact binary form, so the expected value must take the same round trip through
  // float; comparing with 0.1 itself would fail.
  EXPECT_EQ(m.GetInputLevel(), static_cast<double>(0.1f));
  EXPECT_EQ(m.GetExpectedSampleRate(), -1.0);
}

// Exposes the input history of the buffer model.
class HistoryModel : public Buffer {
 public:
  using Buffer::Buffer;
  void process(float** input, float** output, int n) override {
    // Must come first: it puts the new samples into the history and may move the offset, so the
    // offset is read only afterwards. The advance comes last because the loop addresses frames
    // relative to the start of this block.
    _update_buffers_(input, n);
    for (int t = 0; t < n; ++t)  // y[t] = x[t] - x[t - rf]: reads the whole history span
      output[0][t] = _input_buffers[0][_input_buffer_offset + t] -
                     _input_buffers[0][_input_buffer_offset + t - _receptive_field];
    _advance_input_buffer_(n);
  }
  void _rewind_buffers_() override {
    ++rewinds;
    Buffer::_rewind_buffers_();
  }
  const std::vector<float>& history() const { return _input_buffers[0]; }
  int64_t offset() const { return _input_buffer_offset; }
  int rewinds = 0;
};

TEST(BufferTest, HistoryGrowsToPowerOfTwoAndRewindsKeepingTheReceptiveField) {
  HistoryModel m(1, 1, 10, 48000.0);
  // 32 x the receptive field of 10, with the offset leaving 10 zeros to look back on.
  EXPECT_EQ(m.history().size(), 320u);
  EXPECT_EQ(m.offset(), 10);
  for (float v : m.history()) ASSERT_EQ(v, 0.0f);

  // x[t] = t + 1 across blocks; y[t] = x[t] - x[t - 10] is 10 once the
  // history is full, whichever rewinds happened in between.
  std::vector<float> x(512), y(512);
  float* in[1] = {x.data()};
  float* out[1] = {y.data()};
  long t0 = 0;
  // Seventy blocks pass the 63 that fit, so the run covers the rewind itself and six blocks after
  // it.
  for (int block = 0; block < 70; ++block) {
    // The largest value is 70 x 512 = 35840, well inside the integers a float holds exactly, so
    // the differences can be compared for equality.
    for (int i = 0; i < 512; ++i) x[i] = static_cast<float>(t0 + i + 1);
    m.process(in, out, 512);
    if (block == 0) {
      EXPECT_EQ(m.history().size(), 32768u);
      EXPECT_EQ(y[0], 1.0f);  // zeros before the first sample
      EXPECT_EQ(y[9], 10.0f);
    }
    for (int i = (block == 0 ? 10 : 0); i < 512; ++i) ASSERT_EQ(y[i], 10.0f) << block << " " << i;
    t0 += 512;
  }
  EXPECT_EQ(m.history().size(), 32768u);
  EXPECT_EQ(m.rewinds, 1);  // (32768 - 10) / 512 = 63 blocks fit
}

TEST(BufferTest, OversizedReceptiveFieldIsRefusedBeforeAllocating) {
  // 32 x the receptive field overflows 32 bits; it must not wrap to a small size.
  EXPECT_THROW(HistoryModel(1, 1, 0x7FFFFFF0, 48000.0), std::length_error);
  EXPECT_THROW(HistoryModel(1, 1, -1, 48000.0), std::length_error);
}

TEST(RingBufferTest, LayoutRewindAndPrewarmFill) {
  RingBuffer r;
  // The lookback is set before Reset, which lays out the storage from it: 2 x 5 + 8 = 18 columns,
  // with writing starting at column 5.
  r.SetMaxLookback(5);
  r.Reset(2, 8);
  EXPECT_EQ(r.GetCapacity(), 18);
  EXPECT_EQ(r.GetWritePos(), 5);

  Eigen::MatrixXf block(2, 8);
  for (int step = 0; step < 3; ++step) {
    block.setConstant(static_cast<float>(step + 1));
    r.Write(block, 8);
    // The last block is not advanced past, so the read below still addresses it together with its
    // lookback.
    if (step < 2) r.Advance(8);
  }
  // Each later block forced a rewind that kept the 5 frames before it.
  EXPECT_EQ(r.GetWritePos(), 5);
  // Eight frames starting 5 back: columns 0 to 4 are the end of the second block, columns 5 to 7
  // the start of the third.
  auto history = r.Read(8, 5);
  EXPECT_EQ(history(0, 0), 2.0f);
  EXPECT_EQ(history(1, 4), 2.0f);
  EXPECT_EQ(history(0, 5), 3.0f);
  r.Advance(8);

  Eigen::VectorXf last(2);
  r.CacheLastWrittenSample(last);
  EXPECT_EQ(last(1), 3.0f);
  last << 7.0f, 8.0f;
  // The fill also returns the write position to 5, so a read 5 frames back starts on filled
  // columns.
  r.FillWithSample(last);
  EXPECT_EQ(r.GetWritePos(), 5);
  EXPECT_EQ(r.Read(3, 5)(1, 2), 8.0f);

  // With no lookback set there is nothing to keep, so a rewind goes right back to column 0.
  RingBuffer flat;
  flat.Reset(1, 4);
  flat.Advance(4);
  flat.Rewind();
  EXPECT_EQ(flat.GetWritePos(), 0);
}

struct Conv1x1Case {
  int in, out, groups;
  bool bias;
  // in x out / groups, plus one per output with bias: 4 x 6 / 2 + 6 = 18.
  int64_t weights;
};

TEST(Conv1x1Test, MatchesNumpyForDenseGroupedAndDepthwise) {
  const Conv1x1Case cases[] = {
      {3, 5, 1, true, 20}, {4, 6, 2, true, 18}, {4, 6, 2, false, 12}, {4, 4, 4, true, 8}, {8, 8, 4, false, 16}};
  ScratchDir dir;
  nlohmann::json job = nlohmann::json::array();
  std::vector<Eigen::MatrixXf> results;
  const int frames = 37;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    Conv1x1 conv(c.in, c.out, c.bias, c.groups);
    ASSERT_EQ(conv.get_num_weights(), c.weights);
    auto w = test::random_floats(static_cast<std::size_t>(c.weights), 100 + n);
    auto it = w.begin();
    conv.set_weights_(it);
    // set_weights_ moves the iterator past what it consumed, so reaching the end shows that every
    // weight was used.
    ASSERT_EQ(it, w.end());
    const auto xin = test::random_floats(static_cast<std::size_t>(c.in * frames), 200 + n);
    // Rows are channels; the file holds each channel's frames in turn.
    Eigen::MatrixXf x = Eigen::Map<const Eigen::Matrix<float, -1, -1, Eigen::RowMajor>>(xin.data(), c.in, frames);
    conv.SetMaxBufferSize(64);
    {
      test::AllocationCounter allocations;
      Eigen::internal::set_is_malloc_allowed(false);
      conv.process_(x, frames);
      // The switch is global to Eigen in this build, so it must be turned back on before the
      // copies below allocate.
      Eigen::internal::set_is_malloc_allowed(true);
      EXPECT_EQ(allocations.count(), 0u);
    }
    // A tolerance of zero asks for exact equality between the returning and the in-place forms.
    EXPECT_TRUE(conv.process(x, frames).isApprox(conv.GetOutput().leftCols(frames), 0.0f));
    // Stored as a matrix of its own, because conv and its output buffer end with this iteration.
    results.push_back(conv.GetOutput().leftCols(frames));
    const std::string id = "c" + std::to_string(n);
    test::write_floats(dir / (id + ".w"), w);
    test::write_floats(dir / (id + ".x"), xin);
    job.push_back({{"op", "conv1x1"}, {"id", id}, {"in", c.in}, {"out", c.out}, {"groups", c.groups},
                   {"bias", c.bias}, {"weights", id + ".w"}, {"input", id + ".x"}});
  }
  test::write_text(dir / "job.json", job.dump());
  test::run_reference(dir.path());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto ref = test::read_doubles(dir / ("c" + std::to_string(n) + ".out"));
    ASSERT_EQ(ref.size(), static_cast<std::size_t>(cases[n].out * frames));
    for (int r = 0; r < cases[n].out; ++r)
      for (int t = 0; t < frames; ++t)
        ASSERT_NEAR(results[n](r, t), ref[r * frames + t], 1e-5) << "case " << n;
  }
}

TEST(Conv1x1Test, RefusesGroupCountsThatDoNotDivide) {
  // Group counts below 1 need their own check: a remainder by 0 is undefined, and 4 % -1 is 0,
  // which would pass as divisible.
  struct Case {
    int in, out, groups;
    const char* message;
  } cases[] = {{4, 4, 3, "in_channels (4) must be divisible by numGroups (3)"},
               {4, 6, 4, "out_channels (6) must be divisible by numGroups (4)"},
               {4, 4, 0, "in_channels (4) must be divisible by numGroups (0)"},
               {4, 4, -1, "in_channels (4) must be divisible by numGroups (-1)"}};
  for (const auto& c : cases) {
    try {
      Conv1x1(c.in, c.out, true, c.groups);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WeightCountTest, ShortOrLongListsAreRefusedBeforeReading) {
  std::vector<float> w(5);
  EXPECT_NO_THROW(detail::require_weight_count(w.begin(), w.end(), 5, "bad"));
  EXPECT_THROW(detail::require_weight_count(w.begin(), w.end(), 6, "bad"), std::runtime_error);
  // Starting one element later leaves 4 values for 5, so the count comes from the range and not
  // from the vector.
  EXPECT_THROW(detail::require_weight_count(w.begin() + 1, w.end(), 5, "bad"), std::runtime_error);
  EXPECT_THROW(detail::require_weight_count(w.begin(), w.end(), -1, "bad"), std::runtime_error);
}

}  // namespace
}  // namespace nam
