/*
 * Exercises the publishing of parameters and meters: values must come back bit for bit, a reader
 * on another thread must never see two publications mixed, and windows must close at the right
 * frame with the right levels. The meter tests feed signals with NaN, infinities and clips, and
 * compare single-frame calls with block calls through digests of the collected snapshots. The last
 * test runs event processing, ramp, meters and readbacks under an allocation trap.
 */
#include "amp/core/readback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "amp/core/asset_test_support.h"
#include "amp/core/dsp_test_support.h"

namespace zendri::amp {
namespace {

TEST(AmpReadback, ParametersRoundTrip) {
  ParameterReadback readback;
  AppliedParameters in;
  in.generation = 7;
  in.sequence = 99;
  for (int i = 0; i < 19; ++i) in.values[i] = -1.5f * i;
  // Negative zero equals zero, so the comparison of the arrays could not tell whether the sign
  // survived; the signbit check does.
  in.values[3] = -0.0f;
  // Bits 0 and 18, both ends of a mask with one bit for each of the 19 values.
  in.automation_mask = 0x40001;
  in.gesture_mask = 5;
  readback.publish(in);
  AppliedParameters out;
  ASSERT_TRUE(readback.read(out));
  EXPECT_EQ(out.generation, 7u);
  EXPECT_EQ(out.sequence, 99u);
  EXPECT_EQ(out.values, in.values);
  EXPECT_TRUE(std::signbit(out.values[3]));
  EXPECT_EQ(out.automation_mask, 0x40001u);
  EXPECT_EQ(out.gesture_mask, 5u);
}

// Every field of a publication is derived from one counter, so a torn read
// would show fields that disagree with each other.
TEST(AmpReadback, ReadersNeverSeeMixedPublications) {
  ParameterReadback readback;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    AppliedParameters p;
    // Relaxed order is enough, as the flag only ends the loop and join does the synchronizing.
    for (std::uint64_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      p.generation = n;
      p.sequence = n * 3;
      // Sums stay below 2^24, where a float holds every integer, so the reader can compare them
      // exactly.
      for (int i = 0; i < 19; ++i) p.values[i] = static_cast<float>(n % 100000) + i;
      p.automation_mask = static_cast<std::uint32_t>(n);
      p.gesture_mask = ~static_cast<std::uint32_t>(n);
      readback.publish(p);
    }
  });
  // Start reading only once the writer is running, so reads overlap writes.
  for (AppliedParameters first; !readback.read(first) || first.generation == 0;) std::this_thread::yield();
  int successes = 0, failures = 0, mixed = 0;
  for (int round = 0; round < 200000 && mixed == 0; ++round) {
    AppliedParameters out;
    // A marker the writer is not expected to be at; if it changes although read returned false,
    // the failed read wrote to `out`.
    out.generation = 12345;
    if (!readback.read(out)) {
      if (out.generation != 12345u) ++mixed;  // a failed read must not write
      ++failures;
      continue;
    }
    ++successes;
    const std::uint64_t n = out.generation;
    if (n == 0) continue;  // nothing published yet
    bool agree = out.sequence == n * 3 && out.automation_mask == static_cast<std::uint32_t>(n) &&
                 out.gesture_mask == ~static_cast<std::uint32_t>(n);
    for (int i = 0; i < 19; ++i) agree = agree && out.values[i] == static_cast<float>(n % 100000) + i;
    if (!agree) ++mixed;
  }
  // The writer must be stopped and joined before the std::thread is destroyed, or the program
  // would terminate.
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(successes, 0);
  // The number of failed reads depends on scheduling, so it is recorded and not checked.
  RecordProperty("torn_reads", failures);
}

TEST(AmpMeters, WindowsAtFortyEightKilohertz) {
  MeterAccumulator meters;
  meters.reset(48000, 3);
  EXPECT_EQ(meters.window_length(), 1600u);
  MeterSnapshot s;
  ASSERT_TRUE(meters.readback().read(s));
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.window_frames, 0u);
  EXPECT_EQ(s.gate, 1.0f);

  // Leaves the window one frame short; the single call after the loop closes it.
  for (int i = 0; i < 1599; ++i) {
    meters.process({i == 10 ? std::nanf("") : 0.0f, 0.0f}, {0.5f, -0.25f}, i == 20 ? 0.25f : 1.0f,
                   false);
  }
  ASSERT_TRUE(meters.readback().read(s));
  EXPECT_EQ(s.window_frames, 0u);  // partial windows are never published
  meters.process({0.0f, 1.0f}, {0.5f, -0.25f}, 1.0f, false);
  ASSERT_TRUE(meters.readback().read(s));
  EXPECT_EQ(s.window_frames, 1600u);
  EXPECT_EQ(s.position, 1600u);
  EXPECT_EQ(s.input_peak[0], 0.0f);  // the NaN counted as silence
  EXPECT_EQ(s.input_peak[1], 1.0f);
  EXPECT_EQ(s.clips, 2u);  // exactly 1.0 clips; NaN does not
  EXPECT_EQ(s.output_peak[0], 0.5f);
  // Exact in floating point: 1600 x 0.25 / 1600 = 0.25, whose root is 0.5.
  EXPECT_EQ(s.output_rms[0], 0.5f);
  EXPECT_EQ(s.output_mean[0], 0.5f);
  EXPECT_EQ(s.output_mean[1], -0.25f);
  // One full-scale frame among 1600 gives sqrt(1 / 1600) = 0.025.
  EXPECT_FLOAT_EQ(s.input_rms[1], std::sqrt(1.0f / 1600));
  EXPECT_EQ(s.gate, 0.25f);
  EXPECT_FALSE(s.faulted);

  // Changed between two windows, so the next publication must carry 4 and the earlier one keeps 3.
  meters.generation = 4;
  // 0.999 stays just under the clip threshold, and a fault on frame 5 alone must mark the whole
  // window.
  for (int i = 0; i < 1600; ++i) meters.process({0.999f, 0.0f}, {0.0f, 0.0f}, 1.0f, i == 5);
  ASSERT_TRUE(meters.readback().read(s));
  EXPECT_EQ(s.generation, 4u);
  // The position counts frames since reset, not since the last window.
  EXPECT_EQ(s.position, 3200u);
  EXPECT_EQ(s.clips, 0u);
  EXPECT_EQ(s.gate, 1.0f);  // the new window starts open
  EXPECT_TRUE(s.faulted);
}

TEST(AmpMeters, WindowLengthPerRateAndNaNOutput) {
  MeterAccumulator meters;
  meters.reset(44100, 0);
  EXPECT_EQ(meters.window_length(), 1470u);
  meters.reset(96000, 0);
  EXPECT_EQ(meters.window_length(), 3200u);
  for (int i = 0; i < 3200; ++i) meters.process({0, 0}, {i == 0 ? std::nanf("") : 0.5f, 0}, 1, false);
  MeterSnapshot s;
  ASSERT_TRUE(meters.readback().read(s));
  EXPECT_EQ(s.output_peak[0], 0.5f);  // a NaN never replaces the peak
  // The NaN enters the sum of squares, so the window's RMS is NaN although the peak is not.
  EXPECT_TRUE(std::isnan(s.output_rms[0]));
}

// A level signal with clips, NaN and infinities on both sides and a moving
// gate; every window's snapshot goes into the returned values.
struct MeterRun {
  std::vector<float> input, output, gate;
  std::vector<float> snapshots;
  // Position of the last window collected. Zero matches the empty snapshot that reset publishes,
  // so that one is skipped.
  std::uint64_t last = 0;

  MeterRun() {
    // The fixed seed gives each MeterRun the same signal, which makes runs comparable.
    std::uint32_t seed = 12345;
    const auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^23 lie in [0, 2), so the result lies in [-1, 1).
      return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    };
    for (int i = 0; i < 9000; ++i) {
      for (int c = 0; c < 2; ++c) {
        // The factors 1.2 and 1.1 push some samples past full scale, so clip bits get set.
        input.push_back(1.2f * next());
        output.push_back(1.1f * next());
      }
      gate.push_back(0.5f + 0.5f * next());
    }
    // The special values fall into windows 0, 2 and 4 of 1600 frames: frames 100 and 200 into the
    // first, 4000 into the third, 7000 into the fifth.
    input[2 * 100] = std::nanf("");
    input[2 * 4000 + 1] = INFINITY;
    output[2 * 200 + 1] = -INFINITY;
    output[2 * 7000] = std::nanf("");
  }
  // Appends 15 values for a window not seen before. It has to be called at least once per window,
  // since a later publication replaces the earlier one.
  void collect(const MeterAccumulator& meters) {
    MeterSnapshot s;
    ASSERT_TRUE(meters.readback().read(s));
    if (s.position == last) return;
    last = s.position;
    for (const float v : {static_cast<float>(s.position), static_cast<float>(s.window_frames),
                          static_cast<float>(s.clips), s.input_peak[0], s.input_peak[1], s.input_rms[0],
                          s.input_rms[1], s.output_peak[0], s.output_peak[1], s.output_rms[0], s.output_rms[1],
                          s.output_mean[0], s.output_mean[1], s.gate, s.faulted ? 1.0f : 0.0f})
      snapshots.push_back(v);
  }
};

// Frame by frame and in blocks of any split (each shorter than a window, so
// every window's snapshot is seen), the meters publish the bits recorded
// before the block form existed.
TEST(AmpMeters, BlockSplitsGiveTheRecordedBits) {
  constexpr std::uint64_t kRecorded = 0xd2c8682b1a763a06u;
  MeterRun frames;
  MeterAccumulator meters;
  meters.reset(48000, 1);
  for (std::size_t j = 0; j < frames.gate.size(); ++j) {
    meters.process({frames.input[2 * j], frames.input[2 * j + 1]}, {frames.output[2 * j], frames.output[2 * j + 1]},
                   frames.gate[j], false);
    frames.collect(meters);
  }
  // 9000 frames hold five windows of 1600; the remaining 1000 frames are never published.
  ASSERT_EQ(frames.snapshots.size(), 5u * 15);
  EXPECT_EQ(testing_support::bits_digest(frames.snapshots), kRecorded)
      << std::hex << "0x" << testing_support::bits_digest(frames.snapshots);

  // The mixed split adds up to 2240 frames, so its block edges fall at different places in
  // successive windows. Blocks of 1599 cross a window's end inside a call.
  const std::vector<std::vector<std::uint32_t>> splits = {{1}, {128}, {7, 1599, 1, 600, 33}, {1599}};
  for (const auto& split : splits) {
    for (const bool with_gate : {true, false}) {
      SCOPED_TRACE(std::to_string(split[0]) + (with_gate ? " gate" : " no gate"));
      MeterRun blocks;
      if (!with_gate) std::fill(blocks.gate.begin(), blocks.gate.end(), 1.0f);
      MeterRun reference;
      // A null gate has no recorded digest to match, so its reference is built frame by frame with
      // an explicit gain of 1.
      if (!with_gate) {
        std::fill(reference.gate.begin(), reference.gate.end(), 1.0f);
        meters.reset(48000, 1);
        for (std::size_t j = 0; j < reference.gate.size(); ++j) {
          meters.process({reference.input[2 * j], reference.input[2 * j + 1]},
                         {reference.output[2 * j], reference.output[2 * j + 1]}, 1.0f, false);
          reference.collect(meters);
        }
      }
      meters.reset(48000, 1);
      std::size_t done = 0;
      for (std::size_t b = 0; done < blocks.gate.size(); ++b) {
        // The split repeats until the signal is used up, and the last block is cut to what is
        // left: blocks of 128 end with one of 40.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(split[b % split.size()], blocks.gate.size() - done));
        meters.process(blocks.input.data() + 2 * done, blocks.output.data() + 2 * done,
                       with_gate ? blocks.gate.data() + done : nullptr, n, false);
        blocks.collect(meters);
        done += n;
      }
      // Digests: the NaN of a window's output level equals nothing.
      EXPECT_EQ(testing_support::bits_digest(blocks.snapshots),
                testing_support::bits_digest(with_gate ? frames.snapshots : reference.snapshots));
      EXPECT_EQ(blocks.snapshots.size(), frames.snapshots.size());
    }
  }
}

}  // namespace
}  // namespace zendri::amp

namespace zendri::amp {
namespace {

TEST(AmpRealtime, BlockPathsDoNotTouchTheHeap) {
  EventProcessor processor(default_parameters());
  EventEffects effects;
  std::vector<ParameterEvent> events;
  for (std::uint32_t i = 0; i < 256; ++i) {  // host values around one editor gesture
    // The third field climbs from 0 to 510 and stays below the 512 frames passed to apply.
    events.push_back({0x1001u + (i % 2), i % 2 ? 0.0f : 1.0f, i * 2, i + 1, 0, 3, 0});
  }
  events[0] = {0x3001, 0.0f, 0, 1, 7, 1, 1};
  events[100] = {0x3001, 3.0f, 200, 101, 7, 1, 0};
  events[255] = {0x3001, 0.0f, 510, 256, 7, 1, 2};
  MeterAccumulator meters;
  meters.reset(44100, 1);
  ParameterReadback readback;
  AppliedParameters applied;
  MeterSnapshot snapshot;
  LinearRamp ramp;
  // A plain array keeps the results without heap use; they are checked after the trap's counts
  // have been read.
  EventStatus statuses[20];

  // Set only after the event vector is filled and the objects are built, so their allocations are
  // not counted.
  const zendri::test::AllocTrap heap;
  for (int block = 0; block < 20; ++block) {
    statuses[block] = processor.apply(events, 512, effects);
    ramp.target(0.5f, 512);
    // 20 x 512 = 10240 frames close six windows of 1470, so publishing a window also happens under
    // the trap.
    for (int f = 0; f < 512; ++f) meters.process({0.1f, ramp.next()}, {0.2f, -0.2f}, 1.0f, false);
    readback.publish(applied);
    (void)readback.read(applied);
    (void)meters.readback().read(snapshot);
  }
  EXPECT_EQ(heap.count(), 0u);
  EXPECT_EQ(heap.releases(), 0u);
  { std::vector<int> probe(10); }  // the counter itself works
  // Exactly one allocation and one release, both from the probe vector, show that the zeros above
  // were real measurements.
  EXPECT_EQ(heap.count(), 1u);
  EXPECT_EQ(heap.releases(), 1u);
  for (EventStatus status : statuses) EXPECT_EQ(status, EventStatus::ok);
  EXPECT_EQ(processor.values()[7], 3.0f);  // bass, set inside the gesture
  EXPECT_GT(snapshot.window_frames, 0u);
}

}  // namespace
}  // namespace zendri::amp
