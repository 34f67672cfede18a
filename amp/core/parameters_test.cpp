/*
 * Pins down the id scheme, the value conversions, the event rules and the ramp with small
 * hand-traceable inputs. Most event tests start a processor from the defaults, feed it batches
 * through apply and then check values, masks, changes and receipts. Several reuse one processor
 * and one effects object across batches, so their order matters: a later batch relies on gestures
 * or automation left by an earlier one. Expected masks and array positions rest on the dense index
 * order.
 */
#include "amp/core/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zendri::amp {
namespace {

// Dense indices, in order: 0, 2, 4, 5, 6, 7, 12 and 18. The mask checks below use them as bit
// numbers.
constexpr std::uint32_t kInput = 0x1001, kBypass = 0x1003, kThreshold = 0x2002,
                        kAttack = 0x2003, kRelease = 0x2004, kBass = 0x3001,
                        kCalibrationDb = 0x5002, kPredelay = 0x6004;

// Only for known ids: an index of -1 would read before the table.
const ParameterInfo& row(std::uint32_t id) { return parameters()[parameter_index(id)]; }

// The argument order differs from the struct: source and phase come before gesture here, after it
// there. With the defaults an event is a plain value without a token.
ParameterEvent ev(std::uint32_t id, float value, std::uint32_t frame, std::uint64_t sequence,
                  std::uint32_t source, std::uint32_t phase = 0, std::uint64_t gesture = 0) {
  return {id, value, frame, sequence, gesture, source, phase};
}

float value_of(const EventProcessor& p, std::uint32_t id) { return p.values()[parameter_index(id)]; }

TEST(AmpParameters, TableAndIdScheme) {
  const ParameterInfo* table = parameters();
  const ParameterValues defaults = default_parameters();
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(parameter_index(table[i].id), i);
    EXPECT_EQ(defaults[i], table[i].initial);
    // Reads one element past the view, which is valid only because the views cover whole string
    // literals.
    EXPECT_EQ(table[i].key.data()[table[i].key.size()], '\0');  // usable as a C string
  }
  EXPECT_TRUE(valid_parameters(defaults));
  EXPECT_EQ(parameter_index(0x4001), 10);
  EXPECT_EQ(parameter_index(0x6004), 18);
  // Each id fails for its own reason: 0x1000 has position 0, 0x1004 goes past a group of three,
  // 0x7001 names a group beyond the last, and 0x11001 becomes group 17 instead of wrapping to
  // 0x1001.
  for (std::uint32_t bad : {0x0001u, 0x1000u, 0x1004u, 0x2005u, 0x4002u, 0x7001u, 0xF001u,
                            0x11001u}) {
    EXPECT_EQ(parameter_index(bad), -1) << std::hex << bad;
  }
  EXPECT_EQ(row(kRelease).key, "gate_release_ms");
  EXPECT_EQ(row(kAttack).scale, ParameterScale::logarithmic);
  EXPECT_FALSE(row(kCalibrationDb).automatable);
  EXPECT_EQ(row(kBypass).smoothing_ms, 10u);
  EXPECT_EQ(row(0x6003).name, "Reverb tone (input highpass)");
}

TEST(AmpParameters, Conversions) {
  const ParameterInfo& bypass = row(kBypass);
  const ParameterInfo& attack = row(kAttack);
  const ParameterInfo& release = row(kRelease);
  const ParameterInfo& input = row(kInput);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The negative number closest to zero, to show that the sign is refused however small the value,
  // while -0.0 is accepted.
  const float tiny_negative = -std::numeric_limits<float>::denorm_min();

  EXPECT_FALSE(valid_value(bypass, 0.5f));
  EXPECT_FALSE(valid_value(input, 24.001f));
  EXPECT_FALSE(valid_value(input, nan));
  EXPECT_TRUE(std::isnan(normalized_value(bypass, 0.5f)));
  EXPECT_EQ(normalized_value(bypass, 1.0f), 1.0f);
  // (0 + 24) / 48 is exactly 0.5, so plain equality works.
  EXPECT_EQ(normalized_value(input, 0.0f), 0.5f);
  EXPECT_FLOAT_EQ(normalized_value(attack, 2.0f), std::log(20.0f) / std::log(500.0f));

  EXPECT_EQ(plain_value(attack, -0.0f), 0.1f);
  EXPECT_EQ(plain_value(attack, 1.0f), 50.0f);
  EXPECT_TRUE(std::isnan(plain_value(input, tiny_negative)));
  EXPECT_TRUE(std::isnan(plain_value(input, 1.0000001f)));
  EXPECT_TRUE(std::isnan(plain_value(input, nan)));
  EXPECT_TRUE(std::isnan(plain_value(input, std::numeric_limits<float>::infinity())));
  EXPECT_FLOAT_EQ(plain_value(release, 0.5f), 100.0f);
  // Toggles switch at 0.5 inclusive, although 0.5 itself is not a valid plain value.
  EXPECT_EQ(plain_value(bypass, 0.5f), 1.0f);
  EXPECT_EQ(plain_value(bypass, 0.49f), 0.0f);
  // -24 + 48 * 0.25 = -12.
  EXPECT_EQ(plain_value(input, 0.25f), -12.0f);
  // The tolerance is relative because log and pow both round, so a round trip need not give back
  // the same bits.
  for (float plain : {0.1f, 0.7f, 2.0f, 33.0f, 50.0f}) {
    EXPECT_NEAR(plain_value(attack, normalized_value(attack, plain)), plain, plain * 1e-5f);
  }
}

TEST(AmpParameters, ConstructorRefusesInvalidValues) {
  ParameterValues values = default_parameters();
  values[2] = 0.5f;  // bypass is a switch
  EXPECT_THROW({ EventProcessor p(values); }, std::invalid_argument);
  try {
    // Constructs once more to reach the message, which EXPECT_THROW does not expose.
    EventProcessor p(values);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid initial parameters");
  }
}

TEST(AmpEvents, BatchLimitsAndOrder) {
  struct Case {
    const char* what;
    std::vector<ParameterEvent> events;
    std::uint32_t frames;
    EventStatus status;
  };
  // All 257 events share sequence 0 and would also fail the order check. Getting too_many shows
  // that the size is tested before any event is looked at.
  const std::vector<ParameterEvent> many(257, ev(kInput, 1.0f, 0, 0, 3));
  const Case cases[] = {
      {"no events, no frames", {}, 0, EventStatus::ok},
      {"events with zero frames", {ev(kInput, 1, 0, 1, 3)}, 0, EventStatus::invalid},
      {"frames above 512", {ev(kInput, 1, 0, 1, 3)}, 513, EventStatus::invalid},
      {"frame at block end", {ev(kInput, 1, 64, 1, 3)}, 64, EventStatus::invalid},
      {"257 events", many, 512, EventStatus::too_many},
      {"equal sequences", {ev(kInput, 1, 0, 5, 3), ev(kBass, 1, 3, 5, 3)}, 64, EventStatus::out_of_order},
      {"decreasing frame", {ev(kInput, 1, 9, 1, 3), ev(kBass, 1, 3, 2, 3)}, 64, EventStatus::out_of_order},
      {"unknown id", {ev(0x0001, 0, 0, 1, 3)}, 64, EventStatus::invalid},
      {"source 4", {ev(kInput, 1, 0, 1, 4)}, 64, EventStatus::invalid},
      {"phase 4", {ev(kInput, 1, 0, 1, 1, 4, 7)}, 64, EventStatus::invalid},
      {"value out of range", {ev(kInput, 30, 0, 1, 3)}, 64, EventStatus::invalid},
      {"switch value 0.5", {ev(kBypass, 0.5f, 0, 1, 2)}, 64, EventStatus::invalid},
      {"automation of a non-automatable", {ev(kCalibrationDb, 3, 0, 1, 0)}, 64, EventStatus::invalid},
      {"host value of a non-automatable", {ev(kCalibrationDb, 3, 0, 1, 3)}, 64, EventStatus::ok},
      {"automation with a token", {ev(kInput, 1, 0, 1, 0, 0, 9)}, 64, EventStatus::invalid},
      {"automation begin", {ev(kInput, 1, 0, 1, 0, 1)}, 64, EventStatus::invalid},
      {"gesture begin without token", {ev(kInput, 0, 0, 1, 1, 1, 0)}, 64, EventStatus::gesture_conflict},
      {"gesture value with stray token", {ev(kInput, 1, 0, 1, 1, 0, 9)}, 64, EventStatus::gesture_conflict},
  };
  // A fresh processor for each case keeps an accepted case from influencing the next one.
  for (const Case& c : cases) {
    EventProcessor p(default_parameters());
    EventEffects fx;
    EXPECT_EQ(p.apply(c.events, c.frames, fx), c.status) << c.what;
  }
}

// Input goes to 3 and 6 in frame 0 and to 9 in frame 5. Compaction drops only the 3, because a
// later input change shares its frame; the 6 and 9 survive as they lie in different frames.
TEST(AmpEvents, SameFrameChangesCompactButReceiptsStay) {
  EventProcessor p(default_parameters());
  EventEffects fx;
  const ParameterEvent events[] = {
      ev(kInput, 3, 0, 1, 2), ev(kBass, 2, 0, 2, 2), ev(kInput, 6, 0, 3, 2),
      ev(kInput, 9, 5, 4, 2), ev(kBypass, 0, 5, 5, 3)};
  ASSERT_EQ(p.apply(events, 64, fx), EventStatus::ok);
  ASSERT_EQ(fx.change_count, 4u);
  // Bass comes first although input was sent first: the surviving input change is the later one,
  // and survivors keep their order.
  EXPECT_EQ(fx.changes[0].id, kBass);
  EXPECT_EQ(fx.changes[1].id, kInput);
  EXPECT_EQ(fx.changes[1].value, 6.0f);
  EXPECT_EQ(fx.changes[1].frame, 0u);
  EXPECT_EQ(fx.changes[2].value, 9.0f);
  EXPECT_EQ(fx.changes[3].id, kBypass);
  // The dropped change still has its receipt. The bypass event adds none because it comes from
  // source 3, which takes the automation path.
  ASSERT_EQ(fx.receipt_count, 4u);  // 0->3, 0->2, 3->6, 6->9
  EXPECT_EQ(fx.receipts[2].before, 3.0f);
  EXPECT_EQ(fx.receipts[2].after, 6.0f);
  // Bit 0 is input and bit 7 is bass. Bypass was written as 0, so its bit 2 stays clear.
  EXPECT_EQ(fx.raised, 1u << 0 | 1u << 7);
  EXPECT_EQ(value_of(p, kInput), 9.0f);
}

TEST(AmpEvents, GestureRules) {
  EventProcessor p(default_parameters());
  EventEffects fx;
  // The value 0 plays no part in a begin; the threshold stays at its default of -60.
  const ParameterEvent begin[] = {ev(kThreshold, 0, 0, 1, 1, 1, 77)};
  ASSERT_EQ(p.apply(begin, 16, fx), EventStatus::ok);
  EXPECT_TRUE(p.gesturing(Parameter::gate_threshold_db));
  EXPECT_EQ(p.gesture_mask(), 1u << 4);

  // Each of the next four events clashes with open gesture 77 of source 1 in one way: no token, a
  // second begin, another source, another token.
  const ParameterEvent plain_during[] = {ev(kThreshold, -10, 0, 2, 2)};
  const ParameterEvent second_begin[] = {ev(kThreshold, 0, 0, 2, 2, 1, 78)};
  const ParameterEvent foreign_end[] = {ev(kThreshold, 0, 0, 2, 2, 2, 77)};
  const ParameterEvent wrong_token[] = {ev(kThreshold, -10, 0, 2, 1, 0, 78)};
  // All four reuse sequence 2, which works because each is a batch of its own. The arrays decay to
  // pointers in the list, so the span length has to be given again.
  for (auto* batch : {plain_during, second_begin, foreign_end, wrong_token}) {
    EXPECT_EQ(p.apply(std::span(batch, 1), 16, fx), EventStatus::gesture_conflict);
  }

  // Move inside the gesture, then end it: one receipt from the begin value.
  const ParameterEvent moves[] = {ev(kThreshold, -50, 0, 3, 1, 0, 77),
                                  ev(kThreshold, -40, 4, 4, 1, 0, 77),
                                  ev(kThreshold, 0, 8, 5, 1, 2, 77)};
  // The batch also proves that the four refusals left gesture 77 open. The receipt runs from -60
  // to -40, and the intermediate -50 appears only as a change.
  ASSERT_EQ(p.apply(moves, 16, fx), EventStatus::ok);
  ASSERT_EQ(fx.receipt_count, 1u);
  EXPECT_EQ(fx.receipts[0].before, -60.0f);
  EXPECT_EQ(fx.receipts[0].after, -40.0f);
  EXPECT_EQ(fx.receipts[0].gesture, 77u);
  EXPECT_FALSE(p.gesturing(Parameter::gate_threshold_db));

  // A gesture that ends where it began leaves no receipt; a cancel restores.
  const ParameterEvent unchanged[] = {ev(kBass, 0, 0, 6, 2, 1, 5), ev(kBass, 0, 1, 7, 2, 2, 5),
                                      ev(kBass, 0, 2, 8, 2, 1, 6), ev(kBass, 4, 3, 9, 2, 0, 6),
                                      ev(kBass, 0, 4, 10, 2, 3, 6)};
  // Gesture 5 ends at its begin value of 0. Gesture 6 moves to 4 and is cancelled, which writes 0
  // back and never produces a receipt.
  ASSERT_EQ(p.apply(unchanged, 16, fx), EventStatus::ok);
  EXPECT_EQ(fx.receipt_count, 0u);
  EXPECT_EQ(value_of(p, kBass), 0.0f);
}

TEST(AmpEvents, AutomationDuringGestureIsDeferred) {
  EventProcessor p(default_parameters());
  EventEffects fx;
  const ParameterEvent batch[] = {ev(kInput, 0, 0, 1, 1, 1, 9), ev(kInput, 5, 1, 2, 1, 0, 9),
                                  ev(kInput, 12, 2, 3, 0), ev(kInput, 14, 3, 4, 0)};
  // The values 12 and 14 arrive while gesture 9 is open, so both are only counted and remembered,
  // and the move to 5 stands.
  ASSERT_EQ(p.apply(batch, 32, fx), EventStatus::ok);
  EXPECT_EQ(fx.deferred, 2u);
  EXPECT_EQ(value_of(p, kInput), 5.0f);
  EXPECT_EQ(p.automation_mask(), 1u);

  // The begin value was 0, so a result of 14 can only come from the deferred automation.
  const ParameterEvent cancel[] = {ev(kInput, 0, 0, 5, 1, 3, 9)};
  ASSERT_EQ(p.apply(cancel, 32, fx), EventStatus::ok);
  EXPECT_EQ(value_of(p, kInput), 14.0f);  // the last automation value, not the begin value
  ASSERT_EQ(fx.change_count, 1u);
  EXPECT_EQ(fx.changes[0].value, 14.0f);

  // Releasing clears the automation bit but leaves the value where it was.
  const ParameterEvent release[] = {ev(kInput, 0, 0, 6, 0, 2)};
  ASSERT_EQ(p.apply(release, 32, fx), EventStatus::ok);
  EXPECT_EQ(p.automation_mask(), 0u);
  EXPECT_EQ(value_of(p, kInput), 14.0f);
}

TEST(AmpEvents, FailedBatchChangesNothing) {
  EventProcessor p(default_parameters());
  EventEffects fx;
  // Recognisable leftovers in fx, so that even a cleared or partly written output would be
  // noticed.
  fx.change_count = 1;
  fx.changes[0] = {123, 4.5f, 6};
  const EventProcessor before = p;
  // The first two events are valid and take effect on the working copy before the third is
  // refused, so the test covers discarding real progress and not just an early exit.
  const ParameterEvent batch[] = {ev(kInput, 5, 0, 1, 2), ev(kPredelay, 40, 1, 2, 1, 1, 3),
                                  ev(kPredelay, 50, 2, 3, 2, 0, 3)};  // wrong source: 4
  ASSERT_EQ(p.apply(batch, 32, fx), EventStatus::gesture_conflict);
  EXPECT_EQ(p.values(), before.values());
  EXPECT_FALSE(p.gesturing(Parameter::reverb_predelay_ms));
  EXPECT_EQ(p.gesture_mask(), 0u);
  EXPECT_EQ(fx.change_count, 1u);
  EXPECT_EQ(fx.changes[0].id, 123u);
  EXPECT_EQ(fx.receipt_count, 0u);
}

TEST(AmpEvents, StepRefusesWhenEffectsAreFull) {
  EventProcessor p(default_parameters());
  EventEffects fx;
  // Filled by hand, since apply accepts at most 256 events, each adding at most one change, and so
  // never meets a full array.
  fx.change_count = kMaxEventsPerBatch;
  EXPECT_EQ(p.step(ev(kInput, 1, 0, 1, 3), fx), EventStatus::too_many);
  EXPECT_EQ(value_of(p, kInput), 0.0f);
}

TEST(AmpEvents, InheritContinuesHeldParameters) {
  EventProcessor old(default_parameters());
  EventEffects fx;
  // Leaves input held by gesture 4 at 7, bass at 3 with its automation released, and predelay
  // automated at 20.
  const ParameterEvent batch[] = {ev(kInput, 0, 0, 1, 1, 1, 4), ev(kInput, 7, 0, 2, 1, 0, 4),
                                  ev(kBass, 3, 0, 3, 0), ev(kBass, 0, 1, 4, 0, 2),
                                  ev(kPredelay, 20, 1, 5, 3)};
  ASSERT_EQ(old.apply(batch, 8, fx), EventStatus::ok);

  // The seeds differ from both the defaults and the old values, so each check below shows which
  // processor a value came from.
  ParameterValues seeded = default_parameters();
  seeded[parameter_index(kPredelay)] = 60.0f;
  seeded[parameter_index(kBass)] = -5.0f;
  EventProcessor next(seeded);
  next.inherit(old, false);
  EXPECT_EQ(value_of(next, kInput), 7.0f);       // held by a gesture
  EXPECT_EQ(value_of(next, kBass), -5.0f);       // automation released: document value stays
  EXPECT_EQ(value_of(next, kPredelay), 20.0f);   // automated by a host value
  EXPECT_TRUE(next.gesturing(Parameter::input_db));
  const ParameterEvent end[] = {ev(kInput, 0, 0, 9, 1, 2, 4)};
  // The end succeeds on a processor that never saw the begin, because token, owner and begin value
  // were inherited. The receipt's "before" is the old begin value 0.
  ASSERT_EQ(next.apply(end, 8, fx), EventStatus::ok);
  ASSERT_EQ(fx.receipt_count, 1u);
  EXPECT_EQ(fx.receipts[0].before, 0.0f);

  EventProcessor all(seeded);
  all.inherit(old, true);
  EXPECT_EQ(all.values(), old.values());
}

TEST(AmpEvents, CopyEventEffectsCopiesUsedParts) {
  EventEffects a;
  a.generation = 4;
  a.sequence = 9;
  a.change_count = 2;
  a.changes[1] = {kBass, 1.5f, 3};
  a.receipt_count = 1;
  a.receipts[0] = {kBass, 0, 1.5f, 2};
  a.deferred = 3;
  a.raised = 128;
  EventEffects b;
  // A marker just past the two changes in use, to catch a copy of the whole array.
  b.changes[2] = {1, 2, 3};
  copy_event_effects(a, b);
  EXPECT_EQ(b.generation, 4u);
  EXPECT_EQ(b.sequence, 9u);
  EXPECT_EQ(b.changes[1].value, 1.5f);
  EXPECT_EQ(b.changes[2].id, 1u);  // beyond the count: untouched
  EXPECT_EQ(b.receipts[0].gesture, 2u);
  EXPECT_EQ(b.deferred, 3u);
  EXPECT_EQ(b.raised, 128u);
}

TEST(AmpRamp, LandsExactlyAndIgnoresNonFinite) {
  LinearRamp ramp;
  ramp.target(1.0f, 3);
  // Each step is 1/3; the third call assigns the target itself, and further calls stay there.
  EXPECT_FLOAT_EQ(ramp.next(), 1.0f / 3);
  EXPECT_FLOAT_EQ(ramp.next(), 2.0f / 3);
  EXPECT_EQ(ramp.next(), 1.0f);
  EXPECT_EQ(ramp.next(), 1.0f);
  // The ramp is already finished, so the ignored call must leave remaining at 0 instead of
  // starting 10 frames towards NaN.
  ramp.target(std::nanf(""), 10);
  EXPECT_EQ(ramp.remaining, 0u);
  EXPECT_EQ(ramp.target_value, 1.0);
  // Going from 1 to 0.1 in seven steps would gather rounding error if the last step were added
  // like the others.
  ramp.target(0.1f, 7);
  float last = 0;
  for (int i = 0; i < 7; ++i) last = ramp.next();
  EXPECT_EQ(last, 0.1f);  // exact, no accumulated rounding
  ramp.target(-2.0f, 0);
  // Checked before next() is called: with zero frames, target itself moves the value.
  EXPECT_EQ(ramp.current, -2.0);
  EXPECT_EQ(ramp.next(), -2.0f);
}

}  // namespace
}  // namespace zendri::amp
