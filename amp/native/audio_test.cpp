// The audio path through the table: chunking, sample-accurate events, the
// event queue, flush, readback, and no allocation in process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "amp/native/native_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri::amp::native::test {
namespace {

constexpr std::uint32_t kOutput = 0x1002;  // "output_db", automatable
constexpr std::uint32_t kBass = 0x3001;

struct Block {
  explicit Block(std::uint32_t frames, std::uint32_t channels = 2)
      : left(frames, 0.25f), right(frames, -0.25f), out_left(frames), out_right(frames) {
    audio = {sizeof(zendri_amp_audio), frames, 0, channels, {left.data(), right.data()},
             {out_left.data(), out_right.data()}, nullptr};
  }
  zendri_amp_audio& with(const std::vector<zendri_amp_event>& events) {
    audio.events = events.data();
    audio.event_count = static_cast<std::uint32_t>(events.size());
    return audio;
  }
  std::vector<float> left, right, out_left, out_right;
  zendri_amp_audio audio{};
};

class AmpAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(activate(instance), 0u) << reply(instance);
    ASSERT_EQ(api().start(instance), 0u);
  }
  std::uint32_t run(zendri_amp_audio& audio) { return api().process(instance, &audio); }
  Handle instance;
};

TEST_F(AmpAudio, RendersBlocksOfEverySize) {
  for (std::uint32_t frames : {1u, 32u, 700u, 16384u}) {
    Block block(frames);
    EXPECT_EQ(run(block.audio), 0u) << frames;
  }
  Block empty(0);
  EXPECT_EQ(run(empty.audio), 0u);
  std::vector<zendri_amp_event> one = {event(kOutput, -3.0f)};
  EXPECT_EQ(run(empty.with(one)), 1u);
}

TEST_F(AmpAudio, HostEventsApplyAtTheirFrames) {
  // 300 automation events at frames 0..299: the chunk limit splits the block
  // at the 257th event and everything still applies, in order.
  std::vector<zendri_amp_event> events;
  for (std::uint32_t f = 0; f < 300; ++f) events.push_back(event(kOutput, -0.1f * static_cast<float>(f), f));
  Block block(1024);
  ASSERT_EQ(run(block.with(events)), 0u);
  const zendri_amp_readback r = readback(instance);
  EXPECT_EQ(r.values[1], events.back().value);
  EXPECT_EQ(r.automation_mask & 2u, 2u);

  // Automation releases with phase 2.
  std::vector<zendri_amp_event> release = {event(kOutput, 0.0f, 5, 0, 2)};
  ASSERT_EQ(run(block.with(release)), 0u);
  EXPECT_EQ(readback(instance).automation_mask & 2u, 0u);
}

// A project's state restored while the host plays lands some blocks later;
// the host's automation sent in between is the newer word and must survive it.
TEST_F(AmpAudio, HostAutomationAfterARestoreOutlivesIt) {
  const std::vector<std::uint8_t> saved = state(instance);
  Block block(256);
  std::vector<zendri_amp_event> earlier = {event(kOutput, -3.0f)};
  ASSERT_EQ(run(block.with(earlier)), 0u);  // the saved state now differs from what plays
  ASSERT_EQ(api().set_state(instance, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u) << reply(instance);
  std::vector<zendri_amp_event> automation = {event(kOutput, -9.0f)};
  ASSERT_EQ(run(block.with(automation)), 0u);
  block.with({});
  bool landed = false;
  for (int i = 0; i < 5000 && !landed; ++i) {
    ASSERT_EQ(run(block.audio), 0u);
    zendri_amp_readback r{};
    r.size = sizeof r;
    landed = api().readback(instance, &r) == 0 && (r.flags & ZENDRI_AMP_READBACK_RESTORE_PENDING) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(landed) << "the restore never settled";
  EXPECT_EQ(readback(instance).values[1], -9.0f);
}

// The same events land on the same samples whatever the host's block size.
TEST(AmpAudioTiming, EventsApplyAtTheirSampleWhateverTheBlocking) {
  constexpr std::uint32_t kFrames = 4096;
  const std::vector<std::pair<std::uint32_t, float>> changes = {{300, -9.0f}, {701, 4.0f}, {1500, -20.0f}, {3000, 0.0f}};
  std::vector<float> input(kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) input[i] = 0.3f * std::sin(0.031f * static_cast<float>(i));
  // Renders the input in blocks of `block` frames, the changes shifted by `shift` frames.
  const auto render = [&](std::uint32_t block, std::uint32_t shift) {
    Handle instance;
    EXPECT_EQ(activate(instance, 48000, 1), 0u);
    EXPECT_EQ(api().start(instance), 0u);
    std::vector<float> left(kFrames), right(kFrames);
    for (std::uint32_t start = 0; start < kFrames; start += block) {
      std::vector<zendri_amp_event> events;
      for (const auto& [frame, value] : changes)
        if (frame + shift >= start && frame + shift < start + block)
          events.push_back(event(kOutput, value, frame + shift - start));
      zendri_amp_audio audio{sizeof audio, block, static_cast<std::uint32_t>(events.size()), 1,
                             {input.data() + start, nullptr}, {left.data() + start, right.data() + start},
                             events.data()};
      EXPECT_EQ(api().process(instance, &audio), 0u);
    }
    return left;
  };
  const std::vector<float> whole = render(kFrames, 0), small = render(64, 0), late = render(kFrames, 1);
  float difference = 0.0f, shifted = 0.0f;  // largest sample differences
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    difference = std::max(difference, std::fabs(whole[i] - small[i]));
    shifted = std::max(shifted, std::fabs(whole[i] - late[i]));
  }
  float peak = 0.0f;
  for (const float v : whole) peak = std::max(peak, std::fabs(v));
  ASSERT_GT(peak, 0.0f);
  EXPECT_LE(difference, peak * 1e-6f);
  EXPECT_GT(shifted, peak * 1e-4f);  // one frame later shows in the numbers
}

TEST_F(AmpAudio, RefusesMalformedBlocks) {
  Block block(64);
  const auto status = [&](std::vector<zendri_amp_event> events) { return run(block.with(events)); };
  EXPECT_EQ(status({event(kOutput, 0, 5), event(kOutput, 0, 4)}), 1u);                // out of order
  EXPECT_EQ(status({event(kOutput, 0, 64)}), 1u);                                     // frame == frames
  EXPECT_EQ(status({event(0x1004, 0)}), 1u);                                          // unknown id
  EXPECT_EQ(status({event(kOutput, 99.0f)}), 1u);                                     // value out of range
  EXPECT_EQ(status({event(0x5002, 1.0f)}), 1u);                                       // automation of a fixed one
  EXPECT_EQ(status({event(kOutput, 0, 0, 0, 1)}), 1u);                                // automation "begin"
  EXPECT_EQ(status(std::vector<zendri_amp_event>(257, event(kOutput, -1.0f, 3))), 4u);  // 257 on one frame
  EXPECT_EQ(status(std::vector<zendri_amp_event>(256, event(kOutput, -1.0f, 3))), 0u);

  Block mono(64, 1);
  EXPECT_EQ(run(mono.audio), 1u);  // activated with two channels
  Block shared(64);
  shared.audio.output[1] = shared.audio.output[0];
  EXPECT_EQ(run(shared.audio), 5u);
  shared.audio.output[1] = shared.audio.output[0] + 63;  // overlaps by one float
  EXPECT_EQ(run(shared.audio), 5u);
  Block in_place(64);
  in_place.audio.input[0] = in_place.audio.output[0];
  EXPECT_EQ(run(in_place.audio), 0u);
  EXPECT_EQ(api().process(instance, nullptr), 1u);
}

TEST_F(AmpAudio, MonoInputFeedsBothSides) {
  Handle mono;
  ASSERT_EQ(activate(mono, 48000, 1), 0u);
  ASSERT_EQ(api().start(mono), 0u);
  Block block(2048, 1);
  block.audio.input[1] = nullptr;
  ASSERT_EQ(api().process(mono, &block.audio), 0u);
  const zendri_amp_readback r = readback(mono);
  EXPECT_EQ(r.input_peak[0], r.input_peak[1]);
  EXPECT_EQ(api().stop(mono), 0u);
}

TEST_F(AmpAudio, GestureBatchesTravelThroughTheQueue) {
  const zendri_amp_api& a = api();
  const std::vector<zendri_amp_event> gesture = {event(kBass, 2.0f, 0, 1, 1, 7), event(kBass, 4.0f, 0, 1, 0, 7),
                                                 event(kBass, 5.0f, 0, 1, 2, 7)};
  ASSERT_EQ(a.enqueue(instance, gesture.data(), 3), 0u);
  Block block(128);
  ASSERT_EQ(run(block.audio), 0u);
  zendri_amp_readback r = readback(instance);
  EXPECT_EQ(r.values[7], 4.0f);  // the end closes the gesture at its last value
  EXPECT_EQ(r.gesture_mask, 0u);
  EXPECT_EQ(r.flags & 64u, 0u);
  ASSERT_EQ(a.pump(instance), 0u);  // receipts reach the session

  zendri_amp_event bad = event(kBass, 1.0f, 3, 2);
  EXPECT_EQ(a.enqueue(instance, &bad, 1), 1u);  // queued events carry frame 0
  // The queue keeps 19 places for gesture ends and cancels.
  std::vector<zendri_amp_event> values(238, event(kBass, 1.0f, 0, 2));
  EXPECT_EQ(a.enqueue(instance, values.data(), 238), 3u);
  std::vector<zendri_amp_event> ends(256, event(kBass, 1.0f, 0, 1, 2, 9));
  EXPECT_EQ(a.enqueue(instance, ends.data(), 256), 0u);
  ends.push_back(ends.back());
  EXPECT_EQ(a.enqueue(instance, ends.data(), 257), 1u);
}

TEST_F(AmpAudio, ARefusedQueuedBatchIsDroppedAndFlagged) {
  const zendri_amp_api& a = api();
  // An end of a gesture that never began does not fit the current state.
  zendri_amp_event stray = event(kBass, 1.0f, 0, 1, 2, 42);
  ASSERT_EQ(a.enqueue(instance, &stray, 1), 0u);
  Block block(64);
  EXPECT_EQ(run(block.audio), 0u);
  EXPECT_EQ(readback(instance).flags & 64u, 64u);
  zendri_amp_event fine = event(kBass, 1.0f, 0, 2);
  ASSERT_EQ(a.enqueue(instance, &fine, 1), 0u);
  EXPECT_EQ(run(block.audio), 0u);
  EXPECT_EQ(readback(instance).flags & 64u, 0u);
  EXPECT_EQ(readback(instance).values[7], 1.0f);
}

TEST_F(AmpAudio, QueuedEventsCountAgainstTheBlockLimits) {
  const zendri_amp_api& a = api();
  std::vector<zendri_amp_event> queued(10, event(kBass, 1.0f, 0, 2));
  ASSERT_EQ(a.enqueue(instance, queued.data(), 10), 0u);
  Block block(512);
  std::vector<zendri_amp_event> host(247, event(kOutput, -1.0f));
  EXPECT_EQ(run(block.with(host)), 4u);
  host.pop_back();
  EXPECT_EQ(run(block.with(host)), 0u);
}

TEST_F(AmpAudio, FlushAppliesWithoutAudio) {
  const zendri_amp_api& a = api();
  zendri_amp_event value = event(kOutput, -12.0f);
  ASSERT_EQ(a.flush(instance, &value, 1), 0u);
  EXPECT_EQ(readback(instance).values[1], -12.0f);
  value.frame = 1;
  EXPECT_EQ(a.flush(instance, &value, 1), 1u);
  EXPECT_EQ(a.flush(instance, nullptr, 0), 0u);
  EXPECT_EQ(a.flush(instance, nullptr, 1), 1u);
  std::vector<zendri_amp_event> many(257, event(kOutput, 0.0f));
  EXPECT_EQ(a.flush(instance, many.data(), 257), 1u);
  // A flush's events are made at the call, after the edits queued before it:
  // those go in first and the flush's values stand. A caller holding older
  // values puts them in before it queues anything newer.
  const zendri_amp_event queued = event(kOutput, -6.0f, 0, 1);
  ASSERT_EQ(a.enqueue(instance, &queued, 1), 0u);
  const zendri_amp_event now = event(kOutput, -3.0f);
  ASSERT_EQ(a.flush(instance, &now, 1), 0u);
  EXPECT_EQ(readback(instance).values[1], -3.0f);
}

TEST(AmpAudioInactive, FlushOnAStoredStateRefusesGestures) {
  const zendri_amp_api& a = api();
  Handle instance;
  zendri_amp_event gesture = event(kBass, 2.0f, 0, 1, 1, 3);
  EXPECT_EQ(a.flush(instance, &gesture, 1), 6u);
  zendri_amp_event value = event(kBass, 2.0f);
  EXPECT_EQ(a.enqueue(instance, &value, 1), 0u);  // inactive: applied at once
  EXPECT_EQ(readback(instance).values[7], 2.0f);
  EXPECT_EQ(a.readback(instance, nullptr), 1u);
  EXPECT_EQ(a.process(instance, nullptr), 1u);
  Block block(64);
  EXPECT_EQ(a.process(instance, &block.audio), 6u);  // not active
}

TEST_F(AmpAudio, ProcessDoesNotAllocate) {
  const zendri_amp_api& a = api();
  std::vector<zendri_amp_event> events;
  for (std::uint32_t f = 0; f < 1024; f += 4) events.push_back(event(kOutput, -0.01f * static_cast<float>(f), f));
  Block block(1024);
  block.with(events);
  zendri_amp_event queued = event(kBass, 3.0f, 0, 2);
  ASSERT_EQ(run(block.audio), 0u);
  zendri::test::AllocTrap trap;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(a.enqueue(instance, &queued, 1), 0u);
    ASSERT_EQ(run(block.audio), 0u);
    zendri_amp_readback r{};
    r.size = 160;
    a.readback(instance, &r);
  }
  EXPECT_EQ(trap.count(), 0u);

  // The trap does see the loaded library's allocations.
  zendri::test::AllocTrap control;
  zendri_amp_instance* other = nullptr;
  ASSERT_EQ(a.create(&other), 0u);
  EXPECT_EQ(a.destroy(other), 0u);
  EXPECT_GT(control.count(), 0u);
}

}  // namespace
}  // namespace zendri::amp::native::test
