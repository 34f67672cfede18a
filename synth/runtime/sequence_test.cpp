#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "synth/runtime/pool_rig.h"
#include "synth/runtime/sequence_scheduler.h"
#include "synth/runtime/test_events.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"

using namespace zendri_synth;
using sequence::Clock;
using sequence::Scheduler;
using sequence::Triggers;
using test::control_change;
using test::note_event;

namespace {

ZS_Event at(ZS_Event e, uint32_t frame) {
  e.frame = frame;
  return e;
}

ZS_TransportSegment host(uint32_t flags, double beat, double tempo, int64_t position = 0, uint32_t start = 0) {
  ZS_TransportSegment s = test::segment(start);
  s.flags = flags;
  s.beat = beat;
  s.tempo = tempo;
  s.position = position;
  return s;
}

constexpr uint32_t kHost = ZS_TRANSPORT_PLAYING | ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_BEAT | ZS_TRANSPORT_POSITION;

struct Block {
  std::vector<ZS_Event> out;
  uint32_t status;
};

// One block through the scheduler; the events it hands on (its own output
// when it ran, else the input).
Block play(Scheduler& s, uint32_t frames, std::vector<ZS_Event> in, std::vector<ZS_TransportSegment> segments = {}) {
  const ZS_Event* events = in.data();
  uint32_t count = static_cast<uint32_t>(in.size());
  const uint32_t status = s.process(frames, events, count, segments.data(), static_cast<uint32_t>(segments.size()));
  return {std::vector<ZS_Event>(events, events + count), status};
}

std::unique_ptr<Scheduler> enabled_scheduler(std::initializer_list<std::pair<uint32_t, double>> values = {}) {
  state::Patch p = state::init_patch();
  state::set_parameter(p, 2048, 1.0);
  for (const auto& [id, v] : values) state::set_parameter(p, id, v);
  auto s = std::make_unique<Scheduler>(48000.0);
  s->configure(p);
  return s;
}

std::vector<uint32_t> frames_of(const std::vector<ZS_Event>& events, uint32_t kind, uint64_t offset = 0) {
  std::vector<uint32_t> f;
  for (const ZS_Event& e : events)
    if (e.kind == kind) f.push_back(static_cast<uint32_t>(e.frame + offset));
  return f;
}

}  // namespace

TEST(SequenceTriggers, KeysPedalsAndScopes) {
  Triggers t;
  EXPECT_EQ(t.on(note_event(0, 60, 0.5, 9)), 0u);
  EXPECT_EQ(t.on(note_event(0, 61, 0.5, 9)), 7u);  // same source, serial and flag
  EXPECT_EQ(t.on(note_event(0, 62, 0.5, 0)), 0u);
  EXPECT_EQ(t.on(note_event(0, 62, 0.5, 0)), 0u);  // serial 0 twice: both kept
  EXPECT_EQ(t.count(), 3u);
  t.off(note_event(1, 62, 0, 0).note.address);  // the first held match only
  EXPECT_EQ(t.count(), 2u);
  t.off(note_event(1, 60, 0, 8).note.address);  // another serial: nothing
  EXPECT_EQ(t.count(), 2u);
  // Pedal down (64), key up: kept, not held; a repeated serial is still refused.
  EXPECT_EQ(t.control(control_change(64, 64)), 0u);
  t.off(note_event(1, 60, 0, 9).note.address);
  ASSERT_EQ(t.count(), 2u);
  EXPECT_FALSE(t[0].held);
  EXPECT_EQ(t.on(note_event(0, 60, 0.5, 9)), 7u);
  // A pedal on another channel does not keep this key; 63 is pedal up.
  EXPECT_EQ(t.control(control_change(64, 127, 1, 2)), 0u);
  EXPECT_EQ(t.control(control_change(64, 63)), 0u);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.pedal_count(), 1u);
  // 32-bit values: 2147483647 is up, 2147483648 down.
  ZS_Event wide = control_change(64, 2147483647u, 1, 5);
  wide.controller.resolution = 2;
  EXPECT_EQ(t.control(wide), 0u);
  EXPECT_EQ(t.pedal_count(), 1u);
  wide.controller.value = 2147483648u;
  EXPECT_EQ(t.control(wide), 0u);
  EXPECT_EQ(t.pedal_count(), 2u);
  // Reset controllers keeps a held key but forgets its expressions; a key
  // kept only by the pedal goes, with the pedal.
  t[0].express(1, 0.5);
  t[0].express(3, 0.25);
  t[0].express(7, 1.0);  // no such expression: not kept
  EXPECT_EQ(t[0].expression_mask, 0b1010u);
  EXPECT_EQ(t.control(control_change(64, 127)), 0u);
  EXPECT_EQ(t.on(note_event(0, 70, 0.5, 20)), 0u);
  t.off(note_event(1, 70, 0, 20).note.address);
  EXPECT_EQ(t.control(test::scope(ZS_EVENT_RESET_CONTROLLERS, 1, 0, 0)), 0u);
  ASSERT_EQ(t.count(), 1u);
  EXPECT_EQ(t[0].expression_mask, 0u);
  // All sound off for every source empties both lists.
  EXPECT_EQ(t.control(test::scope(ZS_EVENT_ALL_SOUND_OFF, 0, 16, 16)), 0u);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.pedal_count(), 0u);
  for (uint32_t c = 0; c < 128; ++c) ASSERT_EQ(t.control(control_change(64, 127, 100 + c)), 0u);
  EXPECT_EQ(t.control(control_change(64, 127, 999)), 9u);
  for (uint32_t k = 0; k < 128; ++k) ASSERT_EQ(t.on(note_event(0, k, 0.5, k + 1)), 0u);
  EXPECT_EQ(t.on(note_event(0, 1, 0.5, 500)), 8u);
}

TEST(SequenceClock, FollowsTheHostWithoutJumps) {
  Clock c;
  c.sample_rate = 48000.0;
  c.reset(120.0);
  // A stopped segment carrying tempo and beat is no host information.
  EXPECT_EQ(c.transport(host(ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_BEAT, 50.0, 90.0), 4800, 120.0), 0u);
  EXPECT_DOUBLE_EQ(c.beat_at(4800), 0.2);
  // Host tempo without beat: the beat stays continuous at the switch.
  EXPECT_EQ(c.transport(host(ZS_TRANSPORT_PLAYING | ZS_TRANSPORT_TEMPO, 0.0, 60.0, 1000), 9600, 120.0), 0u);
  EXPECT_NEAR(c.beat_at(9600), 0.4, 1e-12);
  EXPECT_NEAR(c.beat_at(9600 + 48000), 1.4, 1e-12);
  EXPECT_TRUE(c.host_tempo);
  // The beat flag added: 1, and the beat jumps to the host's.
  ZS_TransportSegment with_beat = host(kHost, 33.0, 60.0, 1000);
  with_beat.tempo_origin = 1000;
  EXPECT_EQ(c.transport(with_beat, 9600, 120.0), 1u);
  EXPECT_DOUBLE_EQ(c.beat_at(9600), 33.0);
  // The host goes away: free running at the fallback from where it was.
  EXPECT_EQ(c.transport(ZS_TransportSegment{}, 14400, 100.0), 1u);
  EXPECT_NEAR(c.beat_at(14400), 33.1, 1e-12);
  EXPECT_NEAR(c.beat_at(14400 + 48000), 33.1 + 100.0 / 60.0, 1e-12);
}

TEST(SequenceScheduler, FreeRunningPatternAtTheAuditionTempo) {
  auto s = enabled_scheduler();
  ZS_Event key = at(note_event(0, 60, 0.8, 3, 77, 2), 100);
  std::vector<ZS_Event> all;
  for (uint32_t b = 0; b < 60; ++b) {
    Block r = play(*s, 512, b == 0 ? std::vector<ZS_Event>{key} : std::vector<ZS_Event>{});
    ASSERT_EQ(r.status, 0u);
    for (ZS_Event& e : r.out) all.push_back(at(e, e.frame + 512 * b));
  }
  const std::vector<uint32_t> ons = frames_of(all, ZS_EVENT_NOTE_ON), offs = frames_of(all, ZS_EVENT_NOTE_OFF);
  ASSERT_GE(ons.size(), 5u);
  uint64_t serial = 1;
  for (size_t i = 0; i < ons.size(); ++i) EXPECT_EQ(ons[i], 100 + 6000 * i);
  for (size_t i = 0; i < offs.size(); ++i) EXPECT_EQ(offs[i], 3100 + 6000 * i);
  for (const ZS_Event& e : all) {
    if (e.kind != ZS_EVENT_NOTE_ON) continue;
    EXPECT_EQ(e.note.address.note_serial, serial++);
    EXPECT_EQ(e.note.address.note_flag, 1u);
    EXPECT_EQ(e.note.address.source_key, 77u);
    EXPECT_EQ(e.note.address.channel, 2u);
    EXPECT_EQ(e.note.address.note, 60u);
    EXPECT_DOUBLE_EQ(e.note.velocity, 0.8 * 100 / 127);
  }
  EXPECT_EQ(s->step_index, (ons.size() - 1) % 16);
}

TEST(SequenceScheduler, SwingHostGridTiesAndRange) {
  // Swing 0.5 at 1/16: step 1 starts 9000 frames after step 0, step 2 12000.
  auto s = enabled_scheduler({{2052, 0.5}});
  std::vector<ZS_Event> all;
  for (uint32_t b = 0; b < 30; ++b) {
    Block r = play(*s, 512, b == 0 ? std::vector<ZS_Event>{note_event(0, 60, 0.8, 1)} : std::vector<ZS_Event>{});
    for (ZS_Event& e : r.out) all.push_back(at(e, e.frame + 512 * b));
  }
  const std::vector<uint32_t> ons = frames_of(all, ZS_EVENT_NOTE_ON);
  ASSERT_GE(ons.size(), 3u);
  EXPECT_EQ(ons[1] - ons[0], 9000u);
  EXPECT_EQ(ons[2] - ons[0], 12000u);

  // Host at beat 10.1 (120 BPM): the first step is the one at beat 10.25.
  auto h = enabled_scheduler();
  const int64_t position = 48000 * 5;
  ZS_TransportSegment seg = host(kHost, 10.1, 120.0, position);
  seg.tempo_origin = position;
  Block r = play(*h, 64, {note_event(0, 60, 0.8, 1)}, {seg});
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(h->step_counter, 41);
  EXPECT_TRUE(h->clock.host_beat);

  // Note, tie, tie, rest: one note on, its note off at the end of the second tie.
  state::Patch p = state::init_patch();
  state::set_parameter(p, 2048, 1.0);
  state::set_parameter(p, 2050, 4);
  const uint32_t kinds[4] = {1, 2, 2, 0};
  for (unsigned i = 0; i < 4; ++i) p.pattern.steps[i].kind = kinds[i];
  p.pattern.steps[1].semitones = 80;  // a tie keeps the note; its own pitch does not matter
  p.pattern.steps[0].semitones = 5;
  Scheduler t(48000.0);
  t.configure(p);
  all.clear();
  for (uint32_t b = 0; b < 60; ++b) {
    Block q = play(t, 512, b == 0 ? std::vector<ZS_Event>{note_event(0, 60, 0.8, 1)} : std::vector<ZS_Event>{});
    for (ZS_Event& e : q.out) all.push_back(at(e, e.frame + 512 * b));
  }
  const std::vector<uint32_t> on = frames_of(all, ZS_EVENT_NOTE_ON), off = frames_of(all, ZS_EVENT_NOTE_OFF);
  ASSERT_GE(on.size(), 2u);
  EXPECT_EQ(on[0], 0u);
  EXPECT_EQ(off[0], 18000u);
  EXPECT_EQ(on[1], 24000u);

  // A step above 127 is silent, the counter goes on.
  state::Patch high = state::init_patch();
  state::set_parameter(high, 2048, 1.0);
  for (auto& step : high.pattern.steps) step.semitones = 24;
  Scheduler u(48000.0);
  u.configure(high);
  Block q = play(u, 7000, {note_event(0, 120, 0.8, 1)});
  EXPECT_TRUE(frames_of(q.out, ZS_EVENT_NOTE_ON).empty());
  EXPECT_EQ(u.step_counter, 2);
}

TEST(SequenceScheduler, SwitchingOffHandsKeysAndPedalsBack) {
  auto s = enabled_scheduler();
  Block r = play(*s, 256,
                 {control_change(64, 127), note_event(0, 60, 0.7, 1), note_event(0, 64, 0.6, 2),
                  test::expression_event(0, 64, 2, 3, 0.5), test::expression_event(0, 64, 2, 1, 0.75)});
  ASSERT_EQ(r.status, 0u);
  // The smoothing and pressure expressions reach the sounding step note.
  std::vector<ZS_Event> on = r.out;
  ASSERT_GE(on.size(), 4u);
  r = play(*s, 256, {at(test::parameter(2048, 0.0), 10)});
  ASSERT_EQ(r.status, 0u);
  std::vector<uint32_t> kinds;
  for (const ZS_Event& e : r.out) kinds.push_back(e.kind);
  const std::vector<uint32_t> want = {ZS_EVENT_PARAMETER,       ZS_EVENT_NOTE_OFF,        ZS_EVENT_CONTROLLER,
                                      ZS_EVENT_NOTE_ON,         ZS_EVENT_NOTE_ON,         ZS_EVENT_NOTE_EXPRESSION,
                                      ZS_EVENT_NOTE_EXPRESSION};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(r.out[3].note.address.note_serial, 1u);
  EXPECT_EQ(r.out[4].note.address.note, 64u);
  EXPECT_EQ(r.out[5].expression.expression, 1u);
  EXPECT_EQ(r.out[6].expression.expression, 3u);  // the smoothing expression is kept and replayed too
  EXPECT_DOUBLE_EQ(r.out[6].expression.value, 0.5);
  EXPECT_FALSE(s->enabled);
  // Disabled: a sequencer-flagged note passes through; enabled it is refused.
  r = play(*s, 64, {note_event(0, 60, 0.5, 9, 1, 0, 1)});
  EXPECT_EQ(r.status, 0u);
  auto e = enabled_scheduler();
  EXPECT_EQ(play(*e, 64, {note_event(0, 60, 0.5, 9, 1, 0, 1)}).status, 4u);
  // 1024 input events while a step is due: the generated note does not fit.
  std::vector<ZS_Event> full(1024, control_change(1, 5));
  full[0] = note_event(0, 60, 0.5, 1);
  EXPECT_EQ(play(*enabled_scheduler(), 64, full).status, 15u);
}

// Host transport with three pieces of linear tempo (accelerating,
// slowing, steady) in 512-frame blocks, swing 0.2 at 1/16: every step note
// starts and ends on the frame the integrated tempo implies (numpy).
TEST(SequenceScheduler, TriggersLandWhereTheTempoRampsPutThem) {
  struct Case {
    uint32_t division;
    double swing;
    const char* pieces;
  } cases[] = {{2, 0.2, "0:100:0.0004,30000:112:-0.0003,70000:110:0"},
               {6, 0.5, "0:90:0.0011,25000:117.5:-0.0009,61111:140:0.00002"},
               {3, 0.0, "0:200:-0.0005,40000:180:0.0001"}};
  for (const Case& c : cases) {
    const uint32_t block = 512, blocks = 200, key = 300;
    char arguments[256];
    std::snprintf(arguments, sizeof arguments,
                  " rate=48000 block=%u blocks=%u key=%u division=%u swing=%.17g gate=0.5 pieces=%s", block,
                  blocks, key, c.division, c.swing, c.pieces);
    const std::string command =
        "/usr/bin/python3 " + zendri::test::shell_source_path("tools/synth_sequence_reference.py") + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << command;
    std::vector<std::vector<ZS_TransportSegment>> segments(blocks);
    std::vector<uint32_t> want_on, want_off;
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
      if (word == "segment") {
        uint32_t b, start;
        int64_t position, origin;
        double beat, tempo, slope;
        lines >> b >> start >> position >> origin >> beat >> tempo >> slope;
        ZS_TransportSegment s = host(kHost, beat, tempo, position, start);
        s.tempo_origin = origin;
        s.tempo_slope = slope;
        segments[b].push_back(s);
      } else {
        uint32_t f;
        lines >> f;
        (word == "on" ? want_on : want_off).push_back(f);
      }
    }
    ASSERT_GT(want_on.size(), 10u);
    auto s = enabled_scheduler({{2051, c.division}, {2052, c.swing}});
    std::vector<uint32_t> on, off;
    zendri::test::AllocTrap trap;
    for (uint32_t b = 0; b < blocks; ++b) {
      ZS_Event press = at(note_event(0, 50, 0.9, 1), key);
      std::vector<ZS_Event> in;
      if (b == 0) in.push_back(press);
      const ZS_Event* events = in.data();
      uint32_t count = static_cast<uint32_t>(in.size());
      ASSERT_EQ(s->process(block, events, count, segments[b].data(), static_cast<uint32_t>(segments[b].size())), 0u);
      for (uint32_t i = 0; i < count; ++i) {
        if (events[i].kind == ZS_EVENT_NOTE_ON) on.push_back(events[i].frame + block * b);
        if (events[i].kind == ZS_EVENT_NOTE_OFF) off.push_back(events[i].frame + block * b);
      }
    }
    EXPECT_EQ(on, want_on) << c.pieces;
    EXPECT_EQ(off, want_off) << c.pieces;
  }
}

TEST(SequenceScheduler, KeysHoldSettingsPatternsAndTransport) {
  // Two keys: the pattern follows the later one; releasing it returns to the
  // earlier one at the next step, without moving the grid.
  auto s = enabled_scheduler({{2049, 1.0}});
  std::vector<ZS_Event> all;
  auto block = [&](std::vector<ZS_Event> in, std::vector<ZS_TransportSegment> segments = {}) {
    const uint64_t base = s->sample_clock;
    Block r = play(*s, 3000, std::move(in), std::move(segments));
    EXPECT_EQ(r.status, 0u);
    for (ZS_Event& e : r.out) all.push_back(at(e, static_cast<uint32_t>(e.frame + base)));
  };
  block({note_event(0, 60, 0.8, 1), at(note_event(0, 67, 0.8, 2), 1000)});  // steps at 0 and 6000 (t = 0..5999)
  block({});
  block({at(note_event(1, 67, 0.0, 2), 100), at(test::expression_event(200, 60, 1, 2, 0.25), 200)});
  block({at(note_event(1, 60, 0.0, 1), 10)});  // hold: latched on the last root
  EXPECT_TRUE(s->latched);
  block({});
  std::vector<uint32_t> notes;
  for (const ZS_Event& e : all)
    if (e.kind == ZS_EVENT_NOTE_ON) notes.push_back(e.note.address.note);
  EXPECT_EQ(notes, (std::vector<uint32_t>{60, 67, 60}));  // steps at 0, 6000 and 12000
  // The step note after the expression carries it at once after its note on.
  bool replayed = false;
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].kind == ZS_EVENT_NOTE_EXPRESSION && all[i - 1].kind == ZS_EVENT_NOTE_ON)
      replayed = all[i].expression.address.note_flag == 1 && all[i].expression.value == 0.25;
  EXPECT_TRUE(replayed);
  // Hold off with no key: the pattern stops at that frame.
  all.clear();
  block({at(test::parameter(2049, 0.0), 50)});
  EXPECT_FALSE(s->running);

  // Division change while running takes effect at the next step start; a
  // pattern submitted while running is adopted there too.
  auto d = enabled_scheduler();
  Block r = play(*d, 1000, {note_event(0, 60, 0.8, 1)});
  state::Pattern rests;
  for (auto& step : rests.steps) step.kind = 0;
  d->submit(rests, 5);
  EXPECT_EQ(d->pattern_generation, 0u);
  r = play(*d, 1000, {at(test::parameter(2051, 1.0), 10)});
  EXPECT_EQ(d->division, 2u);
  r = play(*d, 5000, {});  // the step at 6000
  EXPECT_EQ(d->division, 1u);
  EXPECT_EQ(d->pattern_generation, 5u);
  EXPECT_FALSE(d->sounding);

  // A stopped transport ends the step note at the segment's frame and
  // forgets the keys; a loop restart while running re-aligns the grid.
  auto t = enabled_scheduler();
  play(*t, 500, {note_event(0, 60, 0.8, 1)});
  ZS_TransportSegment stop = host(ZS_TRANSPORT_STOPPED, 0.0, 120.0, 0, 40);
  r = play(*t, 500, {}, {host(0, 0.0, 120.0), stop});
  ASSERT_EQ(r.status, 0u);
  ASSERT_EQ(frames_of(r.out, ZS_EVENT_NOTE_OFF), (std::vector<uint32_t>{40}));
  EXPECT_EQ(t->triggers.count(), 0u);
  EXPECT_FALSE(t->running);
  auto l = enabled_scheduler();
  play(*l, 500, {note_event(0, 60, 0.8, 1)}, {host(kHost, 0.0, 120.0)});
  ZS_TransportSegment restart = host(kHost | ZS_TRANSPORT_LOOP_RESTART, 4.0, 120.0, 0, 100);
  r = play(*l, 500, {}, {host(kHost, 500.0 / 24000.0, 120.0, 500), restart});
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(frames_of(r.out, ZS_EVENT_NOTE_OFF), (std::vector<uint32_t>{100}));
  EXPECT_EQ(frames_of(r.out, ZS_EVENT_NOTE_ON), (std::vector<uint32_t>{100}));
  EXPECT_EQ(l->step_counter, 17);  // step 16 at beat 4 played at the restart
}
