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

}  // namespace
}  // namespace zendri_synth
