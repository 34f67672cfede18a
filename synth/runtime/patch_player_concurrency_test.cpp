// A control thread submits patches, patterns and collects retired cores
// while the audio thread adopts, crossfades and renders; run under
// ThreadSanitizer by the concurrency label.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "synth/runtime/patch_player.h"
#include "synth/runtime/test_events.h"

namespace zendri_synth {
namespace {

// The main thread plays the audio side and the spawned one the control side, each keeping to its
// own calls on the player.
TEST(PatchPlayerConcurrency, SubmitAndCollectWhileRendering) {
  const auto resources = std::make_shared<const Resources>();
  PatchPlayer player;
  const state::Patch patch = state::init_patch();
  ASSERT_TRUE(player.prepare(256, resources, patch, 4, 48000.0));
  std::atomic<bool> done{false};
  std::atomic<uint32_t> accepted{0};
  std::thread control([&] {
    for (int i = 0; i < 40; ++i) {
      uint64_t g = 0;
      // A busy answer is normal when a sound is still waiting, so only accepted patches are
      // counted.
      if (player.try_submit(patch, g) == 0) accepted.fetch_add(1);
      uint64_t p = 0;
      // The result is ignored, since the playing generation may change between reading it and
      // handing over the pattern.
      player.submit_pattern(state::Pattern{}, player.playing_generation(), p);
      player.collect_retired();
      std::this_thread::yield();
    }
    done.store(true);
  });
  std::vector<float> left(256), right(256);
  ZS_Event on = test::note(ZS_EVENT_NOTE_ON, 0, 60, 0.7);
  ZS_Event off = test::note(ZS_EVENT_NOTE_OFF, 0, 60, 0.0);
  uint32_t blocks = 0, failures = 0, last_failure = 0;
  // At least 20 blocks are rendered even if the control thread finishes early.
  while (!done.load() || blocks < 20) {
    const uint64_t g = player.begin_block();
    // The serial changes every 8 blocks: serial 1 starts in block 0 and ends in block 4, serial 2
    // starts in block 8.
    on.note.address.note_serial = off.note.address.note_serial = 1 + blocks / 8;
    const ZS_Event* e = blocks % 8 == 0 ? &on : (blocks % 8 == 4 ? &off : nullptr);
    const uint32_t r =
        player.process(left.data(), right.data(), 256, e, e != nullptr ? 1 : 0, g, nullptr, 0, nullptr, nullptr);
    if (r != 0) ++failures, last_failure = r;
    ++blocks;
  }
  control.join();
  EXPECT_EQ(failures, 0u) << last_failure;
  EXPECT_GT(accepted.load(), 0u);
  // prepare took generation 1 and each accepted patch adds one; busy tries use up none.
  EXPECT_EQ(player.accepted_generation(), 1u + accepted.load());
}

}  // namespace
}  // namespace zendri_synth
