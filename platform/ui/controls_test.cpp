/*
 * Drives the toolkit's controls with injected mouse, key and scroll events and checks the state,
 * action counts and geometry that result. Tests on the shared fixture put views into a live
 * window, send events through the demo helpers or straight to the window, and read the controls
 * back. Menus, file panels and alerts are answered by scripted services, so a test queues its
 * answers before it triggers the prompt. Number formatting and parsing are checked apart from the
 * window, under a changed process locale. The last test renders the window and inspects the
 * recorded drawing operations instead of pixels.
 */
#include "platform/ui/controls.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>

#include "platform/ui/containers.h"
#include "platform/ui/demo_view.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"

namespace zendri::ui {
namespace {

using demo::click;
using demo::drag;
using demo::press;

// Members are destroyed in reverse order of declaration, so the window and its views go before the
// scripted services. TearDown runs earlier still and unregisters the services, so no pointer to
// them stays registered once the fixture is gone.
class Controls : public ::testing::Test {
 protected:
  void SetUp() override {
    setServices(&scripted);
    // Flipping makes y count downward from the top, as window points do. Frames given to place and
    // raw window points such as {300, 200} can then be compared directly.
    window.contentView()->setFlipped(true);
    window.orderFront();
  }
  void TearDown() override { setServices(nullptr); }
  // Ownership moves into the content view and the caller keeps a plain typed pointer, which is
  // usable only while the view stays in the window.
  template <class T>
  T* place(std::unique_ptr<T> v, Rect frame) {
    v->setFrame(frame);
    return window.contentView()->addSubview(std::move(v));
  }
  // Taken from bounds rather than the frame, then converted, because sendMouse expects window
  // points.
  Point centre(View* v) { return v->convertToWindow({v->bounds().midX(), v->bounds().midY()}); }
  ScriptedServices scripted;
  Window window{{400, 300}};
};

TEST_F(Controls, ButtonsActOnlyOnAReleaseInside) {
  auto* push = place(std::make_unique<Button>("Go"), {10, 10, 80, 28});
  auto* toggle = place(std::make_unique<Button>("Bypass", Button::Kind::Toggle), {100, 10, 80, 28});
  auto* check = place(std::make_unique<Button>("Gate", Button::Kind::Check), {200, 10, 120, 18});
  int acts = 0;
  // One counter serves all three buttons, so the expected totals run on: one push, two toggles and
  // one check make 4, then the Space press makes 5.
  push->action = toggle->action = check->action = [&](Control&) { ++acts; };

  click(window, centre(push));
  EXPECT_EQ(acts, 1);
  // Down, Dragged and Up are sent separately here because the highlight has to be read between
  // them. The point {300, 200} lies outside all three button frames.
  window.sendMouse({MouseEvent::Type::Down, centre(push)});
  EXPECT_TRUE(push->isHighlighted());
  window.sendMouse({MouseEvent::Type::Dragged, {300, 200}});
  EXPECT_FALSE(push->isHighlighted());  // dragged off: released state shown
  window.sendMouse({MouseEvent::Type::Up, {300, 200}});
  EXPECT_EQ(acts, 1);  // released outside: nothing

  click(window, centre(toggle));
  EXPECT_EQ(toggle->state(), Button::On);
  click(window, centre(toggle));
  EXPECT_EQ(toggle->state(), Button::Off);
  check->setState(Button::Mixed);
  click(window, centre(check));
  EXPECT_EQ(check->state(), Button::On);  // mixed goes to on
  EXPECT_EQ(check->accessibilityValue(), "1");
  EXPECT_EQ(acts, 4);

  // Disabling must block the accessibility route as well as the mouse, and the press reports false
  // rather than being silently ignored.
  push->setEnabled(false);
  click(window, centre(push));
  EXPECT_EQ(acts, 4);
  EXPECT_FALSE(push->accessibilityPress());

  // Space presses the focused button once however long it is held.
  ASSERT_TRUE(window.makeFirstResponder(toggle));
  // The first call sends Down and Up and turns the toggle on. The second sends only a Down flagged
  // as a repeat; were it taken as a press, the toggle would flip back to off and the count would
  // reach 6.
  press(window, keys::kSpace, " ");
  press(window, keys::kSpace, " ", 0, true);
  EXPECT_EQ(toggle->state(), Button::On);
  EXPECT_EQ(acts, 5);
}

// The same key is sent in three situations: nothing focused, the field focused, and the button
// hidden. Only the first may reach the button, so installs stays at 1 throughout while the field's
// own action accounts for the second press.
TEST_F(Controls, ReturnPressesTheDefaultButtonUnlessAFieldTakesIt) {
  auto* ok = place(std::make_unique<Button>("Install"), {10, 10, 80, 28});
  ok->setKeyEquivalent(keys::kReturn);
  auto* field = place(std::make_unique<TextField>("a"), {10, 50, 100, 24});
  int installs = 0, fieldActs = 0;
  ok->action = [&](Control&) { ++installs; };
  field->action = [&](Control&) { ++fieldActs; };
  press(window, keys::kReturn, "\r");
  EXPECT_EQ(installs, 1);
  window.makeFirstResponder(field);
  press(window, keys::kReturn, "\r");
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(fieldActs, 1);
  ok->setHidden(true);
  window.makeFirstResponder(nullptr);
  press(window, keys::kReturn, "\r");
  EXPECT_EQ(installs, 1);  // a hidden button has no key equivalent
}

TEST_F(Controls, ShiftTellsKeyEquivalentsApart) {
  auto* undo = place(std::make_unique<Button>("Undo"), {10, 10, 80, 28});
  auto* redo = place(std::make_unique<Button>("Redo"), {100, 10, 80, 28});
  undo->setKeyEquivalent(keys::kZ, kCommand);
  redo->setKeyEquivalent(keys::kZ, kCommand | kShift);
  int undos = 0, redos = 0;
  undo->action = [&](Control&) { ++undos; };
  redo->action = [&](Control&) { ++redos; };
  // The shifted chord goes first: a match that ignored Shift could run undo here and would show up
  // as a nonzero undos count.
  press(window, keys::kZ, "z", kCommand | kShift);
  EXPECT_EQ(redos, 1);
  EXPECT_EQ(undos, 0);
  press(window, keys::kZ, "z", kCommand);
  EXPECT_EQ(undos, 1);
  EXPECT_EQ(redos, 1);
}

TEST_F(Controls, PopUpChoicesCarryTheirObjects) {
  auto* pop = place(std::make_unique<PopUpButton>(), {10, 10, 160, 28});
  // Headers and separators take up indices too: 0 is the header, 1 Clean, 2 the separator, 3 the
  // disabled Crunch and 4 Lead. The answers below use these numbers.
  pop->menu().addHeader("Factory");
  pop->addItem("Clean", std::string("id-clean"));
  pop->menu().addSeparator();
  pop->addItem("Crunch", std::string("id-crunch")).enabled = false;
  pop->addItem("Lead", std::string("id-lead"));
  pop->selectItem(1);
  int acts = 0;
  pop->action = [&](Control&) { ++acts; };
  // Each row holds the scripted menu answer, then the selection and the running action total
  // expected after it. Rows depend on the ones before: 4 selects Lead, the next five answers
  // (header, separator, disabled item, dismissal, past the end) must leave both values alone, and
  // 1 selects Clean for a second action.
  struct Case {
    int answer;
    int selected;
    int acts;
  } cases[] = {{4, 4, 1}, {0, 4, 1}, {2, 4, 1}, {3, 4, 1}, {-1, 4, 1}, {9, 4, 1}, {1, 1, 2}};
  for (auto& c : cases) {
    scripted.menuAnswers.push_back(c.answer);
    click(window, centre(pop));
    EXPECT_EQ(pop->selectedIndex(), c.selected) << "answer " << c.answer;
    EXPECT_EQ(acts, c.acts) << "answer " << c.answer;
  }
  // One menu per click, including the clicks whose answer was refused. The recorded copies also
  // show that the header and separator reached the services as such.
  ASSERT_EQ(scripted.menus.size(), 7u);
  EXPECT_TRUE(scripted.menus[0].items[0].header);
  EXPECT_TRUE(scripted.menus[0].items[2].separator);
  // The last row left Clean selected, so its attached string must come back with the type it was
  // stored as; any_cast throws on a different type.
  EXPECT_EQ(std::any_cast<std::string>(pop->selectedItem()->represented), "id-clean");
  EXPECT_EQ(pop->titleShown(), "Clean");
  pop->removeAllItems();
  EXPECT_EQ(pop->titleShown(), "");
  EXPECT_EQ(pop->selectedItem(), nullptr);

  // With the second argument true, the first entry supplies the title although nothing has been
  // selected.
  PopUpButton pull({"Actions", "Save", "Rename"}, true);
  EXPECT_EQ(pull.titleShown(), "Actions");
}

TEST_F(Controls, ContextMenuRunsTheChosenItem) {
  Menu m;
  int reset = 0;
  m.add("Reset to default").action = [&] { ++reset; };
  m.addSeparator();
  m.add("Learn MIDI").enabled = false;
  // Two answers for two showMenu calls: 0 is the enabled item, 2 the disabled one, with the
  // separator at 1.
  scripted.menuAnswers = {0, 2};
  // A start value that no outcome produces, so a callback that never ran would be noticed.
  int chosen = -5;
  showMenu(m, window.contentView(), {5, 5}, [&](int i) { chosen = i; });
  // Both routes fire for a valid choice: the item's own action and the completion with its index.
  EXPECT_EQ(reset, 1);
  EXPECT_EQ(chosen, 0);
  showMenu(m, window.contentView(), {5, 5}, [&](int i) { chosen = i; });
  EXPECT_EQ(chosen, -1);  // a disabled item cannot be chosen
}

TEST_F(Controls, SegmentsAndSlidersFollowThePointer) {
  auto* seg = place(std::make_unique<SegmentedControl>(std::vector<std::string>{"A", "B", "C"}), {10, 10, 150, 24});
  int segActs = 0;
  seg->action = [&](Control&) { ++segActs; };
  // Three segments share 150 points, about 50 each, so x = 120 falls in the third, index 2.
  click(window, seg->convertToWindow({120, 12}));
  EXPECT_EQ(seg->selectedSegment(), 2);
  window.makeFirstResponder(seg);
  press(window, keys::kRight);
  EXPECT_EQ(seg->selectedSegment(), 2);  // stays at the end
  press(window, keys::kLeft);
  EXPECT_EQ(seg->selectedSegment(), 1);
  // The click and the Left key count; Right at the last segment changed nothing and so must not
  // act.
  EXPECT_EQ(segActs, 2);

  // Track 8..192 of a 200-wide slider maps to -24..24.
  auto* slider = place(std::make_unique<Slider>(-24, 24, 0), {10, 50, 200, 24});
  std::vector<double> seen;
  slider->action = [&](Control& c) { seen.push_back(static_cast<Slider&>(c).value()); };
  // The press at x = 54 already sets a value: (54 - 8) / 184 = 0.25 of the track, giving -24 + 48
  // * 0.25 = -12. The drag then runs far beyond the right end.
  drag(window, slider->convertToWindow({54, 12}), slider->convertToWindow({500, 12}), 4);
  EXPECT_DOUBLE_EQ(slider->value(), 24);  // clamped past the end
  EXPECT_GE(seen.size(), 2u);
  EXPECT_NEAR(seen.front(), -24 + 48 * 0.25, 1e-9);
  slider->setContinuous(false);
  seen.clear();
  drag(window, slider->convertToWindow({8, 12}), slider->convertToWindow({54, 12}), 3);
  ASSERT_EQ(seen.size(), 1u);  // one action, on release
  EXPECT_NEAR(seen[0], -24 + 48 * 0.25, 1e-9);
  // The value is still -12 from the drag, so one accessibility increment of 0.5 gives -11.5.
  slider->setStep(0.5);
  EXPECT_TRUE(slider->accessibilityIncrement());
  EXPECT_DOUBLE_EQ(slider->value(), -11.5);
  // A number out of range is accepted and clamped to -24, while text that is no number is refused.
  EXPECT_TRUE(slider->accessibilitySetValue("-30"));
  EXPECT_DOUBLE_EQ(slider->value(), -24);
  EXPECT_FALSE(slider->accessibilitySetValue("abc"));
  EXPECT_EQ(slider->accessibilityRange(), std::make_pair(-24.0, 24.0));
}

TEST_F(Controls, TextEditingSessions) {
  auto* field = place(std::make_unique<TextField>("1.5"), {10, 10, 120, 24});
  auto* other = place(std::make_unique<TextField>("x"), {10, 50, 120, 24});
  field->setNextKeyView(other);
  std::vector<std::pair<std::string, TextField::EndReason>> ends;
  int changes = 0, acts = 0;
  // Records the text as it stands when the session ends, so committed and cancelled sessions can
  // be told apart by content as well as by reason.
  field->onEndEditing = [&](TextField& f, TextField::EndReason r) { ends.emplace_back(f.text(), r); };
  field->onTextChange = [&](TextField&) { ++changes; };
  field->action = [&](Control&) { ++acts; };

  click(window, centre(field));
  EXPECT_TRUE(field->isEditing());
  EXPECT_EQ(window.firstResponder(), field);
  window.makeFirstResponder(nullptr);
  ASSERT_EQ(ends.size(), 1u);  // losing focus ends the session
  EXPECT_EQ(ends[0].second, TextField::EndReason::Other);

  // Keys typed into a focused field start a session and replace the text.
  window.makeFirstResponder(field);
  // The trailing x is there to be removed: Delete leaves -12.75, Left moves the caret before the
  // 5, and the typed 0 makes -12.705.
  demo::type(window, "-12.75x");
  press(window, keys::kDelete);
  press(window, keys::kLeft);
  demo::type(window, "0");
  EXPECT_EQ(field->editText(), "-12.705");
  EXPECT_EQ(field->text(), "1.5");  // not committed while typing
  press(window, keys::kReturn, "\r");
  EXPECT_EQ(field->text(), "-12.705");
  EXPECT_EQ(ends.back(), std::make_pair(std::string("-12.705"), TextField::EndReason::Return));
  EXPECT_EQ(acts, 1);
  // Seven typed characters, one deletion and one more character make 9; moving the caret is not a
  // change, nor is committing.
  EXPECT_EQ(changes, 9);

  window.makeFirstResponder(field);
  demo::type(window, "99");
  press(window, keys::kEscape);
  EXPECT_EQ(field->text(), "-12.705");  // cancelled
  EXPECT_EQ(ends.back().second, TextField::EndReason::Cancel);

  window.makeFirstResponder(field);
  demo::type(window, "3");
  press(window, keys::kTab);
  EXPECT_EQ(field->text(), "3");
  EXPECT_EQ(ends.back().second, TextField::EndReason::Tab);
  EXPECT_EQ(window.firstResponder(), other);
  EXPECT_EQ(acts, 1);  // only Return acts

  // A click puts the caret at the nearest character boundary.
  window.makeFirstResponder(nullptr);
  field->setText("12345");
  Font f = field->font();
  // The text starts 6 points into the field, so this x is one point right of the boundary after
  // "12" and the caret must settle at 2. Typing then inserts at the caret, unlike typing after
  // focus by makeFirstResponder, which replaces the text.
  click(window, field->convertToWindow({6 + f.width("12") + 1, 12}));
  EXPECT_EQ(field->caret(), 2);
  demo::type(window, "x");
  EXPECT_EQ(field->editText(), "12x345");

  // Setting the text from outside while editing replaces what is typed.
  window.makeFirstResponder(field);
  field->setText("7");
  EXPECT_EQ(field->editText(), "7");
}

TEST_F(Controls, SearchFieldActsWhileTypingAndClears) {
  auto* search = place(std::make_unique<SearchField>(), {10, 10, 200, 26});
  std::vector<std::string> seen;
  // Reads editText, the text being typed, since the action runs during the session and not at its
  // end.
  search->action = [&](Control& c) { seen.push_back(static_cast<SearchField&>(c).editText()); };
  window.makeFirstResponder(search);
  demo::type(window, "cab");
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "ca", "cab"}));
  // The rectangle is in the field's own coordinates, so its centre is converted before the click.
  // Clearing must also run the action, or a filtered list would keep its old filter.
  Rect clear = search->clearButtonRect();
  click(window, search->convertToWindow({clear.midX(), clear.midY()}));
  EXPECT_EQ(search->editText(), "");
  EXPECT_EQ(seen.back(), "");
  EXPECT_EQ(search->accessibility().role, Role::SearchField);
}

TEST_F(Controls, LabelsRedrawOnlyOnChange) {
  auto* label = place(std::make_unique<Label>("Ready"), {10, 10, 200, 20});
  // Drawing first empties the dirty area left by placing the label, so what is measured afterwards
  // comes from setText alone.
  window.display();
  label->setText("Ready");
  EXPECT_TRUE(window.dirtyRect().isEmpty());
  label->setText("Playing");
  EXPECT_FALSE(window.dirtyRect().isEmpty());
}

TEST_F(Controls, ScrollersNarrowTheContent) {
  auto* scroll = place(std::make_unique<ScrollView>(), {0, 0, 200, 100});
  // At 80 points high the document fits the 100 point view, so no scroller is needed and the full
  // width is available.
  auto* doc = scroll->setDocumentView(std::make_unique<View>(Rect{0, 0, 200, 80}));
  EXPECT_FALSE(scroll->verticalScrollerShown());
  EXPECT_EQ(scroll->contentSize(), (Size{200, 100}));
  doc->setFrameSize({200, 300});
  // Lays the view out again for the new document height of 300. The scroller now takes 15 points
  // of width, 200 down to 185; the overlay style below gives them back.
  scroll->tile();
  EXPECT_TRUE(scroll->verticalScrollerShown());
  EXPECT_EQ(scroll->contentSize(), (Size{185, 100}));
  scroll->setScrollerStyle(ScrollView::ScrollerStyle::Overlay);
  EXPECT_EQ(scroll->contentSize(), (Size{200, 100}));
  // A negative delta moves down the document. The furthest offset is 300 - 100 = 200, so 150
  // followed by another 500 stops there, and the large positive delta stops at 0.
  window.sendScroll({{50, 50}, 0, -150});
  EXPECT_EQ(scroll->documentVisibleRect().y, 150);
  window.sendScroll({{50, 50}, 0, -500});
  EXPECT_EQ(scroll->documentVisibleRect().y, 200);  // held at the end
  window.sendScroll({{50, 50}, 0, 1000});
  EXPECT_EQ(scroll->documentVisibleRect().y, 0);
}

TEST_F(Controls, StacksLineUpWithCustomSpacing) {
  auto stack = std::make_unique<StackView>(StackView::Orientation::Vertical, 10);
  auto* title = stack->addArranged(std::make_unique<Label>("Title", Font::bold(18)));
  // Kept as a pointer because it is also the key for the per-view settings: filling the width of
  // 150 and the gap of 18 that replaces the usual 10 after this view.
  auto* intro = stack->addArranged(std::make_unique<Label>("An introduction long enough to wrap onto more lines."));
  intro->setLineBreak(LineBreak::WordWrap);
  stack->setFillsCrossAxis(intro);
  stack->setCustomSpacing(18, intro);
  auto row = std::make_unique<StackView>(StackView::Orientation::Horizontal, 18);
  auto* a = row->addArranged(std::make_unique<Button>("VST3", Button::Kind::Check));
  auto* b = row->addArranged(std::make_unique<Button>("CLAP", Button::Kind::Check));
  auto* rowPtr = stack->addArranged(std::move(row));
  auto* s = place(std::move(stack), {28, 24, 150, 300});
  // Frames are set only by layout, so it has to run before any of them is read.
  window.contentView()->layoutIfNeeded();
  EXPECT_EQ(title->frame().y, 0);
  EXPECT_EQ(intro->frame().y, title->frame().maxY() + 10);
  EXPECT_EQ(intro->frame().width, 150);
  EXPECT_GT(intro->frame().height, Font::system(13).lineHeight() * 1.5);  // wrapped
  EXPECT_EQ(rowPtr->frame().y, intro->frame().maxY() + 18);
  // These frames are relative to the row, not to the outer stack.
  EXPECT_EQ(b->frame().x, a->frame().maxX() + 18);
  // The natural height ends at the last view's bottom edge, whatever the 300 points given to the
  // frame.
  EXPECT_DOUBLE_EQ(s->intrinsicSize().height, rowPtr->frame().maxY());
}

TEST_F(Controls, FilePanelsHoldAnswersToTheirFilter) {
  namespace fs = std::filesystem;
  FilePanel open;
  open.extensions = {"amppreset", "ampstate"};
  FilePanelResult got;
  // The scripted user picks one file of the wrong type and one whose extension differs from the
  // filter only in case; the first must be dropped and the second kept.
  scripted.panelAnswers.push_back({true, {"/x/a.wav", "/x/b.AMPSTATE"}});
  ASSERT_TRUE(showFilePanel(open, &window, [&](FilePanelResult r) { got = r; }));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.paths, (std::vector<std::string>{"/x/b.AMPSTATE"}));
  scripted.panelAnswers.push_back({true, {"/x/a.wav"}});
  showFilePanel(open, &window, [&](FilePanelResult r) { got = r; });
  // The previous result had ok set, so reading false shows that the completion ran again with an
  // emptied answer.
  EXPECT_FALSE(got.ok);  // nothing allowed was chosen
  EXPECT_TRUE(got.paths.empty());

  FilePanel save;
  save.save = true;
  save.extensions = {"zsp"};
  scripted.panelAnswers.push_back({true, {"/x/My sound"}});
  showFilePanel(save, &window, [&](FilePanelResult r) { got = r; });
  // A save name without an extension gains the filter's.
  EXPECT_EQ(got.paths, (std::vector<std::string>{"/x/My sound.zsp"}));

  // One sheet at a time; a completion after the window is gone is harmless.
  scripted.deferred = true;
  auto w2 = std::make_unique<Window>(Size{100, 100});
  int alerts = 0;
  Alert a{"Sound name", "", {"Save", "Cancel"}, {{"Sound name", "Init"}, {"Category", ""}}};
  // Only one of the two fields is answered, yet the result must hold an entry for both, the second
  // being empty.
  scripted.alertAnswers.push_back({0, {"Warm pad"}});
  ASSERT_TRUE(showAlert(a, w2.get(), [&](AlertResult r) {
    ++alerts;
    EXPECT_EQ(r.button, 0);
    EXPECT_EQ(r.fields, (std::vector<std::string>{"Warm pad", ""}));
  }));
  EXPECT_TRUE(w2->hasSheet());
  // The refused alert must not run its completion either, which the final count of 1 confirms.
  EXPECT_FALSE(showAlert(a, w2.get(), [&](AlertResult) { ++alerts; }));
  // The window goes while the sheet's answer is still pending; complete() then delivers it, and
  // the first completion must run exactly once.
  w2.reset();
  scripted.complete();
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(scripted.alerts.size(), 1u);
}

TEST(Numbers, FormatLikeTheCLocaleAndParseStrictly) {
  // The host may run in a locale with a decimal comma; our text must not follow it.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because later setlocale calls may overwrite the buffer that the returned
  // pointer refers to.
  std::string saved = previous ? previous : "C";
  // setlocale returns null for a locale that is not installed, so the loop stops at the first one
  // present, trying the comma locales first.
  for (const char* loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"})
    if (std::setlocale(LC_NUMERIC, loc)) break;
  std::vector<std::string> ours;
  const double values[] = {0, 1.5, -12.705, 1234567, 0.000012345, 20000, 1e21, 0.1 + 0.2};
  for (double v : values) ours.push_back(formatGeneral(v, 4) + "|" + formatGeneral(v, 6) + "|" + formatFixed(v, 1));
  // snprintf follows the locale, so the reference strings may only be made after switching to C.
  // For example, 20000 gives 2e+04 with four significant digits and 20000 with six.
  std::setlocale(LC_NUMERIC, "C");
  for (std::size_t i = 0; i < std::size(values); ++i) {
    char ref[200];
    std::snprintf(ref, sizeof ref, "%.4g|%.6g|%.1f", values[i], values[i], values[i]);
    EXPECT_EQ(ours[i], ref);
  }
  // Reached even when a comparison fails, because EXPECT carries on; an ASSERT in the loop would
  // return early and leave the locale changed for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());

  EXPECT_EQ(parseNumber(" 2.5 "), 2.5);
  EXPECT_EQ(parseNumber("+3"), 3.0);
  EXPECT_EQ(parseNumber("-1e-3"), -0.001);
  // Covers empty input, a decimal comma, trailing units, a doubled sign, a value too large for a
  // double, and the special names that strtod would accept.
  for (const char* bad : {"", " ", "1,5", "abc", "2.5dB", "1e999", "nan", "inf", "--1"})
    EXPECT_FALSE(parseNumber(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zendri::ui

namespace zendri::ui {
namespace {

// An editor's own colours on the standard controls: a pop-up's face, the
// selected segment and an enabled title; disabled titles keep the theme's.
TEST_F(Controls, BezelAndTitleColoursReplaceTheTheme) {
  auto* popup = place(std::make_unique<PopUpButton>(std::vector<std::string>{"One"}), {10, 10, 120, 28});
  auto* segments = place(std::make_unique<SegmentedControl>(std::vector<std::string>{"A", "B"}), {10, 50, 80, 27});
  auto* check = place(std::make_unique<Button>("Dynamic", Button::Kind::Check), {10, 90, 120, 22});
  popup->selectItem(0);
  segments->setSelectedSegment(1);
  const Color face = Color::hex(0x3b6b5c), selected = Color::hex(0x3c5873), title = Color::hex(0xf1cd91);
  popup->setBezelColor(face);
  segments->setBezelColor(selected);
  check->setTitleColor(title);
  // Renders afresh on each call and keeps the colours of one kind of operation drawn by one view,
  // so the same call can be compared before and after a change. Filtering by owner stops a
  // matching colour elsewhere from passing the check.
  auto colours = [&](const View* v, DrawOp::Kind kind) {
    std::vector<DrawOp> ops;
    window.render(1, &ops);
    std::vector<Color> out;
    for (auto& op : ops)
      if (op.owner == v && op.kind == kind) out.push_back(op.color);
    return out;
  };
  auto has = [](const std::vector<Color>& all, const Color& c) { return std::find(all.begin(), all.end(), c) != all.end(); };
  EXPECT_TRUE(has(colours(popup, DrawOp::Kind::Fill), face));
  EXPECT_TRUE(has(colours(segments, DrawOp::Kind::Fill), selected));
  EXPECT_TRUE(has(colours(check, DrawOp::Kind::Text), title));
  check->setEnabled(false);
  EXPECT_FALSE(has(colours(check, DrawOp::Kind::Text), title));
  // An empty optional removes the override, so the face colour must vanish from the next render.
  popup->setBezelColor(std::nullopt);
  EXPECT_FALSE(has(colours(popup, DrawOp::Kind::Fill), face));
}

}  // namespace
}  // namespace zendri::ui
