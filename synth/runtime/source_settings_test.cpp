/*
 * Checks the path from a parameter id or a patch into SourceSettings: the status answered, the
 * field written, and that a refusal writes nothing. Single values go in through
 * set_source_parameter, whole patches through extract_sources, with the bank name deciding the two
 * flags. Records spoiled by hand then go to validate_sources, which has to catch values the setter
 * would never have stored.
 */
#include "synth/runtime/source_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "synth/state/identifiers.h"

using namespace zendri_synth;

TEST(SourceSettings, SetOneParameter) {
  struct Case {
    unsigned id;
    double value;
    uint32_t expected;
  };
  // A 2 comes from parameter_valid before the id is looked up, a 7 from the end of the lookup, so
  // 1024 with a valid value is the one case that gets that far and finds no field. The pairs mark
  // limits: unison takes 4 but not 5, and the sub octave -2 but not -1.5.
  const Case cases[] = {{257, 0.5, 2}, {1024, 1.0, 7}, {3000, 0.0, 2}, {262, 4.0, 0}, {518, 5.0, 2},
                        {770, -1.5, 2}, {770, -2.0, 0}, {3, 0.0, 2},    {260, NAN, 2},  {785, 0.5, 2}};
  for (const Case& c : cases) {
    SourceSettings s;
    const SourceSettings before = s;
    EXPECT_EQ(set_source_parameter(s, c.id, c.value), c.expected) << c.id << " " << c.value;
    if (c.expected != 0) {
      EXPECT_TRUE(s == before) << c.id;
    }
  }
  SourceSettings s;
  ASSERT_EQ(set_source_parameter(s, 262, 4.0), 0u);
  EXPECT_EQ(s.oscillators[0].unison, 4u);
  ASSERT_EQ(set_source_parameter(s, 770, -2.0), 0u);
  EXPECT_EQ(s.sub_octave, -2.0);
  // Every oscillator field lands where its id says, for both oscillators.
  const double values[11] = {0, 0, 2.5, -7, 33, -20, 3, 12, 0.25, 0.75, 2};
  // For fields 1 to 10 the value differs from the second oscillator's default, so a store that
  // went to the wrong field would show.
  for (unsigned field = 0; field < 11; ++field) {
    ASSERT_EQ(set_source_parameter(s, 512 + field, values[field]), 0u) << field;
  }
  const OscillatorSettings& o = s.oscillators[1];
  EXPECT_EQ(o.enabled, 0);
  EXPECT_EQ(o.mode, 0u);
  EXPECT_EQ(o.position, 2.5);
  EXPECT_EQ(o.coarse, -7.0);
  EXPECT_EQ(o.fine, 33.0);
  EXPECT_EQ(o.level, -20.0);
  EXPECT_EQ(o.unison, 3u);
  EXPECT_EQ(o.spread, 12.0);
  EXPECT_EQ(o.width, 0.25);
  EXPECT_EQ(o.phase, 0.75);
  EXPECT_EQ(o.phase_mode, 2u);
  ASSERT_EQ(set_source_parameter(s, 768, 1.0), 0u);
  ASSERT_EQ(set_source_parameter(s, 784, 1.0), 0u);
  ASSERT_EQ(set_source_parameter(s, 785, -3.0), 0u);
  EXPECT_EQ(s.sub_enabled, 1);
  EXPECT_EQ(s.noise_enabled, 1);
  EXPECT_EQ(s.noise_level, -3.0);
}

TEST(SourceSettings, ExtractFollowsTheBank) {
  struct Case {
    const char* bank;
    uint8_t shaped, kick;
  };
  const Case cases[] = {{ZS_VENDOR_DOMAIN ".synth.bank.kick.v2", 1, 1},
                        {ZS_VENDOR_DOMAIN ".synth.bank.driven.v3", 1, 0},
                        {ZS_VENDOR_DOMAIN ".synth.bank.v3", 0, 0},
                        {ZS_VENDOR_DOMAIN ".synth.bank.v1", 0, 0}};
  for (const Case& c : cases) {
    state::Patch patch = state::init_patch();
    state::set_text(patch.bank, state::kIdWidth, c.bank);
    SourceSettings s;
    // A stale 9 shows that extraction writes the flag even where the bank calls for 0.
    s.shaped = 9;
    ASSERT_EQ(extract_sources(patch, s), 0u) << c.bank;
    EXPECT_EQ(s.shaped, c.shaped) << c.bank;
    EXPECT_EQ(s.kick, c.kick) << c.bank;
  }
}

TEST(SourceSettings, ExtractAndValidate) {
  state::Patch patch = state::init_patch();
  SourceSettings s;
  ASSERT_EQ(extract_sources(patch, s), 0u);
  EXPECT_EQ(validate_sources(s), 0u);
  // The defaults of the record are those of the parameter table.
  const SourceSettings defaults;
  EXPECT_TRUE(s == defaults);

  ASSERT_EQ(state::set_parameter(patch, 517, -30.0), 0);
  ASSERT_EQ(state::set_parameter(patch, 770, -2.0), 0);
  ASSERT_EQ(extract_sources(patch, s), 0u);
  EXPECT_EQ(s.oscillators[1].level, -30.0);
  EXPECT_EQ(s.sub_octave, -2.0);

  // A patch the state rules refuse leaves the record alone.
  state::set_text(patch.bank, state::kIdWidth, "elsewhere.bank");
  // The record now holds -30 and -2 from the patch before, so a refusal that reset it to defaults
  // would fail too. The 8 is the status of validate_patch, passed on unchanged.
  const SourceSettings before = s;
  EXPECT_EQ(extract_sources(patch, s), 8u);
  EXPECT_TRUE(s == before);

  // Each bad record starts again from the defaults, so that one field alone can cause the refusal.
  SourceSettings bad = defaults;
  bad.oscillators[1].fine = NAN;
  EXPECT_EQ(validate_sources(bad), 2u);
  bad = defaults;
  bad.oscillators[0].coarse = 0.5;
  EXPECT_EQ(validate_sources(bad), 2u);
  bad = defaults;
  bad.oscillators[0].enabled = 2;
  EXPECT_EQ(validate_sources(bad), 2u);
  bad = defaults;
  bad.sub_level = 0.5;
  EXPECT_EQ(validate_sources(bad), 2u);
  bad = defaults;
  bad.sub_enabled = 7;  // not looked at
  bad.kick = 7;
  EXPECT_EQ(validate_sources(bad), 0u);
}
