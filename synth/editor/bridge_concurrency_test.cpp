// The bridge between an editor thread that sends, observes, panics and polls
// and an audio thread that processes blocks: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "synth/editor/audition_output.h"
#include "synth/editor/bridge_test_support.h"
#include "tests/support/scoped_threads.h"

namespace {

using zendri_synth::editor::test::LiveRuntime;
using zendri_synth::editor::test::note_event;
using zendri_synth::editor::test::parameter_event;

void wait_a_moment() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

TEST(EditorBridgeConcurrency, EditorAndAudioThreadsShareTheRingAndTheCopy) {
  LiveRuntime live(64, 8);
  std::atomic<bool> done{false};
  zendri::test::ScopedThreads audio([&] { done.store(true, std::memory_order_release); });
  audio.start([&] {
    std::vector<float> left(64), right(64);
    const ZS_RuntimeBlock b = zendri_synth::editor::test::make_block(64, left.data(), right.data());
    ZS_RuntimeReadback readback{};
    // Blocks a moment apart, as a device asks for them: an audio thread that
    // never paused would burn a core as long as the editor's loop lasts, and
    // on a loaded machine that loop waits for cores.
    while (!done.load(std::memory_order_acquire)) {
      zs_editor_process(live.bridge, &b, &readback);
      wait_a_moment();
    }
  });
  uint64_t last = 0, polls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t i = 0; i < 3000 || (polls < 20 && std::chrono::steady_clock::now() < deadline); ++i) {
    const ZS_Event batch[3] = {parameter_event(1026, 200.0 + i), note_event(ZS_EVENT_NOTE_ON, 40 + i % 40),
                               note_event(ZS_EVENT_NOTE_OFF, 40 + (i + 20) % 40, 0.0)};
    uint64_t serial = 0;
    const uint32_t status = zs_editor_send(live.bridge, batch, 3, &serial);
    ASSERT_TRUE(status == 0 || status == 4);
    if (status == 0) {
      EXPECT_GT(serial, last);
      last = serial;
    }
    if (i % 500 == 0) zs_editor_panic(live.bridge);
    ZS_EditorPoll poll;
    if (zs_editor_poll(live.bridge, &poll) == 0) {
      ++polls;
      EXPECT_LE(poll.consumed_serial, last);
    }
    zs_editor_observe(live.bridge);
    EXPECT_LE(zs_editor_consumed(live.bridge), last);
    wait_a_moment();
  }
  while (zs_editor_consumed(live.bridge) != last) wait_a_moment();
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_GT(polls, 0u);
}

TEST(EditorBridgeConcurrency, AuditionMutesWhileTheOutputRenders) {
  ZS_Editor* bridge = nullptr;
  std::vector<uint8_t> sound(65536);
  uint64_t length = 0;
  ASSERT_EQ(zs_editor_standalone(&bridge, sound.data(), sound.size(), &length), 0u);
  std::atomic<bool> done{false};
  std::thread output([&] {
    std::vector<float> left(128), right(128);
    float* buffers[2] = {left.data(), right.data()};
    while (!done.load(std::memory_order_acquire)) {
      zendri_synth::editor::render(bridge, 128, buffers, 2);
      wait_a_moment();
    }
  });
  for (uint32_t i = 0; i < 400; ++i) {
    const ZS_Event on = note_event(ZS_EVENT_NOTE_ON, 48 + i % 24);
    uint64_t serial = 0;
    zs_editor_send(bridge, &on, 1, &serial);
    zs_editor_audio_bypass(bridge, i % 2);
    wait_a_moment();
  }
  done.store(true, std::memory_order_release);
  output.join();
  zs_editor_destroy(bridge);
}

}  // namespace
