/*
 * Tests the event helpers for controller scaling, note-on conversion and beat positions through
 * their C entry points. Controller cases run from a table, while the event and beat tests change
 * one input at a time and check the returned status: 0 for success, 1 for a bad argument and 3 for
 * a refusal. Events that are refused must also come back with their kind unchanged.
 */
#include <gtest/gtest.h>

#include "synth/editor/bridge_test_support.h"

namespace {

// Same layout as the controller part of an event, so a table row can be passed by address.
struct Address {
  uint64_t source_key;
  uint32_t resolution, group, channel, controller, number;
};

TEST(EventHelpers, ControllerValues) {
  struct Case {
    Address address;
    uint32_t raw;
    uint32_t status;
    double value;
  };
  // Each row is the address, the raw value, the expected status and the expected result; the
  // result of a refused row is not compared.
  const Case cases[] = {
      {{1, 1, 0, 0, 1, 0}, 0, 0, -1.0},
      {{1, 1, 0, 0, 1, 0}, 8192, 0, 0.0},
      {{1, 1, 0, 0, 1, 0}, 16383, 0, 1.0},
      {{1, 1, 0, 0, 1, 0}, 16384, 3, 0.0},
      {{1, 2, 0, 0, 1, 0}, 0, 0, -1.0},
      {{1, 2, 0, 0, 1, 0}, 2147483648u, 0, 0.0},
      {{1, 2, 0, 0, 1, 0}, 4294967295u, 0, 1.0},
      {{1, 1, 15, 15, 0, 127}, 127, 0, 1.0},
      {{1, 1, 0, 0, 0, 7}, 64, 0, 64.0 / 127.0},
      {{1, 1, 0, 0, 0, 7}, 128, 3, 0.0},
      {{1, 2, 0, 0, 2, 0}, 4294967295u, 0, 1.0},
      {{1, 1, 0, 0, 0, 128}, 0, 3, 0.0},
      {{1, 1, 0, 0, 2, 5}, 0, 3, 0.0},
      {{0, 1, 0, 0, 0, 1}, 0, 3, 0.0},
      {{1, 3, 0, 0, 0, 1}, 0, 3, 0.0},
      {{1, 1, 16, 0, 0, 1}, 0, 3, 0.0},
      {{1, 1, 0, 0, 3, 0}, 0, 3, 0.0},
  };
  for (const Case& c : cases) {
    // Starting at 99 exposes a call that reports success without writing a result.
    double value = 99.0;
    EXPECT_EQ(zs_v1_controller_value(&c.address, c.raw, &value), c.status) << c.raw;
    if (c.status == 0) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.raw;
    }
  }
  double value;
  // Null pointers are refused with 3 here, whereas the other two helpers answer 1.
  EXPECT_EQ(zs_v1_controller_value(nullptr, 0, &value), 3u);
  EXPECT_EQ(zs_v1_controller_value(&cases[0].address, 0, nullptr), 3u);
  // The address is the controller part of a real event.
  ZS_Event e{};
  e.controller = {9, 1, 0, 3, 0, 74, 0, 127, {}};
  EXPECT_EQ(zs_v1_controller_value(&e.controller.source_key, 127, &value), 0u);
  EXPECT_EQ(value, 1.0);
}

TEST(EventHelpers, CanonicalEvents) {
  using zendri_synth::editor::test::note_event;
  ZS_Event zero = note_event(ZS_EVENT_NOTE_ON, 60, 0.0);
  EXPECT_EQ(zs_v1_canonicalize_event(&zero, 16), 0u);
  EXPECT_EQ(zero.kind, static_cast<uint32_t>(ZS_EVENT_NOTE_OFF));
  ZS_Event half = note_event(ZS_EVENT_NOTE_ON, 60, 0.5);
  EXPECT_EQ(zs_v1_canonicalize_event(&half, 16), 0u);
  EXPECT_EQ(half.kind, static_cast<uint32_t>(ZS_EVENT_NOTE_ON));
  // Note 128 fails validation even as a note-off, so the event must stay a note-on.
  ZS_Event bad = note_event(ZS_EVENT_NOTE_ON, 128, 0.0);
  EXPECT_EQ(zs_v1_canonicalize_event(&bad, 16), 3u);
  EXPECT_EQ(bad.kind, static_cast<uint32_t>(ZS_EVENT_NOTE_ON));
  ZS_Event late = note_event(ZS_EVENT_NOTE_ON, 60, 0.0);
  // Frame 16 is one past the end of a 16-frame block.
  late.frame = 16;
  EXPECT_EQ(zs_v1_canonicalize_event(&late, 16), 3u);
  EXPECT_EQ(late.kind, static_cast<uint32_t>(ZS_EVENT_NOTE_ON));
  EXPECT_EQ(zs_v1_canonicalize_event(nullptr, 16), 1u);
}

TEST(EventHelpers, BeatAtAFrame) {
  ZS_TransportSegment s{};
  s.flags = ZS_TRANSPORT_BEAT | ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_POSITION;
  s.position = 96000;
  s.tempo_origin = 96000;
  s.beat = 4.0;
  s.tempo = 120.0;
  double beat = 0.0;
  EXPECT_EQ(zs_v1_beat_at(&s, 4800, &beat, 48000.0), 0u);
  EXPECT_DOUBLE_EQ(beat, 4.2);
  EXPECT_EQ(zs_v1_beat_at(&s, 0, &beat, 48000.0), 0u);
  EXPECT_DOUBLE_EQ(beat, 4.0);
  // 8193 is above ZS_MAX_BLOCK_FRAMES, which is a bad argument and not a refusal.
  EXPECT_EQ(zs_v1_beat_at(&s, 8193, &beat, 48000.0), 1u);
  EXPECT_EQ(zs_v1_beat_at(nullptr, 0, &beat, 48000.0), 1u);
  EXPECT_EQ(zs_v1_beat_at(&s, 0, nullptr, 48000.0), 1u);
  EXPECT_EQ(zs_v1_beat_at(&s, 16, &beat, 22050.0), 3u);
  // A slope integrates: origin 1000 frames before the position.
  s.tempo_origin = 95000;
  s.tempo_slope = 0.001;
  EXPECT_EQ(zs_v1_beat_at(&s, 1000, &beat, 48000.0), 0u);
  // The 1000 frames from origin to position plus the 1000 asked for.
  const double n = 2000.0;
  EXPECT_DOUBLE_EQ(beat, 4.0 + (120.0 * n + 0.001 * n * n / 2.0) / (48000.0 * 60.0));
  ZS_TransportSegment no_beat = s;
  no_beat.flags = ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_POSITION;
  no_beat.beat = 0.0;
  EXPECT_EQ(zs_v1_beat_at(&no_beat, 16, &beat, 48000.0), 3u);
  // A tempo that leaves the allowed range inside the span is refused.
  s.tempo_slope = 1.0;
  // With a slope of 1 per frame the tempo is already 1120 at the position and reaches 2120 at
  // frame 1000.
  EXPECT_EQ(zs_v1_beat_at(&s, 1000, &beat, 48000.0), 3u);
}

}  // namespace
