/*
 * Drives the editor's controls with simulated mouse, key and accessibility input, then checks what
 * was drawn, which commands reached the host and what value the root ended with. Each test builds
 * its own Editor, and a test that needs a row opens that row's section first, because row()
 * searches what the root lists at that moment. Results are read back through the root rather than
 * from the control, so an input has to pass through the whole command path to count.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "synth/editor/view_test_support.h"
#include "tests/support/comma_locale.h"

namespace {

using namespace zendri_synth::editor;
using zendri_synth::editor::test::Editor;
using zendri_synth::editor::test::kinds;
namespace ui = zendri::ui;

constexpr uint32_t kCutoff = 0x402;   // logarithmic, Hz
constexpr uint32_t kReverb = 0x700;   // percent

// Null when the open section has no such parameter; callers use the result directly, so a wrong
// section ends in a crash rather than a failed check.
ZSParameter* row(Editor& e, uint32_t id) {
  for (ZSParameter* p : e.root->parameters())
    if (p->parameter() == id) return p;
  return nullptr;
}

// Converts units to the knob's 0..1 travel. The cutoff is logarithmic, so equal knob steps are
// unequal steps in Hz and can only be compared on this scale.
double normalizedOf(uint32_t id, double value) {
  double n = 0;
  zs_editor_normalize(id, 0, &n, value);
  return n;
}

// Works out the expected angle independently: n = 0.5 gives 225 - 135 = 90 degrees, where the
// cosine is 0 and both ends must sit at midX.
TEST(EditorKnob, ArcAndPointerFollowTheValue) {
  Editor e;
  ZSKnob* knob = e.root->output()->knob();
  for (double n : {0.0, 0.5, 1.0}) {
    knob->setNormalized(n);
    std::vector<ui::DrawOp> ops;
    e.window.render(1.0, &ops);
    std::vector<const ui::DrawOp*> strokes;
    for (const auto& op : ops)
      if (op.owner == knob && op.kind == ui::DrawOp::Kind::Stroke) strokes.push_back(&op);
    // The indices below depend on this count and order, so the test stops here if either stroke is
    // missing.
    ASSERT_EQ(strokes.size(), 3u);  // rim, arc, pointer
    const ui::Rect r = knob->bounds().inset(5, 5);
    const double R = std::min(r.width, r.height) / 2;
    // The arc ends where the pointer points; 0 at 225 degrees, 1 at -45.
    const auto& arc = strokes[1]->path.elements();
    // The last element is read even at n = 0, so a zero-length arc must still add one to its path.
    const ui::Point end = arc.back().p;
    const double a = (225 - 270 * n) * M_PI / 180;
    EXPECT_NEAR(end.x, r.midX() + (R - 2) * std::cos(a), 1e-6) << n;
    EXPECT_NEAR(end.y, r.midY() + (R - 2) * std::sin(a), 1e-6) << n;
    EXPECT_EQ(strokes[1]->stroke.width, 3);
    EXPECT_EQ(strokes[1]->stroke.cap, ui::LineCap::Round);
    const ui::Point tip = strokes[2]->path.elements().back().p;
    EXPECT_NEAR(tip.x, r.midX() + 0.78 * R * std::cos(a), 1e-6);
    EXPECT_NEAR(tip.y, r.midY() + 0.78 * R * std::sin(a), 1e-6);
  }
}

// Ten points at 0.006 and ten at 0.001 add 0.07. Each event must count from the previous one:
// applying the Shift rate to all 20 points would give only 0.02.
TEST(EditorKnob, DragOpensAGestureAndMovesByRate) {
  Editor e;
  e.section(3, 0);
  ZSKnob* knob = row(e, kCutoff)->knob();
  const double start = knob->normalized();
  const ui::Point p = e.centre(knob);
  // Drops whatever was sent during setup, so that the first command checked belongs to the drag.
  e.take();
  e.window.sendMouse({ui::MouseEvent::Type::Down, p});
  ASSERT_TRUE(knob->dragging());
  e.window.sendMouse({ui::MouseEvent::Type::Dragged, {p.x, p.y - 10}});
  // Shift from here on: a tenth of a point-per-point... six times finer.
  e.window.sendMouse({ui::MouseEvent::Type::Dragged, {p.x, p.y - 20}, 1, ui::kShift});
  // Released where the last drag event ended, so the release adds no movement of its own.
  e.window.sendMouse({ui::MouseEvent::Type::Up, {p.x, p.y - 20}, 1, ui::kShift});
  EXPECT_FALSE(knob->dragging());
  const std::vector<ZS_UIHostCommand> sent = e.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().kind, 0u);
  EXPECT_EQ(sent.back().kind, 2u);
  EXPECT_NEAR(normalizedOf(kCutoff, e.root->value(kCutoff)), std::min(start + 10 * 0.006 + 10 * 0.001, 1.0), 1e-9);
}

TEST(EditorKnob, KeysClampAndResetToTheExactDefault) {
  Editor e;
  e.section(3, 0);
  ZSKnob* knob = row(e, kCutoff)->knob();
  e.window.makeFirstResponder(knob);
  EXPECT_EQ(e.root->status()->text(), ZSHelp(kCutoff));
  // setNormalized moves the knob without sending anything; the key press then tries to step past 1
  // and must send the maximum.
  for (int i = 0; i < 3; ++i) {
    knob->setNormalized(1.0);
    e.key(ui::keys::kUp);
  }
  EXPECT_DOUBLE_EQ(e.root->value(kCutoff), zs_v1_parameter(kCutoff)->maximum);
  e.key(ui::keys::kDelete);
  // Compared exactly, because a default converted to a knob position and back could pick up a
  // rounding error.
  EXPECT_EQ(e.root->value(kCutoff), zs_v1_parameter(kCutoff)->default_value);
  knob->setNormalized(0.0);
  e.key(ui::keys::kLeft);
  EXPECT_DOUBLE_EQ(e.root->value(kCutoff), zs_v1_parameter(kCutoff)->minimum);
  e.click(knob, 0, 2);
  EXPECT_EQ(e.root->value(kCutoff), zs_v1_parameter(kCutoff)->default_value);
  e.click(knob, ui::kOption);
  EXPECT_EQ(e.root->value(kCutoff), zs_v1_parameter(kCutoff)->default_value);
}

// With no gesture begun, the release must stay silent too, or the host would be told of the end of
// something it never accepted.
TEST(EditorKnob, RefusedGestureOpensNoDrag) {
  Editor e;
  e.host.fail_kind = 0;  // the host refuses to begin a gesture
  ZSKnob* knob = e.root->output()->knob();
  e.window.sendMouse({ui::MouseEvent::Type::Down, e.centre(knob)});
  EXPECT_FALSE(knob->dragging());
  e.take();
  e.window.sendMouse({ui::MouseEvent::Type::Up, e.centre(knob)});
  EXPECT_TRUE(e.take().empty());
}

TEST(EditorKnob, AccessibilityInUnitsStepsInPercent) {
  Editor e;
  e.section(3, 0);
  ZSKnob* knob = row(e, kCutoff)->knob();
  EXPECT_EQ(knob->accessibilityValue(), ui::formatGeneral(e.root->value(kCutoff), 6));
  const auto range = knob->accessibilityRange();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->second, zs_v1_parameter(kCutoff)->maximum);
  EXPECT_TRUE(knob->accessibilitySetValue("1234"));
  // Exact again: the number goes in as Hz, without a detour through the logarithmic position.
  EXPECT_EQ(e.root->value(kCutoff), 1234);
  const double n = knob->normalized();
  knob->accessibilityIncrement();
  EXPECT_NEAR(normalizedOf(kCutoff, e.root->value(kCutoff)), n + 0.01, 1e-9);
}

// Typed 50 is stored as 0.5 and shown as 50 again. Return commits at once, but the text field need
// only be gone after the run loop has turned, hence the advance before that check.
TEST(EditorValueField, PercentIsShownAndTypedTimesHundred) {
  Editor e;
  e.section(5, 0);
  ZSParameter* reverb = row(e, kReverb);
  ASSERT_NE(reverb->number(), nullptr);
  EXPECT_EQ(reverb->label()->text(), "Reverb · %");
  // A key without a click starts typing with that key.
  e.window.makeFirstResponder(reverb->number());
  e.key(-1, "5");
  ASSERT_NE(reverb->number()->editingField(), nullptr);
  e.type("0");
  // Refreshes while typing leave the text alone.
  e.root->refresh();
  EXPECT_EQ(reverb->number()->editingField()->editText(), "50");
  e.key(ui::keys::kReturn, "\r");
  EXPECT_DOUBLE_EQ(e.root->value(kReverb), 0.5);
  ui::RunLoop::main().advance(0.01);
  EXPECT_EQ(reverb->number()->editingField(), nullptr);
  EXPECT_EQ(reverb->number()->stringValue(), "50");
}

// "50%" and "1,5" both begin with a valid number, so the parser must demand that the whole text is
// one.
TEST(EditorValueField, TextThatIsNotANumberIsRefusedAndRestored) {
  Editor e;
  e.section(5, 0);
  ZSParameter* reverb = row(e, kReverb);
  const double before = e.root->value(kReverb);
  for (const char* text : {"50%", "abc", "1,5"}) {
    reverb->number()->accessibilitySetValue(text);
    EXPECT_EQ(e.root->value(kReverb), before) << text;
    EXPECT_EQ(e.root->status()->text(), "Enter a number in this control\u2019s range.");
    EXPECT_EQ(reverb->number()->stringValue(), ui::formatGeneral(before * 100, 6));
  }
  // Out of range: the controller refuses and says so.
  reverb->number()->accessibilitySetValue("250");
  // 250 is a number, so it passes the parser and fails later as 2.5, which brings a different
  // message.
  EXPECT_EQ(e.root->status()->text(), "This value is outside the control's range.");
}

TEST(EditorValueField, ParsingIgnoresTheLocale) {
  zendri::test::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  Editor e;
  e.section(5, 0);
  ZSParameter* reverb = row(e, kReverb);
  reverb->number()->accessibilitySetValue("12.5");
  EXPECT_DOUBLE_EQ(e.root->value(kReverb), 0.125);
  EXPECT_EQ(reverb->number()->stringValue(), "12.5");
  reverb->number()->accessibilitySetValue("7,5");
  EXPECT_DOUBLE_EQ(e.root->value(kReverb), 0.125);
}

// Item i stands for minimum + i. Selecting alone does not notify, so the action is sent by hand.
TEST(EditorParameterRow, ChoicesMapToTheMinimumAndMacroCaptionsFollowTheSound) {
  Editor e;
  e.section(2, 2);
  ZSParameter* notes = row(e, 0x010);
  ASSERT_NE(notes->choices(), nullptr);
  EXPECT_EQ(notes->choices()->menu().items[2].title, "Connected notes");
  notes->choices()->selectItem(1);
  notes->choices()->sendAction();
  EXPECT_EQ(e.root->value(0x010), zs_v1_parameter(0x010)->minimum + 1);
  e.section(1);
  const std::string label(e.root->state().patch.macro_labels[0]);
  EXPECT_EQ(row(e, 0x900)->label()->text(), label);
}

TEST(EditorSections, ClicksInTheGapAndArrowsAtTheEnd) {
  Editor e;
  ZSSections* tabs = e.root->tabs();
  // The 3-point gap at the right of segment 1 still selects it.
  const ui::Rect s1 = tabs->segmentRect(1);
  e.click(tabs->convertToWindow({s1.maxX() + 1.5, s1.midY()}));
  EXPECT_EQ(tabs->selectedSegment(), 1);
  EXPECT_EQ(e.root->section(), 1);
  int acted = 0;
  auto previous = tabs->action;
  // Wraps the real action instead of replacing it, so the section still changes while calls are
  // counted.
  tabs->action = [&](ui::Control& c) {
    ++acted;
    previous(c);
  };
  // Moves the selection silently, leaving the root on section 1. The arrow cannot go past the last
  // segment but still sends the action once, which is what brings the root to section 6.
  tabs->setSelectedSegment(6);
  e.window.makeFirstResponder(tabs);
  e.key(ui::keys::kRight);
  EXPECT_EQ(tabs->selectedSegment(), 6);
  EXPECT_EQ(acted, 1);
  EXPECT_EQ(e.root->section(), 6);
}

}  // namespace
