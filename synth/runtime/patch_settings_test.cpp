/*
 * Checks the settings records against patches built from the initial sound with a few changes. The
 * cases cover how the bank id and the routes shape a record, that parameters land in the right
 * fields, which values the validators refuse and with which status, and that a live LFO change
 * alters only its target.
 */
#include "synth/runtime/patch_settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "synth/state/identifiers.h"

using namespace zendri_synth;

namespace {

// The initial sound with only its bank id replaced, so the differences between cases come from the
// bank.
state::Patch patch_in(const char* bank) {
  state::Patch patch = state::init_patch();
  state::set_text(patch.bank, state::kIdWidth, bank);
  return patch;
}

}  // namespace

TEST(PatchSettings, VoiceSettingsFollowTheBankRevision) {
  struct Case {
    const char* bank;
    bool stage;
    float gain;
  };
  // The driven and plain revision 3 banks expect the same result, as do the plain and kick
  // revision 1 banks: the family must not influence the output stage or gain.
  const Case cases[] = {{ZS_VENDOR_DOMAIN ".synth.bank.driven.v3", true, 4.0f},
                        {ZS_VENDOR_DOMAIN ".synth.bank.v3", true, 4.0f},
                        {ZS_VENDOR_DOMAIN ".synth.bank.kick.v2", true, 1.0f},
                        {ZS_VENDOR_DOMAIN ".synth.bank.v1", false, 1.0f},
                        {ZS_VENDOR_DOMAIN ".synth.bank.kick.v1", false, 1.0f}};
  for (const Case& c : cases) {
    VoiceSettings v;
    ASSERT_EQ(extract_voice_settings(patch_in(c.bank), v), 0u) << c.bank;
    EXPECT_EQ(v.output_stage, c.stage) << c.bank;
    EXPECT_EQ(v.output_gain, c.gain) << c.bank;
  }
  // Near misses: a digit past 3, a character after the digit and a character before the prefix.
  // Each must fail the whole-string comparison and give revision 0.
  EXPECT_EQ(bank_traits(ZS_VENDOR_DOMAIN ".synth.bank.v4").revision, 0);
  EXPECT_EQ(bank_traits(ZS_VENDOR_DOMAIN ".synth.bank.kick.v3x").revision, 0);
  EXPECT_EQ(bank_traits("x" ZS_VENDOR_DOMAIN ".synth.bank.v3").revision, 0);

  state::Patch patch = patch_in(ZS_VENDOR_DOMAIN ".synth.bank.v1");
  ASSERT_EQ(state::set_parameter(patch, 16, 2.0), 0);
  ASSERT_EQ(state::set_parameter(patch, 17, 150.0), 0);
  VoiceSettings v;
  ASSERT_EQ(extract_voice_settings(patch, v), 0u);
  EXPECT_EQ(v.mode, 2u);
  EXPECT_EQ(v.glide_ms, 150.0);
}

TEST(PatchSettings, RoutesDecideEnvelopeAndLfoUse) {
  state::Patch patch = state::init_patch();
  // The initial sound routes LFO 1 to the cutoff.
  LfosSettings lfos;
  ASSERT_EQ(extract_lfos(patch, lfos), 0u);
  EXPECT_TRUE(lfos.lfo[0].routed);
  EXPECT_FALSE(lfos.lfo[1].routed);
  // Slot 4 holds the initial sound's only active LFO 1 route, so disabling it is enough to clear
  // `routed`.
  patch.routes[4].enabled = false;
  ASSERT_EQ(extract_lfos(patch, lfos), 0u);
  EXPECT_FALSE(lfos.lfo[0].routed);
  // The fields are source, target, amount and enabled. Reusing slot 4 keeps the route inside the
  // current count.
  patch.routes[4] = {state::kLfo2, 258, 0.5, true};
  ASSERT_EQ(extract_lfos(patch, lfos), 0u);
  EXPECT_TRUE(lfos.lfo[1].routed);

  // A note-envelope route to the cutoff of amount 0: its amount counts, its use does not.
  patch.routes[5] = {state::kNoteEnvelope, 1026, 0.0, true};
  // Without raising the count, the route just written to slot 5 would be ignored.
  patch.route_count = 6;
  FilterSettings filter;
  EnvelopeSettings envelopes;
  ASSERT_EQ(extract_filter(patch, filter), 0u);
  ASSERT_EQ(extract_envelopes(patch, envelopes), 0u);
  EXPECT_EQ(filter.env_amount, 0.0);
  EXPECT_FALSE(envelopes.env_routed);
  // A negative amount is still use of the envelope, so both records must now react.
  patch.routes[5].amount = -0.5;
  ASSERT_EQ(extract_filter(patch, filter), 0u);
  ASSERT_EQ(extract_envelopes(patch, envelopes), 0u);
  EXPECT_EQ(filter.env_amount, -0.5);
  EXPECT_TRUE(envelopes.env_routed);
  // A route beyond the count is not used.
  patch.route_count = 5;
  // Slot 5 still holds the route of amount -0.5, so getting 0.0 back shows that the count alone
  // hides it.
  ASSERT_EQ(extract_filter(patch, filter), 0u);
  EXPECT_EQ(filter.env_amount, 0.0);
}

TEST(PatchSettings, ExtractionReadsTheParameters) {
  state::Patch patch = state::init_patch();
  // Every value differs from its field's default in the record, so an id that was not read would
  // show up as a mismatch.
  const struct {
    uint32_t id;
    double value;
  } values[] = {{1, -3.0},     {2, -0.5},    {1024, 0.0},  {1025, 2.0},  {1026, 1000.0}, {1027, 4.0},
                {1028, 0.5},   {1283, 900.0}, {1298, 0.25}, {1284, 0.5},  {1552, 1.0},    {1553, 4.0},
                {1554, 3.0},   {1555, 1.0},   {1556, 5.0},  {1557, 0.0},  {1558, 0.75},   {2053, 90.0},
                {2306, 0.125}};
  for (const auto& v : values) ASSERT_EQ(state::set_parameter(patch, v.id, v.value), 0) << v.id;
  FilterSettings f;
  ASSERT_EQ(extract_filter(patch, f), 0u);
  // The last member is the envelope amount, which stays 0 because no note-envelope route to the
  // cutoff was added.
  EXPECT_EQ(f, (FilterSettings{false, 2, 1000.0, 4.0, 0.5, 0.0}));
  EnvelopeSettings e;
  ASSERT_EQ(extract_envelopes(patch, e), 0u);
  EXPECT_EQ(e.amp_release, 900.0);
  EXPECT_EQ(e.env_sustain, 0.25);
  EXPECT_EQ(e.velocity, 0.5);
  // This id was not set above, so the attack remains at 5 ms.
  EXPECT_EQ(e.amp_attack, 5.0);
  LfosSettings l;
  ASSERT_EQ(extract_lfos(patch, l), 0u);
  // The initializer follows the member order, where amount comes before sync; the parameter ids
  // put amount last. `routed` is false because setting parameters adds no route.
  EXPECT_EQ(l.lfo[1], (LfoSettings{true, 4, 3.0, 0.75, true, 5, false, false}));
  EXPECT_EQ(l.tempo, 90.0);
  ModulationSettings m;
  ASSERT_EQ(extract_modulation(patch, m), 0u);
  EXPECT_EQ(m.level, -3.0);
  EXPECT_EQ(m.pan, -0.5);
  EXPECT_EQ(m.macros[2], 0.125);
  EXPECT_EQ(m.route_count, 5u);
  EXPECT_EQ(m.routes[1], patch.routes[1]);
  EXPECT_STREQ(m.labels[3], patch.macro_labels[3]);
  // What extraction yields from a valid patch must also pass the validators.
  EXPECT_EQ(validate_modulation(m), 0u);
  EXPECT_EQ(validate_envelopes(e), 0u);
  EXPECT_EQ(validate_filter(f), 0u);
  EXPECT_EQ(validate_lfos(l), 0u);

  // Every extraction answers the state rules' status first and writes nothing.
  state::set_text(patch.bank, state::kIdWidth, "elsewhere.bank");
  // The copy is taken before the failing call, so the comparison below proves that the record was
  // not partly written.
  FilterSettings untouched = f;
  EXPECT_EQ(extract_filter(patch, f), 8u);
  EXPECT_EQ(f, untouched);
  VoiceSettings v;
  EXPECT_EQ(extract_voice_settings(patch, v), 8u);
  EXPECT_EQ(extract_envelopes(patch, e), 8u);
  EXPECT_EQ(extract_modulation(patch, m), 8u);
  EXPECT_EQ(extract_lfos(patch, l), 8u);
}

TEST(PatchSettings, Validators) {
  FilterSettings f;
  // Both limits themselves belong to the accepted range.
  for (double cutoff : {20.0, 20000.0}) {
    f.cutoff = cutoff;
    EXPECT_EQ(validate_filter(f), 0u) << cutoff;
  }
  // Values just outside each limit, and NaN, which no comparison accepts.
  for (double cutoff : {19.9, 20000.5, double(NAN)}) {
    f.cutoff = cutoff;
    EXPECT_EQ(validate_filter(f), 2u) << cutoff;
  }
  f = FilterSettings{};
  f.env_amount = -1.0;
  EXPECT_EQ(validate_filter(f), 0u);
  f.env_amount = 1.5;
  EXPECT_EQ(validate_filter(f), 2u);
  f = FilterSettings{};
  // Mode 2 is the highest one accepted.
  f.mode = 3;
  EXPECT_EQ(validate_filter(f), 2u);

  EnvelopeSettings e;
  EXPECT_EQ(validate_envelopes(e), 0u);
  e.amp_attack = 0.05;
  EXPECT_EQ(validate_envelopes(e), 2u);
  e = EnvelopeSettings{};
  e.env_release = NAN;
  EXPECT_EQ(validate_envelopes(e), 2u);

  LfosSettings l;
  EXPECT_EQ(validate_lfos(l), 0u);
  l.tempo = 19.0;
  EXPECT_EQ(validate_lfos(l), 2u);
  l = LfosSettings{};
  // Division 7 is accepted in the live test below, so 8 is the first refused value above it.
  l.lfo[1].division = 8;
  EXPECT_EQ(validate_lfos(l), 2u);
  l = LfosSettings{};
  l.lfo[0].rate = 31.0;
  EXPECT_EQ(validate_lfos(l), 2u);

  ModulationSettings m;
  // Starting from an extracted record gives valid routes and labels, so each case below fails only
  // for what it changes.
  ASSERT_EQ(extract_modulation(state::init_patch(), m), 0u);
  ModulationSettings bad = m;
  bad.macros[0] = 1.5;
  EXPECT_EQ(validate_modulation(bad), 2u);
  bad = m;
  bad.level = 7.0;
  EXPECT_EQ(validate_modulation(bad), 2u);
  bad = m;
  bad.routes[0].target = 3;  // no such destination
  EXPECT_EQ(validate_modulation(bad), 2u);
  bad = m;
  bad.routes[1].source = state::kVolumeEnvelope;
  bad.routes[1].target = 1280;  // an amplitude time from the volume envelope
  EXPECT_EQ(validate_modulation(bad), 2u);
  bad = m;
  // The patch rules answer 4 here, not the general 2. The routes are copied by array size, so the
  // excessive count does not affect the copy.
  bad.route_count = 17;
  EXPECT_EQ(validate_modulation(bad), 4u);
  bad = m;
  // A control character in a label is caught by the patch rules too, with status 6.
  bad.labels[2][0] = '\x01';
  EXPECT_EQ(validate_modulation(bad), 6u);
}

TEST(PatchSettings, LiveLfoChanges) {
  LfosSettings l;
  const LfosSettings before = l;
  // Four refusals in a row: a shape that is not a whole number, a valid parameter that belongs to
  // the filter, an id between the two LFO blocks, and a rate that is too low. Only the filter's id
  // answers 7, because the table check comes first.
  EXPECT_EQ(set_lfo_parameter(l, 1537, 2.5), 2u);
  EXPECT_EQ(set_lfo_parameter(l, 1026, 1000.0), 7u);
  EXPECT_EQ(set_lfo_parameter(l, 1543, 0.0), 2u);
  EXPECT_EQ(set_lfo_parameter(l, 1538, 0.001), 2u);
  // Comparing the whole record shows that no refused call left a partial change.
  EXPECT_EQ(l, before);
  // Sets all seven fields of the second LFO, each to a value other than its default, so a mixed-up
  // offset would be seen.
  EXPECT_EQ(set_lfo_parameter(l, 1552, 1.0), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 1553, 3.0), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 1554, 12.5), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 1555, 1.0), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 1556, 7.0), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 1557, 0.0), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 1558, 0.3), 0u);
  EXPECT_EQ(set_lfo_parameter(l, 2053, 95.0), 0u);
  EXPECT_EQ(l.lfo[1], (LfoSettings{true, 3, 12.5, 0.3, true, 7, false, false}));
  // The first LFO must not move when the second one is edited.
  EXPECT_EQ(l.lfo[0], before.lfo[0]);
  EXPECT_EQ(l.tempo, 95.0);
}
