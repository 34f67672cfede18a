/*
 * Checks the note table through the plug-in's own entry points: the tests feed host event lists to
 * events() and read back what was queued for the runtime. Each fixture test starts with an active
 * plug-in and one open 128-frame block, so the queue index equals the order in which events were
 * produced. The later tests need no processing and cover the note expressions' description, their
 * text conversions and the independence from the host's locale.
 */
#include "adapters/synth/vst3/notes.h"

#include <gtest/gtest.h>

#include <memory>

#include "adapters/synth/vst3/plugin.h"
#include "tests/support/comma_locale.h"
#include "tests/support/vst3_test_host.h"

namespace zendri_synth::formats::vst3 {
namespace {

using namespace zendri::test::vst3_host;

struct NoteTable : ::testing::Test {
  Plugin* plugin = Plugin::create();
  void SetUp() override {
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 128, 48000.0};
    ASSERT_EQ(plugin->setupProcessing(setup), kResultOk);
    ASSERT_EQ(plugin->setActive(true), kResultOk);
    // Opens a block by hand, so the tests can call events() and controller() directly and look at
    // the queue without running a whole process call.
    plugin->host.begin(128);
  }
  void TearDown() override {
    plugin->setActive(false);
    plugin->release();
  }
  const ZS_Event& queued(unsigned i) const { return plugin->host.queue[i].event; }
  unsigned count() const { return plugin->host.event_count; }
};

TEST_F(NoteTable, ANoteIdStartedAgainEndsTheNoteThatStillSounds) {
  Events e;
  // Both starts use id 7 on the same key, so the second first chokes the first: two host events
  // become three runtime events.
  e.on(0, 60, 0.5f, 7).on(4, 60, 0.6f, 7);
  ASSERT_TRUE(plugin->events(&e, 128));
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(queued(0).kind, uint32_t(ZS_EVENT_NOTE_ON));
  EXPECT_EQ(queued(0).note.address.source_key, kPublicSource);
  EXPECT_EQ(queued(1).kind, uint32_t(ZS_EVENT_NOTE_CHOKE));
  EXPECT_EQ(queued(1).note.address.note_serial, queued(0).note.address.note_serial);
  // The choke sets no velocity, so this sees the zero left by note_event.
  EXPECT_EQ(queued(1).note.velocity, 0.0);
  EXPECT_EQ(queued(2).kind, uint32_t(ZS_EVENT_NOTE_ON));
  EXPECT_EQ(queued(2).note.address.note_serial, queued(0).note.address.note_serial + 1);
}

TEST_F(NoteTable, VelocityZeroIsANoteStartAndNoteOffsWithoutIdsEndTheOldestFirst) {
  Events e;
  // Queue entries 0 to 2 are the starts and 3 and 4 the note-offs. The two notes on pitch 60
  // differ only in age, which decides which ends first.
  e.on(0, 62, 0.0f).on(1, 60, 0.5f).on(2, 60, 0.7f).off(3, 60).off(4, 60);
  ASSERT_TRUE(plugin->events(&e, 128));
  ASSERT_EQ(count(), 5u);
  EXPECT_EQ(queued(0).kind, uint32_t(ZS_EVENT_NOTE_ON_ZERO));
  EXPECT_EQ(queued(3).kind, uint32_t(ZS_EVENT_NOTE_OFF));
  EXPECT_EQ(queued(3).note.address.note_serial, queued(1).note.address.note_serial);
  EXPECT_EQ(queued(4).note.address.note_serial, queued(2).note.address.note_serial);
  Events again;
  // Both notes on pitch 60 are still live in the table but their keys are up, so a third note-off
  // finds nothing and queues nothing.
  again.off(5, 60);
  ASSERT_TRUE(plugin->events(&again, 128)) << "a note-off that matches nothing";
  EXPECT_EQ(count(), 5u);
}

TEST_F(NoteTable, TuningsPressureAndExpressions) {
  Events e;
  // Six events come out: the start, its tuning, the 0.75 tuning, the note-off, the pressure and
  // the brightness.
  e.on(0, 60, 0.5f, 3, 150.0f).expression(2, 2, 3, 0.75).expression(3, 3, 3, 0.9).off(4, 60, 3).pressure(5, 60, 0.4f)
      .expression(6, 5, 3, 0.2);
  ASSERT_TRUE(plugin->events(&e, 128));
  ASSERT_EQ(count(), 6u);
  EXPECT_EQ(queued(1).kind, uint32_t(ZS_EVENT_NOTE_EXPRESSION));
  EXPECT_EQ(queued(1).frame, 0u);
  EXPECT_EQ(queued(1).expression.expression, kTuning);
  // 150 cents are 1.5 semitones, queued at the note's own frame.
  EXPECT_DOUBLE_EQ(queued(1).expression.value, 1.5);
  // (0.75 - 0.5) * 240 = 60 semitones.
  EXPECT_DOUBLE_EQ(queued(2).expression.value, 60.0);
  // typeId 3 is skipped; the released note still takes pressure and brightness.
  EXPECT_EQ(queued(3).kind, uint32_t(ZS_EVENT_NOTE_OFF));
  EXPECT_EQ(queued(4).expression.expression, kPressure);
  // The pressure was a float widened to double, so it is compared as a float; 0.4 has no exact
  // form in either.
  EXPECT_FLOAT_EQ(static_cast<float>(queued(4).expression.value), 0.4f);
  EXPECT_EQ(queued(5).expression.expression, kBrightness);
  // The host event carried only the note id, so the pitch must come from the table entry.
  EXPECT_EQ(queued(5).note.address.note, 60u);
}

TEST_F(NoteTable, InputTheTableCannotTakeFailsTheBlock) {
  Events order;
  order.on(5, 60).on(4, 61);
  EXPECT_FALSE(plugin->events(&order, 128)) << "offsets out of order";
  // A new block after each failure keeps events queued by the failed one out of the next check.
  plugin->host.begin(128);
  Events tune;
  // One cent above the limit of 12000.
  tune.on(0, 60, 0.5f, -1, 12001.0f);
  EXPECT_FALSE(plugin->events(&tune, 128));
  plugin->host.begin(128);
  Events pitch;
  pitch.on(0, 128);
  EXPECT_FALSE(plugin->events(&pitch, 128));
  // Pitch 128 is refused inside Notes::on, which marks the host invalid. The order and tuning
  // checks fail in events() itself, before the table is asked.
  EXPECT_TRUE(plugin->host.invalid);
  // 256 live notes fill the table (the failed blocks above leave one; the
  // plug-in clears the table after a failed block).
  plugin->notes.clear();
  plugin->host.begin(128);
  Events many;
  // Pitches 0 to 127 on channel 0, then the same on channel 1. Without note ids no start replaces
  // another, so each takes an entry of its own.
  for (int k = 0; k < 256; ++k) many.on(0, static_cast<int16>(k % 128), 0.5f, -1, 0.0f, static_cast<int16>(k / 128));
  ASSERT_TRUE(plugin->events(&many, 128));
  Events one_more;
  // A valid note in itself; it fails only because no entry is free.
  one_more.on(1, 10, 0.5f, -1, 0.0f, 5);
  EXPECT_FALSE(plugin->events(&one_more, 128));
  EXPECT_TRUE(plugin->host.invalid);
}

TEST_F(NoteTable, AllNotesOffReleasesTheChannelsKeys) {
  Events e;
  // The first note takes entry 0 on channel 2, the second entry 1 on channel 3.
  e.on(0, 60, 0.5f, -1, 0.0f, 2).on(0, 61, 0.5f, -1, 0.0f, 3);
  ASSERT_TRUE(plugin->events(&e, 128));
  // Each channel has nine proxies, so 2 * 9 + 6 is channel 2 and the seventh controller, number
  // 123. Only that channel's key may come up.
  ASSERT_TRUE(plugin->controller(1, kProxyBase + 2 * 9 + 6, 1.0));
  EXPECT_FALSE(plugin->notes.entries()[0].key_down);
  EXPECT_TRUE(plugin->notes.entries()[1].key_down);
  EXPECT_EQ(queued(2).kind, uint32_t(ZS_EVENT_CONTROLLER));
  EXPECT_EQ(queued(2).controller.number, 123u);
  EXPECT_EQ(queued(2).controller.value, 127u);
  // The ninth proxy of channel 0 is pitch bend, which uses the 14-bit scale: 0.5 * 16383 = 8191.5.
  ASSERT_TRUE(plugin->controller(2, kProxyBase + 8, 0.5));
  EXPECT_EQ(queued(3).controller.controller, 1u);
  EXPECT_EQ(queued(3).controller.number, 0u);
  EXPECT_EQ(queued(3).controller.value, 8192u) << "8191.5 rounds away from zero";
  // Id 2 lies outside the proxy range, so the call fails without queueing an event.
  EXPECT_FALSE(plugin->controller(0, 2, 0.5)) << "not a proxy";
}

TEST(NoteExpressions, TheThreeTheSynthTakes) {
  // Neither initialize nor setActive is called: these queries work on constants and their
  // arguments.
  Plugin* p = Plugin::create();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getNoteExpressionCount(0, 15), 3);
  EXPECT_EQ(p->getNoteExpressionCount(0, 16), 0);
  EXPECT_EQ(p->getNoteExpressionCount(1, 0), 0);
  NoteExpressionTypeInfo info;
  ASSERT_EQ(p->getNoteExpressionInfo(0, 0, 0, info), kResultOk);
  EXPECT_EQ(info.typeId, 2u);
  EXPECT_EQ(std::u16string(info.title), u"Tuning");
  EXPECT_EQ(std::u16string(info.units), u"st");
  // 9 is bipolar (1) plus absolute (8).
  EXPECT_EQ(info.flags, 9);
  EXPECT_EQ(info.associatedParameterId, kNoParamId);
  ASSERT_EQ(p->getNoteExpressionInfo(0, 0, 2, info), kResultOk);
  EXPECT_EQ(info.typeId, 100000u);
  EXPECT_EQ(info.valueDesc.defaultValue, 0.0);
  EXPECT_EQ(p->getNoteExpressionInfo(0, 0, 3, info), kInvalidArgument);
  String128 text;
  ASSERT_EQ(p->getNoteExpressionStringByValue(0, 0, 2, 0.75, text), kResultOk);
  EXPECT_EQ(std::u16string(text), u"60.000");
  // Type 3 is not offered, and in the next check 1.5 lies outside 0 to 1.
  EXPECT_EQ(p->getNoteExpressionStringByValue(0, 0, 3, 0.75, text), kInvalidArgument);
  EXPECT_EQ(p->getNoteExpressionStringByValue(0, 0, 5, 1.5, text), kInvalidArgument);
  double v = 0;
  ASSERT_EQ(p->getNoteExpressionValueByString(0, 0, 2, u"12", v), kResultOk);
  EXPECT_DOUBLE_EQ(v, 0.55);
  // 130 semitones lie beyond the 120 the scale reaches.
  EXPECT_EQ(p->getNoteExpressionValueByString(0, 0, 2, u"130", v), kInvalidArgument);
  // A number followed by other characters is refused as a whole, not read up to the first bad one.
  EXPECT_EQ(p->getNoteExpressionValueByString(0, 0, 5, u"0.5x", v), kInvalidArgument);
  EXPECT_EQ(p->getNoteExpressionValueByString(0, 0, 5, u"0.25", v), kResultOk);
  EXPECT_EQ(v, 0.25);
  p->release();
}

// A host that sets a comma-decimal locale (any Qt application does) still
// sees and types numbers with a point.
TEST(NoteExpressions, NumbersIgnoreTheHostLocale) {
  zendri::test::CommaLocale comma;
  // The locale may not be installed on the machine; without it the test would prove nothing.
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale here";
  Plugin* p = Plugin::create();
  ASSERT_NE(p, nullptr);
  String128 text;
  ASSERT_EQ(p->getNoteExpressionStringByValue(0, 0, 2, 0.75, text), kResultOk);
  EXPECT_EQ(std::u16string(text), u"60.000");
  double v = 0;
  ASSERT_EQ(p->getNoteExpressionValueByString(0, 0, 5, u"0.25", v), kResultOk);
  EXPECT_EQ(v, 0.25);
  // Even under a comma locale the comma form is not accepted as a number.
  EXPECT_EQ(p->getNoteExpressionValueByString(0, 0, 5, u"0,25", v), kInvalidArgument);
  ASSERT_EQ(p->getParamStringByValue(kDuckingGainId, 0.5, text), kResultOk);
  EXPECT_EQ(std::u16string(text), u"0.50000");
  // The interface takes a non-const string, hence the cast on the literal.
  ASSERT_EQ(p->getParamValueByString(0x70000000u, const_cast<TChar*>(u"0.5"), v), kResultOk);
  EXPECT_EQ(v, 0.5);
  p->release();
}

}  // namespace
}  // namespace zendri_synth::formats::vst3
