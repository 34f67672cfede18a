/*
 * Builds patches route by route, compiles them into a PreparedModulation at 48 kHz and compares
 * slot values at chosen sample times with values worked out by hand. Matrix holds the patch and
 * its extracted settings, build() compiles them, and at() supplies a fixed set of voice inputs. At
 * this rate the 5 ms ramps last 240 samples, which the ramp checks rely on. The last test drives
 * the LFO phases and beat positions directly, without a matrix.
 */
#include "synth/runtime/modulation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

#include "synth/runtime/lfos.h"
#include "synth/runtime/test_events.h"
#include "synth/runtime/vector_path.h"
#include "synth/runtime/voice_rig.h"

using namespace zendri_synth;
using namespace zendri_synth::dsp;

namespace {

const ControlTables& tables() { return test::shared_resources().control; }

// A patch under construction with the settings extracted from it. The route count starts at zero,
// so a test's matrix holds just the routes it adds.
struct Matrix {
  state::Patch patch = state::init_patch();
  Matrix() { patch.route_count = 0; }
  void route(uint32_t source, uint32_t target, double amount, bool enabled = true) {
    patch.routes[patch.route_count++] = state::Route{source, target, amount, enabled};
  }
  // Each extraction must return 0 before the result is used. Calling it again after adding routes
  // extracts the whole patch afresh and returns a separate object.
  std::unique_ptr<PreparedModulation> build() {
    EXPECT_EQ(extract_sources(patch, sources), 0u);
    EXPECT_EQ(extract_envelopes(patch, envelopes), 0u);
    EXPECT_EQ(extract_filter(patch, filter), 0u);
    EXPECT_EQ(extract_modulation(patch, modulation), 0u);
    EXPECT_EQ(extract_lfos(patch, lfos), 0u);
    return std::make_unique<PreparedModulation>(modulation, sources, envelopes, filter, lfos, 48000.0, tables());
  }
  SourceSettings sources;
  EnvelopeSettings envelopes;
  FilterSettings filter;
  ModulationSettings modulation;
  LfosSettings lfos;
};

// Inputs for note 60 at full velocity, so a velocity route adds exactly its amount. The volume
// argument becomes source 4; the note envelope, LFO, random and round-robin values are zero.
ModulationInputs at(const PreparedModulation& m, uint64_t t, double volume = 0.0) {
  Performance p;
  p.velocity = 1.0;
  return m.inputs(p, 60, volume, 0.0, 0.0f, 0.0f, 0.0, t, 0.0);
}

}  // namespace

TEST(Modulation, RoutesAddToNormalisedBases) {
  Matrix m;
  state::set_parameter(m.patch, 2304, 0.5);
  m.route(0, 1026, 1.0);
  m.route(8, 1027, 0.0);         // amount 0: not compiled
  m.route(8, 261, 0.5, false);   // disabled: not compiled
  const auto mod = m.build();
  // Position of 6000 on a logarithmic scale from 20 to 20000: ln 300 / ln 1000, about 0.826. The
  // macro adds 1.0 x 0.5, giving about 1.326, which evaluate() clamps to 1.
  const double base = std::log(6000.0 / 20.0) / std::log(1000.0);
  EXPECT_EQ(mod->active_mask(), 1u << kSlotCutoff);
  EXPECT_DOUBLE_EQ(mod->static_base(kSlotCutoff), base);
  EXPECT_EQ(mod->evaluate(kSlotCutoff, at(*mod, 0)), std::min(1.0, base + 0.5));
  EXPECT_EQ(mod->evaluate(kSlotResonance, at(*mod, 0)), mod->static_base(kSlotResonance));
  EXPECT_EQ(mod->evaluate(3, at(*mod, 0)), 1.0);  // osc 1 level 0 dB, unrouted
}

TEST(Modulation, MacroRampsOverFiveMilliseconds) {
  Matrix m;
  m.route(0, 1026, 1.0);
  const auto mod = m.build();
  const uint64_t stamp = mod->stamp();
  mod->parameter(2304, 1.0, 100);
  EXPECT_EQ(mod->stamp(), stamp + 1);
  // The ramp takes its first step on the sample of the change, so time 100 already reads 1/240.
  // Time 219 is step 120, or one half, and time 339 is step 240, the target.
  EXPECT_DOUBLE_EQ(mod->macro_at(0, 100), 1.0 / 240);
  EXPECT_DOUBLE_EQ(mod->macro_at(0, 219), 0.5);
  EXPECT_EQ(mod->macro_at(0, 339), 1.0);
  EXPECT_TRUE(mod->macro_ramping(150));
  EXPECT_FALSE(mod->macro_ramping(400));
  // A macro without routes does not change the counter.
  mod->parameter(2305, 1.0, 100);
  EXPECT_EQ(mod->stamp(), stamp + 1);
}

// An automation change moves the static base to its target at once, while base_at() follows the
// ramp. The slot also becomes active although no route reaches it.
TEST(Modulation, AutomationMovesTheBase) {
  Matrix m;
  const auto mod = m.build();
  const double before = mod->static_base(kSlotCutoff);
  const AutomationAnswer a = mod->automate(1026, 20000.0, 1000);
  EXPECT_EQ(a.target, 1.0);
  EXPECT_EQ(mod->static_base(kSlotCutoff), 1.0);
  EXPECT_TRUE(mod->active_mask() & (1u << kSlotCutoff));
  // A query for a time before the change still reads the old value.
  EXPECT_EQ(mod->base_at(kSlotCutoff, 999), before);
  EXPECT_DOUBLE_EQ(mod->base_at(kSlotCutoff, 1000), before + (1.0 - before) / 240);
  EXPECT_EQ(mod->base_at(kSlotCutoff, 1239), 1.0);
  // 10 lies below the scale's lower end of 20, so the base stops at 0 instead of going negative.
  mod->automate(1026, 10.0, 2000);  // out of range
  EXPECT_EQ(mod->static_base(kSlotCutoff), 0.0);
  const AutomationAnswer none = mod->automate(1792, 0.3, 0);
  EXPECT_EQ(none.target, 0.3);
}

TEST(Modulation, OscillatorValuesThroughTheSharedSourceAndTheGeneralPath) {
  Matrix m;
  // Parameter ids of slots 1 to 5, the first oscillator's. The level slot starts at 1.0, so its
  // amount of -1.0 with the source at 0.8 leaves about 0.2.
  const uint32_t ids[5] = {258, 260, 261, 263, 264};
  const double amounts[5] = {0.5, -0.25, -1.0, 0.75, 0.1};
  for (unsigned j = 0; j < 5; ++j) m.route(4, ids[j], amounts[j]);
  const auto mod = m.build();
  double values[5];
  mod->oscillator_values(0, at(*mod, 0, 0.8), values);
  for (unsigned j = 0; j < 5; ++j) {
    // The sum here rounds after the multiplication and again after the addition, while the code
    // under test fuses them, so the comparison allows a few units in the last place.
    const double expected = std::clamp(mod->static_base(1 + j) + amounts[j] * 0.8, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(values[j], expected) << j;
  }
  EXPECT_EQ(mod->oscillator_sources(0), 1u << 4);
}

// Several routes on one slot, unrouted slots between routed ones, both
// oscillators, sums that clamp: every slot as evaluate() gives it, bit for
// bit, on every vector path.
TEST(Modulation, OscillatorValuesMatchEvaluateForMixedRoutes) {
  Matrix m;
  m.route(6, 258, 0.3);    // osc 1 position: LFO 1, then velocity
  m.route(8, 258, -0.45);
  m.route(4, 263, 0.9);    // osc 1 spread
  // 0.9 x 0.8 + 0.7 x 0.55 is already 1.105 before the base and the third route. Clamping must
  // wait until the slot's last route, as in evaluate().
  m.route(5, 263, 0.7);    // ... and the note envelope: clamps at 1
  m.route(13, 263, 0.1);
  m.route(9, 516, -0.6);   // osc 2 fine: played pitch
  m.route(6, 520, 1.0);    // osc 2 width: LFO 1, then LFO 2
  m.route(7, 520, -0.35);
  const auto mod = m.build();
  Performance p;
  p.velocity = 0.7;
  p.expression = 0.4;
  const ModulationInputs in = mod->inputs(p, 64, 0.8, 0.55, 0.3f, -0.9f, 0.1, 0, 0.0);
  // Forcing a path outlives the loop, so the current one is kept and restored at the end for later
  // tests. Paths that cannot be forced are skipped.
  const VectorPath best = vector_path();
  for (const VectorPath path : {VectorPath::portable, VectorPath::avx2, VectorPath::avx512}) {
    if (!force_vector_path(path)) continue;
    for (unsigned o = 0; o < 2; ++o) {
      double values[5];
      mod->oscillator_values(o, in, values);
      for (unsigned j = 0; j < 5; ++j) {
        const double expected = mod->evaluate(5 * o + 1 + j, in);
        // Comparing bit patterns also tells 0.0 from -0.0, which a floating-point comparison would
        // accept as equal.
        EXPECT_EQ(std::bit_cast<uint64_t>(values[j]), std::bit_cast<uint64_t>(expected))
            << "path " << static_cast<int>(path) << " oscillator " << o << " slot " << j;
      }
    }
  }
  force_vector_path(best);
}

TEST(Modulation, EnvelopeSegmentsFollowTheirSlots) {
  Matrix m;
  const auto plain = m.build();
  const PreparedEnvelopes prepared = prepare_envelopes(m.envelopes, 48000.0);
  Performance p;
  p.velocity = 1.0;
  // Without routes the prepared segments must come back unchanged.
  const PreparedEnvelopes same = plain->envelopes(prepared, p, 60, 0.0, 0, 0.0);
  EXPECT_EQ(same.amp_attack.samples, prepared.amp_attack.samples);
  EXPECT_EQ(same.amp_decay.coefficient, prepared.amp_decay.coefficient);

  m.route(8, 1280, 0.2);  // velocity lengthens the attack
  const auto mod = m.build();
  const PreparedEnvelopes routed = mod->envelopes(prepared, p, 60, 0.0, 0, 0.0);
  // The attack of 5 ms sits on a logarithmic scale from 0.1 ms spanning a factor of 100000. Adding
  // 0.2 multiplies the time by 100000^0.2 = 10, giving about 50 ms or 2400 samples.
  const double position = std::log(5.0 / 0.1) / std::log(100000.0) + 0.2;
  const double ms = 0.1 * std::pow(100000.0, position);
  EXPECT_EQ(routed.amp_attack.samples, static_cast<uint32_t>(std::ceil(ms * 48)));
  EXPECT_EQ(routed.amp_decay.samples, prepared.amp_decay.samples);
  EXPECT_EQ(routed.mod_attack.samples, prepared.mod_attack.samples);
}

TEST(Lfos, FreePhaseGlideAndTempo) {
  LfosSettings s;
  s.lfo[0].routed = true;
  PreparedLfos lfos(s, 48000.0, tables(), 64);
  // Half a second at 2 cycles per second gives 1.0: the free phase counts whole cycles and is not
  // wrapped.
  EXPECT_EQ(lfos.free_phase(0, 24000), 1.0);
  lfos.settings.lfo[0].rate = 8.0;
  const uint64_t t = 48000;
  const double before = lfos.free_phase(0, t);
  // A rate change must not make the phase jump. The step per sample glides from 2/48000 to 8/48000
  // over 240 samples, so the first step lies between them and the one after 999 samples has the
  // full new rate.
  lfos.configure(t);
  EXPECT_EQ(lfos.glides[0].length, 240u);
  EXPECT_NEAR(lfos.free_phase(0, t), before, 1e-12);
  const double step = lfos.free_phase(0, t + 1000) - lfos.free_phase(0, t + 999);
  EXPECT_NEAR(step, 8.0 / 48000.0, 1e-12);
  const double early = lfos.free_phase(0, t + 1) - lfos.free_phase(0, t);
  EXPECT_GT(early, 2.0 / 48000.0 * 0.99);
  EXPECT_LT(early, 8.0 / 48000.0);

  // 1/8 triplets: 3 cycles per beat; a playing transport at 120 BPM moves
  // the beat by 1/24000 per frame.
  s.lfo[0].sync = true;
  s.lfo[0].division = 5;
  PreparedLfos synced(s, 48000.0, tables(), 64);
  EXPECT_EQ(synced.cycles_per_beat[0], 3.0);
  ZS_TransportSegment segment = test::segment();
  segment.flags |= ZS_TRANSPORT_BEAT;
  segment.beat = 4.0;
  synced.span(1000, 0, 64, {&segment, 0});
  EXPECT_EQ(synced.beats[0], 4.0);
  EXPECT_NEAR(synced.beats[63] - synced.beats[0], 63.0 / 24000.0, 1e-12);
  segment.flags &= ~ZS_TRANSPORT_PLAYING;
  // With the playing flag cleared, the beat holds still across the span.
  synced.span(1000, 0, 64, {&segment, 0});
  EXPECT_EQ(synced.beats[63], synced.beats[0]);
  // Without a beat the audition tempo runs from the sample clock.
  synced.span(48000, 0, 64, {});
  // Sample 48000 is one second, which at 120 BPM is beat 2.
  EXPECT_EQ(synced.beats[0], 2.0);

  Lfos a, b;
  // The same start time with a different last argument must give another seed, while the origin is
  // the shared free phase at that time.
  a.start(lfos, 100, 1);
  b.start(lfos, 100, 2);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(a.origin[0], lfos.free_phase(0, 100));
}
