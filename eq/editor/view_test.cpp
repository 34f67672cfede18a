/*
 * Drives the editor's view with synthetic pointer, wheel and key events and checks both what it
 * shows and what the runtime instance behind it holds. A typical test patches the instance, calls
 * apply so that the audio side and the view catch up, sends input, and applies again before
 * reading the result. Answers for menus and file panels are queued before the click that opens
 * them. The clock moves only when a test advances the run loop, and the refresh timer runs only
 * while the window is shown, so the other tests refresh by hand.
 */
#include "eq/editor/view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <QImage>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "eq/editor/view_fixture.h"
#include "tests/support/temp_dir.h"
#include "platform/ui/application.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor {
namespace {

using test::field;
using ui::Point;
using ui::Rect;
using test::Fixture;

using EqView = Fixture;

// The fixture opens the window at 960 by 680, exactly the minimum, so these frames are the
// tightest layout there is.
TEST_F(EqView, LaysOutAtTheMinimumAndAtLargeSizes) {
    EXPECT_EQ(view->bandMenu->frame(), (Rect{21, 431, 144, 28}));
    EXPECT_EQ(view->readbackLabel->frame(), (Rect{182, 438, 750, 20}));
    EXPECT_EQ(view->statusLabel->frame(), (Rect{24, 655, 912, 19}));
    const Plot p = view->plot();
    EXPECT_EQ((Rect{p.left, p.top, p.width, p.height}), (Rect{48, 130, 878, 262}));
    // The hint starts 62.88 below the top of the graph, which is 0.24 of its height of 262.
    EXPECT_NEAR(view->emptyHint->frame().y, 192.88, 1e-9);
    // The hint is inset by 20 on each side of the graph: 48 + 20 = 68, and 878 - 40 = 838.
    EXPECT_EQ(view->emptyHint->frame().x, 68);
    EXPECT_EQ(view->emptyHintDetail->frame().width, 838);
    for (uint32_t f : {1u, 7u}) EXPECT_EQ(view->fields[f]->frame().x, 24);
    // Fields 1, 7 and 14 stand for the three rows, 65 points apart.
    EXPECT_EQ(view->fields[1]->frame().y, 485);
    EXPECT_EQ(view->fields[7]->frame().y, 550);
    EXPECT_EQ(view->fields[14]->frame().y, 615);
    EXPECT_EQ(view->labels[14]->text(), "");
    EXPECT_EQ(view->labels[2]->text(), "Frequency");
    EXPECT_FALSE(view->emptyHint->isHidden());

    // The buttons at the right move with the window's edge, while the preset menu stays at the
    // left.
    window->setContentSize({1920, 1080});
    EXPECT_EQ(view->themeButton->frame().x, 1832);
    EXPECT_EQ(view->bypassButton->frame().x, 1742);
    EXPECT_EQ(view->outputField->frame().x, 1636);
    EXPECT_EQ(view->preButton->frame().x, 1564);
    EXPECT_EQ(view->presetMenu->frame().x, 22);

    // Too small: every control hidden, frames untouched, back once large enough.
    const Rect before = view->bandMenu->frame();
    // The width is one point below the minimum, while the height would be enough.
    window->setContentSize({959, 800});
    for (const auto& v : view->subviews()) EXPECT_TRUE(v->isHidden());
    EXPECT_EQ(view->bandMenu->frame(), before);
    window->setContentSize({960, 680});
    EXPECT_FALSE(view->bandMenu->isHidden());
    EXPECT_EQ(view->bandMenu->frame(), (Rect{21, 431, 144, 28}));
    // The graph takes up all but 82 points of the width and 418 of the height, so both would be
    // negative here. They stop at 1, which keeps divisions by the plot's size valid.
    view->setFrameSize({50, 300});
    const Plot tiny = view->plot();
    EXPECT_EQ((Rect{tiny.left, tiny.top, tiny.width, tiny.height}), (Rect{48, 130, 1, 1}));
}

// Follows the chain from the view until it comes back. The limit of 100 stops the walk if the
// chain closes without passing the view again.
TEST_F(EqView, KeyboardLoopVisitsEveryControlOnce) {
    std::vector<ui::View*> loop;
    ui::View* v = view;
    do {
        loop.push_back(v);
        v = v->nextKeyView();
    } while (v && v != view && loop.size() < 100);
    EXPECT_EQ(v, view);
    EXPECT_EQ(loop.size(), 35u);  // the view and 34 controls
    EXPECT_EQ(loop[1], view->presetMenu);
    EXPECT_EQ(loop[15], view->fields[1]);
    EXPECT_EQ(loop[34], view->duckButton);
    EXPECT_EQ(view->fields[2]->accessibility().identifier, "band.2");
    EXPECT_EQ(view->accessibility().label, "Zendri EQ");
}

TEST_F(EqView, FirstRefreshShowsAFreshInstance) {
    // There is no apply here: the texts come from the refresh made while the view was being
    // opened.
    EXPECT_EQ(view->bandMenu->menu().items[0].title, "01  \u25CB  1000 Hz");
    EXPECT_EQ(view->bandMenu->menu().items[23].title, "24  \u25CB  1000 Hz");
    EXPECT_EQ(text_of(kFrequency), "1000 Hz");
    EXPECT_EQ(text_of(kGain), "0 dB");
    // The field shows five significant digits, and the readback line rounds the same Q to 0.71.
    EXPECT_EQ(text_of(kQ), "0.70711");
    EXPECT_EQ(text_of(kThreshold), "-24 dBFS");
    EXPECT_EQ(text_of(kRange), "-6 dB");
    EXPECT_EQ(text_of(kAttack), "10 ms");
    EXPECT_EQ(text_of(kRelease), "100 ms");
    EXPECT_EQ(text_of(kKnee), "6 dB");
    EXPECT_EQ(text_of(kDetectorQ), "0.70711");
    EXPECT_EQ(view->outputField->text(), "+0.00 dB");
    EXPECT_EQ(view->bypassButton->title(), "Bypass");
    EXPECT_EQ(view->copyButton->title(), "Copy A \u2192 B");
    EXPECT_FALSE(view->undoButton->isEnabled());
    EXPECT_FALSE(view->redoButton->isEnabled());
    // The selected band is off, and a band that is off has nothing to duck.
    EXPECT_FALSE(view->duckButton->isEnabled());
    EXPECT_EQ(view->duckButton->title(), "Duck peaks");
    EXPECT_EQ(view->readbackLabel->text(),
              "Applied 1000 Hz \u00B7 +0.00 dB \u00B7 Q 0.71    \u0394 +0.00 dB \u00B7 detector unavailable");
    EXPECT_EQ(view->statusLabel->text(), "Ready");
    // A Bell: gain and dynamic on, slope off; dynamics off: its fields off.
    EXPECT_TRUE(view->fields[kGain]->isEnabled());
    EXPECT_FALSE(view->fields[kSlope]->isEnabled());
    EXPECT_TRUE(view->fields[kDynamicEnabled]->isEnabled());
    EXPECT_FALSE(view->fields[kThreshold]->isEnabled());
}

TEST_F(EqView, EnabledStatesAndReadbackFollowTheBand) {
    // patch returns a status, and values up to 1 count as accepted. Type 3 has a slope but neither
    // gain nor dynamics.
    ASSERT_LE(in.patch({field(0, kEnabled, 1), field(0, kType, 3), field(0, kSlope, 2)}), 1u);
    apply();
    EXPECT_FALSE(view->fields[kGain]->isEnabled());
    EXPECT_TRUE(view->fields[kSlope]->isEnabled());
    EXPECT_FALSE(view->fields[kDynamicEnabled]->isEnabled());
    EXPECT_TRUE(view->emptyHint->isHidden());
    EXPECT_EQ(view->bandMenu->menu().items[0].title, "01  \u25CF  1000 Hz");
    // Type 0 can be dynamic, and with the link off the detector's own fields open up as well. The
    // source is set to external although the instance has no sidechain, which produces the note in
    // the readback.
    ASSERT_LE(in.patch({field(0, kType, 0), field(0, kSlope, 1), field(0, kDynamicEnabled, 1),
                        field(0, kDetectorLink, 0), field(0, kDetectorSource, 1)}),
              1u);
    apply();
    for (uint32_t f = kThreshold; f <= kDetectorQ; ++f) EXPECT_TRUE(view->fields[f]->isEnabled()) << f;
    EXPECT_NE(view->readbackLabel->text().find("  \u00B7 external unavailable"), std::string::npos);
    ASSERT_LE(in.patch({field(0, kDetectorLink, 1)}), 1u);
    apply();
    EXPECT_TRUE(view->fields[kDetectorLink]->isEnabled());
    // With the link on, the detector's own frequency is locked again, but the link itself stays
    // usable.
    EXPECT_FALSE(view->fields[kDetectorFrequency]->isEnabled());
    // Every slider follows its field.
    for (ZEQSlider* s : view->sliders) EXPECT_EQ(s->enabledState, view->fields[s->field]->isEnabled());
}

TEST_F(EqView, DraggingAHandleEditsTheRuntimeInOneStep) {
    ASSERT_LE(in.patch({field(0, kEnabled, 1), field(0, kFrequency, 1000), field(0, kGain, 0)}), 1u);
    apply();
    // Kept so that the whole drag can be shown to add exactly one undo step.
    const uint32_t steps = in.observe()->history_count;
    const Point from = graph(1000, 0);
    mouse(ui::MouseEvent::Type::Down, from);
    EXPECT_NE(view->model->gesture, 0u);
    const Point to = graph(4000, 12);
    // The audio side runs between the moves, so the runtime sees intermediate values and must
    // still count them as one step.
    for (int i = 1; i <= 4; ++i) {
        mouse(ui::MouseEvent::Type::Dragged, {from.x + (to.x - from.x) * i / 4, from.y + (to.y - from.y) * i / 4});
        apply(1);
    }
    mouse(ui::MouseEvent::Type::Up, to);
    apply();
    EXPECT_NEAR(base(0, kFrequency), 4000, 1);
    EXPECT_NEAR(base(0, kGain), 12, 0.05);
    EXPECT_EQ(in.observe()->history_count, steps + 1);
    EXPECT_EQ(view->model->gesture, 0u);

    // Shift moves at a tenth of the pointer's speed.
    const Point start = graph(4000, 12);
    mouse(ui::MouseEvent::Type::Down, start);
    mouse(ui::MouseEvent::Type::Dragged, {start.x, start.y + 100}, 1, ui::kShift);
    apply(1);
    mouse(ui::MouseEvent::Type::Up, {start.x, start.y + 100});
    apply();
    // The graph spans 48 dB over 262 points. With Shift, 100 points down count as 10, so the gain
    // falls by 10 * 48 / 262 = 1.83 dB to about 10.17.
    EXPECT_NEAR(base(0, kGain), 12 - 10 * 48.0 / 262, 0.05);
}

TEST_F(EqView, DoubleClicksAddBandsAndKeysEditThem) {
    // Empty graph, top-left corner: 10 Hz, +24 dB.
    const Plot p = view->plot();
    // The corner lies exactly on two edges of the graph, and edges count as inside.
    click(view->convertToWindow({p.left, p.top}), 2);
    apply();
    EXPECT_EQ(base(0, kEnabled), 1);
    EXPECT_NEAR(base(0, kFrequency), 10, 1e-9);
    EXPECT_EQ(base(0, kGain), 24);
    // A double click one point outside the graph adds nothing.
    click(view->convertToWindow({p.left - 1, p.top + 20}), 2);
    apply();
    EXPECT_EQ(base(1, kEnabled), 0);

    window->makeFirstResponder(view);
    // N adds a band at 1000 Hz and 0 dB. Band 0 is taken, so index 1 is used and becomes the
    // selection.
    key(ui::keys::kN, "n");
    apply();
    EXPECT_EQ(base(1, kEnabled), 1);
    EXPECT_EQ(view->model->selected, 1u);
    key(ui::keys::kRight, "");
    apply();
    // One press moves the frequency by a semitone, a factor of 2^(1/12), to about 1059.46 Hz.
    EXPECT_NEAR(base(1, kFrequency), 1000 * std::pow(2.0, 1 / 12.0), 1e-9);
    key(ui::keys::kUp, "", ui::kShift);
    apply();
    // The finer step with Shift is 0.01 dB.
    EXPECT_NEAR(base(1, kGain), 0.01, 1e-12);
    // There is no apply after these, because the selection belongs to the editor and changes at
    // once.
    key(ui::keys::kLeft, "", ui::kOption);
    EXPECT_EQ(view->model->selected, 0u);
    key(ui::keys::kLeft, "", ui::kOption);
    EXPECT_EQ(view->model->selected, 23u);  // wraps
    // Steps from the last band back to the first, so that Delete acts on band 0.
    key(ui::keys::kRight, "", ui::kOption);
    key(ui::keys::kDelete, "");
    apply();
    EXPECT_EQ(base(0, kEnabled), 0);

    // Undo through Command-Z brings the band back.
    key(ui::keys::kZ, "z", ui::kCommand);
    apply();
    EXPECT_EQ(base(0, kEnabled), 1);
}

TEST_F(EqView, SoloLocksTheGainAndEndsWithTheAudition) {
    ASSERT_LE(in.patch({field(2, kEnabled, 1), field(2, kGain, 3)}), 1u);
    apply();
    // Selects the band directly, without a click on its handle.
    view->model->selected = 2;
    window->makeFirstResponder(view);
    key(ui::keys::kS, "s");
    EXPECT_TRUE(view->soloLatched);
    EXPECT_TRUE(view->listening());
    // rfind with position 0 asks whether the text starts with this. The message counts bands from
    // 1, so index 2 is band 3.
    EXPECT_EQ(view->statusLabel->text().rfind("Band 3 solo:", 0), 0u);
    key(ui::keys::kS, "s", 0, true);  // a repeat changes nothing
    EXPECT_TRUE(view->soloLatched);
    apply();
    EXPECT_FALSE(view->fields[kGain]->isEnabled());
    key(ui::keys::kUp, "");
    EXPECT_EQ(view->statusLabel->text(),
              "Gain is locked while soloed, so what you hear stays honest. It applies when solo is off.");
    apply();
    // Checked after an apply, so an edit that had slipped through would have reached the runtime
    // by now.
    EXPECT_EQ(base(2, kGain), 3);
    key(ui::keys::kS, "s");
    EXPECT_FALSE(view->soloLatched);
    EXPECT_EQ(view->statusLabel->text(), "Normal processing");

    // A held preview the runtime ends by itself turns the buttons off.
    key(ui::keys::kSpace, " ");
    EXPECT_EQ(view->listenBand->state(), ui::Button::On);
    // All six seconds pass without a refresh, so nothing can renew the preview.
    in.settle(48000 * 6);  // past the five-second limit
    view->refresh();
    EXPECT_EQ(view->listenBand->state(), ui::Button::Off);
}

TEST_F(EqView, FieldEditsParseWithoutTheLocale) {
    ASSERT_LE(in.patch({field(0, kEnabled, 1)}), 1u);
    apply();
    // The suffix k multiplies by a thousand, and the field then shows the value in its own format.
    type_into(view->fields[kFrequency], "1.2k");
    apply();
    EXPECT_EQ(base(0, kFrequency), 1200);
    EXPECT_EQ(text_of(kFrequency), "1200 Hz");
    // Text that cannot be parsed changes nothing in the runtime, and the field returns to the last
    // valid value.
    type_into(view->fields[kFrequency], "abc");
    EXPECT_EQ(view->statusLabel->text(), "Invalid value. Previous value retained.");
    apply();
    EXPECT_EQ(text_of(kFrequency), "1200 Hz");
    type_into(view->outputField, "-3.5 dB");
    apply();
    EXPECT_EQ(in.observe()->base[0], -3.5);
    EXPECT_EQ(view->outputField->text(), "-3.50 dB");
    // Choosing "Low pass" sends type 4 for the selected band.
    auto* type = static_cast<ui::PopUpButton*>(view->fields[kType]);
    // The answer must be waiting before the click, because the click opens the menu and takes it
    // at once.
    scripted.menuAnswers.push_back(4);
    click(at(type));
    apply();
    EXPECT_EQ(base(0, kType), 4);
    // The band menu's last item selects band 23.
    scripted.menuAnswers.push_back(23);
    click(at(view->bandMenu));
    EXPECT_EQ(view->model->selected, 23u);

    // A field left mid-edit when the window goes away ends quietly.
    click(at(view->fields[kFrequency]));
    key(-1, "5");
    ASSERT_TRUE(static_cast<ui::TextField*>(view->fields[kFrequency])->isEditing());
    // Destroying the window also destroys the view and its field. The 5 typed so far was not
    // committed, so the band keeps 1000 Hz; the instance outlives the window and can still be
    // read.
    window.reset();
    EXPECT_EQ(base(23, kFrequency), 1000);
}

TEST_F(EqView, ToolbarSwitchesThemeSlotsAndPresetFiles) {
    click(at(view->themeButton));
    EXPECT_TRUE(view->lightTheme);
    // The button names the theme it would switch to, not the current one.
    EXPECT_EQ(view->themeButton->title(), "Dark");
    EXPECT_EQ(view->statusLabel->text(), "Applied");
    click(at(view->themeButton));
    EXPECT_EQ(view->themeButton->title(), "Light");

    ASSERT_LE(in.patch({field(0, kEnabled, 1), field(0, kGain, 5)}), 1u);
    apply();
    click(at(view->bypassButton));
    apply();
    EXPECT_EQ(view->bypassButton->title(), "Bypassed");

    // A folder of this run's own: two runs at once, or a killed run's leftovers, must not meet here.
    const zendri::test::TempDir presets;
    const std::filesystem::path& folder = presets.path();
    const std::string file = (folder / "Bright.zeqp").string();
    // One click uses both answers: the menu picks the item and the file panel then supplies the
    // path. Item 7 saves and item 6 loads.
    scripted.panelAnswers.push_back({true, {file}});
    scripted.menuAnswers.push_back(7);
    click(at(view->presetMenu));
    EXPECT_EQ(view->statusLabel->text(), "Applied");
    // The menu goes back to its first item afterwards, so the same command can be picked again.
    EXPECT_EQ(view->presetMenu->selectedIndex(), 0);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(scripted.panels.back().nameField, "My EQ.zeqp");

    // Moves the gain away from the saved 5, so that only a real load can bring it back.
    ASSERT_LE(in.patch({field(0, kGain, -2)}), 1u);
    apply();
    scripted.panelAnswers.push_back({true, {file}});
    scripted.menuAnswers.push_back(6);
    click(at(view->presetMenu));
    apply();
    EXPECT_EQ(base(0, kGain), 5);

    // One byte over the limit is not read.
    const std::string big = (folder / "big.zeqp").string();
    // The limit is 65536 bytes, and this file has 65537.
    std::ofstream(big, std::ios::binary) << std::string(65537, 'x');
    scripted.panelAnswers.push_back({true, {big}});
    scripted.menuAnswers.push_back(6);
    click(at(view->presetMenu));
    EXPECT_EQ(view->statusLabel->text(), "Capacity reached");
    // Neither a FIFO nor a device is read: opening the FIFO would wait for a
    // writer, and the device never ends.
    const std::string fifo = (folder / "pipe.zeqp").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {fifo, std::string("/dev/zero")}) {
        scripted.panelAnswers.push_back({true, {odd}});
        scripted.menuAnswers.push_back(6);
        click(at(view->presetMenu));
        // A read that blocked or did not end would hang the test here, so reaching this check
        // matters as much as the text.
        EXPECT_EQ(view->statusLabel->text(), "Command unavailable") << odd;
    }
    scripted.panelAnswers.push_back({false, {}});  // cancelled
    scripted.menuAnswers.push_back(6);
    click(at(view->presetMenu));
    // A cancelled panel is not an error and replaces the message of the refused file before it.
    EXPECT_EQ(view->statusLabel->text(), "Applied");

    // Slot B shown: the copy button copies B onto A.
    const Rect segment = view->comparison->segmentRect(1);
    // The segment's rectangle is in the control's own coordinates, while clicks are sent in those
    // of the window.
    click(view->comparison->convertToWindow({segment.midX(), segment.midY()}));
    apply();
    EXPECT_EQ(in.observe()->selected, 1u);
    EXPECT_EQ(view->copyButton->title(), "Copy B \u2192 A");
}

TEST_F(EqView, RefreshRunsAtThirtyHertzOnlyWhileLive) {
    int flushes = 0;
    // The host's callback adds to flushes, which makes the number of timer refreshes countable
    // from outside the view.
    ZEQ_EditorHost host{sizeof host, 1, &flushes, [](void* c) { ++*static_cast<int*>(c); }, nullptr, nullptr};
    view->model->install(&host);
    ui::RunLoop& loop = ui::RunLoop::main();
    loop.advance(1);
    EXPECT_EQ(flushes, 0);  // not shown yet
    window->orderFront();
    EXPECT_TRUE(view->timer.isValid());
    // The extra nanosecond lets the thirtieth tick, due at 30 * (1/30) s, fall inside the second
    // despite rounding.
    loop.advance(1.0 + 1e-9);
    EXPECT_EQ(flushes, 30);
    window->setOccluded(true);
    EXPECT_FALSE(view->timer.isValid());
    loop.advance(1);
    EXPECT_EQ(flushes, 30);
    window->setOccluded(false);
    // The window is visible again, so its width of 900 is the one reason left for the timer to
    // stay off.
    window->setContentSize({900, 680});
    EXPECT_FALSE(view->timer.isValid());  // too small to be live
    window->setContentSize({1000, 700});
    EXPECT_TRUE(view->timer.isValid());
    view->setHidden(true);
    EXPECT_FALSE(view->timer.isValid());
    view->setHidden(false);
    EXPECT_TRUE(view->timer.isValid());
    window->close();  // closing shuts the editor down
    EXPECT_TRUE(view->closed);
    EXPECT_EQ(view->model, nullptr);
    // A timer that survived the close would fire now, with the model already gone.
    loop.advance(1);
    EXPECT_FALSE(view->timer.isValid());
}

TEST_F(EqView, WheelEditsEndAfterASilence) {
    ASSERT_LE(in.patch({field(0, kEnabled, 1)}), 1u);
    apply();
    // The window is shown so that the timer runs: its refreshes are what end the wheel gesture.
    window->orderFront();
    ui::ScrollEvent e;
    e.location = at(view->fields[kGain]);
    e.deltaY = 10;
    e.precise = false;
    window->sendScroll(e);
    EXPECT_TRUE(view->scrolling);
    ui::RunLoop::main().advance(0.35);
    EXPECT_TRUE(view->scrolling);  // exactly 0.35 s is not yet silence
    // The next ticks after 0.35 s fall within this interval, and one of them ends the gesture.
    ui::RunLoop::main().advance(0.05);
    EXPECT_FALSE(view->scrolling);
    apply();
    // At 0 dB the gain is at 0.5 of its range of -24 to 24. Adding 10 * 0.02 = 0.2 gives 0.7,
    // which is -24 + 0.7 * 48 = 9.6 dB.
    EXPECT_NEAR(base(0, kGain), 0.2 * 48 - 0 + 0, 1e-9);  // 10 steps of 0.02 of the range
}

// Renders the editor in both themes with a lively sound and its spectrum,
// for a person to look at, and checks what the drawing says.
TEST_F(EqView, RendersBothThemes) {
    in.a->observe_subscribe(in.h, view->model->owner, 5);
    ASSERT_LE(in.patch({field(0, kEnabled, 1), field(0, kType, 3), field(0, kFrequency, 40), field(0, kSlope, 2),
                        field(1, kEnabled, 1), field(1, kFrequency, 250), field(1, kGain, -5), field(1, kQ, 1.2),
                        field(2, kEnabled, 1), field(2, kFrequency, 2500), field(2, kGain, 6), field(2, kPlacement, 3),
                        field(3, kEnabled, 1), field(3, kType, 2), field(3, kFrequency, 9000), field(3, kGain, 4),
                        field(4, kEnabled, 1), field(4, kFrequency, 5000), field(4, kGain, 3),
                        field(4, kDynamicEnabled, 1), field(4, kRange, -6)}),
              1u);
    window->orderFront();
    // A block of 4800 frames is 0.1 s at 48 kHz, which matches the clock's step below, so sound
    // and time advance together.
    std::vector<std::vector<double>> noise(2, std::vector<double>(4800));
    uint32_t seed = 1;
    for (int round = 0; round < 20; ++round) {
        // A fixed seed and 32-bit wraparound give the same noise on every run. Dividing by 2^32
        // and subtracting 0.5 centres it on zero, and the factor 0.3 keeps it within 0.15 of zero.
        for (auto& channel : noise)
            for (double& x : channel) x = 0.3 * ((seed = seed * 1664525u + 1013904223u) / 4294967296.0 - 0.5);
        in.process(noise);
        ui::RunLoop::main().advance(0.1);
    }
    view->model->selected = 2;
    // The pointer is placed on the selected band's handle, so the badges show and their texts are
    // among the drawing operations.
    view->hovering = true;
    view->hoverPoint = {view->plot().point(2500, 6).x, view->plot().point(2500, 6).y};
    view->refresh();
    for (bool light : {false, true}) {
        // The click is needed only if the view is not yet in the theme to be drawn.
        if (view->lightTheme != light) click(at(view->themeButton));
        std::vector<ui::DrawOp> ops;
        const QImage image = window->render(1, &ops);
        const std::string path =
            std::string(ZENDRI_EQ_EDITOR_TEST_OUT) + (light ? "/eq_editor_light.png" : "/eq_editor_dark.png");
        ASSERT_TRUE(image.save(QString::fromStdString(path)));
        std::vector<std::string> texts;
        for (const auto& op : ops)
            if (op.kind == ui::DrawOp::Kind::Text) texts.push_back(op.text);
        for (const char* expected : {"zendri / EQ", "1k", "+24", "Solo", "Duck peaks", "3"})
            EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
        // The background colour of the theme at a corner of the lower area.
        const QColor corner = image.pixelColor(4, 600);
        EXPECT_EQ(corner.red(), light ? 233 : 23);
    }
    EXPECT_NE(view->model->spectrum.available, 0u);

    // Below the minimum only the waiting notice is drawn.
    window->setContentSize({959, 800});
    std::vector<ui::DrawOp> ops;
    window->render(1, &ops);
    int texts = 0;
    for (const auto& op : ops)
        if (op.owner == view && op.kind == ui::DrawOp::Kind::Text) {
            ++texts;
            EXPECT_EQ(op.text.rfind("Zendri EQ \u00B7 waiting", 0), 0u);
        }
    EXPECT_EQ(texts, 1);
}

}  // namespace
}  // namespace zendri::eq::editor

namespace zendri::eq::editor {
namespace {

using test::field;

struct EqViewMore : test::Fixture {};

TEST_F(EqViewMore, BadgesStayInsideTheGraph) {
    const Plot p = view->plot();
    // NaN cannot be a real coordinate, so it can mark the axis on which the badge simply follows
    // the handle.
    struct Case {
        double frequency, gain;
        double x, y;  // expected badge origin; NaN: computed from the handle
    } cases[] = {
        {10, 0, p.left + 2, NAN},                    // left edge
        {20000, 0, p.left + p.width - 158, NAN},      // right edge: the pair ends 2 inside
        {1000, 24, NAN, p.top + 14},                  // top edge: below the handle
    };
    for (const Case& c : cases) {
        ASSERT_LE(in.patch({field(0, kEnabled, 1), field(0, kFrequency, c.frequency), field(0, kGain, c.gain)}), 1u);
        apply();
        const Rect solo = view->soloBadge(), duck = view->duckBadge();
        const Point h{p.point(c.frequency, c.gain).x, p.point(c.frequency, c.gain).y};
        EXPECT_EQ(solo.x, std::isnan(c.x) ? h.x - 78 : c.x) << c.frequency;
        // In the third case the handle is on the top edge. 34 above it would be outside the graph,
        // so the badge goes 14 below.
        EXPECT_EQ(solo.y, std::isnan(c.y) ? h.y - 34 : c.y) << c.frequency;
        EXPECT_EQ(solo.width, 58);
        // The second badge starts after the first one's width of 58 and a gap of 6.
        EXPECT_EQ(duck.x, solo.x + 64);
        EXPECT_EQ(duck.width, 92);
        EXPECT_LE(duck.maxX(), p.left + p.width - 2);
    }
    // Hovering near the handle shows them; a disabled band has none.
    view->hovering = true;
    // The last case still stands, so the handle is at 1000 Hz and +24 dB. 30 points beside it is
    // within the 36 that count as near; the second point is far from both handle and badges.
    view->hoverPoint = {p.point(1000, 24).x + 30, p.point(1000, 24).y};
    EXPECT_TRUE(view->soloBadgeShown());
    view->hoverPoint = {p.point(1000, 24).x + 300, p.point(1000, 24).y + 200};
    EXPECT_FALSE(view->soloBadgeShown());
    ASSERT_LE(in.patch({field(0, kEnabled, 0)}), 1u);
    apply();
    EXPECT_EQ(view->soloBadge().width, 0);
    EXPECT_EQ(view->duckBadge().width, 0);
}

TEST_F(EqViewMore, LatchedSoloFollowsTheSelection) {
    ASSERT_LE(in.patch({field(2, kEnabled, 1), field(4, kEnabled, 1), field(4, kFrequency, 300)}), 1u);
    apply();
    view->model->selected = 2;
    window->makeFirstResponder(view);
    key(ui::keys::kS, "s");
    apply();
    EXPECT_EQ(in.observe()->audition_slot, 2u);
    // The band menu picks band 5 (index 4): the next refresh auditions it.
    scripted.menuAnswers.push_back(4);
    // The click on the menu may take the focus from the view, and a latched solo has to survive
    // that.
    click(at(view->bandMenu));
    apply();
    EXPECT_TRUE(view->soloLatched);
    EXPECT_EQ(view->soloSlot, 4u);
    EXPECT_EQ(in.observe()->audition_slot, 4u);
    // Renewed before the runtime's five seconds run out.
    for (int i = 0; i < 8; ++i) {
        // The hold is counted in the runtime's frames and the pause between renewals on the run
        // loop's clock, so both move by a second each round. Eight rounds outlast the five
        // seconds, so without renewal the solo would have ended.
        in.settle(48000);
        ui::RunLoop::main().advance(1);
        view->refresh();
    }
    EXPECT_TRUE(view->soloLatched);
    EXPECT_NE(in.observe()->audition_owner, 0u);
    key(ui::keys::kEscape, "\x1b");
    EXPECT_FALSE(view->soloLatched);
    EXPECT_EQ(view->statusLabel->text(), "Preview stopped; applied edits remain undoable.");
}

TEST_F(EqViewMore, DuckPeaksReportsWhatItLearned) {
    ASSERT_LE(in.patch({field(0, kEnabled, 1)}), 1u);
    apply();
    // The window is not shown, so the view has asked for no analysis. The test subscribes in the
    // editor's name to get the detector's levels.
    in.a->observe_subscribe(in.h, view->model->owner, 5);
    click(at(view->duckButton));
    EXPECT_TRUE(view->wasLearning);
    EXPECT_EQ(view->statusLabel->text().rfind("Duck peaks: listening to band 1", 0), 0u);
    EXPECT_EQ(view->duckButton->title(), "Listening\u2026");
    std::vector<std::vector<double>> sine(2, std::vector<double>(2400));
    // A block is 50 ms, so at most 5 s are played, less than the 8 s that learning may take. The
    // loop stops as soon as learning ends.
    for (int block = 0; block < 100 && view->model->learning; ++block) {
        for (size_t n = 0; n < 2400; ++n)
            sine[0][n] = sine[1][n] = 0.5 * std::sin(2 * M_PI * 1000 * double(block * 2400 + n) / 48000);
        in.process(sine);
        view->refresh();
    }
    // Extra rounds give the learned settings time to be applied and the gesture time to close; the
    // view reports only then.
    apply(5);
    EXPECT_FALSE(view->wasLearning);
    EXPECT_EQ(view->statusLabel->text(),
              "Duck peaks set on band 1: cuts up to 3 dB when it goes above -13.0 dBFS. Change Range for more or less.");
    // A band that is off cannot duck.
    ASSERT_LE(in.patch({field(0, kEnabled, 0)}), 1u);
    apply();
    // Called directly because the button is disabled for a band that is off.
    view->duckPeaks();
    EXPECT_EQ(view->statusLabel->text(), "Enable a band first.");
}

TEST_F(EqViewMore, WaitingForAudioGivesWayAndAClosedViewDrawsOnlyItsBackground) {
    // This text is a placeholder that refresh replaces with the model's status, here one set by
    // hand.
    view->message = "Waiting for audio";
    view->model->status = ZEQ_STATUS_STALE;
    view->refresh();
    EXPECT_EQ(view->statusLabel->text(), "State changed. Try again.");

    // Nothing new: the controls are not touched and nothing is redrawn.
    window->display();
    view->refresh();
    EXPECT_TRUE(window->dirtyRect().isEmpty());

    view->shutdown();
    EXPECT_TRUE(view->closed);
    EXPECT_TRUE(view->emptyHint->isHidden());
    EXPECT_FALSE(view->undoButton->isEnabled());
    std::vector<ui::DrawOp> ops;
    window->render(1, &ops);
    size_t mine = 0;
    for (const auto& op : ops)
        if (op.owner == view && op.kind != ui::DrawOp::Kind::Clip) ++mine;
    EXPECT_EQ(mine, 1u);
    view->refresh();  // ignored once closed
    // shutdown disabled the button and dropped its action, so the theme stays dark.
    click(at(view->themeButton));
    EXPECT_FALSE(view->lightTheme);
}

}  // namespace
}  // namespace zendri::eq::editor
