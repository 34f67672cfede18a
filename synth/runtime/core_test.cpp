#include "synth/runtime/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/runtime/test_events.h"
#include "synth/runtime/voice_patches.h"
#include "tests/support/alloc_trap.h"

namespace zendri_synth {
namespace {

std::shared_ptr<const Resources> resources() {
  static const auto shared = std::make_shared<const Resources>();
  return shared;
}

state::Patch playing_patch() {
  state::Patch patch = state::init_patch();
  return patch;
}

double energy(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
  double e = 0.0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) e += double(v[i]) * v[i];
  return e;
}

// Two cores to compare, 512 frames, 8 voices at 48 kHz.
void prepare_pair(Core& a, Core& b, const state::Patch& pa, const state::Patch& pb) {
  ASSERT_TRUE(a.prepare_patch(512, resources(), pa, 8, 48000.0));
  ASSERT_TRUE(b.prepare_patch(512, resources(), pb, 8, 48000.0));
}

ZS_Event note_on(uint32_t frame, uint32_t key) {
  ZS_Event e = test::note(ZS_EVENT_NOTE_ON, frame, key, 0.8);
  return e;
}

TEST(Core, RefusesWhatItCannotPlay) {
  Core core;
  EXPECT_FALSE(core.prepare_patch(512, resources(), playing_patch(), 8, 22050.0));
  EXPECT_FALSE(core.prepare_patch(0, resources(), playing_patch(), 8, 48000.0));
  EXPECT_FALSE(core.prepare_patch(512, resources(), playing_patch(), 65, 48000.0));
  EXPECT_FALSE(core.prepare_patch(512, nullptr, playing_patch(), 8, 48000.0));
  EXPECT_TRUE(core.empty());
  float l[4], r[4];
  EXPECT_EQ(core.process(l, r, 4, nullptr, 0, nullptr, 0, nullptr, nullptr), Core::kEmpty);
}

TEST(Core, PlaysANoteAndFailsCleanlyOnRefusedEvents) {
  Core core;
  ASSERT_TRUE(core.prepare_patch(512, resources(), playing_patch(), 8, 48000.0));
  std::vector<float> l(512), r(512);
  // A block of no frames moves nothing.
  EXPECT_EQ(core.process(l.data(), r.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);

  const ZS_Event on = note_on(10, 60);
  {
    zendri::test::AllocTrap trap;
    EXPECT_EQ(core.process(l.data(), r.data(), 512, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(trap.count(), 0u);
  }
  EXPECT_EQ(energy(l, 0, 10), 0.0);
  EXPECT_GT(energy(l, 10), 0.0);
  EXPECT_EQ(core.voice_counts().active, 1u);
  EXPECT_EQ(core.render_state() & 0xffffffff, 1u);

  // Released, the voice is a decaying tail of known length.
  ZS_Event off = test::note(ZS_EVENT_NOTE_OFF, 0, 60, 0.0);
  ASSERT_EQ(core.process(l.data(), r.data(), 512, &off, 1, nullptr, 0, nullptr, nullptr), 0u);
  const uint64_t tail = core.render_state();
  EXPECT_EQ(tail & 0xffffffff, 2u);
  EXPECT_GT(tail >> 32, 0u);
  EXPECT_LT(tail >> 32, 0xffffffffu);
  EXPECT_EQ(core.advance_idle(100), Core::kStillSounding);

  // Control change 7 is not one the core takes: the block fails silent.
  const ZS_Event volume = test::controller(1, 0, 7, 100);
  EXPECT_EQ(core.process(l.data(), r.data(), 512, &volume, 1, nullptr, 0, nullptr, nullptr), Core::kUnsupportedEvent);
  EXPECT_EQ(energy(l) + energy(r), 0.0);
  EXPECT_EQ(core.voice_counts().active, 0u);
  const ZS_Event modwheel = test::controller(1, 0, 74, 100);
  EXPECT_EQ(core.process(l.data(), r.data(), 512, &modwheel, 1, nullptr, 0, nullptr, nullptr), 0u);

  // Too many frames: refused, outputs untouched.
  std::vector<float> big(513, 5.0f), big_r(513, 5.0f);
  EXPECT_EQ(core.process(big.data(), big_r.data(), 513, nullptr, 0, nullptr, 0, nullptr, nullptr),
            Core::kTooManyFrames);
  EXPECT_EQ(big[0], 5.0f);
  // Outputs in one buffer.
  EXPECT_EQ(core.process(big.data(), big.data() + 100, 200, nullptr, 0, nullptr, 0, nullptr, nullptr),
            Core::kBadBuffers);
}

TEST(Core, StructuralChangeFadesOutAndBackIn) {
  Core core;
  ASSERT_TRUE(core.prepare_patch(2048, resources(), playing_patch(), 8, 48000.0));
  std::vector<float> l(2048), r(2048);
  const ZS_Event on = note_on(0, 60);
  ASSERT_EQ(core.process(l.data(), r.data(), 2048, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
  // Oscillator 1's waveform at frame 100: silent from the commit frame 340.
  const ZS_Event wave = test::parameter(256, 1.0, 100);
  ASSERT_EQ(core.process(l.data(), r.data(), 2048, &wave, 1, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_GT(energy(l, 0, 100), 0.0);
  EXPECT_NEAR(l[339], 0.0f, 1e-6);
  EXPECT_LT(energy(l, 300, 340), energy(l, 100, 140));
  EXPECT_GT(energy(l, 600, 800), 0.0);
  double v = 0.0;
  ASSERT_TRUE(core.base_parameter(256, v));
  EXPECT_EQ(v, 1.0);
}

TEST(Core, GesturesAndTransport) {
  Core core;
  ASSERT_TRUE(core.prepare_patch(256, resources(), playing_patch(), 4, 44100.0));
  std::vector<float> l(256), r(256);
  ZS_Event begin = test::event(ZS_EVENT_GESTURE_BEGIN);
  begin.parameter = {1, 1, 77, 0.0, {}};
  ZS_Event end = begin;
  end.kind = ZS_EVENT_GESTURE_END;
  end.parameter.origin = 2;
  const ZS_Event both[] = {begin, end};
  ASSERT_EQ(core.process(l.data(), r.data(), 256, both, 2, nullptr, 0, nullptr, nullptr), 0u);
  uint64_t token = 0;
  uint32_t origin = 0;
  ASSERT_TRUE(core.gesture(1, token, origin));
  EXPECT_EQ(token, 77u);
  EXPECT_EQ(origin, 1u);

  ZS_TransportSegment segments[2] = {test::segment(0), test::segment(100)};
  segments[0].position = 5000;
  segments[0].position = 5000;
  segments[1].flags |= ZS_TRANSPORT_JUMP;
  segments[1].position = 1000;
  ASSERT_EQ(core.process(l.data(), r.data(), 256, nullptr, 0, segments, 2, nullptr, nullptr), 0u);
  EXPECT_EQ(core.transport_state().position, 1000 + 156);
}


// A block of per-note expressions takes the pool's one-pass renderer; the same
// block with a gesture (which changes no sound) goes through the event loop.
// Both must sound the same.
TEST(Core, ExpressionBlocksSoundLikeTheEventLoop) {
  Core fast, slow;
  prepare_pair(fast, slow, test::heavy_patch(), test::heavy_patch());
  std::vector<float> fl(512), fr(512), sl(512), sr(512);
  std::vector<ZS_Event> ons;
  for (uint32_t k = 0; k < 4; ++k) {
    ZS_Event on = note_on(0, 60 + 4 * k);
    on.note.address.note_serial = k + 1;
    ons.push_back(on);
  }
  ASSERT_EQ(fast.process(fl.data(), fr.data(), 512, ons.data(), ons.size(), nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(slow.process(sl.data(), sr.data(), 512, ons.data(), ons.size(), nullptr, 0, nullptr, nullptr), 0u);
  std::vector<ZS_Event> expressions;
  for (uint32_t i = 0; i < 32; ++i) {
    ZS_Event x = test::event(ZS_EVENT_NOTE_EXPRESSION, i * 16);
    x.expression.address = ons[i % 4].note.address;
    x.expression.expression = i % 3;
    x.expression.value = i % 3 == 0 ? 0.05 * i : 0.03 * i;
    expressions.push_back(x);
  }
  ZS_Event gesture = test::event(ZS_EVENT_GESTURE_BEGIN);
  gesture.parameter = {1, 1, 5, 0.0, {}};
  std::vector<ZS_Event> with_gesture = {gesture};
  with_gesture.insert(with_gesture.end(), expressions.begin(), expressions.end());
  ASSERT_EQ(fast.process(fl.data(), fr.data(), 512, expressions.data(), expressions.size(), nullptr, 0, nullptr,
                         nullptr),
            0u);
  ASSERT_EQ(slow.process(sl.data(), sr.data(), 512, with_gesture.data(), with_gesture.size(), nullptr, 0, nullptr,
                         nullptr),
            0u);
  double peak = 0.0;
  for (uint32_t i = 0; i < 512; ++i) {
    EXPECT_NEAR(fl[i], sl[i], 1e-5) << i;
    EXPECT_NEAR(fr[i], sr[i], 1e-5) << i;
    peak = std::max(peak, double(std::fabs(sl[i])));
  }
  EXPECT_GT(peak, 0.0);
}


// Output level changes render sample by sample: the block is the untouched
// sound times a gain that ramps linearly in dB position and holds from the
// ramp's end (5 ms, 240 frames at 48 kHz); macro and automation events in the
// same block render without allocating.
TEST(Core, ControlEventsRenderSampleAccurately) {
  Core changed, plain;
  prepare_pair(changed, plain, test::heavy_patch(), test::heavy_patch());
  std::vector<float> cl(512), cr(512), pl(512), pr(512);
  const ZS_Event on = note_on(0, 60);
  ASSERT_EQ(changed.process(cl.data(), cr.data(), 512, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(plain.process(pl.data(), pr.data(), 512, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
  double level = 0.0;
  ASSERT_TRUE(changed.base_parameter(1, level));
  const ZS_Event quieter = test::parameter(1, level - 12.0, 0);
  ASSERT_EQ(changed.process(cl.data(), cr.data(), 512, &quieter, 1, nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(plain.process(pl.data(), pr.data(), 512, nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
  const double target = std::pow(10.0, -12.0 / 20.0);
  double previous = 1.0;
  for (uint32_t i = 0; i < 512; ++i) {
    if (std::fabs(pl[i]) < 1e-4) continue;
    const double ratio = double(cl[i]) / pl[i];
    if (i >= 239) {
      EXPECT_NEAR(ratio, target, 1e-4) << i;
    } else {
      EXPECT_LE(ratio, previous + 1e-5) << i;
      EXPECT_GT(ratio, target - 1e-4) << i;
    }
    previous = ratio;
  }
  EXPECT_LT(previous, 0.3);

  const ZS_Event controls[] = {test::parameter(2304, 0.9, 37), test::parameter(1026, 3000.0, 100),
                               test::parameter(1, level, 300)};
  {
    zendri::test::AllocTrap trap;
    ASSERT_EQ(changed.process(cl.data(), cr.data(), 512, controls, 3, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(trap.count(), 0u);
  }
  ASSERT_EQ(plain.process(pl.data(), pr.data(), 512, nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
  for (uint32_t i = 0; i < 37; ++i) EXPECT_NEAR(cl[i] / target, pl[i], 1e-4) << i;
  EXPECT_GT(energy(cl, 100) , 0.0);
  double v = 0.0;
  ASSERT_TRUE(changed.base_parameter(1026, v));
  EXPECT_EQ(v, 3000.0);
}


uint32_t rising_crossings(const std::vector<float>& v) {
  uint32_t n = 0;
  for (size_t i = 1; i < v.size(); ++i) n += v[i - 1] < 0.0f && v[i] >= 0.0f;
  return n;
}

// A structural source change (oscillator 1 an octave up) reaches the sounding
// voice at the commit: its pitch doubles. The patch copy states the values
// the stages play.
TEST(Core, CommittedSourceChangeRetunesSoundingVoices) {
  state::Patch patch = state::init_patch();
  for (uint32_t id : {512u, 768u, 784u}) state::set_parameter(patch, id, 0.0);  // osc 2, sub, noise off
  Core core;
  ASSERT_TRUE(core.prepare_patch(4096, resources(), patch, 4, 48000.0));
  std::vector<float> l(4096), r(4096);
  const ZS_Event on = note_on(0, 57);
  ASSERT_EQ(core.process(l.data(), r.data(), 4096, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(core.process(l.data(), r.data(), 4096, nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
  const uint32_t before = rising_crossings(l);
  EXPECT_NEAR(before, 4096 * 220.0 / 48000.0, 2.0);
  const ZS_Event octave = test::parameter(259, 12.0, 0);
  ASSERT_EQ(core.process(l.data(), r.data(), 4096, &octave, 1, nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(core.process(l.data(), r.data(), 4096, nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_NEAR(rising_crossings(l), 2.0 * before, 2.0);
  double v = 0.0;
  ASSERT_TRUE(core.base_parameter(259, v));
  EXPECT_EQ(v, 12.0);
}


// Macro and automation events sound the same through the per-sample control
// frames as through the event loop. The second core carries an envelope-time
// route from a macro at 0 (it adds nothing), which keeps its blocks off the
// sample-accurate path.
TEST(Core, ControlFramesSoundLikeTheEventLoop) {
  state::Patch loop_patch = test::heavy_patch();
  test::route(loop_patch, 3, 1281, 0.5);
  Core frames, loop;
  prepare_pair(frames, loop, test::heavy_patch(), loop_patch);
  std::vector<float> fl(512), fr(512), ll(512), lr(512);
  ZS_Event ons[] = {note_on(0, 60), note_on(3, 67)};
  ons[1].note.address.note_serial = 2;
  ASSERT_EQ(frames.process(fl.data(), fr.data(), 512, ons, 2, nullptr, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(loop.process(ll.data(), lr.data(), 512, ons, 2, nullptr, 0, nullptr, nullptr), 0u);
  const ZS_Event controls[] = {test::parameter(2304, 0.9, 37), test::parameter(1026, 3000.0, 100),
                               test::parameter(258, 2.0, 100), test::parameter(1, -20.0, 300)};
  for (int block = 0; block < 3; ++block) {
    const uint32_t count = block == 0 ? 4 : 0;
    ASSERT_EQ(frames.process(fl.data(), fr.data(), 512, controls, count, nullptr, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(loop.process(ll.data(), lr.data(), 512, controls, count, nullptr, 0, nullptr, nullptr), 0u);
    double difference = 0.0;
    for (uint32_t i = 0; i < 512; ++i)
      difference = std::max({difference, double(std::fabs(fl[i] - ll[i])), double(std::fabs(fr[i] - lr[i]))});
    EXPECT_LT(difference, 1e-5) << block;
    EXPECT_GT(energy(fl), 0.0);
  }
}


// A voice-mode change commits 240 frames after its event; a note on exactly
// at that commit frame (inside the block or at frame 0 of the next block,
// when the commit falls on the block end) is played after the commit, not
// cleared by it.
TEST(Core, NoteOnAtTheCommitFramePlays) {
  struct Case {
    uint32_t change_frame;
    uint32_t note_block;  // 0 the block of the change, 1 the next one
    uint32_t note_frame;
  };
  const Case cases[] = {{10, 0, 250}, {10, 0, 251}, {10, 0, 249}, {272, 1, 0}, {272, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.change_frame << " " << c.note_block << " " << c.note_frame);
    Core core;
    ASSERT_TRUE(core.prepare_patch(512, resources(), playing_patch(), 8, 48000.0));
    std::vector<float> l(512), r(512);
    const ZS_Event mode = test::parameter(16, 1.0, c.change_frame);
    const ZS_Event on = note_on(c.note_frame, 60);
    const ZS_Event first[] = {mode, on};
    const uint32_t count = c.note_block == 0 ? 2 : 1;
    ASSERT_EQ(core.process(l.data(), r.data(), 512, first, count, nullptr, 0, nullptr, nullptr), 0u);
    if (c.note_block == 1) {
      ASSERT_EQ(core.process(l.data(), r.data(), 512, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
    }
    // A note before the commit is cleared by it; one at or after it plays.
    EXPECT_EQ(core.voice_counts().active, c.note_block == 0 && c.note_frame < 250 ? 0u : 1u);
  }
}

// An automated velocity response is the one notes start with: after the
// event (and its 5 ms ramp), a note sounds exactly as under a patch that
// holds the same response.
TEST(Core, AutomatedVelocityResponseIsHeard) {
  for (const double automated : {0.0, 1.0, 0.25}) {
    SCOPED_TRACE(automated);
    state::Patch from = playing_patch(), reference = playing_patch();
    state::set_parameter(from, 1284, automated == 1.0 ? 0.0 : 1.0);
    state::set_parameter(reference, 1284, automated);
    Core a, b;
    prepare_pair(a, b, from, reference);
    std::vector<float> al(512), ar(512), bl(512), br(512);
    ZS_Event on = note_on(300, 60);
    on.note.velocity = 0.5;
    const ZS_Event events[] = {test::parameter(1284, automated, 0), on};
    ASSERT_EQ(a.process(al.data(), ar.data(), 512, events, 2, nullptr, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(b.process(bl.data(), br.data(), 512, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_GT(energy(bl, 300), 0.0);
    for (uint32_t i = 0; i < 512; ++i) {
      ASSERT_EQ(al[i], bl[i]) << i;
      ASSERT_EQ(ar[i], br[i]) << i;
    }
  }
}

// An idle core moves both clocks without wrapping either: an advance that
// would pass the end of the core clock or bring the sequencer's clock to its
// limit resets the core and answers 10; the transport is forgotten.
TEST(Core, AdvanceIdleStopsAtTheClockLimits) {
  // Both clocks stand at 256 after the first block.
  constexpr uint64_t kSequencerLeft = 0x7ffffffdffffe000ull - 256;
  struct Case {
    uint64_t first, second;
    uint32_t first_status, second_status;
  };
  const Case cases[] = {
      {UINT64_MAX - 10, 1, Core::kClockExhausted, 0},
      {UINT64_MAX, 0, Core::kClockExhausted, 0},
      {kSequencerLeft - 1, 1, 0, Core::kClockExhausted},
      {kSequencerLeft, 0, Core::kClockExhausted, 0},
      {1000, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Core core;
    ASSERT_TRUE(core.prepare_patch(256, resources(), playing_patch(), 4, 48000.0));
    std::vector<float> l(256), r(256);
    const ZS_TransportSegment playing = test::segment(0);
    ASSERT_EQ(core.process(l.data(), r.data(), 256, nullptr, 0, &playing, 1, nullptr, nullptr), 0u);
    ASSERT_NE(core.transport_state().flags, 0u);
    EXPECT_EQ(core.advance_idle(c.first), c.first_status);
    EXPECT_EQ(core.transport_state().flags, 0u);
    EXPECT_EQ(core.advance_idle(c.second), c.second_status);
    // Whatever happened, the next block renders.
    const ZS_Event on = note_on(0, 60);
    EXPECT_EQ(core.process(l.data(), r.data(), 256, &on, 1, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_GT(energy(l), 0.0);
  }
  Core empty;
  EXPECT_EQ(empty.advance_idle(1), Core::kEmpty);
}

// The reverb's noise seed is the core seed run once through the reverb's own
// derivation, at preparation and at every reset.
TEST(Core, ReverbSeedIsDerivedOnce) {
  state::Patch patch = playing_patch();
  patch.seed = 0x1234;
  Core core;
  ASSERT_TRUE(core.prepare_patch(256, resources(), patch, 4, 48000.0));
  dsp::effects::Reverb reverb(48000.0);
  reverb.reset(0x1234);
  EXPECT_EQ(core.reverb_seed(), reverb.seed());
  core.reset(99);
  reverb.reset(99);
  EXPECT_EQ(core.reverb_seed(), reverb.seed());
}

// In Mono mode a loop restart releases the sequencer's notes and moves the
// voice back to the player's key that is still down.
TEST(Core, LoopRestartReturnsMonoVoiceToTheHeldKey) {
  state::Patch patch = playing_patch();
  state::set_parameter(patch, 16, 1.0);
  Core core;
  ASSERT_TRUE(core.prepare_patch(256, resources(), patch, 4, 48000.0));
  std::vector<float> l(256), r(256);
  ZS_Event ons[] = {note_on(0, 48), note_on(10, 67)};
  ons[1].note.address.note_serial = 9;
  ons[1].note.address.note_flag = 1;  // a note the sequencer plays
  ASSERT_EQ(core.process(l.data(), r.data(), 256, ons, 2, nullptr, 0, nullptr, nullptr), 0u);
  VoiceSnapshot v;
  ASSERT_TRUE(core.voice_snapshot(0, v));
  ASSERT_EQ(v.current_address.note, 67u);
  ZS_TransportSegment restart = test::segment(0);
  restart.flags |= ZS_TRANSPORT_BEAT | ZS_TRANSPORT_LOOP | ZS_TRANSPORT_LOOP_RESTART;
  restart.loop_end = 4.0;
  ASSERT_EQ(core.process(l.data(), r.data(), 256, nullptr, 0, &restart, 1, nullptr, nullptr), 0u);
  ASSERT_TRUE(core.voice_snapshot(0, v));
  EXPECT_EQ(v.current_address.note, 48u);
  EXPECT_EQ(v.active, 1u);
  EXPECT_EQ(v.releasing, 0u);
}

}  // namespace
}  // namespace zendri_synth
