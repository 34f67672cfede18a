/*
 * Drives the root view inside a test window and checks both what its controls show and what
 * reaches the host. Input arrives as key presses, clicks and changes of the window's key status,
 * while the fake host can set flags, delay a change or refuse a command. take() returns the host
 * commands gathered so far and empties the list, so tests often call it first to drop what the
 * setup sent. Host kinds are numbered apart from the view's commands: starting a note is 18 in the
 * view and 8 at the host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "synth/editor/view_test_support.h"

namespace {

using namespace zendri_synth::editor;
using zendri_synth::editor::test::Editor;
using zendri_synth::editor::test::kinds;
namespace ui = zendri::ui;

TEST(EditorRoot, NarrowWindowsSwapTabsForTheMenuAndHideTheBrand) {
  // 650 is the exact limit and still counts as wide. 640 lies between the two limits, so the tabs
  // are gone but the brand stays, and 560 is below both.
  struct Case {
    double width;
    bool tabs, brand;
  } cases[] = {{1060, true, true}, {650, true, true}, {640, false, true}, {560, false, false}};
  for (const Case& c : cases) {
    Editor e(c.width, 760);
    EXPECT_EQ(!e.root->tabs()->isHidden(), c.tabs) << c.width;
    EXPECT_EQ(e.root->sectionMenu()->isHidden(), c.tabs) << c.width;
    EXPECT_EQ(!e.root->brand()->isHidden(), c.brand) << c.width;
  }
}

TEST(EditorRoot, LayoutAndGridScaleWithTheInterface) {
  Editor one(1060, 760, false, 1.0);
  // Both sides are 1.5 times those of the first window, so the unscaled layout is the same and
  // each frame should differ by that factor alone.
  Editor big(1590, 1140, false, 1.5);
  for (auto pick : {&ZSRoot::closeButton, &ZSRoot::undo, &ZSRoot::stop, &ZSRoot::play}) {
    const ui::Rect a = (one.root->*pick)()->frame(), b = (big.root->*pick)()->frame();
    EXPECT_DOUBLE_EQ(b.x, a.x * 1.5);
    EXPECT_DOUBLE_EQ(b.y, a.y * 1.5);
    EXPECT_DOUBLE_EQ(b.width, a.width * 1.5);
  }
  EXPECT_DOUBLE_EQ(big.root->title()->font().size, 36);
  // Grid lines every 24 s points, one device pixel wide, on pixel centres.
  std::vector<ui::DrawOp> ops;
  // Rendering at 2.0 makes a device pixel half a point, hence the expected line width of 0.5.
  big.window.render(2.0, &ops);
  const ui::DrawOp* grid = nullptr;
  for (const auto& op : ops)
    if (op.owner == big.root && op.kind == ui::DrawOp::Kind::Stroke) grid = &op;
  ASSERT_NE(grid, nullptr);
  EXPECT_DOUBLE_EQ(grid->stroke.width, 0.5);
  // A line that starts on the grid's top edge is a vertical one, so this gathers the x positions
  // of the columns.
  std::vector<double> xs;
  for (const auto& el : grid->path.elements())
    if (el.op == ui::Path::Op::Move && el.p.y == grid->bounds.y) xs.push_back(el.p.x);
  ASSERT_GE(xs.size(), 3u);
  // The grid begins at 16 * 1.5 = 24; with half-point pixels the centre is (48 + 0.5) * 0.5 =
  // 24.25. The next column lies 24 * 1.5 = 36 further on.
  EXPECT_DOUBLE_EQ(xs[0], 24 + 0.25);
  EXPECT_DOUBLE_EQ(xs[1] - xs[0], 36);
}

TEST(EditorRoot, AuditionKeysPlayOnceAndReleaseOnce) {
  Editor e;
  e.window.makeFirstResponder(e.root);
  e.take();
  e.key(ui::keys::kA, "a");
  // Five automatic repeats must add nothing to the single start expected below.
  for (int i = 0; i < 5; ++i) e.key(ui::keys::kA, "a", 0, true);
  std::vector<ZS_UIHostCommand> sent = e.take();
  ASSERT_EQ(kinds(sent), std::vector<uint32_t>{8});
  EXPECT_EQ(sent[0].index, 60u);
  EXPECT_EQ(e.root->heldKeys().count(60), 1u);
  EXPECT_TRUE(e.root->timerRunning());
  e.keyUp(ui::keys::kA, "a");
  sent = e.take();
  ASSERT_EQ(kinds(sent), std::vector<uint32_t>{9});
  EXPECT_EQ(sent[0].index, 60u);
  // Nothing pending or sounding: the timer stops within one tick.
  ui::RunLoop::main().advance(1.0 / 30 + 0.001);
  EXPECT_FALSE(e.root->timerRunning());
}

TEST(EditorRoot, EscapeRevertsAPreviewInsteadOfClosing) {
  Editor e;
  e.section(0);
  // Choosing a sound starts a preview, the state in which Escape takes its other meaning.
  e.root->selectSoundOffset(1);
  ASSERT_NE(e.root->state().flags & ZS_UI_PREVIEWING, 0u);
  EXPECT_FALSE(e.root->revert()->isHidden());
  e.window.makeFirstResponder(e.root);
  e.take();
  e.key(ui::keys::kEscape);
  EXPECT_EQ(e.root->state().flags & ZS_UI_PREVIEWING, 0u);
  EXPECT_TRUE(e.root->revert()->isHidden());
  for (uint32_t kind : kinds(e.take())) EXPECT_NE(kind, 12u);  // the close command never went out
}

TEST(EditorRoot, CommandKeysUndoRedoAndClose) {
  Editor e;
  e.window.makeFirstResponder(e.root);
  e.take();
  e.key(ui::keys::kZ, "z", ui::kCommand);
  e.key(ui::keys::kZ, "Z", ui::kCommand | ui::kShift);
  e.key(ui::keys::kW, "w", ui::kCommand);
  const std::vector<uint32_t> sent = kinds(e.take());
  // Host kinds: 6 undo, 7 redo, 12 close.
  for (uint32_t kind : {6u, 7u, 12u}) EXPECT_NE(std::find(sent.begin(), sent.end(), kind), sent.end()) << kind;
}

TEST(EditorRoot, UndoFollowsHostFlagsButNotWhilePending) {
  Editor e;
  e.host.flag_bits = ZS_UI_UNDO_AVAILABLE | ZS_UI_BYPASSED;
  // A plain refresh is enough to bring the host's flags to the buttons; no command is needed.
  e.root->refresh();
  EXPECT_TRUE(e.root->undo()->isEnabled());
  EXPECT_FALSE(e.root->redo()->isEnabled());
  EXPECT_EQ(e.root->bypass()->title(), "Bypassed");
  EXPECT_EQ(e.root->bypass()->state(), ui::Button::On);
  // A sound change the host has not adopted yet keeps undo off.
  e.host.adopt_later = true;
  e.section(0);
  e.root->selectSoundOffset(1);
  ASSERT_NE(e.root->state().flags & ZS_UI_CHANGE_PENDING, 0u);
  // flag_bits still offers undo here, so it is the view's own busy rule that turns the button off.
  EXPECT_FALSE(e.root->undo()->isEnabled());
}

TEST(EditorRoot, PlayButtonAndStop) {
  Editor e;
  e.take();
  e.click(e.root->play());
  EXPECT_EQ(kinds(e.take()), std::vector<uint32_t>{8});
  EXPECT_EQ(e.root->play()->state(), ui::Button::On);
  e.click(e.root->stop());
  EXPECT_EQ(e.root->play()->state(), ui::Button::Off);
  // Stop sends its own command alone, without a separate release for the note Play had started.
  EXPECT_EQ(kinds(e.take()), std::vector<uint32_t>{10});
  // A refused note turns the button off again.
  e.host.fail_kind = 8;
  // The click turns the button on before the host answers, so finding it off shows that the
  // handler set it back.
  e.click(e.root->play());
  EXPECT_EQ(e.root->play()->state(), ui::Button::Off);
}

TEST(EditorRoot, ContextMenuResetsToTheDefault) {
  Editor e;
  ui::ScriptedServices services;
  ui::setServices(&services);
  // Scripts the menu's answer in advance: item 0 is the reset entry.
  services.menuAnswers.push_back(0);
  ZSKnob* knob = e.root->output()->knob();
  ASSERT_NE(knob, nullptr);
  e.window.sendMouse({ui::MouseEvent::Type::RightDown, e.centre(knob)});
  // Only a pointer was handed over, so it is withdrawn before services goes out of scope.
  ui::setServices(nullptr);
  ASSERT_EQ(services.menus.size(), 1u);
  EXPECT_EQ(services.menus[0].items[1].title, "Automate\u2026");
  EXPECT_EQ(e.root->value(1), zs_v1_parameter(1)->default_value);
}

TEST(EditorRoot, LosingKeyReleasesHeldNotes) {
  Editor e;
  // The window has to be key first, or resigning would be no change to report.
  e.window.makeKey();
  e.window.makeFirstResponder(e.root);
  e.key(ui::keys::kD, "d");
  ASSERT_EQ(e.root->heldKeys().size(), 1u);
  e.take();
  e.window.resignKey();
  EXPECT_TRUE(e.root->heldKeys().empty());
  // The refresh that follows the release must not start the polling again.
  EXPECT_FALSE(e.root->timerRunning());
  EXPECT_EQ(kinds(e.take()), std::vector<uint32_t>{9});
}

TEST(EditorRoot, TabWalksTheControlsInReadingOrder) {
  Editor e;
  e.section(3, 0);
  e.window.makeFirstResponder(e.root);
  e.key(ui::keys::kTab);
  // The popup is the leftmost control in the top row, and the labels beside it take no keyboard
  // focus.
  EXPECT_EQ(e.window.firstResponder(), e.root->theme());
  e.key(ui::keys::kTab);
  EXPECT_EQ(e.window.firstResponder(), e.root->zoom());
  // Backwards from the first control wraps to the last.
  e.key(ui::keys::kTab, {}, ui::kShift);
  e.key(ui::keys::kTab, {}, ui::kShift);
  EXPECT_EQ(e.window.firstResponder(), e.root->stop());
  // Every page control is on the loop, hidden ones are not.
  const auto& loop = e.root->keyLoop();
  for (ZSParameter* p : e.root->parameters()) {
    // A row without a knob is represented by its choices control.
    ui::View* control = p->knob() != nullptr ? static_cast<ui::View*>(p->knob()) : p->choices();
    EXPECT_NE(std::find(loop.begin(), loop.end(), control), loop.end()) << p->parameter();
  }
  EXPECT_EQ(std::find(loop.begin(), loop.end(), e.root->keep()), loop.end());
  EXPECT_EQ(std::find(loop.begin(), loop.end(), e.root->sectionMenu()), loop.end());
  // From a knob, Tab reaches its value box, which types and commits on Tab.
  ZSParameter* cutoff = e.root->parameters()[2];
  e.window.makeFirstResponder(cutoff->knob());
  e.key(ui::keys::kTab);
  EXPECT_EQ(e.window.firstResponder(), cutoff->number());
  // The first digit goes to the value box as a key press and starts the typing; the two zeros
  // complete 900, and Tab commits it.
  e.key(-1, "9");
  e.type("00");
  e.key(ui::keys::kTab);
  EXPECT_EQ(e.root->value(0x402), 900);
}

TEST(EditorRoot, AccessibilityTreeNamesTheControls) {
  Editor e;
  const ui::AccessibilityNode tree = ui::accessibilityTree(*e.root);
  std::vector<std::string> labels;
  const std::function<void(const ui::AccessibilityNode&)> walk = [&](const ui::AccessibilityNode& n) {
    labels.push_back(n.label);
    for (const auto& c : n.children) walk(c);
  };
  walk(tree);
  // Looks only for presence, so nodes may be added or reordered. The last two labels belong to the
  // Sounds page, the one a new editor opens on.
  for (const char* want : {"Theme", "Interface scale", "Sound sections", "Sounds", "Sequence", "Volume · dB",
                           "Volume · dB value", "Bypass", "Play C", "Search sounds", "Sound category"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
}

}  // namespace
