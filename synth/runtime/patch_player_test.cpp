/*
 * Exercises the player from a single thread, so each step of a swap happens at a known block. The
 * tests follow a full crossfade against a player that is never swapped, blocks rendered for an
 * outdated generation, a reset in mid-fade, and idle time. All players share one set of resources.
 */
#include "synth/runtime/patch_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/runtime/test_events.h"
#include "tests/support/alloc_trap.h"

namespace zendri_synth {
namespace {

std::shared_ptr<const Resources> resources() {
  static const auto shared = std::make_shared<const Resources>();
  return shared;
}

struct Played {
  std::vector<float> left, right;
  explicit Played(uint32_t frames) : left(frames), right(frames) {}
};

TEST(PatchPlayer, SwapsCrossfadeOver20ms) {
  const state::Patch patch = state::init_patch();
  // Both play the same patch and note, so kept supplies the old sound that swapped should be
  // fading out.
  PatchPlayer swapped, kept;
  ASSERT_TRUE(swapped.prepare(2048, resources(), patch, 8, 48000.0));
  ASSERT_TRUE(kept.prepare(2048, resources(), patch, 8, 48000.0));
  EXPECT_EQ(swapped.begin_block(), 1u);
  const ZS_Event on = test::note(ZS_EVENT_NOTE_ON, 0, 60, 0.9);
  Played a(2048), b(2048);
  ASSERT_EQ(swapped.process(a.left.data(), a.right.data(), 512, &on, 1, 1, nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(kept.process(b.left.data(), b.right.data(), 512, &on, 1, 1, nullptr, 0, nullptr, nullptr), 0u);

  uint64_t g = 0;
  ASSERT_EQ(swapped.try_submit(patch, g), PatchPlayer::kAccepted);
  EXPECT_EQ(g, 2u);
  EXPECT_EQ(swapped.accepted_generation(), 2u);
  // The first patch still waits in state 1 because no block has begun since.
  EXPECT_EQ(swapped.try_submit(patch, g), PatchPlayer::kBusy);
  // A pattern for a core that is only prepared is refused.
  uint64_t p = 0;
  EXPECT_EQ(swapped.submit_pattern(state::Pattern{}, 2, p), PatchPlayer::kRefused);

  EXPECT_EQ(swapped.begin_block(), 2u);
  {
    // Counts allocations during the very block that renders both cores and ends the fade.
    zendri::test::AllocTrap trap;
    ASSERT_EQ(swapped.process(a.left.data(), a.right.data(), 2048, nullptr, 0, 2, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(trap.count(), 0u);
  }
  ASSERT_EQ(kept.process(b.left.data(), b.right.data(), 2048, nullptr, 0, 1, nullptr, 0, nullptr, nullptr), 0u);
  // The new core starts silent, so the block is the old sound faded linearly
  // over 960 frames, the new core weighing 1/960 in the first.
  double peak = 0.0;
  for (uint32_t i = 0; i < 2048; ++i) {
    // x is 1/960 at frame 0 and reaches 1 at frame 959, after which only the new, silent core is
    // left.
    const float x = i < 960 ? static_cast<float>(i + 1) / 960.0f : 1.0f;
    EXPECT_NEAR(a.left[i], b.left[i] * (1.0f - x), 1e-6f) << i;
    peak = std::max(peak, std::fabs(double(b.left[i])));
  }
  // Without this the comparison would also pass if both players were silent.
  EXPECT_GT(peak, 1e-3);
  // The fade over, the old slot is free again and can be collected.
  EXPECT_GT(swapped.owned_bytes(), kept.owned_bytes());
  // The sizes match again only once the retired core has been emptied.
  swapped.collect_retired();
  EXPECT_EQ(swapped.owned_bytes(), kept.owned_bytes());
  EXPECT_EQ(swapped.try_submit(patch, g), PatchPlayer::kAccepted);
  EXPECT_EQ(g, 3u);
}

TEST(PatchPlayer, StaleBlocksDropEventsAndResetEndsAFade) {
  const state::Patch patch = state::init_patch();
  PatchPlayer player;
  ASSERT_TRUE(player.prepare(512, resources(), patch, 8, 44100.0));
  Played out(512);
  uint64_t g = 0;
  ASSERT_EQ(player.try_submit(patch, g), 0u);
  ASSERT_EQ(player.begin_block(), 2u);
  const ZS_Event on = test::note(ZS_EVENT_NOTE_ON, 0, 60, 0.9);
  // The block names generation 1 while 2 is playing, so the note is dropped but the audio is still
  // rendered.
  EXPECT_EQ(player.process(out.left.data(), out.right.data(), 512, &on, 1, 1, nullptr, 0, nullptr, nullptr),
            PatchPlayer::kStale);
  EXPECT_EQ(player.playing_core().voice_counts().active, 0u);
  EXPECT_EQ(player.render_state() & 0xffffffff, 0u);
  // At 44100 Hz the fade lasts 882 frames, so 370 are still left after the 512 rendered.
  player.reset();
  // The fade ended at once: the free slot takes another patch.
  EXPECT_EQ(player.try_submit(patch, g), 0u);

  uint64_t p = 0;
  state::Pattern bad;
  // Just above the upper gate limit of 0.95.
  bad.steps[3].gate = 0.99;
  EXPECT_EQ(player.submit_pattern(bad, 2, p), PatchPlayer::kBadStep);
  EXPECT_EQ(player.submit_pattern(state::Pattern{}, 2, p), 0u);
  // No block has run since the first pattern was handed over, so a second one is turned away.
  EXPECT_EQ(player.submit_pattern(state::Pattern{}, 2, p), PatchPlayer::kBusy);
}

TEST(PatchPlayer, AdvanceIdleWaitsForSilence) {
  PatchPlayer player;
  ASSERT_TRUE(player.prepare(512, resources(), state::init_patch(), 8, 48000.0));
  EXPECT_EQ(player.advance_idle(1000), 0u);
  Played out(512);
  const ZS_Event on = test::note(ZS_EVENT_NOTE_ON, 0, 60, 0.9);
  ASSERT_EQ(player.process(out.left.data(), out.right.data(), 512, &on, 1, 1, nullptr, 0, nullptr, nullptr), 0u);
  // The note is still held, so the call is refused and time does not move.
  EXPECT_EQ(player.advance_idle(1000), Core::kStillSounding);
}

}  // namespace
}  // namespace zendri_synth
