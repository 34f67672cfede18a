/*
 * Pins the numeric results of the two C validators, one for arrays of events and one for lists of
 * transport segments. Across these cases 0 means accepted, 1 an unusable argument, 2 a known
 * parameter given a value it cannot take, 3 a refused record or order, and 4 too many entries.
 * Single-record rules sit in tables whose rows name themselves on failure; rules between records,
 * and the limits on counts, frames and sample rate, have tests of their own. Many rows come in
 * pairs on either side of a limit, so moving a limit by one step breaks a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "synth/runtime/records.h"
#include "synth/runtime/test_events.h"

using namespace zendri_synth::test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so a range check written as "below the minimum or above the
// maximum" would let it through. The rows using it hold the validators to refusing it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Validates an array of one event. With the default block of 64 frames the valid offsets are 0 to
// 63, which is why the row at frame 64 is refused.
uint32_t check(const ZS_Event& e, uint32_t frames = 64) { return zs_v1_validate_events(&e, 1, frames); }

// Takes the event by value and returns the changed copy, so each row can spoil one field of a
// freshly built event without affecting other rows.
template <typename F>
ZS_Event with(ZS_Event e, F&& change) {
  change(e);
  return e;
}

}  // namespace

// A negative zero counts as zero: -0.0 passes for choke, note off and bend range, while -0.5 is
// refused for note off. A parameter gives 2 only when its id is known and the value is at fault;
// an unknown id or a bad origin gives 3.
TEST(ValidateEvents, EachKindsRules) {
  struct Case {
    const char* what;
    ZS_Event event;
    uint32_t expected;
  };
  // For controller() the arguments are resolution, kind, number and value. Resolution 1 limits a
  // bend to 16383 and a cc to 127, while resolution 2 takes a full 32-bit bend. In scope() the
  // group and channel may be 16, meaning all of them, and 17 is out of range. A gesture needs a
  // token other than zero and must carry no value.
  const Case cases[] = {
      {"note on", note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), 0},
      {"note on velocity 0", note(ZS_EVENT_NOTE_ON, 0, 60, 0.0), 3},
      {"note on velocity above 1", note(ZS_EVENT_NOTE_ON, 0, 60, 1.0000001), 3},
      {"note on zero kind 11", note(ZS_EVENT_NOTE_ON_ZERO, 0, 60, 0.0), 0},
      {"kind 11 with velocity", note(ZS_EVENT_NOTE_ON_ZERO, 0, 60, 0.5), 3},
      {"choke -0.0", note(ZS_EVENT_NOTE_CHOKE, 0, 60, -0.0), 0},
      {"note off -0.0", note(ZS_EVENT_NOTE_OFF, 0, 60, -0.0), 0},
      {"note off -0.5", note(ZS_EVENT_NOTE_OFF, 0, 60, -0.5), 3},
      {"note off NaN", note(ZS_EVENT_NOTE_OFF, 0, 60, kNaN), 3},
      {"note 128", note(ZS_EVENT_NOTE_ON, 0, 128, 0.5), 3},
      {"note source 0", with(note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), [](ZS_Event& e) { e.note.address.source_key = 0; }), 3},
      {"note group 16", with(note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), [](ZS_Event& e) { e.note.address.group = 16; }), 3},
      {"note flag 2", with(note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), [](ZS_Event& e) { e.note.address.note_flag = 2; }), 3},
      {"size 63", with(note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), [](ZS_Event& e) { e.size = 63; }), 3},
      {"reserved 1", with(note(ZS_EVENT_NOTE_ON, 0, 60, 0.5), [](ZS_Event& e) { e.reserved = 1; }), 3},
      {"frame at block end", note(ZS_EVENT_NOTE_ON, 64, 60, 0.5), 3},
      {"kind 13", event(13), 3},
      {"level -12.5", parameter(1, -12.5), 0},
      {"level 6.5", parameter(1, 6.5), 2},
      {"voice mode 1.5", parameter(16, 1.5), 2},
      {"level infinity", parameter(1, kInf), 2},
      {"unknown id 3", parameter(3, 0.0), 3},
      {"id beyond table", parameter(2565, 0.0), 3},
      {"origin 4", with(parameter(1, 0.0), [](ZS_Event& e) { e.parameter.origin = 4; }), 3},
      {"gesture begin", with(event(ZS_EVENT_GESTURE_BEGIN), [](ZS_Event& e) { e.parameter = {1, 0, 9, 0.0, {}}; }), 0},
      {"gesture token 0", with(event(ZS_EVENT_GESTURE_END), [](ZS_Event& e) { e.parameter = {1, 0, 0, 0.0, {}}; }), 3},
      {"gesture value", with(event(ZS_EVENT_GESTURE_END), [](ZS_Event& e) { e.parameter = {1, 0, 9, 1.0, {}}; }), 3},
      {"bend 16383", controller(1, 1, 0, 16383), 0},
      {"bend 16384", controller(1, 1, 0, 16384), 3},
      {"bend 32-bit", controller(2, 1, 0, 0xFFFFFFFFu), 0},
      {"cc value 128", controller(1, 0, 7, 128), 3},
      {"cc number 128", controller(1, 0, 128, 0), 3},
      {"bend with number", controller(1, 1, 1, 0), 3},
      {"pressure", controller(1, 2, 0, 127), 0},
      {"controller kind 3", controller(1, 3, 0, 0), 3},
      {"resolution 0", controller(0, 0, 1, 0), 3},
      {"all notes off, key 0, group 16", scope(ZS_EVENT_ALL_NOTES_OFF, 0, 16, 0), 3},
      {"all sound off, key 0", scope(ZS_EVENT_ALL_SOUND_OFF, 0, 0, 0), 0},
      {"reset, key 5, all groups and channels", scope(ZS_EVENT_RESET_CONTROLLERS, 5, 16, 16), 0},
      {"scope channel 17", scope(ZS_EVENT_ALL_NOTES_OFF, 5, 0, 17), 3},
      {"expression pitch 192", with(note(ZS_EVENT_NOTE_EXPRESSION, 0, 60, 0), [](ZS_Event& e) { e.expression.value = 192.0; }), 0},
      {"expression pitch -192.5", with(note(ZS_EVENT_NOTE_EXPRESSION, 0, 60, 0), [](ZS_Event& e) { e.expression.value = -192.5; }), 3},
      {"expression timbre 1.5", with(note(ZS_EVENT_NOTE_EXPRESSION, 0, 60, 0), [](ZS_Event& e) { e.expression.expression = 2; e.expression.value = 1.5; }), 3},
      {"expression kind 4", with(note(ZS_EVENT_NOTE_EXPRESSION, 0, 60, 0), [](ZS_Event& e) { e.expression.expression = 4; }), 3},
      {"bend range 96", with(event(ZS_EVENT_BEND_RANGE), [](ZS_Event& e) { e.bend_range.source_key = 1; e.bend_range.semitones = 96.0; }), 0},
      {"bend range -0.0", with(event(ZS_EVENT_BEND_RANGE), [](ZS_Event& e) { e.bend_range.source_key = 1; e.bend_range.semitones = -0.0; }), 0},
      {"bend range NaN", with(event(ZS_EVENT_BEND_RANGE), [](ZS_Event& e) { e.bend_range.source_key = 1; e.bend_range.semitones = kNaN; }), 3},
      {"bend range key 0", with(event(ZS_EVENT_BEND_RANGE), [](ZS_Event& e) { e.bend_range.semitones = 2.0; }), 3},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
  // tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(check(c.event), c.expected) << c.what;
}

// Covers what a single event cannot show: order between events, which result wins, and how the
// count, pointer and frame arguments are judged.
TEST(ValidateEvents, ArrayRules) {
  // Order is checked before the later event's own fields.
  ZS_Event pair[2] = {note(ZS_EVENT_NOTE_ON, 5, 60, 0.5), note(ZS_EVENT_NOTE_ON, 4, 60, 0.5)};
  pair[1].size = 0;
  pair[1].kind = 99;
  EXPECT_EQ(zs_v1_validate_events(pair, 2, 64), 3u);
  // Events may share a frame, and neither kind nor key decides their order there, so the pair
  // passes both as written and swapped.
  ZS_Event same[2] = {note(ZS_EVENT_NOTE_OFF, 5, 61, 0.0), note(ZS_EVENT_NOTE_ON, 5, 60, 0.5)};
  EXPECT_EQ(zs_v1_validate_events(same, 2, 64), 0u);
  std::swap(same[0], same[1]);
  EXPECT_EQ(zs_v1_validate_events(same, 2, 64), 0u);
  // Only the first failure counts: a bad value (2) after a refused event (3).
  ZS_Event mixed[2] = {note(ZS_EVENT_NOTE_ON, 0, 200, 0.5), parameter(1, 99.0)};
  EXPECT_EQ(zs_v1_validate_events(mixed, 2, 64), 3u);

  // The count is judged before the pointer: null with 1025 entries gives 4, while null with one
  // entry gives 1.
  EXPECT_EQ(zs_v1_validate_events(nullptr, 1025, 64), 4u);
  // With no events, a null pointer and a block of zero frames are both fine. One event in a
  // zero-frame block is not, and 8193 frames are refused even without events.
  EXPECT_EQ(zs_v1_validate_events(nullptr, 0, 0), 0u);
  EXPECT_EQ(zs_v1_validate_events(nullptr, 1, 64), 1u);
  EXPECT_EQ(zs_v1_validate_events(same, 1, 0), 1u);
  EXPECT_EQ(zs_v1_validate_events(nullptr, 0, 8193), 1u);
  // Every limit at its accepted end at once: 1024 events, all on frame 8191, the last of an
  // 8192-frame block, at the full velocity of 1.0.
  std::vector<ZS_Event> full(1024, note(ZS_EVENT_NOTE_ON, 8191, 60, 1.0));
  EXPECT_EQ(zs_v1_validate_events(full.data(), 1024, 8192), 0u);
}

TEST(ValidateTransport, SegmentRules) {
  struct Case {
    const char* what;
    // Edits a segment that starts out valid. std::function is needed because each lambda has its
    // own type, yet the rows share one array.
    std::function<void(ZS_TransportSegment&)> change;
    uint32_t expected;
  };
  // A field whose flag is absent must stay zero, and some flags need others: loop needs beat, and
  // loop restart needs loop. Tempo is judged along the ramp, as tempo plus slope times the
  // distance from tempo_origin, and must stay within 1 to 1000 inclusive. 999 rising by 1/64 over
  // 64 frames ends at exactly 1000 and passes; a slope of 0.01 taken 200 frames before the origin
  // turns 2.0 into 0 and fails. The most negative position is a row because its absolute value
  // does not fit in int64_t.
  const Case cases[] = {
      {"playing, tempo, position", [](ZS_TransportSegment&) {}, 0},
      {"beat without beat flag", [](ZS_TransportSegment& s) { s.beat = 3.0; }, 3},
      {"beat with beat flag", [](ZS_TransportSegment& s) { s.beat = 3.0; s.flags |= ZS_TRANSPORT_BEAT; }, 0},
      {"beat 1e9+", [](ZS_TransportSegment& s) { s.beat = 1.5e9; s.flags |= ZS_TRANSPORT_BEAT; }, 3},
      {"flags 1024", [](ZS_TransportSegment& s) { s.flags |= 1024; }, 3},
      {"position 2^50", [](ZS_TransportSegment& s) { s.position = s.tempo_origin = int64_t{1} << 50; }, 0},
      {"position 2^50+1", [](ZS_TransportSegment& s) { s.position = s.tempo_origin = (int64_t{1} << 50) + 1; }, 3},
      {"position most negative", [](ZS_TransportSegment& s) { s.position = std::numeric_limits<int64_t>::min(); }, 3},
      {"distance 2^32", [](ZS_TransportSegment& s) { s.position = int64_t{1} << 32; }, 0},
      {"distance 2^32+1", [](ZS_TransportSegment& s) { s.position = (int64_t{1} << 32) + 1; }, 3},
      {"tempo 0.5", [](ZS_TransportSegment& s) { s.tempo = 0.5; }, 3},
      {"slope NaN", [](ZS_TransportSegment& s) { s.tempo_slope = kNaN; }, 3},
      // Reaches 1000 only at the frame just after the segment (64 frames).
      {"ramp past 1000 after the end", [](ZS_TransportSegment& s) { s.tempo = 999.0; s.tempo_slope = 1.5 / 64; }, 3},
      {"ramp to 1000 at the end", [](ZS_TransportSegment& s) { s.tempo = 999.0; s.tempo_slope = 1.0 / 64; }, 0},
      {"ramp past 1 before the start", [](ZS_TransportSegment& s) { s.tempo = 2.0; s.tempo_slope = 0.01; s.position = 1000; s.tempo_origin = 1200; }, 3},
      {"tempo without tempo flag", [](ZS_TransportSegment& s) { s.flags = ZS_TRANSPORT_PLAYING | ZS_TRANSPORT_POSITION; }, 3},
      {"tempo flag without position", [](ZS_TransportSegment& s) { s.flags = ZS_TRANSPORT_TEMPO; }, 3},
      {"position without position flag", [](ZS_TransportSegment& s) { s.flags = 0; s.tempo = 0; s.position = 5; }, 3},
      {"bare stopped segment", [](ZS_TransportSegment& s) { s.flags = ZS_TRANSPORT_STOPPED; s.tempo = 0; }, 0},
      {"loop", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_BEAT | ZS_TRANSPORT_LOOP | ZS_TRANSPORT_LOOP_RESTART; s.loop_start = 4; s.loop_end = 8; }, 0},
      {"loop empty", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_BEAT | ZS_TRANSPORT_LOOP; s.loop_start = s.loop_end = 4; }, 3},
      {"loop without beat", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_LOOP; s.loop_end = 8; }, 3},
      {"loop fields without loop", [](ZS_TransportSegment& s) { s.loop_end = 8; }, 3},
      {"loop restart without loop", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_LOOP_RESTART; }, 3},
      {"meter 7/8", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_METER; s.meter_numerator = 7; s.meter_denominator = 8; }, 0},
      {"meter 7/12", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_METER; s.meter_numerator = 7; s.meter_denominator = 12; }, 3},
      {"meter 0/4", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_METER; s.meter_denominator = 4; }, 3},
      {"meter without flag", [](ZS_TransportSegment& s) { s.meter_numerator = 4; s.meter_denominator = 4; }, 3},
      {"playing and stopped", [](ZS_TransportSegment& s) { s.flags |= ZS_TRANSPORT_STOPPED; }, 3},
      {"started while not playing", [](ZS_TransportSegment& s) { s.flags = (s.flags & ~ZS_TRANSPORT_PLAYING) | ZS_TRANSPORT_STARTED; }, 3},
  };
  for (const Case& c : cases) {
    // A fresh segment for each row keeps one row's change from leaking into the next.
    ZS_TransportSegment s = segment();
    c.change(s);
    EXPECT_EQ(zs_v1_validate_transport(&s, 1, 64, 48000.0), c.expected) << c.what;
  }
}

TEST(ValidateTransport, SegmentListRules) {
  // One entry more than the 32 a list may hold, so the same array serves both the accepted and the
  // refused count.
  ZS_TransportSegment list[33];
  for (uint32_t i = 0; i < 33; ++i) list[i] = segment(i);
  EXPECT_EQ(zs_v1_validate_transport(list, 32, 64, 44100.0), 0u);
  EXPECT_EQ(zs_v1_validate_transport(list, 33, 64, 44100.0), 4u);
  // The rate must be one of those supported: 44100, 48000 and 96000 pass in this file, and 44000
  // is an argument error rather than a refused segment.
  EXPECT_EQ(zs_v1_validate_transport(list, 2, 64, 44000.0), 1u);
  EXPECT_EQ(zs_v1_validate_transport(nullptr, 1, 64, 96000.0), 1u);
  EXPECT_EQ(zs_v1_validate_transport(list, 1, 0, 96000.0), 1u);
  EXPECT_EQ(zs_v1_validate_transport(nullptr, 0, 64, 96000.0), 0u);
  EXPECT_EQ(zs_v1_validate_transport(list + 1, 1, 64, 48000.0), 3u);  // first starts at 1
  // Unlike events, two segments may not start on the same frame.
  ZS_TransportSegment twice[2] = {segment(0), segment(0)};
  EXPECT_EQ(zs_v1_validate_transport(twice, 2, 64, 48000.0), 3u);
  // A segment must start inside the block, so 64 is already too late in a block of 64 frames.
  ZS_TransportSegment at_end[2] = {segment(0), segment(64)};
  EXPECT_EQ(zs_v1_validate_transport(at_end, 2, 64, 48000.0), 3u);
  // The span of each segment is its own: a ramp fine over 10 frames is not over 60.
  ZS_TransportSegment ramp[2] = {segment(0), segment(10)};
  ramp[0].tempo = 999.0;
  // The first segment lasts from frame 0 to 10, so 0.1 a frame adds 1.0 and takes 999 just to the
  // allowed 1000.
  ramp[0].tempo_slope = 0.1;
  EXPECT_EQ(zs_v1_validate_transport(ramp, 2, 64, 48000.0), 0u);
  // Now the ramp belongs to the second segment, which runs from frame 10 to the block's end. Over
  // those 54 frames it adds 5.4 and passes 1000.
  std::swap(ramp[0].tempo_slope, ramp[1].tempo_slope);
  std::swap(ramp[0].tempo, ramp[1].tempo);
  EXPECT_EQ(zs_v1_validate_transport(ramp, 2, 64, 48000.0), 3u);
}
