/*
 * Drives the editor's pages through test windows and checks layout, state and outgoing commands
 * together. A typical test builds an Editor of a chosen size, opens a section and optional topic,
 * acts through keys, clicks or direct calls on the root view, then reads the views, state() or the
 * queue emptied by take(). Control lists are positional and views are found by numeric tag, so
 * reordering controls or renumbering tags breaks these checks. Setting text or a pop-up item from
 * code is followed by an explicit call such as filterSounds() or sendAction() that applies it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "synth/editor/illustration.h"
#include "synth/editor/sequence.h"
#include "synth/editor/sound_list.h"
#include "synth/editor/view_test_support.h"

namespace {

using namespace zendri_synth::editor;
using zendri_synth::editor::test::Editor;
using zendri_synth::editor::test::output_folder;
namespace ui = zendri::ui;

// Every page at both extreme scales and both themes, written as PNG files to
// look at; each must have drawn something of its own.
TEST(EditorPages, EveryPageRendersAtScaleOneAndOneAndAHalf) {
  for (double scale : {1.0, 1.5}) {
    // The window grows with the scale, so both passes lay out the same 1060 by 760 points. The
    // third argument changes along with the scale, which gives two combinations of theme and
    // scale, not four.
    Editor e(1060 * scale, 760 * scale, scale == 1.5, scale);
    for (uint32_t s = 0; s < 7; ++s) {
      for (int t = 0; t < topicCount(int(s)); ++t) {
        // ASSERT stops the test at the first page that cannot be opened, since the image and the
        // subview check below would then describe the previous page.
        ASSERT_EQ(zs_view_section(e.view, s, uint32_t(t)), 0u);
        e.root->layoutIfNeeded();
        const std::string name = output_folder() + "/page-" + std::to_string(s) + "-" + std::to_string(t) + "-" +
                                 (scale == 1 ? "100" : "150") + ".png";
        ASSERT_TRUE(e.window.savePng(name, 1.0)) << name;
        EXPECT_FALSE(e.root->page()->subviews().empty()) << name;
      }
    }
  }
}

TEST(EditorPages, ParameterColumnsFollowThePageWidth) {
  // Content width = (window width - 32) at scale 1; no scroller at this height.
  struct Case {
    double contentWidth;
    int columns;
  } cases[] = {{409, 1}, {410, 2}, {819, 3}, {820, 4}, {1200, 4}};
  // The widths sit on either side of the breaks: 409 still gives one column and 410 gives two, 819
  // gives three and 820 gives four. 1200 shows that the count stops at four.
  for (const Case& c : cases) {
    Editor e(c.contentWidth + 32, 2000);
    e.section(2, 0);
    const auto& rows = e.root->parameters();
    // Five controls are needed so that a row of four is followed by a control on the next row.
    // With only four, the count below would end at the list's end and prove nothing about the
    // limit.
    ASSERT_GE(rows.size(), 5u);
    // Counts the leading controls that share the first one's y. The first control always counts,
    // so the search starts at 1.
    int columns = 1;
    while (columns < int(rows.size()) && rows[columns]->frame().y == rows[0]->frame().y) ++columns;
    EXPECT_EQ(columns, c.columns) << c.contentWidth;
  }
}

TEST(EditorPages, SequencePageUsesTwoThreeOrSixColumns) {
  // Breaks lie at 600 and 960 points of content: 599 is not tried, but 959 still gives three
  // columns and 960 jumps straight to six, with no four or five between.
  for (auto [width, columns] : {std::pair{580.0, 2}, {600.0, 3}, {959.0, 3}, {960.0, 6}}) {
    Editor e(width + 32, 2000);
    e.section(6);
    const auto& rows = e.root->parameters();
    int n = 1;
    while (n < int(rows.size()) && rows[n]->frame().y == rows[0]->frame().y) ++n;
    EXPECT_EQ(n, columns) << width;
  }
}

TEST(EditorPages, NarrowPageLaysOutAt280AndSoundsDetailMovesBelowTheList) {
  Editor e(600 + 32, 800);
  e.section(0);
  ASSERT_TRUE(e.window.savePng(output_folder() + "/narrow-sounds-100.png", 1.0));
  // 639 points of content: the detail column is below the list.
  EXPECT_EQ(e.root->page()->viewWithTag(2000)->frame().y, 314);
  // In the stacked layout the first parameter control is hidden as well as moved, while the 900
  // point window below shows it again.
  EXPECT_TRUE(e.root->parameters()[0]->isHidden());
  EXPECT_TRUE(e.root->page()->viewWithTag(2002)->isHidden());
  Editor wide(900 + 32, 800);
  wide.section(0);
  // The same tagged view that sat at y 314 under the list now starts at 12, beside it.
  EXPECT_EQ(wide.root->page()->viewWithTag(2000)->frame().y, 12);
  EXPECT_FALSE(wide.root->parameters()[0]->isHidden());
}

TEST(EditorPages, TopicChangeKeepsSectionAndRebuilds) {
  Editor e;
  e.section(4, 0);
  ASSERT_NE(e.root->topics(), nullptr);
  // segmentRect is in the topic control's own coordinates, but the click needs window coordinates.
  // Segments count from zero, so 2 is the third topic.
  const ui::Rect segment = e.root->topics()->convertRectToWindow(e.root->topics()->segmentRect(2));
  e.click(ui::Point{segment.midX(), segment.midY()});
  EXPECT_EQ(e.root->section(), 4);
  EXPECT_EQ(e.root->topic(), 2);
  EXPECT_NE(e.root->illustration(), nullptr);
  EXPECT_EQ(e.root->parameters().size(), 4u);
}

TEST(EditorPages, DuckingPageShowsReductionAndStatus) {
  Editor e;
  e.section(5, 1);
  ASSERT_NE(e.root->duckMeter(), nullptr);
  EXPECT_EQ(e.root->parameters().size(), 3u);
  auto* status = static_cast<ZSLabelView*>(e.root->page()->viewWithTag(3004));
  EXPECT_EQ(status->text(), "Ducking is off");
  auto* more = static_cast<ui::Button*>(e.root->page()->viewWithTag(3005));
  e.click(more);
  EXPECT_TRUE(e.root->duckingMore());
  EXPECT_EQ(e.root->parameters().size(), 5u);
  // The button is looked up again by its tag after the click, so the checks hold whether the page
  // kept the old button or built a new one.
  ui::View* less = e.root->page()->viewWithTag(3005);
  EXPECT_EQ(static_cast<ui::Button*>(less)->title(), "Less");
  // Keyboard focus has to be on the button that now carries the tag, or the user would lose their
  // place when the page changes.
  EXPECT_EQ(e.window.firstResponder(), less);
  e.click(less);
  EXPECT_EQ(e.root->parameters().size(), 3u);
}

TEST(EditorPages, DuckingReductionIsCappedAndIgnoresNonsense) {
  struct Case {
    double gain, reduction;
  } cases[] = {{1, 0}, {2, 0}, {0, 0}, {-0.5, 0}, {NAN, 0}, {INFINITY, 0}, {0.5, -20 * std::log10(0.5)}, {0.01, 36}};
  // A gain of 0.5 gives about 6.02 dB, while 0.01 would give 40 and is held at 36. Zero, negative
  // and non-finite gains count as no reduction, so a gain of 0 yields 0 and not the cap.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(duckingReduction(c.gain), c.reduction) << c.gain;
}

TEST(EditorPages, VariationCustomConnectionsSendsNothing) {
  Editor e;
  e.section(1);
  ASSERT_NE(e.root->variation(), nullptr);
  // Drops whatever opening the page has queued, so the next take() holds only what the pop-up
  // sends.
  e.take();
  e.root->variation()->selectItem(4);
  e.root->variation()->sendAction();
  EXPECT_TRUE(e.take().empty());
  e.root->variation()->selectItem(2);
  e.root->variation()->sendAction();
  // For an ordinary variation the item's index is also the value stored in the state.
  EXPECT_EQ(e.root->state().variation, 2u);
}

TEST(EditorPages, SoundListKeysAndQuietSelection) {
  Editor e;
  e.section(0);
  ZSSoundList* list = e.root->sounds();
  list->deselectAll();
  e.window.makeFirstResponder(list);
  e.take();
  // With nothing selected, Up lands on the first row. This differs from selectSoundOffset(-1),
  // which goes to the last row from the same start.
  e.key(ui::keys::kUp);
  EXPECT_EQ(list->selectedRow(), 0);
  std::vector<uint32_t> sent = zendri_synth::editor::test::kinds(e.take());
  EXPECT_NE(std::find(sent.begin(), sent.end(), 3u), sent.end());  // the preview loaded a sound
  e.key(ui::keys::kReturn);
  sent = zendri_synth::editor::test::kinds(e.take());
  EXPECT_NE(std::find(sent.begin(), sent.end(), 3u), sent.end());  // Return reloads it
  // An empty list: Down does nothing at all.
  e.root->search()->setText("zzzz-no-such-sound");
  e.root->filterSounds();
  e.take();
  e.key(ui::keys::kDown);
  EXPECT_TRUE(e.take().empty());
  // A selected row of -1 means no selection.
  EXPECT_EQ(list->selectedRow(), -1);
  // Each row is a button named by the sound's name and category.
  e.root->search()->setText("");
  e.root->filterSounds();
  e.root->layoutIfNeeded();
  list->layoutIfNeeded();
  const ui::AccessibilityNode tree = ui::accessibilityTree(*list);
  // Must stop on a mismatch, because the lines below index into the children.
  ASSERT_EQ(tree.children.size(), e.root->filtered().size());
  EXPECT_EQ(tree.children[1].role, ui::Role::Button);
  EXPECT_NE(tree.children[1].label.find(", "), std::string::npos);
}

TEST(EditorPages, SoundActionsSaveExportAndCancel) {
  const std::string folder = output_folder() + "/personal-sounds";
  // A personal sound left from an earlier run would break the count of exactly one below, so the
  // folder starts empty.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Editor e(1060, 760, false, 1.0, folder);
  e.section(0);
  ui::ScriptedServices services;
  // The services object is local and installed by pointer, so it has to be uninstalled before the
  // test ends.
  ui::setServices(&services);
  // Save As with the dialog's two fields; then the list holds the new sound.
  services.alertAnswers.push_back({0, {"Night Drive", "Lead"}});
  // The scripted answer is button 0 with the name and category fields filled in; the cancelled
  // dialog further down answers with button 1. Answers have to be queued before the action that
  // opens the dialog.
  e.root->soundAction(2);
  ASSERT_EQ(services.alerts.size(), 1u);
  EXPECT_EQ(services.alerts[0].message, "Save a personal sound");
  EXPECT_EQ(services.alerts[0].fields[0].value, "New sound");
  EXPECT_EQ(e.root->title()->text(), "Night Drive");
  e.root->origin()->selectItem(2);
  e.root->filterSounds();
  ASSERT_EQ(e.root->filtered().size(), 1u);
  // Cancel sends nothing: still one personal sound, same name.
  services.alertAnswers.push_back({1, {"Other", "Pad"}});
  e.root->soundAction(4);
  e.root->filterSounds();
  EXPECT_EQ(e.root->filtered().size(), 1u);
  EXPECT_EQ(e.root->title()->text(), "Night Drive");
  // Export proposes the sound's name and writes the chosen file.
  const std::string exported = output_folder() + "/exported.zsp";
  // Removing the old file first makes the existence check prove that this run wrote it.
  std::filesystem::remove(exported);
  services.panelAnswers.push_back({true, {exported}});
  e.root->soundAction(6);
  ui::setServices(nullptr);
  ASSERT_EQ(services.panels.size(), 1u);
  EXPECT_EQ(services.panels[0].nameField, "Night Drive.zsp");
  EXPECT_TRUE(std::filesystem::exists(exported));
}

TEST(EditorPages, DuckingColumnsFollowWidth) {
  for (auto [width, columns] : {std::pair{214.0, 1}, {404.0, 2}, {594.0, 3}}) {
    Editor e(std::max(width, 280.0) + 32, 2000);
    e.section(5, 1);
    // Below 280 the page lays out as 280 wide; check the narrow case by the layout function itself.
    const double bottom = e.root->layoutDucking(width);
    // Three controls in rows of 108 points between fixed parts of 160 and 134: one column gives
    // 618, two give 510 and three give 402. The 3.0 keeps the division from truncating before
    // ceil.
    const double expected = 160 + std::ceil(3.0 / columns) * 108 + 134;
    EXPECT_DOUBLE_EQ(bottom, expected) << width;
  }
}

TEST(EditorPages, ConnectionsPageShowsDefaultsForNewConnection) {
  Editor e;
  e.section(4, 3);
  const auto& controls = e.root->detailControls();
  ASSERT_EQ(controls.size(), 7u);
  auto* connection = static_cast<ui::PopUpButton*>(controls[0]);
  const uint32_t existing = e.root->state().patch.route_count;
  // A form holds at most 16 routes, so the "New connection" item needs a free slot to fill.
  ASSERT_LT(existing, 16u);
  EXPECT_EQ(connection->itemCount(), int(existing) + 1);
  // Choose "New connection", the last item.
  connection->selectItem(int(existing));
  connection->sendAction();
  EXPECT_EQ(connection->titleShown(), "New connection");
  EXPECT_EQ(static_cast<ui::PopUpButton*>(controls[1])->titleShown(), "LFO 1");
  EXPECT_EQ(static_cast<ui::PopUpButton*>(controls[2])->selectedItem()->tag, 0x402);
  EXPECT_EQ(static_cast<ui::TextField*>(controls[3])->text(), "0");
  EXPECT_EQ(static_cast<ui::Button*>(controls[4])->state(), ui::Button::On);
  // Trailing text is refused locally.
  static_cast<ui::TextField*>(controls[3])->setText("0.5 dB");
  e.take();
  e.root->applyRoute();
  EXPECT_EQ(e.root->status()->text(), "Enter an amount between \u22121 and 1.");
  // A valid amount adds the connection; the pop-up still shows the same index.
  static_cast<ui::TextField*>(e.root->detailControls()[3])->setText("0.25");
  static_cast<ui::PopUpButton*>(e.root->detailControls()[1])->selectItem(12);  // "Mod wheel"
  e.root->applyRoute();
  EXPECT_EQ(e.root->state().patch.route_count, existing + 1);
  // New routes go at the end, so the old count is the new route's index. 0.25 is exact in binary,
  // which allows an exact comparison.
  EXPECT_EQ(e.root->state().patch.routes[existing].amount, 0.25);
  auto* rebuilt = static_cast<ui::PopUpButton*>(e.root->detailControls()[0]);
  EXPECT_EQ(rebuilt->titleShown(), "Connection " + std::to_string(existing + 1));
  // Removing the last route leaves the same pop-up index pointing at the "New connection" item
  // again.
  e.root->removeRoute();
  EXPECT_EQ(static_cast<ui::PopUpButton*>(e.root->detailControls()[0])->titleShown(), "New connection");
}

TEST(EditorPages, SoundFilterNeedsEveryWordAndStepsWrap) {
  Editor e;
  e.section(0);
  const size_t all = e.root->filtered().size();
  ASSERT_GT(all, 2u);
  e.root->search()->setText("zzzz-no-such-sound");
  e.root->filterSounds();
  EXPECT_TRUE(e.root->filtered().empty());
  e.root->search()->setText("");
  e.root->filterSounds();
  EXPECT_EQ(e.root->filtered().size(), all);
  // "My sounds" holds only personal sounds: none in this catalog.
  e.root->origin()->selectItem(2);
  e.root->filterSounds();
  EXPECT_TRUE(e.root->filtered().empty());
  e.root->origin()->selectItem(0);
  e.root->filterSounds();
  // "Previous" from no selection goes to the last row and previews it.
  e.root->sounds()->deselectAll();
  e.take();
  e.root->selectSoundOffset(-1);
  // The size is cast to a signed type before 1 is subtracted, to match the row type. Stepping
  // forward from this last row then wraps to row 0.
  EXPECT_EQ(e.root->sounds()->selectedRow(), int64_t(all) - 1);
  // The preview loads the sound: a host load command went out.
  bool loaded = false;
  for (const auto& c : e.take()) loaded = loaded || c.kind == 3;
  EXPECT_TRUE(loaded);
  e.root->selectSoundOffset(1);
  EXPECT_EQ(e.root->sounds()->selectedRow(), 0);
}

TEST(EditorPages, StepGridGeometryAndKeys) {
  Editor e(1060, 900);
  e.section(6);
  ZSSequence* grid = e.root->sequence();
  ASSERT_NE(grid, nullptr);
  const auto g = grid->geometry();
  EXPECT_FALSE(g.narrow);
  EXPECT_EQ(g.columns, 16);
  // The 16 cells share the width left after 86 and 8 points are taken off.
  EXPECT_DOUBLE_EQ(g.cell, (grid->bounds().width - 86 - 8) / 16);
  // The played-key line is the band's middle guide.
  EXPECT_DOUBLE_EQ(g.pitchLine(0, 0), 30 + g.pitch / 2);
  // The recorded drawing holds a bar per playing step at its pitch line.
  std::vector<ui::DrawOp> ops;
  e.window.render(1.0, &ops);
  const ZS_EditorPatch& patch = e.root->state().patch;
  int bars = 0;
  for (int i = 0; i < 16; ++i) {
    if (patch.steps[i].kind != 1) continue;
    const ui::Rect cell = g.cellOf(i);
    const double line = g.pitchLine(i, patch.steps[i].semitones);
    // A step's bar starts 5 points inside its cell and is 8 points high, centred on its pitch
    // line, hence the offset of 4. The tolerance absorbs rounding in the cell arithmetic.
    for (const auto& op : ops)
      if (op.owner == grid && op.kind == ui::DrawOp::Kind::Fill && std::fabs(op.bounds.x - (cell.x + 5)) < 1e-9 &&
          std::fabs(op.bounds.y - (line - 4)) < 1e-9 && std::fabs(op.bounds.height - 8) < 1e-9)
        ++bars;
  }
  int playing = 0;
  for (int i = 0; i < 16; ++i) playing += patch.steps[i].kind == 1;
  EXPECT_EQ(bars, playing);

  // Up on a step sends a playing step one semitone higher.
  e.window.makeFirstResponder(grid);
  grid->selectStep(3);
  // The pitch is copied before the key press, since the state changes with it. The expected value
  // stops at 24, the top of the range.
  const int before = patch.steps[3].semitones;
  e.key(ui::keys::kUp);
  EXPECT_EQ(e.root->state().patch.steps[3].kind, 1u);
  EXPECT_EQ(e.root->state().patch.steps[3].semitones, std::min(before + 1, 24));
  e.key(ui::keys::kSpace);
  EXPECT_EQ(e.root->state().patch.steps[3].kind, 0u);
  e.key(ui::keys::kRight);
  EXPECT_EQ(e.root->selectedStep(), 4u);
}

TEST(EditorPages, NarrowGridHasTwoBandsAndDragSendsOneStep) {
  Editor e(700, 1100);
  e.section(6);
  ZSSequence* grid = e.root->sequence();
  const auto g = grid->geometry();
  EXPECT_TRUE(g.narrow);
  EXPECT_EQ(g.columns, 8);
  // Drag in step 10 (second band, third column) to the top: +24.
  const ui::Rect cell = g.cellOf(10);
  // Starts on the middle guide, which is pitch 0. The band's top edge is half a band higher and
  // stands for 24 semitones.
  const ui::Point start = grid->convertToWindow({cell.midX(), cell.y + 30 + g.pitch / 2});
  const ui::Point top = grid->convertToWindow({cell.midX(), cell.y + 30});
  e.take();
  e.window.sendMouse({ui::MouseEvent::Type::Down, start});
  e.window.sendMouse({ui::MouseEvent::Type::Dragged, top});
  EXPECT_TRUE(grid->dragging());
  EXPECT_EQ(grid->draftPitch(), 24);
  e.window.sendMouse({ui::MouseEvent::Type::Up, top});
  EXPECT_EQ(e.root->selectedStep(), 10u);
  EXPECT_EQ(e.root->state().patch.steps[10].semitones, 24);
  EXPECT_EQ(e.root->state().patch.steps[10].kind, 1u);
  // The pitch stays a draft while the mouse is down, so the whole drag must produce a single
  // pattern command.
  int patterns = 0;
  for (const auto& c : e.take()) patterns += c.kind == 4;
  EXPECT_EQ(patterns, 1);
}

TEST(EditorPages, StepEditorChecksLoudnessAndKeepsGate) {
  Editor e;
  e.section(6);
  const auto& controls = e.root->detailControls();
  ASSERT_EQ(controls.size(), 5u);
  auto* loudness = static_cast<ui::TextField*>(controls[2]);
  auto* length = static_cast<ui::TextField*>(controls[3]);
  // Zero is excluded and 100 is the upper limit, so these lie on, above and below the allowed
  // range. The text "50 %" below fails earlier, as not a plain number, and gets another message.
  for (const char* bad : {"0", "100.5", "-3"}) {
    loudness->setText(bad);
    e.root->applyStep();
    EXPECT_EQ(e.root->status()->text(), "Loudness must be above 0 and at most 100%. Choose Rest for silence.") << bad;
  }
  loudness->setText("50 %");
  e.root->applyStep();
  EXPECT_EQ(e.root->status()->text(), "Enter loudness and note length as percentages.");
  const double storedGate = e.root->state().patch.steps[0].gate;
  loudness->setText("0.3");
  static_cast<ui::PopUpButton*>(controls[0])->selectItem(1);
  e.root->applyStep();
  // A loudness of 0.3 percent is tiny but valid, so it becomes velocity 1 and not 0.
  EXPECT_EQ(e.root->state().patch.steps[0].velocity, 1u);
  // Compared exactly: applying a step whose length field was not touched must keep the stored
  // gate, not a rounded copy.
  EXPECT_EQ(e.root->state().patch.steps[0].gate, storedGate);
  (void)length;
}

TEST(EditorPages, SequenceNoteNames) {
  EXPECT_EQ(ZSSequenceNote(0), "C4");
  EXPECT_EQ(ZSSequenceNote(-24), "C2");
  EXPECT_EQ(ZSSequenceNote(24), "C6");
  EXPECT_EQ(ZSSequenceNote(1), "C\u266F4");
  // Pitches beyond 24 are held at 24, so 99 has the same name as the top note.
  EXPECT_EQ(ZSSequenceNote(99), "C6");
}

TEST(EditorPages, IllustrationCurves) {
  const ui::Rect p{0, 0, 100, 50};
  // Zero times: weights 1, 1, 7, 1.
  auto env = ZSIllustration::envelopePoints(p, 0, 0, 1, 0);
  ASSERT_EQ(env.size(), 5u);
  // The weights add up to 10 over a width of 100, so the points fall at 10, 20, 90 and 100.
  EXPECT_DOUBLE_EQ(env[1].x, 10);
  EXPECT_DOUBLE_EQ(env[2].x, 20);
  EXPECT_DOUBLE_EQ(env[2].y, 0);  // sustain 1: flat at the top
  EXPECT_DOUBLE_EQ(env[3].x, 90);
  EXPECT_DOUBLE_EQ(ZSIllustration::envelopePoints(p, 0, 0, 0, 0)[2].y, 50);
  // Shape 3 is the soft wave; 2.5 the average of square and soft.
  auto soft = ZSIllustration::wavePoints(p, 1, 3);
  const double v = 0.125 * 2;  // u = 0.125 -> v = 0.25
  // At v = 0.25 the first sine is 1 and the second 0, so y is 25 - 20 = 5. The mix below averages
  // 1 and 1 and also gives 5.
  EXPECT_NEAR(soft[30].y, 25 - 0.4 * 50 * (std::sin(2 * M_PI * v) + 0.2 * std::sin(4 * M_PI * v)), 1e-9);
  auto mix = ZSIllustration::wavePoints(p, 1, 2.5);
  EXPECT_NEAR(mix[30].y, 25 - 0.4 * 50 * 0.5 * (1 + std::sin(2 * M_PI * v) + 0.2 * std::sin(4 * M_PI * v)), 1e-9);
  // A pure tone ignores the shape.
  EXPECT_EQ(ZSIllustration::wavePoints(p, 0, 0)[30].y, ZSIllustration::wavePoints(p, 0, 3)[30].y);
  // Screen y grows downward, so a wave value of -1 is drawn at 45, below the middle line at 25.
  EXPECT_DOUBLE_EQ(ZSIllustration::wavePoints(p, 1, 0)[0].y, 25 + 0.4 * 50);
}

}  // namespace
