/*
 * Checks render_expressions against the ordinary event loop by playing the same notes in two rigs,
 * giving both the same frame-sorted expression events and comparing the results. One rig renders
 * up to each event and applies it, the other takes the whole block in one call. Samples must match
 * exactly, then the note and slot state left behind, then one more ordinary block played from that
 * state. A second test feeds blocks that must be refused, each breaking one entry condition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "synth/runtime/pool_rig.h"
#include "synth/runtime/voice_patches.h"
#include "synth/runtime/voice_pool.h"
#include "tests/support/alloc_trap.h"

using namespace zendri_synth;
using test::expression_event;
using test::note_event;
using test::PoolRig;

namespace {

struct Played {
  std::vector<float> left, right;
};

// The ordinary loop: every event cuts every voice at its frame.
Played ordinary(PoolRig& rig, const std::vector<ZS_Event>& events, uint32_t frames) {
  Played p{std::vector<float>(frames), std::vector<float>(frames)};
  // Frame reached so far in the block. Events at 10, 10 and 40 of 64 frames render 0-10, an empty
  // span, 10-40 and last 40-64, so the list must be sorted by frame.
  uint32_t t = 0;
  for (const ZS_Event& e : events) {
    rig.render(p.left.data(), p.right.data(), t, e.frame);
    t = e.frame;
    // EXPECT, because ASSERT's bare return does not compile in a function that returns a value.
    EXPECT_EQ(rig.apply(e), 0u);
  }
  rig.render(p.left.data(), p.right.data(), t, frames);
  return p;
}

// `allocations` receives the heap allocations the renderer made.
bool single_pass(PoolRig& rig, const std::vector<ZS_Event>& events, uint32_t frames, Played& p,
                 size_t* allocations = nullptr) {
  // The 9s show whether the renderer wrote: a block it takes is zeroed before voices are added, a
  // refused one keeps them. Allocating here, before the trap exists, keeps these buffers out of
  // the count.
  p = Played{std::vector<float>(frames, 9.0f), std::vector<float>(frames, 9.0f)};
  zendri::test::AllocTrap trap;
  const bool taken =
      rig.pool->render_expressions(p.left.data(), p.right.data(), frames, events.data(),
                                   static_cast<uint32_t>(events.size()), *rig.parts.sources, rig.parts.seed,
                                   rig.clock, dsp::Transport{});
  if (allocations != nullptr) *allocations = trap.count();
  // The renderer gets the clock by value, so it is advanced here, and only for a block that was
  // taken.
  if (taken) rig.clock += frames;
  return taken;
}

// Notes 1..n started in both rigs and played for `lead` frames.
void prepare(PoolRig& a, PoolRig& b, uint32_t notes, uint32_t lead, double velocity = 0.8) {
  for (PoolRig* rig : {&a, &b}) {
    // Note k has key 48 + 5k and serial k + 1, which expressions() relies on. Only the third note
    // takes the velocity argument; the others stay at 0.8.
    for (uint64_t k = 0; k < notes; ++k)
      ASSERT_EQ(rig->apply(note_event(k == 2 && velocity == 0.0 ? ZS_EVENT_NOTE_ON_ZERO : 0, 48 + 5 * k,
                                      k == 2 ? velocity : 0.8, k + 1)),
                0u);
    std::vector<float> l(lead), r(lead);
    rig->render(l.data(), r.data(), 0, lead);
  }
}

// Events spread over the block, several on one frame, one for a channel the
// note does not play on (dropped), each expression index.
std::vector<ZS_Event> expressions(uint32_t notes, uint32_t frames, uint32_t count) {
  std::vector<ZS_Event> events;
  for (uint32_t i = 0; i < count; ++i) {
    // 7 shares no factor with 4 or 6, so the events visit every note in turn: serials 1, 4, 3, 2
    // for four notes.
    const uint64_t serial = 1 + (i * 7) % notes;
    const uint32_t frame = (i * 37 + i * i) % frames;
    const uint32_t x = i % 4;
    // Index 0 gets values from -1 to 1 in steps of 0.25, the others 0 to 0.9.
    const double value = x == 0 ? 0.25 * (static_cast<double>(i % 9) - 4.0) : 0.1 * (i % 10);
    events.push_back(expression_event(frame, 48 + 5 * static_cast<uint32_t>(serial - 1), serial, x, value, 1,
                                      i == 5 ? 3 : 0));
  }
  // Same frame, note and index twice: 0.3 must win over 0.9, which holds only if both paths keep
  // list order. The pair also makes the list two longer than count.
  events.push_back(expression_event(frames / 2, 48, 1, 1, 0.9));
  events.push_back(expression_event(frames / 2, 48, 1, 1, 0.3));
  // Stable, so that events on one frame keep the order in which they were pushed.
  std::stable_sort(events.begin(), events.end(), [](const ZS_Event& a, const ZS_Event& b) { return a.frame < b.frame; });
  return events;
}

void expect_same(const PoolRig& a, const PoolRig& b, const Played& x, const Played& y) {
  ASSERT_EQ(x.left.size(), y.left.size());
  // No tolerance: cutting a voice's spans differently must not change a single bit of the sum.
  for (size_t i = 0; i < x.left.size(); ++i) {
    ASSERT_EQ(x.left[i], y.left[i]) << "frame " << i;
    ASSERT_EQ(x.right[i], y.right[i]) << "frame " << i;
  }
  const auto& ra = a.pool->notes();
  const auto& rb = b.pool->notes();
  ASSERT_EQ(ra.active_count(), rb.active_count());
  // Entries are paired by their position in the active lists, not by registry index.
  for (uint32_t p = 0; p < ra.active_count(); ++p) {
    const auto& ea = ra.entry(ra.active(p));
    const auto& eb = rb.entry(rb.active(p));
    EXPECT_EQ(ea.performance.pitch, eb.performance.pitch);
    EXPECT_EQ(ea.performance.pressure, eb.performance.pressure);
    EXPECT_EQ(ea.performance.timbre, eb.performance.timbre);
    EXPECT_EQ(ea.performance.smoothing, eb.performance.smoothing);
    EXPECT_EQ(ea.performance.override_mask, eb.performance.override_mask);
    EXPECT_EQ(ea.voice, eb.voice);
  }
  for (uint32_t s = 0; s < a.pool->slots_used; ++s) {
    EXPECT_EQ(a.pool->slot(s).voice.applied_pitch, b.pool->slot(s).voice.applied_pitch);
    EXPECT_EQ(a.pool->slot(s).voice.dirty_sources, b.pool->slot(s).voice.dirty_sources);
    EXPECT_EQ(a.pool->slot(s).current, b.pool->slot(s).current);
  }
  // The single pass sets the free bit itself when a voice ends, so the mask is compared too.
  EXPECT_EQ(a.pool->free_mask, b.pool->free_mask);
}

}  // namespace

// The single-pass renderer and the ordinary loop agree sample by sample and
// leave every note and voice alike: Poly with six sounding notes, Mono with
// held keys that have no voice, and a silent (velocity 0) note whose decay
// ends inside the block.
TEST(VoicePoolExpressions, MatchesTheOrdinaryLoop) {
  struct Case {
    uint32_t mode, notes, lead, frames, count;
    double velocity;
  } cases[] = {{0, 6, 3000, 1024, 60, 0.8}, {1, 4, 2000, 512, 16, 0.8}, {0, 4, 14000, 2048, 40, 0.0}};
  for (const Case& c : cases) {
    state::Patch patch = test::heavy_patch();
    state::set_parameter(patch, 16, c.mode);
    PoolRig a(patch, 8), b(patch, 8);
    ASSERT_TRUE(a.parts.ok);
    prepare(a, b, c.notes, c.lead, c.velocity);
    const std::vector<ZS_Event> events = expressions(c.notes, c.frames, c.count);
    Played x = ordinary(a, events, c.frames), y;
    // Starts at 1 so that a count never written would fail the check for 0.
    size_t allocations = 1;
    ASSERT_TRUE(single_pass(b, events, c.frames, y, &allocations));
    EXPECT_EQ(allocations, 0u);
    expect_same(a, b, x, y);
    if (c.velocity == 0.0) {
        EXPECT_FALSE(b.pool->slot(2).voice.sounding());
    }
    // The next ordinary block plays on alike.
    Played x2 = ordinary(a, {}, 300), y2 = ordinary(b, {}, 300);
    expect_same(a, b, x2, y2);
  }
}

TEST(VoicePoolExpressions, DeclinesBlocksItCannotTake) {
  PoolRig a(test::heavy_patch(), 8), b(test::heavy_patch(), 8);
  prepare(a, b, 4, 1000);
  // 15 plus the extra pair gives 17, cut back to 15 below: one under the minimum of 16.
  std::vector<ZS_Event> events = expressions(4, 256, 15);
  Played p;
  while (events.size() > 15) events.pop_back();
  EXPECT_FALSE(single_pass(b, events, 256, p));
  // The sixteenth event, on the block's last valid frame, which also keeps the list sorted.
  events.push_back(expression_event(255, 48, 1, 0, 0.5));
  EXPECT_TRUE(single_pass(b, events, 256, p));
  std::vector<ZS_Event> serial_less = events;
  serial_less[3].expression.address.note_serial = 0;
  EXPECT_FALSE(single_pass(b, serial_less, 256, p));
  std::vector<ZS_Event> with_note = events;
  with_note[4] = note_event(0, 90, 0.5, 50);
  // Keeps the frame order intact, so the event's kind is the only reason to refuse.
  with_note[4].frame = events[4].frame;
  EXPECT_FALSE(single_pass(b, with_note, 256, p));
  ASSERT_EQ(b.apply(note_event(1, 48, 0.0, 1)), 0u);  // a releasing voice
  EXPECT_FALSE(single_pass(b, events, 256, p));
  // Each call refills p, so this looks at the last refusal only.
  EXPECT_EQ(p.left[0], 9.0f);  // nothing written

  // Amplitude sustain 0, or an envelope time as a modulation destination.
  state::Patch zero = test::heavy_patch();
  state::set_parameter(zero, 1282, 0.0);
  state::Patch routed = test::heavy_patch();
  test::route(routed, 12, 1281, 0.5);
  for (const state::Patch& patch : {zero, routed}) {
    PoolRig c(patch, 8), d(patch, 8);
    ASSERT_TRUE(c.parts.ok);
    prepare(c, d, 4, 100);
    // 22 events, so the count cannot be what causes the refusal.
    EXPECT_FALSE(single_pass(d, expressions(4, 256, 20), 256, p));
  }
}
