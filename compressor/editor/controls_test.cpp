// The compressor editor's controls: keyboard sliders, their accessibility,
// and what the segments, buttons and value fields draw in each state.
#include "compressor/editor/controls.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cmath>

#include "compressor/editor/theme.h"
#include "compressor/parameters.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor {
namespace {

// Puts one slider in a window and gives it the focus, so that a key sent to the window reaches it
// by the normal route. The window's content view owns the slider, and `slider` is a plain pointer
// to it. The action captures `this`, so a rig has to stay where it was built.
struct SliderRig {
  ui::Window window{{300, 100}};
  ZCVstKeyboardSlider* slider;
  int actions = 0;
  explicit SliderRig(Parameter id, double start = 0.5) {
    ui::ensureApplication();
    window.orderFront();
    slider = window.contentView()->add<ZCVstKeyboardSlider>();
    slider->setFrame({10, 10, 200, 21});
    slider->setTag(static_cast<int>(id));
    slider->setValue(start);
    // Attached after the starting value is set, so `actions` counts just what the test does
    // afterwards.
    slider->action = [this](ui::Control&) { ++actions; };
    window.makeFirstResponder(slider);
  }
  // Returns whether the key made the slider fire its action, not whether some view handled the
  // key: Tab is handled yet gives false.
  bool key(int code, unsigned modifiers = 0, std::string chars = {}) {
    const int before = actions;
    window.sendKey({ui::KeyEvent::Type::Down, code, std::move(chars), modifiers, false});
    return actions > before;
  }
};

// Uses EXPECT and not ASSERT because a fatal assertion can't be used in a function that returns a
// value.
double normalized(Parameter id, double plain) {
  double n = 0;
  EXPECT_EQ(normalize(id, plain, n), 0);
  return n;
}

TEST(ZCVstKeyboardSlider, KeysMoveByStepsJumpToTheEndsAndReset) {
  struct Case {
    Parameter id;
    int key;
    unsigned modifiers;
    std::string chars;
    double start, expected;
  } cases[] = {
      {param::ratio, ui::keys::kRight, ui::kShift, "", 0.5, 0.501},     // fine
      {param::ratio, ui::keys::kLeft, 0, "", 0.5, 0.49},                // coarse
      {param::ratio, ui::keys::kUp, 0, "", 0.995, 1.0},                 // clamped
      {param::auto_release, ui::keys::kRight, 0, "", 0, 1},             // stepped: one whole unit
      {param::auto_release, ui::keys::kRight, ui::kShift, "", 0, 1},    // with Shift too
      {param::auto_release, ui::keys::kDown, 0, "", 1, 0},
      {param::threshold_db, 29, ui::kCommand, "0", 0.1, normalized(param::threshold_db, descriptor(param::threshold_db)->default_value)},
      {param::threshold_db, ui::keys::kEnd, 0, "", 0.3, 1},
      {param::threshold_db, ui::keys::kHome, 0, "", 0.3, 0},
  };
  // A new rig for each case starts the value and the action count afresh. The tolerance absorbs
  // binary rounding in sums such as 0.5 + 0.001.
  for (const Case& c : cases) {
    SliderRig rig(c.id, c.start);
    EXPECT_TRUE(rig.key(c.key, c.modifiers, c.chars)) << c.id << " key " << c.key;
    EXPECT_NEAR(rig.slider->value(), c.expected, 1e-12) << c.id << " key " << c.key;
  }
}

TEST(ZCVstKeyboardSlider, OtherKeysAndUnknownTagsGetTheStandardHandling) {
  SliderRig rig(param::ratio, 0.5);
  EXPECT_FALSE(rig.key(ui::keys::kPageUp));
  // Has to be the last key on this rig, since the focus has left the slider and a later key would
  // go elsewhere.
  rig.key(ui::keys::kTab);  // moves the focus, changes nothing
  EXPECT_EQ(rig.slider->value(), 0.5);
  EXPECT_EQ(rig.actions, 0);
  SliderRig plain(99, 0.5);
  // 0.25 differs from both parameter steps, so ending on 0.75 shows which step was used, and that
  // Shift did not shrink it.
  plain.slider->setStep(0.25);
  EXPECT_TRUE(plain.key(ui::keys::kRight, ui::kShift));
  EXPECT_EQ(plain.slider->value(), 0.75);  // the standard slider's own step
  EXPECT_FALSE(plain.key(ui::keys::kEnd));
}

// The expected text is built through plain_value and format_value, so the slider is held to the
// parameter's own formatting and not to a string written here.
TEST(ZCVstKeyboardSlider, AccessibilityStepsAndReadsTheValueFieldsText) {
  SliderRig mix(param::mix, 0.5);
  double plain = 0;
  ASSERT_EQ(plain_value(param::mix, 0.5, plain), 0);
  std::string text;
  ASSERT_EQ(format_value(param::mix, plain, text), 0);
  EXPECT_EQ(mix.slider->accessibilityValue(), text);
  EXPECT_TRUE(mix.slider->accessibilityIncrement());
  EXPECT_NEAR(mix.slider->value(), 0.51, 1e-12);
  SliderRig stepped(param::bypass, 0);
  EXPECT_TRUE(stepped.slider->accessibilityIncrement());
  EXPECT_EQ(stepped.slider->value(), 1);
  stepped.slider->setEnabled(false);
  EXPECT_FALSE(stepped.slider->accessibilityDecrement());
  EXPECT_EQ(stepped.slider->value(), 1);
  // The one action is the increment; the refused decrement on the disabled slider must not fire a
  // second.
  EXPECT_EQ(stepped.actions, 1);
}

// The draw operations a view records for itself in a fresh rendering.
std::vector<ui::DrawOp> ops_of(ui::Window& w, const ui::View* v) {
  std::vector<ui::DrawOp> all;
  // Renders the whole window, then keeps the operations owned by `v`. The copy preserves drawing
  // order, which the tests rely on when they index the result.
  w.render(1, &all);
  std::vector<ui::DrawOp> mine;
  std::copy_if(all.begin(), all.end(), std::back_inserter(mine), [&](const ui::DrawOp& op) { return op.owner == v; });
  return mine;
}

TEST(ZCVstSegments, DisabledSegmentsKeepTheSelectionsBorderAndWeight) {
  ui::ensureApplication();
  ui::Window w({320, 40});
  // The argument is true for light, so this picks the dark half of every colour pair checked
  // below.
  w.contentView()->setAppearance(false);
  auto* s = w.contentView()->add<ZCVstSegments>(std::vector<std::string>{"Normal", "Sidechain", "Delta"});
  s->setFrame({0, 0, 308, 29});
  s->setSelectedBezel(palette::accent());
  s->setSelectedSegment(1);
  s->setEnabled(false);
  const auto ops = ops_of(w, s);
  std::vector<ui::DrawOp> fills, strokes, texts;
  for (const auto& op : ops)
    (op.kind == ui::DrawOp::Kind::Fill ? fills : op.kind == ui::DrawOp::Kind::Stroke ? strokes : texts).push_back(op);
  ASSERT_EQ(fills.size(), 3u);
  for (const auto& f : fills) EXPECT_EQ(f.color, palette::disabled_bezel().dark);
  ASSERT_EQ(strokes.size(), 1u);  // the selected one only
  // Segments are 308 / 3 = 102.67 points wide, so the second starts at 102.67 and its border
  // begins 1.5 points further in, at about 104.17.
  EXPECT_NEAR(strokes[0].bounds.x, 308.0 / 3 + 1.5, 1e-9);
  EXPECT_EQ(strokes[0].color, palette::border().dark);
  ASSERT_EQ(texts.size(), 3u);
  for (const auto& t : texts) EXPECT_EQ(t.color, palette::secondary_text().dark);
  EXPECT_EQ(texts[1].font.weight, ui::FontWeight::Semibold);
  EXPECT_EQ(texts[0].font.weight, ui::FontWeight::Regular);

  s->setEnabled(true);  // enabled: the selection in the bezel colour with a white label
  std::vector<ui::DrawOp> on;
  for (const auto& op : ops_of(w, s))
    if (op.kind == ui::DrawOp::Kind::Fill || op.kind == ui::DrawOp::Kind::Text) on.push_back(op);
  // Strokes are left out, which leaves a fill and then a label for each segment: 2 and 3 belong to
  // the selected one, 1 is the first segment's label.
  ASSERT_EQ(on.size(), 6u);
  EXPECT_EQ(on[2].color, palette::accent().dark);
  EXPECT_EQ(on[3].color, ui::Color::rgb(1, 1, 1));
  EXPECT_EQ(on[1].color, palette::primary_text().dark);
}

TEST(ZCVstActionButton, APressedKeepIsFourteenPercentDarkerWithAWhiteTitle) {
  ui::ensureApplication();
  ui::Window w({200, 60});
  w.orderFront();
  w.contentView()->setAppearance(true);
  auto* keep = w.contentView()->add<ZCVstActionButton>("Keep");
  keep->setFrame({10, 10, 68, 30});
  keep->setBezel(palette::accent());
  const ui::Color accent = palette::accent().light;
  EXPECT_EQ(keep->bezelFill(), accent);
  // Mouse events take window coordinates, so the button's centre is converted before the click.
  const ui::Rect r = keep->convertRectToWindow(keep->bounds());
  w.sendMouse({ui::MouseEvent::Type::Down, {r.midX(), r.midY()}, 1, 0});
  ASSERT_TRUE(keep->isHighlighted());
  const auto ops = ops_of(w, keep);
  ASSERT_GE(ops.size(), 3u);
  // Fourteen percent darker means each channel times 1 - 0.14 = 0.86.
  EXPECT_NEAR(ops[0].color.r, accent.r * 0.86, 1e-12);
  EXPECT_NEAR(ops[0].color.g, accent.g * 0.86, 1e-12);
  EXPECT_EQ(ops[2].kind, ui::DrawOp::Kind::Text);
  EXPECT_EQ(ops[2].color, ui::Color::rgb(1, 1, 1));
  // Released before disabling, so the checks that follow see a disabled button that is no longer
  // held down.
  w.sendMouse({ui::MouseEvent::Type::Up, {r.midX(), r.midY()}, 1, 0});
  keep->setEnabled(false);
  EXPECT_EQ(keep->bezelFill(), palette::disabled_bezel().light);
  EXPECT_EQ(ops_of(w, keep).back().color, palette::disabled_title().light);
}

TEST(ZCVstValueField, TextIsCentredAndTheFillFollowsToneAndState) {
  ui::ensureApplication();
  ui::Window w({200, 60});
  w.contentView()->setAppearance(true);
  auto* f = w.contentView()->add<ZCVstValueField>();
  f->setFrame({10, 10, 120, 29});
  f->setFont(ui::Font::monospacedDigit(17, ui::FontWeight::Medium));
  f->setTone(2);
  f->setText("-24");
  const ui::Font font = f->font();
  const double h = std::ceil(font.ascender() - font.descender());
  EXPECT_EQ(f->textLine().y, std::floor((29 - h) / 2));
  EXPECT_EQ(f->textLine().height, std::min(h, 29.0));
  auto ops = ops_of(w, f);
  EXPECT_EQ(ops[1].color, palette::tone_fill(2).light);
  EXPECT_EQ(ops[2].color, palette::tone_stroke(2).light);
  f->setEnabled(false);
  ops = ops_of(w, f);
  // Disabling drops the tone: the same two operations now use the plain card and border colours.
  EXPECT_EQ(ops[1].color, palette::card().light);
  EXPECT_EQ(ops[2].color, palette::border().light);
}

}  // namespace
}  // namespace zendri::compressor::editor
