/*
 * Checks the buffer through push and its accessors: what a full list does, how events are stored,
 * and which refusals empty it. Each buffer starts fresh on the heap, and the expected statuses are
 * written as plain numbers.
 */
#include "synth/runtime/event_buffer.h"

#include <gtest/gtest.h>

#include <memory>

#include "synth/runtime/test_events.h"
#include "tests/support/alloc_trap.h"

using zendri_synth::contract::EventBuffer;
using namespace zendri_synth::test;

TEST(EventBuffer, OverflowIsStickyUntilCleared) {
  auto buffer = std::make_unique<EventBuffer>();
  const ZS_Event on = note(ZS_EVENT_NOTE_ON, 3, 60, 0.5);
  {
    // The trap opens after make_unique, which has to allocate, so it counts only what the pushes
    // do.
    zendri::test::AllocTrap trap;
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(buffer->push(on, 16), 0u) << i;
    // The 1025th push finds the list full and drops the 1024 events already stored, hence the zero
    // count below.
    EXPECT_EQ(buffer->push(on, 16), 4u);
    EXPECT_EQ(trap.count(), 0u);
  }
  EXPECT_EQ(buffer->count(), 0u);
  EXPECT_EQ(buffer->error(), 4u);
  EXPECT_EQ(buffer->push(on, 16), 4u);
  EXPECT_EQ(buffer->count(), 0u);
  buffer->clear();
  EXPECT_EQ(buffer->push(on, 16), 0u);
  EXPECT_EQ(buffer->count(), 1u);
}

TEST(EventBuffer, StoresInPushOrderAndTurnsSilentNoteOnsIntoNoteOffs) {
  auto buffer = std::make_unique<EventBuffer>();
  ASSERT_EQ(buffer->push(note(ZS_EVENT_NOTE_ON, 9, 60, 0.0), 16), 0u);
  ASSERT_EQ(buffer->push(note(ZS_EVENT_NOTE_ON, 9, 61, 0.25), 16), 0u);
  ASSERT_EQ(buffer->count(), 2u);
  EXPECT_EQ(buffer->events()[0].kind, uint32_t{ZS_EVENT_NOTE_OFF});
  EXPECT_EQ(buffer->events()[0].note.address.note, 60u);
  EXPECT_EQ(buffer->events()[1].kind, uint32_t{ZS_EVENT_NOTE_ON});
  EXPECT_EQ(buffer->events()[1].note.address.note, 61u);
  EXPECT_EQ(buffer->error(), 0u);
}

TEST(EventBuffer, RefusalsEmptyTheBuffer) {
  struct Case {
    const char* what;
    ZS_Event second;
    uint32_t frames;
    uint32_t expected;
  };
  ZS_Event group16 = note(ZS_EVENT_NOTE_ON, 9, 60, 0.5);
  group16.note.address.group = 16;
  const Case cases[] = {
      {"earlier frame", note(ZS_EVENT_NOTE_ON, 5, 60, 0.5), 16, 3},
      {"group 16", group16, 16, 3},
      {"value out of range", parameter(1, 7.0, 9), 16, 2},
      {"frame beyond the block", note(ZS_EVENT_NOTE_ON, 16, 60, 0.5), 16, 3},
      {"empty block", note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), 0, 1},
  };
  // Every case starts from one valid event at frame 9, so a zero count afterwards shows that the
  // refusal threw away what was already stored.
  for (const Case& c : cases) {
    auto buffer = std::make_unique<EventBuffer>();
    ASSERT_EQ(buffer->push(note(ZS_EVENT_NOTE_ON, 9, 60, 0.5), 16), 0u);
    EXPECT_EQ(buffer->push(c.second, c.frames), c.expected) << c.what;
    EXPECT_EQ(buffer->count(), 0u) << c.what;
    EXPECT_EQ(buffer->error(), c.expected) << c.what;
    // Frame 10 would be accepted after the first event alone, so this status can only come from
    // the sticky error.
    EXPECT_EQ(buffer->push(note(ZS_EVENT_NOTE_ON, 10, 60, 0.5), 16), c.expected) << c.what;
  }
}
