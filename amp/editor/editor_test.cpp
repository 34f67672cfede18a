/*
 * Puts an amp editor view on a fake client and checks what it sends, shows and stores. Listings,
 * preset and device changes travel as JSON commands kept in fake.commands; a test plants the
 * reply, and a tick or a direct consumeReply takes it in. Control changes such as knob moves go
 * another way, as begin, value and end edits in fake.edits that share one gesture number. The
 * tests also set the view's own state, so many empty the queue first, and clear awaiting between
 * commands because a second user command is refused while one is outstanding.
 */
#include <cmath>

#include "amp/editor/test_client.h"
#include "platform/ui/preferences.h"
#include "tests/support/comma_locale.h"

#include <QColor>
#include <QImage>

namespace zendri::amp::editor::test {
namespace {

using MT = ui::MouseEvent::Type;

// Builds the reply to device.overview. Keys in extra replace whole top-level entries and are not
// merged, so an extra with its own "library" object loses generation 1 and an extra "device"
// replaces the empty one.
Json overview_with(Json preset, Json extra = Json::object()) {
  Json o{{"preset", std::move(preset)}, {"device", Json::object()}, {"library", {{"generation", 1}}}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

// Builds the factory entry of an overview from pairs of id and availability. The name is derived
// from the id, so {"a", true} is listed as "Sound a".
Json factory(std::vector<std::pair<std::string, bool>> entries) {
  Json list = Json::array();
  for (auto& [id, available] : entries) list.push_back({{"id", id}, {"name", "Sound " + id}, {"available", available}});
  return {{"presets", list}};
}

// ---- the tick and the command exchange ----

TEST_F(AmpEditor, FirstTickSendsThePresetListThenOverviewsOnIdleTicks) {
  // The view starts with preset.list in its queue, and queued commands go out before a periodic
  // overview. Tests that clear the queue before showing the view therefore see device.overview
  // first.
  showView();
  ASSERT_EQ(fake.ops(), std::vector<std::string>{"preset.list"});
  answerNext({{"presets", Json::array()}, {"directory", "/tmp/presets"}});
  EXPECT_EQ(view->presetDirectory, "/tmp/presets");
  ticks(1);
  EXPECT_EQ(fake.ops().back(), "device.overview");  // idle tick 0
  // This error text gets special handling: no notice appears and the idle count starts again, so
  // the request is repeated on the next tick and not fifteen ticks later.
  answerNext({{"error", "Readback busy; retry"}});
  EXPECT_TRUE(view->notice.empty()) << "a busy readback is retried quietly";
  const std::size_t before = fake.commands.size();
  ticks(1);
  EXPECT_EQ(fake.commands.size(), before + 1) << "tick counter was reset: the next idle tick asks again";
  fake.answer(overview_with({{"name", "Lead"}}));
  // One tick does two things in order: it takes in the reply, then sends the head of the queue.
  // The overview queues a model list and a cabinet list, so one has left and one remains by the
  // end of the tick.
  ticks(1);  // takes the reply; the overview queues the two library lists
  EXPECT_EQ(view->queue.size(), 1u) << "one of the two lists went out on the same tick";
  EXPECT_EQ(fake.ops().back(), "library.list");
  EXPECT_EQ(view->title->text(), "Lead");
}

// Pins down the idle count. Overviews go out on idle ticks 0 and 15, and the end of a gesture
// brings the next one forward.
TEST_F(AmpEditor, OverviewsGoOutEveryFifteenIdleTicksAndAfterAGestureEnds) {
  view->queue.clear();
  showView();  // idle tick 0
  ASSERT_EQ(fake.ops(), std::vector<std::string>{"device.overview"});
  // Finishes the outstanding overview with an unrelated error. A real overview would queue library
  // lists and upset the command counts, and the busy error would restart the idle count.
  auto settle = [&] {
    fake.answer({{"error", "something else"}});
    view->consumeReply();
    view->notice.clear();
  };
  settle();
  // Showing the view used up idle tick 0, so fourteen more reach tick 14 with nothing sent, and
  // the next one is tick 15.
  ticks(14);
  EXPECT_EQ(fake.commands.size(), 1u);
  ticks(1);
  EXPECT_EQ(fake.commands.size(), 2u) << "idle tick 15";
  settle();
  ticks(3);
  // The third argument is the edit kind, and 2 closes a gesture. Just three ticks have passed
  // since the last overview, so the one sent on the next tick comes from this edit and not from
  // the regular count.
  view->edit(0x1001, 0, 2, 7);  // a gesture ends
  ticks(1);
  EXPECT_EQ(fake.commands.size(), 3u);
}

// A user command may overtake an unanswered background request, which returns to the front of the
// queue so that it is asked again. A user command may not overtake another: the second is refused
// with a notice and is not sent.
TEST_F(AmpEditor, UserCommandPreemptsAListingWhichGoesBackToTheHead) {
  view->queue.clear();
  showView();
  ASSERT_EQ(fake.ops().back(), "device.overview");
  view->submit({{"op", "preset.undo"}});
  EXPECT_EQ(fake.ops().back(), "preset.undo");
  ASSERT_FALSE(view->queue.empty());
  EXPECT_EQ(view->queue.front(), (Json{{"op", "device.overview"}}));
  EXPECT_EQ(view->status->text(), "Working…");
  view->submit({{"op", "preset.redo"}});
  EXPECT_EQ(view->notice, "The previous request is still working. Try this change again when it finishes.");
  EXPECT_EQ(fake.ops().back(), "preset.undo");
}

// Status 3 from the client gets the busy notice, and 6 gets the general refusal. For a user
// command either one means the change is dropped and the user must repeat it.
TEST_F(AmpEditor, RefusalsAndTheListingCap) {
  view->queue.clear();
  fake.commandStatus = 3;
  view->submit({{"op", "preset.keep"}});
  EXPECT_EQ(view->notice, "The amp is busy. This change was not accepted; try again.");
  fake.commandStatus = 6;
  view->submit({{"op", "preset.keep"}});
  EXPECT_EQ(view->notice, "The requested change was refused.");
  fake.commandStatus = 3;  // listings stay queued while the client is busy
  // Forty listings are offered while none can leave. The last one held has offset 31, so at the
  // cap newcomers are dropped and the older requests keep their places.
  for (int i = 0; i < 40; ++i) view->submit({{"op", "library.list"}, {"offset", i}});
  EXPECT_EQ(view->queue.size(), kMaxQueuedListings);
  EXPECT_EQ(view->queue.back()["offset"], 31);
}

// Checks both ends of the accepted reply length: 262145 is read, one more is refused, and so is
// zero.
TEST_F(AmpEditor, RepliesOfTheRuntimesMaximumSizeAreRead) {
  struct Case {
    std::uint32_t length;
    bool read;
  } cases[] = {{262145, true}, {262146, false}, {0, false}};
  for (const Case& c : cases) {
    // No command was sent here, so the state of a waiting view is set by hand. It is set again for
    // each case because a reply that is read ends the wait.
    view->awaiting = true;
    view->currentOperation = "preset.keep";
    view->notice.clear();
    fake.probeStatus = 5;
    fake.probeLength = c.length;
    // The wrapper around the run of letters is 8 characters, so the text is one shorter than the
    // forced length: 262145 - 9 + 8 = 262144. The guard matters for length 0, where the unsigned
    // subtraction would wrap to a huge count.
    std::string big = "{\"x\":\"" + std::string(c.length > 9 ? c.length - 9 : 0, 'a') + "\"}";
    fake.pending = true;
    fake.replies = {big};
    // The probe answers the forced length; the copy call gets the real text.
    view->consumeReply();
    if (c.read) {
      EXPECT_FALSE(view->awaiting) << c.length;
      EXPECT_NE(view->notice, "Could not read the command result.") << c.length;
    } else {
      EXPECT_EQ(view->notice, "Could not read the command result.") << c.length;
    }
  }
  fake.probeStatus = -1;
  view->awaiting = true;
  fake.pending = true;
  // This is valid JSON but an array. Parsing alone is not enough, because the view needs an object
  // to look up its keys.
  fake.replies = {"[1,2]"};
  view->consumeReply();
  EXPECT_EQ(view->notice, "The command returned an invalid response.");
}

// Covers the conversion from linear peaks to decibels. Silence has no finite logarithm and is
// written as −∞.
TEST_F(AmpEditor, MetersShowPeaksInDecibels) {
  view->applied.input_peak[0] = 0;
  view->applied.output_peak[1] = 0;
  view->refreshMeters();
  EXPECT_EQ(view->inMeter->text(), "IN   −∞ dB");
  EXPECT_EQ(view->outMeter->text(), "OUT  −∞ dB");
  // The peak is now on the second input channel and the first output channel while the other of
  // each pair is silent, so a meter must look at both. The level is 20·log10(peak): 1.0 gives 0.0,
  // 0.1 gives -20.0, and 0.5 further down gives -6.02, shown as -6.0.
  view->applied.input_peak[1] = 1.0f;
  view->applied.output_peak[0] = 0.1f;
  view->refreshMeters();
  EXPECT_EQ(view->inMeter->text(), "IN     0.0 dB");
  EXPECT_EQ(view->outMeter->text(), "OUT  -20.0 dB");
  // A host that set a comma locale still sees a decimal point.
  zendri::test::CommaLocale comma;
  view->applied.output_peak[0] = 0.5f;
  view->refreshMeters();
  EXPECT_EQ(view->outMeter->text(), "OUT   -6.0 dB");
}

TEST_F(AmpEditor, TimerRunsAtThirtyHertzOnlyWhileShown) {
  view->queue.clear();
  EXPECT_FALSE(view->timerRunning()) << "attached but never shown stays idle";
  int reads = 0;
  fake.readStatus = 0;
  // Keeps the original client so that it can be put back at the end, since the read function is
  // replaced below.
  auto client = view->client;
  // The replacement read is called through a plain function pointer, so its lambda cannot capture
  // anything. The counter and the fake reach it through these static pointers, which are set anew
  // on each run.
  static int* counter;
  counter = &reads;
  static FakeClient* f;
  f = &fake;
  view->client.read = [](void*, zendri_amp_readback* out) -> std::int32_t {
    ++*counter;
    *out = f->readback;
    return 0;
  };
  showView();
  EXPECT_TRUE(view->timerRunning());
  ticks(30);
  EXPECT_EQ(reads, 31) << "one read at start, then 30 a second";
  // After shutdown the thirty further ticks must add no reads, which shows that the timer itself
  // has stopped and not just the drawing.
  view->shown = false;
  view->shutdown();
  EXPECT_FALSE(view->timerRunning());
  ticks(30);
  EXPECT_EQ(reads, 31);
  view->shown = true;
  view->start();
  window->setOccluded(true);
  EXPECT_FALSE(view->timerRunning()) << "an occluded window stops the timer";
  // Restored before the test ends, because the replacement counts through a pointer to the local
  // reads, which is gone once this function returns.
  view->client = client;
}

// Each row writes the readback fields and the overview straight into the view and calls refresh,
// so no command or reply is involved.
TEST_F(AmpEditor, StatusLineRules) {
  // The rows also show which message wins. With availability 0 a running scan is reported in place
  // of the missing resources, and a failed load, a settings error or a refused control each
  // replace "Ready to play". An ir_error of "prepared" is left out of the text, so that row names
  // the amp alone.
  struct Case {
    std::uint32_t flags, availability;
    std::uint64_t requested;
    Json overview;
    std::string status;
  } cases[] = {
      {0, 1, 1, Json::object(), "Ready to play"},
      {0, 0, 1, Json::object(), "Amp resources unavailable. Load an amp and cabinet, or relink the saved files."},
      {0, 1, 2, Json::object(), "Loading sound…"},
      {0x20, 1, 1, Json::object(), "This sound was saved by a newer version. It is preserved unchanged."},
      {0, 1, 1, {{"device", {{"failed_ticket", 4}, {"load_error", "bad file"}, {"ir_error", "prepared"}}}},
       "Change not applied; the previous sound is kept. Amp: bad file"},
      {0, 0, 1, {{"library", {{"scanning", true}}}}, "Scanning amps and cabinets…"},
      {0, 1, 1, {{"library", {{"settings_error", "disk full"}}}}, "Library settings: disk full"},
      {0x40, 1, 1, Json::object(), "A control change was refused. The last valid sound is kept."},
  };
  for (const Case& c : cases) {
    view->applied.flags = c.flags;
    view->applied.availability = c.availability;
    view->applied.requested = c.requested;
    view->overview = c.overview;
    view->refresh();
    EXPECT_EQ(view->status->text(), c.status);
    // Flag 0x20 is the one that locks the knobs, as the saved sound must stay unchanged. Flag 0x40
    // reports a refused change but leaves them usable.
    EXPECT_EQ(view->parameters[0]->knob->isEnabled(), !(c.flags & 0x20));
  }
}

TEST_F(AmpEditor, UndoKeysNeedAnEnabledButtonAndANonTextResponder) {
  view->queue.clear();
  // The undo and redo counts decide whether the buttons are enabled, and the keys follow the
  // buttons: 2 allows undo, and 0 blocks redo.
  view->overview = overview_with({{"undo", 2}, {"redo", 0}});
  view->refresh();
  window->makeFirstResponder(view->parameters[0]->knob);
  key(ui::keys::kZ, ui::kCommand | ui::kShift, "Z");
  EXPECT_TRUE(fake.commands.empty()) << "redo is disabled";
  key(ui::keys::kZ, ui::kCommand, "z");
  ASSERT_EQ(fake.ops(), std::vector<std::string>{"preset.undo"});
  // Without this the last key press could be refused because undo is still outstanding. Clearing
  // it leaves the focused text field as the reason that nothing is sent, since there the keys
  // belong to text editing.
  view->awaiting = false;
  window->makeFirstResponder(view->parameters[0]->field);
  key(ui::keys::kZ, ui::kCommand, "z");
  EXPECT_EQ(fake.commands.size(), 1u);
}

// ---- knob and rows ----

TEST_F(AmpEditor, KnobDragsThroughTheRuntimeConversionAndSendsOneGesture) {
  ZAParameter* drive = view->parameters[0];
  ASSERT_EQ(drive->index, 0u);
  // Starts from the minimum so that the upward drag has the whole range ahead of it. Window y
  // grows downwards, so a smaller y raises the value, and 250 points are enough to reach the
  // maximum and stop there.
  drive->knob->setValue(drive->descriptor.minimum);
  const ui::Point p = at(drive->knob);
  mouse(MT::Down, p);
  mouse(MT::Dragged, {p.x, p.y - 100});
  mouse(MT::Dragged, {p.x, p.y - 250});
  mouse(MT::Up, {p.x, p.y - 250});
  EXPECT_FLOAT_EQ(drive->knob->value(), drive->descriptor.maximum);
  // A begin, one or more values and an end. The number of values depends on the drag events, so
  // the test fixes the first and last kinds and that all edits share one gesture and one
  // parameter.
  ASSERT_GE(fake.edits.size(), 3u);
  EXPECT_EQ(fake.edits.front().kind, 1u);
  EXPECT_EQ(fake.edits.back().kind, 2u);
  for (const Edit& e : fake.edits) {
    EXPECT_EQ(e.gesture, fake.edits.front().gesture);
    EXPECT_EQ(e.id, drive->descriptor.id);
  }
  // Shift: 200 points cover a fifth of the range.
  drive->knob->setValue(drive->descriptor.minimum);
  // The release comes without shift but at the same height, and the value must still be that of
  // the fine drag.
  mouse(MT::Down, p);
  mouse(MT::Dragged, {p.x, p.y - 200}, ui::kShift);
  mouse(MT::Up, {p.x, p.y - 200});
  // A parameter need not be linear in its own units, so the value is converted to the 0 to 1 range
  // before it is compared with a fifth.
  float n = 0;
  view->api.to_normalized(drive->descriptor.id, drive->knob->value(), &n);
  EXPECT_NEAR(n, 0.2, 1e-4);
}

// The host closes the editor while a knob is held: the gesture it began is
// closed (ended, or cancelled by an editor going without being detached), not
// left open to hold back the host's automation.
TEST_F(AmpEditor, ClosingMidDragCancelsTheOpenGesture) {
  ZAParameter* drive = view->parameters[0];
  const ui::Point p = at(drive->knob);
  mouse(MT::Down, p);
  mouse(MT::Dragged, {p.x, p.y - 100});
  ASSERT_FALSE(fake.edits.empty());
  const Edit begun = fake.edits.front();
  ASSERT_EQ(begun.kind, 1u);
  // The window goes while the button is still down and no mouse-up follows, so the closing edit
  // has to come from the teardown. The fake lives on and still holds the record.
  window.reset();
  view = nullptr;
  ASSERT_FALSE(fake.edits.empty());
  EXPECT_TRUE(fake.edits.back().kind == 2u || fake.edits.back().kind == 3u) << fake.edits.back().kind;
  EXPECT_EQ(fake.edits.back().gesture, begun.gesture);
  EXPECT_EQ(fake.edits.back().id, begun.id);
}

// A key press or a typed value is a whole gesture by itself: begin, value, end. The value is thus
// at index 1 of the first three edits and index 4 overall for the second press, which needs a new
// gesture number.
TEST_F(AmpEditor, KeysAndTypingSendCompleteTriples) {
  ZAParameter* row = view->parameters[1];
  window->makeFirstResponder(row->knob);
  key(ui::keys::kEnd);
  ASSERT_EQ(fake.edits.size(), 3u);
  EXPECT_EQ(fake.edits[1].value, row->descriptor.maximum);
  key(ui::keys::kHome);
  ASSERT_EQ(fake.edits.size(), 6u);
  EXPECT_NE(fake.edits[3].gesture, fake.edits[0].gesture);
  EXPECT_EQ(fake.edits[4].value, row->descriptor.minimum);

  fake.edits.clear();
  // The cases are a number too large for a double, a number with trailing text, an empty field,
  // and a text that some parsers accept but which is not a number. Each must give the notice
  // without opening a gesture.
  for (const std::string bad : {"1e999", "3dB", "", "nan"}) {
    row->field->setText(bad);
    row->typed();
    EXPECT_EQ(view->notice, "Enter a number within this control’s range.") << bad;
  }
  EXPECT_TRUE(fake.edits.empty());
  // Nine significant digits are enough to recover a float exactly. Fewer could round the text to
  // just above the maximum and have it refused.
  row->field->setText(ui::formatGeneral(row->descriptor.maximum, 9));
  row->typed();
  EXPECT_EQ(fake.edits.size(), 3u) << "the maximum itself is accepted";

  fake.editStatus = 3;  // a refused begin sends nothing more
  fake.edits.clear();
  key(ui::keys::kUp);
  EXPECT_TRUE(fake.edits.empty());
  EXPECT_EQ(view->notice, "Control queue is busy. Your last applied sound is kept.");
}

TEST_F(AmpEditor, AKnobReachedByKeyboardScrollsIntoView) {
  view->setFrameSize({840, 300});  // the viewport is shorter than the page
  window->setContentSize({840, 300});
  window->display();
  ZAKnob* knob = view->parameters[1]->knob;
  // Makes sure the knob really starts below the visible part, as otherwise the checks after the
  // focus change would pass without any scrolling.
  ASSERT_LT(view->scroll->documentVisibleRect().maxY(), knob->frame().maxY() + 178);
  window->makeFirstResponder(knob);
  // The knob and the scrolled page use different coordinates, so the bounds go through the
  // window's. The small allowance below covers rounding in that conversion.
  const ui::Rect r = view->canvas->convertRectFromWindow(knob->convertRectToWindow(knob->bounds()));
  EXPECT_LE(r.maxY(), view->scroll->documentVisibleRect().maxY() + 1e-9);
  EXPECT_GT(view->scroll->documentVisibleRect().y, 0);
}

// The visible label is also the base of the spoken names, so the two cannot drift apart. A unit
// may be null or empty, and the separator is then left out.
TEST_F(AmpEditor, RowsNameWhatTheyControl) {
  ZAParameter* drive = view->parameters[0];
  const std::string unit = drive->descriptor.unit ? drive->descriptor.unit : "";
  EXPECT_EQ(drive->label->text(), unit.empty() ? "Drive" : "Drive · " + unit);
  EXPECT_EQ(drive->knob->accessibility().label, drive->label->text());
  EXPECT_EQ(drive->knob->accessibility().help.rfind(drive->label->text() + ". Drag vertically", 0), 0u)
      << drive->knob->accessibility().help;
  EXPECT_EQ(drive->field->accessibility().label, drive->label->text() + " exact value");
  EXPECT_EQ(view->parameters[2]->label->text().rfind("Reverb", 0), 0u);
}

// Starts each test with a gain knob of ten steps, third one applied. The overview goes through the
// normal reply path, with awaiting and the operation name set by hand because no tick has sent the
// request. The final layout gives the knob a frame that clicks can hit.
struct AmpEditorGain : AmpEditor {
  void SetUp() override {
    AmpEditor::SetUp();
    Json groups = Json::array({{{"id", "g1"}, {"name", "Plexi"}, {"available", true},
                                {"values", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {"applied", 3}}});
    fake.answer(overview_with({{"name", "x"}}, {{"gain", {{"generation", 5}, {"groups", groups}}}}));
    view->awaiting = true;
    view->currentOperation = "device.overview";
    fake.pending = true;
    view->consumeReply();
    view->setNeedsLayout();
    window->display();
  }
};

// The knob holds a zero-based index, while its spoken value and the command carry the step's own
// number: index 2 stands for gain 3.
TEST_F(AmpEditorGain, SteppedKnobShowsTheGroupAndSelectsByClick) {
  ZAKnob* k = view->gain;
  ASSERT_FALSE(k->isHidden());
  EXPECT_EQ(k->steps.size(), 10u);
  EXPECT_EQ(k->integerValue(), 2);
  EXPECT_EQ(view->canvas->controlCount, 4u);
  EXPECT_EQ(k->accessibilityValue(), "3");
  EXPECT_EQ(k->accessibilityValueDescription(), "Captured gain 3");
  view->queue.clear();
  const ui::Rect b = k->bounds();
  const ui::Point c{b.midX(), b.midY()};
  // Angles run anticlockwise from the right. The ten steps span 270 degrees from 225 down to -45,
  // so 30 each: 90 gives (225 - 90) / 30 = 4.5, rounded to 5, and 0 gives 7.5, rounded to 8. The
  // gap at the bottom is split at -90, so -85 goes to the last step and -95 to the first.
  struct Case {
    double angle;
    long step;
  } cases[] = {{225, 0}, {90, 5}, {-45, 9}, {-60, 9}, {-85, 9}, {-95, 0}, {-120, 0}, {0, 8}};
  for (const Case& cs : cases) {
    fake.commands.clear();
    idle();
    const double r = 40, rad = cs.angle * M_PI / 180;
    const ui::Point local{c.x + r * std::cos(rad), c.y + r * std::sin(rad)};  // the knob's y points up
    const ui::Point w = k->convertToWindow(local);
    mouse(MT::Down, w);
    mouse(MT::Up, w);
    EXPECT_EQ(k->integerValue(), cs.step) << cs.angle;
    // A click may land on the step already selected, as -60 does after -45, and then there may be
    // no new command to check.
    if (cs.step != 2 && !fake.commands.empty()) {
      EXPECT_EQ(fake.commands.back()["op"], "library.gain_select");
      EXPECT_EQ(fake.commands.back()["value"], cs.step + 1);
      // This is the generation of the gain groups, which is separate from the library's generation
      // 1 in the same overview.
      EXPECT_EQ(fake.commands.back()["generation"], 5);
    }
  }
  // Inside the tick ring a click starts a drag without selecting.
  k->setValue(4);
  idle();
  const ui::Point centre = k->convertToWindow(c);
  mouse(MT::Down, centre);
  EXPECT_EQ(k->integerValue(), 4);
  // A step takes 18 points of travel: 8 / 18 is 0.44 and rounds back to index 4, while 9 / 18 is
  // exactly 0.5 and rounds up to 5.
  mouse(MT::Dragged, {centre.x, centre.y - 8});
  EXPECT_EQ(k->integerValue(), 4) << "8 points change nothing";
  mouse(MT::Dragged, {centre.x, centre.y - 9});
  EXPECT_EQ(k->integerValue(), 5) << "9 points are half a step, taken away from zero";
  mouse(MT::Up, {centre.x, centre.y - 9});
}

// Which step labels a knob draws, read from the recorded drawing.
TEST_F(AmpEditorGain, StepLabelsNearTheEndsGiveWayToTheSelectedOne) {
  // Renders the window afresh and keeps the text drawn by the gain knob alone, in drawing order,
  // so other labels do not count.
  auto labels = [&] {
    std::vector<ui::DrawOp> ops;
    window->render(1, &ops);
    std::vector<std::string> out;
    for (const ui::DrawOp& op : ops)
      if (op.owner == view->gain && op.kind == ui::DrawOp::Kind::Text) out.push_back(op.text);
    return out;
  };
  view->gain->setValue(2);  // 10 steps, third selected: the first label gives way
  EXPECT_EQ(labels(), (std::vector<std::string>{"3", "10"}));
  // Index 5 is far enough from both ends for all three labels to fit: the first, the selected one
  // and the last.
  view->gain->setValue(5);
  EXPECT_EQ(labels(), (std::vector<std::string>{"1", "6", "10"}));
  view->gain->steps = {1, 2, 3, 4, 5, 6, 7, 8};
  view->gain->setValue(1);
  EXPECT_EQ(labels().size(), 8u) << "with fewer than 9 steps every label shows";
}

TEST_F(AmpEditor, DraggingHoldsBackQueuedCommandsButNotTheMeters) {
  view->queue.clear();
  showView();
  // Ends the first overview with an error, so that no library lists are queued and the count taken
  // below stays put until the drag.
  fake.answer({{"error", "x"}});
  ticks(1);
  view->notice.clear();
  const std::size_t sent = fake.commands.size();
  ZAParameter* drive = view->parameters[0];
  const ui::Point p = at(drive->knob);
  mouse(MT::Down, p);
  view->queue.push_back({{"op", "library.list"}});
  fake.readback.input_peak[0] = 1.0f;
  // Twenty ticks are more than the fifteen between overviews, so this shows that periodic requests
  // are held back as well as the queued listing.
  ticks(20);
  EXPECT_EQ(fake.commands.size(), sent) << "nothing goes out during the drag";
  EXPECT_EQ(view->inMeter->text(), "IN     0.0 dB");
  mouse(MT::Up, p);
  ticks(1);
  EXPECT_EQ(fake.commands.size(), sent + 1);
}

// The range and the text use the step values 1 to 10 and not the indices, so "7" selects index 6
// and sends 7. Text that matches no step returns false and leaves the selection alone.
TEST_F(AmpEditorGain, AssistiveClientsPickStepsByValue) {
  ZAKnob* k = view->gain;
  EXPECT_EQ(k->accessibilityRange(), std::make_pair(1.0, 10.0));
  EXPECT_TRUE(k->accessibilitySetValue("7"));
  EXPECT_EQ(k->integerValue(), 6);
  EXPECT_EQ(fake.commands.back()["value"], 7);
  EXPECT_FALSE(k->accessibilitySetValue("7.5")) << "not one of the steps";
  EXPECT_FALSE(k->accessibilitySetValue("inf"));
  EXPECT_EQ(k->integerValue(), 6);
}

TEST_F(AmpEditorGain, GainIndexIsClampedWhenSent) {
  // Index -3 is sent as the first step, 1, and index 42 as the last, 10. Without the limit they
  // would point outside the list of steps.
  for (auto [index, value] : {std::pair{-3.f, 1}, {42.f, 10}}) {
    view->awaiting = false;
    view->gain->setValue(index);
    view->action(view->gain);
    EXPECT_EQ(fake.commands.back()["value"], value);
  }
}

// ---- presets ----

TEST_F(AmpEditor, PresetPopupAndNeighbours) {
  // The menu has seven items: the title, four factory presets, one user preset and the entry that
  // opens a file. The title takes index 0, so preset b is at 2 and the unavailable c at 3.
  view->overview = overview_with({{"preset_id", "b"}, {"name", "B"}}, {{"factory", factory({{"a", true}, {"b", true}, {"c", false}, {"d", true}})}});
  view->userPresets = Json::array({{{"path", "/u/e.amppreset"}, {"name", "Mine"}, {"available", false}}});
  view->rebuildPresets();
  ASSERT_EQ(view->presets->itemCount(), 7);
  EXPECT_EQ(view->presets->selectedIndex(), 2);
  EXPECT_FALSE(view->presets->menu().items[3].enabled);
  EXPECT_EQ(view->presets->menu().items.back().title, "Open preset…");
  // The search walks the factory list and then the user list in one direction until it meets an
  // available preset. From d there is none ahead, because the user's preset is unavailable too,
  // and the result is empty.
  EXPECT_EQ((*ZAPresetNeighbor(view->overview, view->userPresets, 1))["id"], "d") << "skips the unavailable one";
  EXPECT_EQ((*ZAPresetNeighbor(view->overview, view->userPresets, -1))["id"], "a");
  view->overview["preset"]["preset_id"] = "d";
  EXPECT_FALSE(ZAPresetNeighbor(view->overview, view->userPresets, 1)) << "no wrap-around";
  // A sound opened from a file is in neither list. Forward then starts at the first available
  // preset and backward at the last, and the menu falls back to its title, which shows the sound's
  // own name.
  view->overview["preset"]["preset_id"] = "elsewhere";
  view->overview["preset"]["name"] = "Opened file";
  EXPECT_EQ((*ZAPresetNeighbor(view->overview, view->userPresets, 1))["id"], "a");
  EXPECT_EQ((*ZAPresetNeighbor(view->overview, view->userPresets, -1))["id"], "d");
  view->syncPresetSelection();
  EXPECT_EQ(view->presets->selectedIndex(), 0);
  EXPECT_EQ(view->presets->titleShown(), "Opened file");

  // With nothing to list, a disabled placeholder stands between the title and the file entry.
  view->overview = Json::object();
  view->userPresets = Json::array();
  view->rebuildPresets();
  ASSERT_EQ(view->presets->itemCount(), 3);
  EXPECT_EQ(view->presets->menu().items[1].title, "No saved presets yet");
  EXPECT_FALSE(view->presets->menu().items[1].enabled);
}

TEST_F(AmpEditor, ChoosingPresetsSendsTheirCommandsAndOpensTheFilePanel) {
  view->queue.clear();
  // The scripted menu answers are item indices: 1 and 2 are the factory presets, 3 is the user's
  // and 4 opens the file panel. A factory preset is chosen by its id, a user preset by its path
  // even though it has an id.
  view->overview = overview_with({{"preset_id", "a"}}, {{"factory", factory({{"a", true}, {"b", true}})}});
  view->userPresets = Json::array({{{"path", "/u/mine.amppreset"}, {"id", "u1"}, {"name", "Mine"}, {"available", true}}});
  view->rebuildPresets();
  view->refresh();
  scripted.menuAnswers = {2};
  view->presets->openMenu();
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "factory.select"}, {"id", "b"}}));
  EXPECT_EQ(view->presets->selectedIndex(), 0) << "the pop-up waits for the next overview";
  idle();
  scripted.menuAnswers = {3};
  view->presets->openMenu();
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "preset.load"}, {"path", "/u/mine.amppreset"}}));
  idle();
  scripted.menuAnswers = {4};
  scripted.panelAnswers = {{true, {"/x/from.amppreset"}}};
  view->presets->openMenu();
  ASSERT_EQ(scripted.panels.size(), 1u);
  EXPECT_EQ(scripted.panels[0].extensions, (std::vector<std::string>{"amppreset", "ampstate"}));
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "preset.load"}, {"path", "/x/from.amppreset"}}));
  idle();
  // No new overview has arrived since the start, so the current preset is still a and its next
  // neighbour is b, whatever was chosen in between.
  mouse(MT::Down, at(view->presetNext));
  mouse(MT::Up, at(view->presetNext));
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "factory.select"}, {"id", "b"}}));
}

// ---- results and file actions ----

TEST_F(AmpEditor, ResultsQueueFollowUpsAndShowNotices) {
  view->queue.clear();
  view->notice = "Saving…";
  // Calls result directly with the operation's name, since that name decides the notice and the
  // follow-ups. A save can change both the list of presets and the current sound, so both are
  // asked for again.
  view->result({{"saved", true}}, "preset.save_as");
  ASSERT_EQ(view->queue.size(), 2u);
  EXPECT_EQ(view->queue[0], (Json{{"op", "preset.list"}}));
  EXPECT_EQ(view->queue[1], (Json{{"op", "device.overview"}}));
  EXPECT_EQ(view->notice, "Saved.");
  // The file was written but the sound could not take on its name. The notice has to report both,
  // as a plain "Saved." would hide the second part.
  view->result({{"saved", true}, {"apply_error", "x"}}, "preset.save_as");
  EXPECT_EQ(view->notice, "Variation saved; reopen it to apply its name.");
  view->result({{"settings_error", "read-only"}}, "library.open");
  EXPECT_EQ(view->notice, "Library opened, but settings could not be saved: read-only");
  // The results above left follow-ups behind. Emptying the queue makes it visible that a failed
  // load adds none.
  view->queue.clear();
  view->result({{"error", "Bad preset"}}, "preset.load");
  EXPECT_EQ(view->notice, "Bad preset");
  EXPECT_TRUE(view->queue.empty());
  view->notice = "Working…";
  view->result({{"error", ""}}, "preset.keep");
  EXPECT_TRUE(view->notice.empty()) << "an empty error is success";
}

TEST_F(AmpEditor, ControlsSendTheirCommands) {
  view->queue.clear();
  view->refresh();
  // Each row changes one control and calls its action as a click would. The command holds just the
  // setting that changed, except that the calibration switch also sends its origin.
  struct Case {
    std::function<void()> act;
    Json sent;
  } cases[] = {
      {[&] { view->quality->selectItem(0); view->action(view->quality); }, {{"op", "device.configure"}, {"quality", "full"}}},
      {[&] { view->quality->selectItem(1); view->action(view->quality); }, {{"op", "device.configure"}, {"quality", "lite"}}},
      {[&] { view->channel->selectItem(2); view->action(view->channel); }, {{"op", "device.configure"}, {"channel", 2}}},
      {[&] { view->cabinet->setState(1); view->action(view->cabinet); },
       {{"op", "device.configure"}, {"values", {{"cabinet_enabled", true}}}}},
      {[&] { view->calibration->setState(0); view->action(view->calibration); },
       {{"op", "device.configure"}, {"calibration_origin", 1}, {"values", {{"calibration_enabled", false}}}}},
      {[&] { view->action(view->preview); }, {{"op", "preset.preview"}}},
  };
  for (auto& c : cases) {
    view->awaiting = false;
    c.act();
    EXPECT_EQ(fake.commands.back(), c.sent);
  }
  // The bypass toggle is a one-shot gesture.
  fake.edits.clear();
  view->bypass->setState(1);
  view->action(view->bypass);
  ASSERT_EQ(fake.edits.size(), 3u);
  EXPECT_EQ(fake.edits[0].id, 0x1003u);
  EXPECT_EQ(fake.edits[1].value, 1.f);
  EXPECT_EQ(fake.edits[2].gesture, fake.edits[0].gesture);
  // With the begin refused, the toggle must not go on to send a value or an end for a gesture that
  // was not opened.
  fake.editStatus = 3;
  fake.edits.clear();
  view->action(view->gate);
  EXPECT_TRUE(fake.edits.empty());
  // An echo during the refresh sends nothing.
  view->refreshing = true;
  const std::size_t n = fake.commands.size();
  view->action(view->preview);
  EXPECT_EQ(fake.commands.size(), n);
  view->refreshing = false;
}

TEST_F(AmpEditor, FilePanelsProposeNamesAndTypes) {
  view->queue.clear();
  view->presetDirectory = "/home/u/presets";
  view->overview = overview_with({{"name", "Crunch"}});
  view->refresh();
  // The panels take these answers in order: save, export, load amp, then a cancelled relink.
  scripted.panelAnswers = {{true, {"/home/u/presets/Crunch 2.amppreset"}}, {true, {"/x/out.ampbundle"}},
                           {true, {"/x/amp.nam"}}, {false, {}}};
  view->action(view->save);
  EXPECT_EQ(scripted.panels[0].nameField, "Crunch.amppreset");
  EXPECT_EQ(scripted.panels[0].directory, "/home/u/presets");
  // The name sent is that of the file the user chose, without its extension, and not the one the
  // panel proposed.
  EXPECT_EQ(fake.commands.back(),
            (Json{{"op", "preset.save_as"}, {"path", "/home/u/presets/Crunch 2.amppreset"}, {"name", "Crunch 2"}}));
  view->awaiting = false;
  view->action(view->exportButton);
  EXPECT_EQ(scripted.panels[1].nameField, "Crunch.ampbundle");
  EXPECT_TRUE(scripted.panels[1].directory.empty());
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "preset.export"}, {"path", "/x/out.ampbundle"}}));
  view->awaiting = false;
  view->action(view->loadAmp);
  EXPECT_EQ(scripted.panels[2].extensions, std::vector<std::string>{"nam"});
  EXPECT_EQ(fake.commands.back(),
            (Json{{"op", "library.load"}, {"kind", "model"}, {"path", "/x/amp.nam"}, {"cabinet_enabled", false}}));
  const std::size_t n = fake.commands.size();
  view->awaiting = false;
  view->action(view->relinkIR);
  EXPECT_EQ(scripted.panels[3].message, "Locate the exact saved file. A different capture is a new sound.");
  EXPECT_EQ(fake.commands.size(), n) << "cancel sends nothing";
}

// Choosing a theme changes the view at once and also writes the preference.
TEST_F(AmpEditor, ThemeChoiceIsRemembered) {
  view->theme->selectItem(1);
  view->action(view->theme);
  EXPECT_TRUE(view->light);
  ui::Preferences::standard().reload();
  EXPECT_TRUE(ui::Preferences::standard().boolValue("ZendriAmpLightTheme"));
  view->theme->selectItem(0);
  view->action(view->theme);
  // The fallback is true here, so a false result can only come from a stored value and not from a
  // missing key.
  EXPECT_FALSE(ui::Preferences::standard().boolValue("ZendriAmpLightTheme", true));
}

// ---- choosers ----

TEST_F(AmpEditor, LibraryListsFollowTheGenerationAndTheScope) {
  const std::string sha(64, 'a');
  Json preset{{"preset_id", "p"}, {"model", {{"sha256", sha}, {"name", "Plexi - bright"}, {"location", 2}}},
              {"ir", {{"sha256", std::string(64, 'b')}, {"name", "4x12"}, {"location", 0}}}};
  view->queue.clear();
  // The first overview with this generation and sound asks for both lists. The model list is
  // limited to the current amp by its hash, and the title shows the part of the name before the
  // dash.
  view->result(overview_with(preset), "device.overview");
  ASSERT_EQ(view->queue.size(), 2u);
  EXPECT_EQ(view->queue[0]["amp"], "model:" + sha);
  EXPECT_EQ(view->queue[0]["limit"], 128);
  EXPECT_EQ(view->queue[1]["kind"], "ir");
  EXPECT_EQ(view->amps->menu().items[0].title, "Plexi");
  view->queue.clear();
  view->result(overview_with(preset), "device.overview");
  EXPECT_TRUE(view->queue.empty()) << "same generation, same sound";

  // The second entry has no name and gets no menu item. The third has a status other than 0, so it
  // is listed but disabled, and its display name is preferred to its name.
  Json entries = Json::array({{{"name", "Plexi - bright"}, {"sha256", sha}, {"status", 0}, {"id", "model:" + sha}},
                              {{"name", ""}, {"status", 0}},
                              {{"display_name", "Broken"}, {"name", "b"}, {"status", 3}, {"id", "model:c"}}});
  view->result({{"kind", "model"}, {"amp", "model:other"}, {"entries", entries}, {"next", 3}, {"total", 3}}, "library.list");
  EXPECT_TRUE(view->models.empty()) << "a list for another scope is dropped";
  // The scope now matches the current amp, and next 3 of total 9 means that there is more to
  // fetch, hence the extra item.
  view->result({{"kind", "model"}, {"amp", "model:" + sha}, {"entries", entries}, {"next", 3}, {"total", 9}, {"generation", 1}},
               "library.list");
  const auto& items = view->amps->menu().items;
  ASSERT_EQ(items.size(), 6u);  // title, 2 entries, more, separator, all amps
  EXPECT_EQ(items[2].title, "Broken");
  EXPECT_FALSE(items[2].enabled);
  EXPECT_EQ(items[3].title, "More results…");
  EXPECT_EQ(items[5].title, "All amps…");
  view->result({{"kind", "ir"}, {"entries", Json::array()}, {"next", 0}, {"total", 0}}, "library.list");
  EXPECT_EQ(view->cabinets->itemCount(), 1) << "no all-amps items on the cabinet list";

  view->applied = ready_readback();
  view->refresh();
  fake.commands.clear();
  view->amps->selectItem(1);
  view->action(view->amps);
  // The generation of the list goes along with the id, so the choice is tied to the list it was
  // made from.
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "library.select"}, {"id", "model:" + sha}, {"generation", 1}, {"cabinet_enabled", false}}));
  view->awaiting = false;
  view->result({{"entry", nullptr}}, "library.step");
  EXPECT_EQ(view->notice, "You’ve reached the end of this list.");
  // Choosing all amps removes the scope: the new request has an empty amp and starts again at
  // offset 0.
  view->amps->selectItem(5);
  view->action(view->amps);
  EXPECT_TRUE(view->allAmps);
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "library.list"}, {"kind", "model"}, {"search", ""}, {"offset", 0},
                                        {"limit", 128}, {"amp", ""}}));
}

// ---- advanced pages ----

TEST_F(AmpEditor, AdvancedPagesAreBuiltOnceAndMoveTheReverbRow) {
  // Opens, closes and reopens the pages: the row count of 14 would grow if the second opening
  // built them again.
  view->setAdvancedVisible(true);
  view->setAdvancedVisible(false);
  view->setAdvancedVisible(true);
  EXPECT_EQ(view->parameters.size(), 14u);
  EXPECT_EQ(view->more->title(), "Back to amp");
  EXPECT_TRUE(view->amps->isHidden());
  // At a width of 840 each of the four tabs gets (840 - 50) / 4 = 197.5 and each of the two
  // columns (840 - 44) / 2 = 398.
  EXPECT_DOUBLE_EQ(view->advancedTabs[0]->frame().width, (840.0 - 50) / 4);
  EXPECT_DOUBLE_EQ(view->sections[0]->frame().width, (840.0 - 44) / 2);
  view->selectAdvancedPage(1);
  // One reverb row serves both places. It moves into a section of the second page under a shorter
  // caption, and closing the pages must return it to the main canvas with its full one.
  ZAParameter* reverb = view->parameters[2];
  EXPECT_EQ(reverb->superview(), view->sections[2]);
  EXPECT_EQ(reverb->label->text(), "Amount");
  EXPECT_FALSE(reverb->isHiddenOrHasHiddenAncestor());
  view->selectAdvancedPage(0);
  EXPECT_TRUE(reverb->isHiddenOrHasHiddenAncestor());
  // The pages are numbered 0 to 3, so 4 is out of range and page 0 stays selected.
  view->selectAdvancedPage(4);
  EXPECT_EQ(view->advancedPage, 0u);
  // The row was hidden along with its page a moment ago, so returning it to the canvas must also
  // make it visible.
  view->setAdvancedVisible(false);
  EXPECT_EQ(reverb->superview(), view->canvas);
  EXPECT_EQ(reverb->label->text(), reverb->caption);
  EXPECT_FALSE(reverb->isHidden());
}

TEST_F(AmpEditor, LayoutAtTheSmallestSize) {
  window->display();
  EXPECT_EQ(view->scroll->frame().height, 402);
  EXPECT_FALSE(view->scroll->verticalScrollerShown());
  // The page is exactly as tall as the viewport, which is why no scroller is needed. Three
  // controls are laid out here; a gain group makes it four.
  EXPECT_EQ(view->canvas->frame().size(), (ui::Size{840, 402}));
  EXPECT_FALSE(view->inMeter->isHidden());
  EXPECT_EQ(view->canvas->controlCount, 3u);
  // Too narrow for the meters: they are hidden and the status line takes the width less 48, which
  // is 631.
  view->setFrameSize({679, 520});
  view->layout();
  EXPECT_TRUE(view->inMeter->isHidden());
  EXPECT_EQ(view->status->frame().width, 679 - 48);
}

TEST_F(AmpEditor, AccessibilityTreeNamesTheControls) {
  const ui::AccessibilityNode tree = ui::accessibilityTree(*view);
  std::vector<std::string> labels;
  // Collects the labels of the whole tree, depth first. It is a std::function because the lambda
  // calls itself by name. Where a label sits in the tree is not checked.
  std::function<void(const ui::AccessibilityNode&)> walk = [&](const ui::AccessibilityNode& n) {
    labels.push_back(n.label);
    for (auto& c : n.children) walk(c);
  };
  walk(tree);
  for (const char* l : {"Zendri Amp", "Preset", "Previous preset", "Amp model", "Cabinet impulse response", "Amp status",
                        "Appearance", "Load amp model", "Next cabinet"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), l), labels.end()) << l;
}

}  // namespace
}  // namespace zendri::amp::editor::test

namespace zendri::amp::editor::test {
namespace {

// Renders the main page and an advanced page in both themes at scale 1 and
// 2; the pictures are kept beside the test for a look.
TEST_F(AmpEditor, RendersBothThemesAtTwoScales) {
  const std::string sha(64, 'a');
  // The applied value is 6, the third of four, so the picture shows the gain knob with steps that
  // are not simply 1, 2, 3.
  Json groups = Json::array({{{"id", "g"}, {"name", "Plexi"}, {"available", true}, {"values", {2, 4, 6, 8}}, {"applied", 6}}});
  Json preset{{"name", "Crunch Lead"}, {"modified", true}, {"preset_id", "f1"}, {"undo", 1},
              {"model", {{"sha256", sha}, {"name", "Plexi - gain 6"}, {"location", 1}, {"built_in", true}}},
              {"ir", {{"sha256", std::string(64, 'b')}, {"name", "4x12 Greenback"}, {"location", 1}, {"built_in", true}}}};
  view->result(overview_with(preset, {{"gain", {{"generation", 1}, {"groups", groups}}},
                                      {"factory", {{"presets", {{{"id", "f1"}, {"name", "Crunch Lead"}, {"available", true}}}}}}}),
               "device.overview");
  // Gives the meters something to draw: about -6 dB in and -12 dB out.
  view->applied.input_peak[0] = 0.5f;
  view->applied.output_peak[0] = 0.25f;
  view->refresh();
  for (bool light : {false, true}) {
    view->theme->selectItem(light ? 1 : 0);
    view->action(view->theme);
    // The view's theme and the window's appearance are set separately and must agree for the
    // picture to be consistent.
    window->setAppearance(light);
    for (double scale : {1.0, 2.0}) {
      const std::string name = std::string(ZENDRI_AMP_EDITOR_TEST_OUT) + "/amp_editor_" + (light ? "light" : "dark") +
                               "_x" + std::to_string(int(scale)) + ".png";
      ASSERT_TRUE(window->savePng(name, scale)) << name;
      const QImage image = window->render(scale);
      // Sizes are in points, and the scale turns them into pixels: 840 becomes 1680 at scale 2.
      // The sampled header point is multiplied in the same way, so it is the same spot in both
      // pictures.
      EXPECT_EQ(image.width(), int(840 * scale));
      // The header background is the theme's grey.
      const QColor header = image.pixelColor(int(400 * scale), int(5 * scale));
      // The allowance of 0.01 is wider than one step of an 8-bit channel, about 0.004, so rounding
      // in the image does not matter.
      EXPECT_NEAR(header.redF(), light ? 0.92 : 0.085, 0.01);
    }
  }
  // The loop ends on the light theme, so these two pages are drawn light, at scale 1.
  view->setAdvancedVisible(true);
  view->selectAdvancedPage(1);
  ASSERT_TRUE(window->savePng(std::string(ZENDRI_AMP_EDITOR_TEST_OUT) + "/amp_editor_reverb_page.png", 1));
  view->selectAdvancedPage(3);
  ASSERT_TRUE(window->savePng(std::string(ZENDRI_AMP_EDITOR_TEST_OUT) + "/amp_editor_setup_page.png", 1));
  // Choosing a theme writes a preference that outlasts this view, so the choice is set back to
  // dark at the end.
  view->theme->selectItem(0);
  view->action(view->theme);
}

}  // namespace
}  // namespace zendri::amp::editor::test
