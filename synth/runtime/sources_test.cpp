/*
 * Checks how prepared source settings become sound: the unison layout, the start phases and
 * increments of the oscillator slots, the modulation curves and the mixer that plays them. Most
 * tests wrap a patch in Modulated, then start a SourceMixer on its prepared sources and step it
 * with `next` or `render`. A change of unison takes effect in a fixed order: edit the settings,
 * call prepare_unison, then configure the mixer with a glide. The curve list test switches the
 * vector path for the whole process and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <memory>

#include "synth/runtime/prepared_sources.h"
#include "synth/runtime/source_mixer.h"
#include "synth/runtime/voice_patches.h"
#include "synth/runtime/voice_rig.h"

using namespace zendri_synth;
using namespace zendri_synth::dsp;

namespace {

const Resources& resources() { return test::shared_resources(); }

// One turn of phase is the full range of a 64-bit integer, so phases wrap by unsigned overflow and
// a quarter turn is 2^62.
constexpr double kTwo64 = 18446744073709551616.0;

// The prepared sources and modulation of a patch, as a core holds them.
struct Modulated {
  // `prepared` and `matrix` are references into `rig`, which is declared first and so is built
  // before they bind.
  explicit Modulated(const state::Patch& patch)
      : rig(resources(), patch, 48000.0), prepared(rig.sources), matrix(rig.modulation) {}
  test::VoiceRig rig;
  std::unique_ptr<PreparedSources>& prepared;
  std::unique_ptr<PreparedModulation>& matrix;
};

}  // namespace

TEST(PreparedSources, UnisonLayout) {
  SourceSettings s;
  s.oscillators[0].unison = 2;
  s.oscillators[0].spread = 30;
  s.oscillators[0].width = 1;
  s.oscillators[1].unison = 4;  // disabled
  auto p = std::make_unique<PreparedSources>(s, 48000.0);
  const float g = p->gain[0];
  // A spread of 30 cents puts the outer slots 0.3 semitones either side of the note. At full width
  // slot 0 is hard left and slot 1 hard right, and slot 2, beyond the count, has no gain.
  EXPECT_EQ(p->unison_detune[0][0], -0.3);
  EXPECT_EQ(p->unison_detune[0][1], 0.3);
  EXPECT_EQ(p->unison_pan[0][0][0], static_cast<float>(std::sqrt(2.0) * g / 2));
  EXPECT_EQ(p->unison_pan[0][0][1], 0.0f);
  EXPECT_EQ(p->unison_pan[0][1][0], 0.0f);
  EXPECT_EQ(p->unison_pan[0][2][0], 0.0f);
  // Four slots lie evenly from -1 to 1, so slot 1 is at -1 + 2/3 = -1/3. The layout is made for a
  // disabled oscillator too, while its gains are 0.
  EXPECT_DOUBLE_EQ(p->unison_position[1][1], -1.0 / 3);
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(p->unison_pan[1][k][0] + p->unison_pan[1][k][1], 0.0f);
  s.oscillators[0].unison = 1;
  p = std::make_unique<PreparedSources>(s, 48000.0);
  // A single slot sits in the centre at the exact pitch, whatever the spread and width still set
  // above.
  EXPECT_EQ(p->unison_ratio[0][0], 1.0);
  EXPECT_EQ(p->unison_pan[0][0][0], g);
  EXPECT_EQ(p->unison_pan[0][0][1], g);
}

TEST(PreparedSources, OscillatorStartPhasesAndLimits) {
  OscillatorSettings s;
  OscillatorGroup g;
  s.phase = 1.0;  // counts as 0
  g.start(0, s, 440.0, 48000.0, 7, 0);
  EXPECT_EQ(g.phase[0], 0u);
  EXPECT_EQ(g.upper_level[0], 5);  // log2(21600 / 440) = 5.6
  EXPECT_EQ(g.lower_level[0], 4);
  s.phase_mode = 2;  // free: the first start acts as reset, later ones run on
  s.phase = 0.25;
  OscillatorGroup free_group;
  free_group.start(1, s, 1000.0, 48000.0, 7, 0);
  EXPECT_EQ(free_group.phase[1], uint64_t{1} << 62);
  // The free slot runs on from its last start: 100 samples later its phase has moved by 100
  // increments, so the increment is read before the second start.
  const uint64_t inc = free_group.increment[1];
  free_group.start(1, s, 1000.0, 48000.0, 7, 100);
  EXPECT_EQ(free_group.phase[1], (uint64_t{1} << 62) + 100 * inc);
  s.phase_mode = 1;
  s.phase = 0.5;
  OscillatorGroup seeded, plain;
  seeded.start(0, s, 1000.0, 48000.0, 99, 0);
  s.phase = 0.0;
  plain.start(0, s, 1000.0, 48000.0, 99, 0);
  // Both groups use seed 99, so the seeded part cancels and only the half turn between the start
  // phases is left. The subtraction may wrap, which does no harm modulo 2^64.
  EXPECT_EQ(seeded.phase[0] - plain.phase[0], uint64_t{1} << 63);
  // Above 0.45 fs: clamped, a sine; below 10 Hz: 10 Hz.
  g.start(2, s, 30000.0, 48000.0, 0, 0);
  EXPECT_EQ(g.increment[2], static_cast<uint64_t>(0.45 * kTwo64));
  // At the clamp the ratio is 21600 / 21600, and its log2 is 0.
  EXPECT_EQ(g.upper_level[2], 0);
  g.start(3, s, 2.0, 48000.0, 0, 0);
  EXPECT_EQ(g.increment[3], static_cast<uint64_t>(10.0 / 48000.0 * kTwo64));
}

TEST(PreparedSources, CurvesAreCachedAndBounded) {
  Modulated m(test::heavy_patch());
  const PreparedSources& s = *m.prepared;
  const ModulationInputs in = m.matrix->inputs(Performance{}, 60, 0.5, 0.2, 0.3f, 0.0f, 0.1, 64, 0.25);
  // Oscillator 1 is driven by LFO 1 alone: shared entries, reused across voices.
  ++s.epoch;
  const PreparedSources::Curve* a = s.curve(*m.matrix, in, 0, 64, true);
  const PreparedSources::Curve* b = s.curve(*m.matrix, in, 0, 70, true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->segment, 1u);  // position 1.3 + 0.3 x 0.3 turns
  // The position is 1.3 + 3 x 0.09 = 1.57, which gives segment 1 and blend 0.57.
  EXPECT_NEAR(a->blend, 3 * (1.3 / 3 + 0.09) - 1, 1e-6);
  m.prepared->prepare_unison();
  // The number is copied because the next lookup may rewrite the entry `a` points to. It must
  // change within the same epoch, as prepare_unison makes older curves stale.
  const uint64_t generation = a->generation;
  EXPECT_NE(s.curve(*m.matrix, in, 0, 64, true)->generation, generation);
  // A full table within one epoch: lookups past it are computed, not cached,
  // and never loop.
  ++s.epoch;
  ModulationInputs key = in;
  // Inputs 0.00 to 0.63 are 64 different keys and fill the table without an overflow, so 0.999 is
  // the first key to find no room.
  for (unsigned i = 0; i < 64; ++i) {
    key.values[kSourceLfo1] = i * 0.01;
    s.curve(*m.matrix, key, 0, 64, true);
  }
  EXPECT_EQ(s.curves.overflows, 0u);
  key.values[kSourceLfo1] = 0.999;
  const PreparedSources::Curve* spill = s.curve(*m.matrix, key, 0, 65, true);
  EXPECT_EQ(s.curves.overflows, 1u);
  EXPECT_EQ(spill->input, 0.999);
  double values[5];
  m.matrix->oscillator_values(0, key, values);
  EXPECT_EQ(spill->values[0], values[0]);
  ++s.epoch;
  // A new epoch frees the entries of the last one, so the same key now gets a place in the table.
  EXPECT_NE(s.curve(*m.matrix, key, 0, 65, true), spill);
}

// Lists of curves made on the vector paths against the portable path one
// curve at a time: every list length up to nine (whole groups of four and
// short ones), spread, width and level moving within a list or still, a
// slot with two routes, automation (no still bases), and inputs that drive
// values past their clamps.
TEST(PreparedSources, CurveListsGiveTheSameBitsOnEveryPath) {
  const VectorPath best = vector_path();
  if (best == VectorPath::portable) GTEST_SKIP() << "no AVX2 here";
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, double>> routes;  // LFO 1 to oscillator 1's parameters
    uint32_t automated = 0;                           // a parameter ramping through the lists
  };
  const Case cases[] = {{"position and fine", {{258, 0.3}, {260, 0.2}}},
                        {"spread, width and level", {{261, 0.5}, {263, 0.7}, {264, -0.9}}},
                        {"two routes on one slot", {{258, 0.3}, {258, -0.45}, {264, 0.6}}},
                        {"no route", {}},
                        {"width automated", {{258, 0.3}, {260, 0.2}}, 264}};
  // Comparing bytes also tells 0.0 from -0.0, which == would not.
  const auto same = [](const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; };
  uint64_t time = 1000;
  for (const Case& c : cases) {
    state::Patch patch = test::heavy_patch();
    patch.route_count = 0;
    for (const auto& [id, amount] : c.routes) test::route(patch, kSourceLfo1, id, amount);
    Modulated m(patch);
    if (c.automated != 0) m.matrix->automate(c.automated, 0.1, time);
    // A parameter that is ramping leaves no still bases, so the routing must answer null in that
    // case and only there.
    ASSERT_EQ(m.matrix->oscillator_routing(0).bases == nullptr, c.automated != 0) << c.name;
    const PreparedSources& s = *m.prepared;
    ModulationInputs in = m.matrix->inputs(Performance{}, 60, 0.5, 0.2, 0.0f, 0.0f, 0.1, 0, 0.25);
    for (unsigned count = 1; count <= 9; ++count) {
      for (auto path = VectorPath::avx2; path <= best; path = static_cast<VectorPath>(int(path) + 1)) {
        ASSERT_TRUE(force_vector_path(path));
        PreparedSources::Curve* list[9];
        for (unsigned n = 0; n < count; ++n) {
          // The inputs run from -1.7 to at most 1.74, past both ends of -1..1. Time moves with
          // each claim, so a ramping parameter differs between the curves of one list.
          in.values[kSourceLfo1] = -1.7 + 0.43 * n;
          in.time = ++time;
          bool pending = false;
          // claim only reserves the entry and marks it pending; its numbers are not there until
          // settle has run on the forced path.
          list[n] = s.claim(*m.matrix, in, 0, in.time, false, pending);
          ASSERT_TRUE(pending);
        }
        s.settle(*m.matrix, 0, list, count);
        ASSERT_TRUE(force_vector_path(VectorPath::portable));
        for (unsigned n = 0; n < count; ++n) {
          const PreparedSources::Curve& got = *list[n];
          // The copy keeps the input and time of the claim, from which the portable path then
          // works out the values and everything that follows from them.
          PreparedSources::Curve want = got;
          m.matrix->oscillator_values(0, want.input, want.time, want.values);
          s.calculate(want, *m.matrix, 0);
          const std::string at = std::string(c.name) + ", path " + std::to_string(int(path)) + ", " +
                                 std::to_string(n) + " of " + std::to_string(count);
          EXPECT_TRUE(same(got.values, want.values, sizeof want.values)) << at;
          EXPECT_TRUE(same(got.ratio, want.ratio, sizeof want.ratio)) << at;
          EXPECT_TRUE(same(got.detune, want.detune, sizeof want.detune)) << at;
          EXPECT_TRUE(same(got.pan, want.pan, sizeof want.pan)) << at;
          EXPECT_TRUE(same(&got.level, &want.level, sizeof want.level)) << at;
          EXPECT_EQ(got.segment, want.segment) << at;
          EXPECT_TRUE(same(&got.blend, &want.blend, sizeof want.blend)) << at;
        }
      }
    }
  }
  force_vector_path(best);
}

TEST(SourceMixer, SpanMatchesSampleSteps) {
  Modulated m(test::heavy_patch());
  auto a = std::make_unique<SourceMixer>();
  auto b = std::make_unique<SourceMixer>();
  // The same note, seed, counter and time give both mixers the same phases and noise, so a span
  // and single steps can be compared sample by sample.
  a->start(resources(), *m.prepared, 57, 3, 4, 0);
  b->start(resources(), *m.prepared, 57, 3, 4, 0);
  // A matrix without routes: width is not modulated, levels stay 1.
  Modulated plain(state::init_patch());
  SourceControl controls[32] = {};
  Stereo span[32];
  a->render(span, controls, 32, *plain.matrix, 57);
  for (unsigned i = 0; i < 32; ++i) {
    const Stereo x = b->next();
    EXPECT_NEAR(span[i].left, x.left, 1e-6) << i;
    EXPECT_NEAR(span[i].right, x.right, 1e-6) << i;
  }
  EXPECT_EQ(a->retuned, 0);
  // Retune without curves: the sub follows, the oscillators do not.
  const uint64_t osc = a->oscillators[0].increment[0], sub = a->sub_increment;
  controls[0].pitch = 12.0;
  controls[0].retune = 1;
  a->render(span, controls, 1, *plain.matrix, 57);
  // Oscillator slots take their ratios from a curve and this record has none, while 12 semitones
  // double the sub. The small tolerance allows for increments being whole numbers.
  EXPECT_EQ(a->oscillators[0].increment[0], osc);
  EXPECT_NEAR(static_cast<double>(a->sub_increment) / sub, 2.0, 1e-12);
}

TEST(SourceMixer, UnisonGlideAndKickSweep) {
  state::Patch patch = state::init_patch();
  state::set_parameter(patch, 262, 2);
  Modulated m(patch);
  auto mixer = std::make_unique<SourceMixer>();
  mixer->start(resources(), *m.prepared, 60, 1, 1, 0);
  EXPECT_EQ(mixer->counts[0], 2);
  m.prepared->settings.oscillators[0].unison = 4;
  m.prepared->prepare_unison();
  mixer->configure(resources(), *m.prepared, 60, 0.0, 10, 480);
  // The count rises at once so that the new slots sound, but they start from gain 0 and reach the
  // target over 480 samples, landing on it exactly.
  EXPECT_EQ(mixer->counts[0], 4);
  EXPECT_EQ(mixer->pan[0][3][0], 0.0f);
  for (int i = 0; i < 240; ++i) mixer->next();
  EXPECT_GT(mixer->pan[0][3][0], 0.0f);
  EXPECT_LT(mixer->pan[0][3][0], m.prepared->unison_pan[0][3][0]);
  for (int i = 0; i < 240; ++i) mixer->next();
  EXPECT_EQ(mixer->pan[0][3][0], m.prepared->unison_pan[0][3][0]);
  EXPECT_EQ(mixer->glide, 0u);

  Modulated kick(test::kick_patch());
  mixer->clear();
  mixer->start(resources(), *kick.prepared, 36, 1, 1, 0);
  // 576 samples at 48000 Hz are 12 ms, one time constant, so the sweep has fallen from 48 to 48 /
  // e, about 17.7 semitones.
  const unsigned at_12ms = 576;
  for (unsigned i = 0; i < at_12ms; ++i) mixer->next();
  EXPECT_NEAR(mixer->kick_pitch, 48.0 * std::exp(-1.0), 1e-9);
  for (unsigned i = 0; i < 48000; ++i) mixer->next();
  // Pure decay would still leave about 1e-35 here, so an exact 0 shows that the sweep is ended
  // once it is small enough.
  EXPECT_EQ(mixer->kick_pitch, 0.0);
}

TEST(SourceMixer, GlideAcrossSpans) {
  state::Patch patch = state::init_patch();
  state::set_parameter(patch, 262, 4);
  Modulated m(patch);
  auto mixer = std::make_unique<SourceMixer>();
  mixer->start(resources(), *m.prepared, 60, 1, 1, 0);
  m.prepared->settings.oscillators[0].unison = 2;
  m.prepared->prepare_unison();
  SourceControl controls[32] = {};
  Stereo out[32];
  mixer->configure(resources(), *m.prepared, 60, 0.0, 0, 100);
  mixer->render(out, controls, 32, *m.matrix, 60);
  // A span of 32 samples uses up 32 of the 100 glide samples.
  EXPECT_EQ(mixer->glide, 68u);
  EXPECT_EQ(mixer->counts[0], 4);  // the removed slots still fade out
  // A glide of 20 ends inside the span, leaving 12 samples at the final gains. Only then does the
  // count drop to 2, since dropping it earlier would cut the fading slots off.
  mixer->glide = 20;
  mixer->render(out, controls, 32, *m.matrix, 60);
  EXPECT_EQ(mixer->glide, 0u);
  EXPECT_EQ(mixer->counts[0], 2);
  EXPECT_EQ(mixer->pan[0][3][0], 0.0f);
}
