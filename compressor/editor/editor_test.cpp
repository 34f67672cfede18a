// The compressor editor's root view: construction and layout, rendering in
// both themes and scaled, visibility and the refresh timer, teardown.
#include "compressor/editor/editor.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstring>

#include "compressor/editor/test_support.h"
#include "compressor/editor/theme.h"
#include "compressor/format_core.h"
#include "compressor/presets.h"
#include "platform/ui/services.h"

namespace zendri::compressor::editor {
namespace {

using test::Hosted;
using test::Recorder;

// A frame with sound in the history, a sidechain and a preview: every status
// line has something to say.
Frame busy_frame() {
  // The numbers agree with each other: the history is what a compressor with this threshold and
  // ratio would roughly draw, leaving out the knee.
  Frame f = Frame::initial();
  f.sound.values[param::threshold_db - 1] = -24;
  f.sound.values[param::ratio - 1] = 4;
  f.sound.values[param::knee_db - 1] = 6;
  f.sound.latency = 96;
  f.sound.configuration.applied.lookahead_ms = 2;
  f.sound.meters.end_sample = 48000 * 7;
  const std::uint32_t n = kHistoryPoints;
  for (std::uint32_t i = 0; i < n; ++i) {
    HistoryPoint& p = f.history.points[i];
    p.epoch = 1;
    // Points lie 1600 samples apart, a thirtieth of a second at 48 kHz, so the first one ends at
    // 49600.
    p.end = 48000 + 1600 * std::uint64_t(i + 1);
    p.rate = 48000;
    const double phase = double(i) / 12;
    p.input = 0.3 + 0.25 * std::sin(phase);
    // The part above -24 dB times 0.75, which is 1 - 1/4 for a ratio of 4. An input of 0.3 is
    // about -10.5 dB, 13.5 over, giving about 10.2 dB of reduction. The quietest input, 0.05, is
    // about -26 dB and is held at 0.
    p.reduction = std::max(0.0, 20 * std::log10(p.input) + 24) * 0.75;
    // Applies the reduction as a gain, so an input of 0.3 leaves at about 0.093.
    p.output = p.input * std::pow(10, -p.reduction / 20);
  }
  f.history.count = n;
  std::strcpy(f.preset, std::string(factory_presets()[2].id).c_str());
  return f;
}

TEST(EditorLayout, ControlsSitWhereTheFixedLayoutPutsThem) {
  // Declared before the host so that it outlives the editor, which still sends a command while it
  // is being destroyed. The other tests keep the same order.
  Recorder endpoint;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  EXPECT_EQ(e.panel()->frame(), (ui::Rect{0, 0, 1040, 800}));
  EXPECT_EQ(e.themeMenu()->frame(), (ui::Rect{911, 25, 106, 28}));
  // Index 1 is the dark theme, so a new editor starts dark here.
  EXPECT_EQ(e.themeMenu()->selectedIndex(), 1);
  EXPECT_EQ(e.historyPlot()->frame(), (ui::Rect{24, 139, 642, 237}));
  EXPECT_EQ(e.curvePlot()->frame(), (ui::Rect{682, 139, 334, 237}));
  EXPECT_EQ(e.monitorSegments()->frame(), (ui::Rect{708, 746, 308, 29}));
  EXPECT_EQ(e.lookaheadField()->accessibility().label, "Lookahead in milliseconds");
  EXPECT_EQ(e.panel()->viewWithTag(tag::undo)->frame(), (ui::Rect{821, 695, 94, 30}));
  EXPECT_EQ(e.panel()->viewWithTag(tag::save_as)->toolTip(),
            "Save your current sound as a .zcmp preset file to use again later.");
  EXPECT_EQ(e.returnButton()->toolTip(), "Restore the sound before browsing presets");
  EXPECT_EQ(e.returnButton()->accessibility().help, "Restore the exact sound you had before browsing presets.");

  // Main: 8 cells of 248 points in 4 columns; each cell has 4 views.
  ASSERT_EQ(e.entries().size(), 8u);
  EXPECT_EQ(e.controlArea()->subviews().size(), 32u);
  // Ratio is the second cell, so it starts at 248, and its field is 64 narrower than the cell. The
  // advanced page below keeps the same 64.
  EXPECT_EQ(e.entries().at(param::ratio)->frame(), (ui::Rect{248, 23, 184, 29}));
  // Knee is the fifth cell and so opens the second row: 94 is the row height, and the slider sits
  // 59 below the top of its cell.
  EXPECT_EQ(e.sliders().at(param::knee_db)->frame(), (ui::Rect{0, 94 + 59, 224, 21}));
  EXPECT_EQ(e.entries().at(param::mix)->accessibility().label, "Mix in percent");
  // Advanced twice: one set of 10 cells of 198.4 points in 5 columns.
  e.pageSegments()->setSelectedSegment(1);
  e.action(*e.pageSegments());
  // The second call asks for the page already shown. If the old views were not removed, or the
  // page were added again, the count below would be above 10 cells of 4 views.
  e.action(*e.pageSegments());
  EXPECT_TRUE(e.advanced());
  EXPECT_EQ(e.controlArea()->subviews().size(), 40u);
  EXPECT_DOUBLE_EQ(e.sliders().at(param::hold_ms)->frame().x, 198.4);
  EXPECT_DOUBLE_EQ(e.entries().at(param::auto_release)->frame().width, 198.4 - 64);
  EXPECT_TRUE(endpoint.sent.empty());  // page and theme switches send nothing
}

TEST(EditorLayout, TabCyclesTheKeyLoopAndWraps) {
  Recorder endpoint;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  const auto& loop = e.keyLoop();
  // The 16 is a field and a slider for each of the 8 main parameters. They follow the first 8
  // views, which is why the threshold field is at index 8 and its slider at 9.
  ASSERT_EQ(loop.size(), 8 + 16 + 2 + 5 + 1u);
  EXPECT_EQ(loop.front(), e.themeMenu());
  EXPECT_EQ(loop.back(), e.monitorSegments());
  EXPECT_EQ(loop[8], e.entries().at(param::threshold_db));
  EXPECT_EQ(loop[9], e.sliders().at(param::threshold_db));
  // Starting from the last view makes the very next Tab test the wrap to the front, and Shift-Tab
  // the wrap back.
  ASSERT_TRUE(h.window.makeFirstResponder(e.monitorSegments()));
  h.key(ui::keys::kTab);
  EXPECT_EQ(h.window.firstResponder(), e.themeMenu());
  h.key(ui::keys::kTab, {}, ui::kShift);
  EXPECT_EQ(h.window.firstResponder(), e.monitorSegments());
  h.key(ui::keys::kTab);
  h.key(ui::keys::kTab);  // Return and Keep are disabled without a preview: skipped
  EXPECT_EQ(h.window.firstResponder(), e.presetMenu());
  h.key(ui::keys::kTab);
  EXPECT_EQ(h.window.firstResponder(), e.comparisonSegments());
}

TEST(EditorRender, BothThemesAndTheLayoutScaledByOneAndAHalf) {
  Recorder endpoint;
  // Set before the editors are built, so that both show this frame from their first refresh.
  endpoint.frame = busy_frame();
  Hosted h(endpoint);
  // 1560 x 1200 is 1040 x 800 times 1.5 in both directions, so the layout scales without changing
  // shape.
  Hosted big(endpoint, 1560, 1200);
  const std::string out = test::output_folder();
  h.editor->capture(out + "/editor_dark.png");
  QImage captured(QString::fromStdString(out + "/editor_dark.png"));
  EXPECT_EQ(captured.width(), 1040);
  EXPECT_EQ(h.editor->panel()->superview(), h.window.contentView());  // given back after the capture
  // The failure line is reached only if nothing was thrown. The message is compared exactly, so
  // rewording it in capture() breaks this test.
  try {
    h.editor->capture(out + "/no such folder/x.png");
    ADD_FAILURE() << "a capture into a missing folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot write prototype capture");
  }
  // Both dark images must be taken before the theme switch below, as the light image comes from
  // the same window.
  QImage dark = h.window.render(1);
  QImage scaled = big.window.render(1);
  scaled.save(QString::fromStdString(out + "/editor_dark_1560.png"));
  // Selecting an item only moves the selection; the action call is what applies the theme.
  h.editor->themeMenu()->selectItem(0);
  h.editor->action(*h.editor->themeMenu());
  QImage light = h.window.render(1);
  light.save(QString::fromStdString(out + "/editor_light.png"));

  // The page background between the cards, the card behind the parameters,
  // and the header's gradient at its top.
  EXPECT_TRUE(test::near(test::pixel(dark, 6, 500), palette::page().dark));
  EXPECT_TRUE(test::near(test::pixel(light, 6, 500), palette::page().light));
  // x = 1020 lies just right of the plots and the monitor segments, which end at 1016, so only the
  // card's own colour is there.
  EXPECT_TRUE(test::near(test::pixel(dark, 1020, 600), palette::card().dark));
  EXPECT_TRUE(test::near(test::pixel(light, 1020, 600), palette::card().light));
  // The scaled layout shows the same pixels at 1.5 times the position.
  int same = 0, probes = 0;
  // 28 columns by 28 rows give 784 probes. The integer limit below is 705, so at least 706 must
  // match.
  for (double x = 5; x < 1040; x += 37)
    for (double y = 5; y < 800; y += 29) {
      ++probes;
      same += test::near(test::pixel(dark, x, y), test::pixel(scaled, x * 1.5, y * 1.5), 12.0 / 255);
    }
  EXPECT_GT(same, probes * 9 / 10);  // antialiased edges and text may differ
  EXPECT_EQ(h.editor->panel()->bounds(), (ui::Rect{0, 0, 1040, 800}));
  EXPECT_EQ(big.editor->panel()->frame(), (ui::Rect{0, 0, 1560, 1200}));
  // A click at 1.5 times a control's position reaches it.
  const ui::Point ab = h.centre(big.editor->comparisonSegments());
  EXPECT_EQ(big.window.contentView()->hitTest(ab), big.editor->comparisonSegments());
}

// ---- refresh

TEST(EditorRefresh, PendingDisablesEditingAndTheLookaheadShowsTheRequest) {
  Recorder endpoint;
  // The two values differ so that the text shows which of them the field was filled from.
  endpoint.frame.sound.configuration.requested.lookahead_ms = 3.5;
  endpoint.frame.sound.configuration.applied.lookahead_ms = 1;
  // Undo has to be enabled at first, so that its being disabled later can only come from pending.
  endpoint.frame.can_undo = true;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  EXPECT_EQ(e.lookaheadField()->text(), "1");
  ui::View* undo = e.panel()->viewWithTag(tag::undo);
  EXPECT_TRUE(static_cast<ui::Control*>(undo)->isEnabled());
  endpoint.frame.pending = true;
  e.refresh();
  // The controls that must lock while a change is pending. The monitor segments are not among them
  // because updateControls() never disables them.
  std::vector<ui::Control*> editing{e.presetMenu(), e.comparisonSegments(), e.copyButton(), e.bypassBox(),
                                    e.sourceMenu(), e.lookaheadField(), static_cast<ui::Control*>(undo)};
  for (auto& [id, field] : e.entries()) editing.push_back(field);
  for (auto& [id, slider] : e.sliders()) editing.push_back(slider);
  for (ui::Control* c : editing) EXPECT_FALSE(c->isEnabled()) << c->tag();
  // Checked apart from the list: without a preview Return is off before and after, while the list
  // must come back enabled.
  EXPECT_FALSE(e.returnButton()->isEnabled());
  EXPECT_EQ(e.lookaheadField()->text(), "3.5");
  EXPECT_EQ(e.receiptLabel()->text(), "Waiting for audio / host · Working sound · No audio received");
  endpoint.frame.pending = false;
  e.refresh();
  // The same list again, so a control that locks but never unlocks fails here.
  for (ui::Control* c : editing) EXPECT_TRUE(c->isEnabled()) << c->tag();
  EXPECT_EQ(e.lookaheadField()->text(), "1");
}

TEST(EditorRefresh, PreviewSlotsCustomAndTheStatusLines) {
  Recorder endpoint;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  const auto presets = factory_presets();
  // A preset's menu tag is its index in factory_presets(), so naming preset 5 must select the item
  // with tag 5.
  std::strcpy(endpoint.frame.preset, std::string(presets[5].id).c_str());
  endpoint.frame.preview = true;
  e.refresh();
  EXPECT_EQ(e.presetMenu()->selectedItem()->tag, 5);
  EXPECT_EQ(e.presetMenu()->toolTip(), std::string(presets[5].description) +
                                           " Choosing a preset previews it. Keep accepts it; Return restores your previous sound.");
  EXPECT_TRUE(e.returnButton()->isEnabled());
  EXPECT_TRUE(e.keepButton()->isEnabled());
  EXPECT_FALSE(e.comparisonSegments()->isEnabled());
  EXPECT_FALSE(e.copyButton()->isEnabled());
  // Kept: a dirty working sound is "Custom" even though a preset is named.
  endpoint.frame.preview = false;
  endpoint.frame.dirty = true;
  endpoint.frame.slot = 1;
  e.refresh();
  EXPECT_EQ(e.presetMenu()->selectedItem()->title, "Custom");
  EXPECT_FALSE(e.returnButton()->isEnabled());
  EXPECT_TRUE(e.copyButton()->isEnabled());
  EXPECT_EQ(e.comparisonSegments()->selectedSegment(), 1);
  EXPECT_EQ(e.copyButton()->title(), "B → A");
  EXPECT_EQ(e.receiptLabel()->text(), "Applied · Working sound * · No audio received");

  // An external source is chosen while no key input is connected yet, so the label must give the
  // warning. The connection follows in the next frame.
  endpoint.frame.sound.values[param::source - 1] = 1;
  endpoint.frame.sound.configuration.status = ConfigurationSnapshot::kWaiting;
  endpoint.frame.sound.latency = 96;
  endpoint.frame.sound.monitor = kMonitorDelta;
  e.refresh();
  EXPECT_EQ(e.sourceMenu()->selectedIndex(), 1);
  EXPECT_EQ(e.sidechainLabel()->text(),
            "External requested · no key input connected\nRoute a source in your host; detector receives silence.");
  EXPECT_EQ(e.latencyLabel()->text(), "Pending host restart\nApplied 96 samples");
  EXPECT_EQ(e.monitorSegments()->selectedSegment(), 2);
  EXPECT_EQ(e.monitorSegments()->selectedBezel().dark, palette::monitor_active().dark);
  endpoint.frame.sound.routing.connected = true;
  endpoint.frame.sound.configuration.status = ConfigurationSnapshot::kApplied;
  endpoint.frame.sound.configuration.applied.main.sample_rate = 44100;
  // Back to normal with the segment changing as well; the highlight has to return to the accent
  // colour and not stay in the warning one.
  endpoint.frame.sound.monitor = kMonitorNormal;
  e.refresh();
  EXPECT_EQ(e.sidechainLabel()->text(), "External detector · key input connected\nThe host owns sidechain routing.");
  EXPECT_EQ(e.latencyLabel()->text(), "96 samples @ 44.1 kHz");
  EXPECT_EQ(e.monitorSegments()->selectedBezel().dark, palette::accent().dark);

  // The sidechain filters read "Off" at 0; fractions read in percent.
  e.pageSegments()->setSelectedSegment(1);
  e.action(*e.pageSegments());
  endpoint.frame.sound.values[param::highpass_hz - 1] = 0;
  endpoint.frame.sound.values[param::lowpass_hz - 1] = 12000;
  endpoint.frame.sound.values[param::stereo_link - 1] = 0.25;
  e.refresh();
  EXPECT_EQ(e.entries().at(param::highpass_hz)->text(), "Off");
  EXPECT_EQ(e.entries().at(param::lowpass_hz)->text(), "1.2e+04");
  EXPECT_EQ(e.entries().at(param::stereo_link)->text(), "25");
}

TEST(EditorRefresh, AHistoryOnlyChangeTouchesNoControlAndAFailedReadNothing) {
  Recorder endpoint;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  e.receiptLabel()->setText("marker");  // rewritten only when the controls update
  endpoint.frame = busy_frame();
  // This line and the next four undo what busy_frame() changed outside the history, so that the
  // history is the only news in the frame.
  endpoint.frame.sound.values = defaults();
  std::memset(endpoint.frame.preset, 0, sizeof endpoint.frame.preset);
  endpoint.frame.sound.latency = 0;
  endpoint.frame.sound.meters.end_sample = 0;
  endpoint.frame.sound.configuration.applied.lookahead_ms = 0;
  e.refresh();
  EXPECT_EQ(e.receiptLabel()->text(), "marker");
  EXPECT_EQ(e.historyPlot()->mode, HistoryDisplay::kLive);
  EXPECT_EQ(e.historyPlot()->samples.count, kHistoryPoints);
  // A search that may only match at position 0, which makes it a test for the beginning of the
  // text.
  EXPECT_EQ(e.historyPlot()->accessibilityValue().rfind("Input ", 0), 0u);
  endpoint.readable = false;
  // The change is real but cannot be read. If refresh() used a frame after a failed read, the slot
  // below would be 1.
  endpoint.frame.slot = 1;
  e.refresh();
  EXPECT_EQ(e.state().slot, 0u);
  endpoint.readable = true;
  // Nothing changes in the frame except that it can now be read, so the slot change held back
  // above arrives and rewrites the marker.
  e.refresh();
  EXPECT_NE(e.receiptLabel()->text(), "marker");
  EXPECT_EQ(e.copyButton()->title(), "B → A");
  // Only the result differs from the last frame. The message must appear even though no control is
  // updated.
  endpoint.frame.result = 3;
  e.refresh();
  EXPECT_EQ(e.errorLabel()->text(), "Change rejected by the runtime. Applied controls show the current sound.");
}

// ---- actions

Command last_command(const Recorder& r) { return r.sent.empty() ? Command::of(999) : r.sent.back(); }

TEST(EditorActions, TypedValuesSlidersAndSwitchesBecomeOneCommandEach) {
  Recorder endpoint;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  ZCVstValueField* mix = e.entries().at(param::mix);
  // With and without the sign: both spellings have to send the fraction 0.5.
  for (const std::string typed : {"50", "50 %"}) {
    h.edit(mix);
    ASSERT_TRUE(mix->isEditing());
    h.type(typed);
    h.key(ui::keys::kReturn);
    const Command c = last_command(endpoint);
    EXPECT_EQ(c.kind, Command::kEdit) << typed;
    EXPECT_EQ(c.edit_count, 1u);
    EXPECT_EQ(c.edits[0].parameter, param::mix);
    EXPECT_DOUBLE_EQ(c.edits[0].value, 0.5) << typed;
  }
  // The test puts the accepted value into the frame itself, and the field then has to show it as
  // percent.
  endpoint.frame.sound.values[param::mix - 1] = 0.5;
  e.refresh();
  EXPECT_EQ(mix->text(), "50");

  const std::size_t sent = endpoint.sent.size();
  h.edit(e.entries().at(param::ratio));
  h.type("lots");
  // Tab both commits the text and moves on to the next view in the key loop, which is the ratio
  // slider checked below.
  h.key(ui::keys::kTab);  // commits, and is refused before anything is sent
  EXPECT_EQ(endpoint.sent.size(), sent);
  EXPECT_EQ(e.errorLabel()->text(),
            "Edit rejected (1). Check the range, or resolve the pending configuration / preset preview.");
  EXPECT_EQ(e.entries().at(param::ratio)->text(), "2");  // the refresh rewrote it
  EXPECT_EQ(h.window.firstResponder(), e.sliders().at(param::ratio));

  // End moves the slider to its top, and the position is converted back to the parameter's
  // maximum. The accepted command also clears the earlier error line.
  h.key(ui::keys::kEnd);  // the focused slider
  Command c = last_command(endpoint);
  EXPECT_EQ(c.edits[0].parameter, param::ratio);
  EXPECT_EQ(c.edits[0].value, descriptor(param::ratio)->maximum);
  EXPECT_EQ(e.errorLabel()->text(), "");

  h.click(e.bypassBox());
  c = last_command(endpoint);
  EXPECT_EQ(c.edits[0].parameter, param::bypass);
  EXPECT_EQ(c.edits[0].value, 1.0);
  h.click(h.centre(e.monitorSegments()));  // the middle segment: Sidechain
  c = last_command(endpoint);
  EXPECT_EQ(c.kind, Command::kMonitor);
  EXPECT_EQ(c.index, 1u);
  const ui::Point ab = h.centre(e.comparisonSegments());
  // The control has two segments, so 20 points right of the centre is inside the second one.
  h.click(ui::Point{ab.x + 20, ab.y});  // segment B
  c = last_command(endpoint);
  EXPECT_EQ(c.kind, Command::kSelectSlot);
  EXPECT_EQ(c.index, 1u);

  h.edit(e.lookaheadField());
  h.type("2.5");
  h.key(ui::keys::kReturn);
  c = last_command(endpoint);
  EXPECT_EQ(c.kind, Command::kLookahead);
  EXPECT_EQ(c.lookahead_ms, 2.5);
  const std::size_t before = endpoint.sent.size();
  h.edit(e.lookaheadField());
  h.type("2.5ms");
  h.key(ui::keys::kReturn);
  EXPECT_EQ(endpoint.sent.size(), before);  // one number and nothing after it

  // The endpoint now refuses, yet the command is still recorded, so both what was sent and the
  // message for the refusal can be checked.
  endpoint.answer = 4;
  e.graphThreshold(-12);
  c = last_command(endpoint);
  EXPECT_EQ(c.edits[0].parameter, param::threshold_db);
  EXPECT_EQ(c.edits[0].value, -12);
  EXPECT_EQ(e.errorLabel()->text(),
            "Edit rejected (4). Check the range, or resolve the pending configuration / preset preview.");
  endpoint.answer = 5;  // still in flight: not a rejection
  h.click(e.keepButton());  // disabled without a preview: nothing
  // The last command is still the threshold edit from above, which shows that the click on Keep
  // sent nothing.
  EXPECT_EQ(last_command(endpoint).kind, Command::kEdit);
  ui::Label stray("x");
  // A tag outside the parameter ids that matches no case, so action() answers with code 2 and
  // sends nothing.
  stray.setTag(300);
  e.action(stray);
  EXPECT_EQ(e.errorLabel()->text(),
            "Edit rejected (2). Check the range, or resolve the pending configuration / preset preview.");
  // Looks back over the whole test: no gesture may have packed more than one edit into a command.
  for (const Command& sent : endpoint.sent) {
    EXPECT_EQ(sent.version, 1u);
    EXPECT_LE(sent.edit_count, 1u);
  }
}

TEST(EditorActions, PresetStepsWrapAndSkipHeadersSeparatorsAndCustom) {
  Recorder endpoint;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  const auto count = static_cast<std::int64_t>(factory_presets().size());
  // Stepping follows the menu, not the preset index, so the expected neighbours are taken from the
  // menu itself.
  std::vector<std::int64_t> order;  // presets in menu order: grouped by category
  for (const ui::MenuItem& it : e.presetMenu()->menu().items)
    if (!it.separator && !it.header && it.tag >= 0 && it.tag < count) order.push_back(it.tag);
  // Each preset must appear in the menu as a selectable item; a missing or repeated one would
  // change the size.
  ASSERT_EQ(order.size(), std::size_t(count));
  ui::View* previous = e.panel()->viewWithTag(tag::previous);
  ui::View* next = e.panel()->viewWithTag(tag::next);
  // Starts on the last preset in the menu. Next has to pass the separator, "Custom" and the first
  // header before it reaches the first preset.
  std::strcpy(endpoint.frame.preset, std::string(factory_presets()[std::size_t(order.back())].id).c_str());
  e.refresh();
  h.click(next);
  EXPECT_EQ(last_command(endpoint).kind, Command::kPreviewPreset);
  EXPECT_EQ(last_command(endpoint).index, order.front());
  std::strcpy(endpoint.frame.preset, std::string(factory_presets()[std::size_t(order.front())].id).c_str());
  e.refresh();
  h.click(previous);
  EXPECT_EQ(last_command(endpoint).index, order.back());
  // A step in the middle of the menu, where nothing wraps.
  std::strcpy(endpoint.frame.preset, std::string(factory_presets()[std::size_t(order[1])].id).c_str());
  e.refresh();
  h.click(next);
  EXPECT_EQ(last_command(endpoint).index, order[2]);
  // Choosing from the menu previews; "Custom" cannot be chosen.
  ui::ScriptedServices services;
  // The services object is a local of this test, so the pointer must be set back to null before
  // the scope ends.
  ui::setServices(&services);
  // The scripted menu is answered with a position, so the position of the preset with tag 3 is
  // looked up first.
  const int third = [&] {
    for (int i = 0; i < e.presetMenu()->itemCount(); ++i)
      if (e.presetMenu()->menu().items[std::size_t(i)].tag == 3 && !e.presetMenu()->menu().items[std::size_t(i)].header) return i;
    return -1;
  }();
  services.menuAnswers = {third};
  h.click(e.presetMenu());
  EXPECT_EQ(last_command(endpoint).index, 3u);
  // A dirty sound outside a preview selects "Custom". Its tag equals the number of presets, so
  // choosePreset() refuses it with code 1.
  endpoint.frame.dirty = true;
  e.refresh();
  const std::size_t sent = endpoint.sent.size();
  e.action(*e.presetMenu());  // "Custom" is selected: nothing to preview
  EXPECT_EQ(endpoint.sent.size(), sent);
  ui::setServices(nullptr);
  // The menu: category headers, separators between them, "Custom" last.
  const ui::Menu& menu = e.presetMenu()->menu();
  EXPECT_TRUE(menu.items.front().header);
  // With -1 a header can match neither a preset nor the "Custom" tag when an item is looked up.
  EXPECT_EQ(menu.items.front().tag, -1);
  EXPECT_EQ(menu.items.back().title, "Custom");
  EXPECT_FALSE(menu.items.back().enabled);
  EXPECT_TRUE(menu.items[menu.items.size() - 2].separator);
}

TEST(EditorActions, FilePanelsUndoRedoAndTheirKeys) {
  Recorder endpoint;
  endpoint.frame.can_undo = true;
  Hosted h(endpoint);
  ZCVstEditor& e = *h.editor;
  ui::ScriptedServices services;
  ui::setServices(&services);
  const std::string path = test::output_folder() + "/mine.zcmp";
  // One answer for each panel, in the order they open: a chosen file for Save As, a cancel for
  // Import, and for Export a path of 1105 characters, too long for the command.
  services.panelAnswers = {{true, {path}}, {false, {}}, {true, {std::string(1100, 'x') + ".zcmp"}}};
  e.errorLabel()->setText("kept");
  h.key(ui::keys::kS, "s", ui::kCommand | ui::kShift);  // Save As
  ASSERT_EQ(services.panels.size(), 1u);
  EXPECT_TRUE(services.panels[0].save);
  EXPECT_EQ(services.panels[0].nameField, "My Compressor.zcmp");
  EXPECT_EQ(last_command(endpoint).kind, Command::kSaveFile);
  EXPECT_STREQ(last_command(endpoint).path, path.c_str());
  // The accepted save cleared the line, so it is filled again to show that a cancelled panel
  // leaves it alone.
  e.errorLabel()->setText("kept");
  h.click(e.panel()->viewWithTag(tag::import_file));  // cancelled: nothing sent, the line stays
  EXPECT_FALSE(services.panels[1].save);
  EXPECT_EQ(last_command(endpoint).kind, Command::kSaveFile);
  EXPECT_EQ(e.errorLabel()->text(), "kept");
  h.click(e.panel()->viewWithTag(tag::export_file));  // a path too long for the command
  // Still the save from the first panel: neither the cancelled import nor the overlong export path
  // sent a command.
  EXPECT_EQ(last_command(endpoint).kind, Command::kSaveFile);
  EXPECT_EQ(e.errorLabel()->text(),
            "Edit rejected (4). Check the range, or resolve the pending configuration / preset preview.");
  ui::setServices(nullptr);

  h.key(ui::keys::kZ, "z", ui::kCommand);
  EXPECT_EQ(last_command(endpoint).kind, Command::kUndo);
  h.key(ui::keys::kZ, "z", ui::kCommand | ui::kShift);
  EXPECT_EQ(last_command(endpoint).kind, Command::kRedo);
  endpoint.frame.preview = true;  // no editor undo during a preview
  e.refresh();
  const std::size_t sent = endpoint.sent.size();
  // can_undo is still set, so the preview alone must stop the shortcut.
  h.key(ui::keys::kZ, "z", ui::kCommand);
  EXPECT_EQ(endpoint.sent.size(), sent);
}

// ---- visibility and teardown

TEST(EditorVisibility, TheTimerRunsOnlyWhileShownInAVisibleUnoccludedWindow) {
  Recorder endpoint;
  // Time moves only through advance(), so the number of ticks does not depend on how fast the test
  // runs.
  ui::RunLoop::main().useManualClock();
  ui::Window window({1040, 800});
  // Timers are compared with this starting count. live_editors is compared with exact numbers, so
  // an editor left alive by another test would fail this one.
  const std::uint32_t timers = metrics().running_timers;
  ZCVstEditor* e = create(endpoint);
  EXPECT_EQ(metrics().live_editors, 1u);
  EXPECT_FALSE(attach(e, nullptr));
  EXPECT_FALSE(attach(nullptr, window.contentView()));
  ui::View other;
  // Attached to a plain view first, so that the second attach has to take the panel out of its old
  // parent.
  ASSERT_TRUE(attach(e, &other));
  ASSERT_TRUE(attach(e, window.contentView()));  // moves to the new parent
  EXPECT_TRUE(other.subviews().empty());
  EXPECT_EQ(e->panel()->superview(), window.contentView());
  window.orderFront();
  // Covered before the editor is shown: the panel then counts as shown, but nobody can see it, so
  // no timer may run.
  window.setOccluded(true);
  visible(e, true);
  EXPECT_FALSE(e->panel()->isHidden());
  EXPECT_FALSE(e->timerRunning());
  const int reads = endpoint.reads;
  window.setOccluded(false);  // the first change that makes it visible starts the timer and refreshes
  EXPECT_TRUE(e->timerRunning());
  EXPECT_EQ(metrics().running_timers, timers + 1);
  EXPECT_EQ(endpoint.reads, reads + 1);
  ui::RunLoop::main().advance(1.0);
  // One refresh when the window was uncovered plus 30 ticks make 31; the tolerance of 1 allows for
  // a tick on the edge of the second.
  EXPECT_NEAR(endpoint.reads, reads + 31, 1);  // 30 a second
  window.orderOut();
  EXPECT_FALSE(e->timerRunning());
  window.orderFront();
  EXPECT_TRUE(e->timerRunning());
  // Hides the panel directly, without going through visible(), and the timer must still stop.
  e->panel()->setHidden(true);
  EXPECT_FALSE(e->timerRunning());
  // Shown again so that the stop checked below belongs to detach() and not to the hiding above.
  visible(e, true);
  detach(e);
  EXPECT_FALSE(e->timerRunning());
  EXPECT_TRUE(window.contentView()->subviews().empty());
  EXPECT_EQ(metrics().running_timers, timers);
  destroy(e);
  EXPECT_EQ(metrics().live_editors, 0u);
  // Destroying the editor sends a last command, so the endpoint must still exist at that point.
  EXPECT_EQ(last_command(endpoint).kind, Command::kCloseMonitor);
  // The four free functions accept a null editor; here it is enough that none of them crashes.
  detach(nullptr);
  visible(nullptr, true);
  resize(nullptr, 1, 1);
  destroy(nullptr);
}

TEST(EditorVisibility, ClosingWhileTypingSendsTheEditBeforeClosingTheMonitor) {
  Recorder endpoint;
  // Held by pointer so that the test can destroy the host halfway and still look at the endpoint
  // afterwards.
  auto h = std::make_unique<Hosted>(endpoint);
  h->edit(h->editor->entries().at(param::threshold_db));
  h->type("-30");
  // Typing alone sends nothing to rely on, so commands are counted from here and the text is still
  // uncommitted when the host goes away.
  const std::size_t before = endpoint.sent.size();
  h.reset();
  // Exactly two commands, in this order: the open edit is committed first, and the monitor is
  // closed last.
  ASSERT_EQ(endpoint.sent.size(), before + 2);
  EXPECT_EQ(endpoint.sent[before].kind, Command::kEdit);
  EXPECT_EQ(endpoint.sent[before].edits[0].value, -30);
  EXPECT_EQ(endpoint.sent[before + 1].kind, Command::kCloseMonitor);
}

// ---- over the real control model and runtime

struct Audio {
  // The real core takes the place of the recorder, so commands go through the control model and
  // the runtime, and frames come back from them.
  format::Core core;
  std::vector<float> in[2], out[2];
  AudioBlock block;
  // Prepares, activates and starts the core in that order, each step having to succeed. The block
  // keeps raw pointers into the vectors, so these must not be resized later, and a copied Audio
  // would still point into the original's buffers.
  Audio() {
    EXPECT_EQ(core.prepare(48000, 256, {2, 2}), 0);
    EXPECT_EQ(core.activate(), 0);
    EXPECT_EQ(core.start(), 0);
    for (int c = 0; c < 2; ++c) {
      in[c].assign(256, 0.0f);
      // A sine at half of full scale, so the compressor has real sound to work on.
      for (std::size_t i = 0; i < 256; ++i) in[c][i] = 0.5f * float(std::sin(0.05 * double(i)));
      out[c].assign(256, 0.0f);
      block.inputs[c] = in[c].data();
      block.outputs[c] = out[c].data();
    }
    block.frames = 256;
  }
  // Stands in for the audio thread, 1024 samples by default. A failed assertion leaves only this
  // function, so the calling test carries on.
  void play(int blocks = 4) {
    for (int b = 0; b < blocks; ++b) ASSERT_EQ(core.process(block, {}, 0, 0), 0);
  }
};

TEST(EditorOverTheModel, EditsPreviewKeepAndABReachTheSoundAndComeBack) {
  // Declared before the host because the endpoint belongs to this core and must outlive the editor
  // that uses it.
  Audio audio;
  Hosted h(audio.core.endpoint());
  ZCVstEditor& e = *h.editor;
  h.edit(e.entries().at(param::ratio));
  h.type("4");
  h.key(ui::keys::kReturn);
  EXPECT_TRUE(e.state().pending);  // the audio thread has not taken it yet
  EXPECT_FALSE(e.entries().at(param::ratio)->isEnabled());
  // The pattern for the rest of the test: play so that the audio side takes the change, then
  // advance one tick so that the editor reads the result.
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);  // the next tick
  EXPECT_FALSE(e.state().pending);
  EXPECT_EQ(e.state().sound.values[param::ratio - 1], 4);
  EXPECT_EQ(e.entries().at(param::ratio)->text(), "4");
  EXPECT_EQ(e.curvePlot()->values[param::ratio - 1], 4);
  EXPECT_TRUE(e.state().dirty);
  EXPECT_EQ(e.presetMenu()->selectedItem()->title, "Custom");

  // The threshold dragged on the curve.
  const ui::Rect curve = e.curvePlot()->convertRectToWindow(e.curvePlot()->bounds());
  // The left edge of the grid stands for -60 dB, so releasing the drag there must set the
  // threshold to exactly that.
  const double gridLeft = curve.x + 40;  // the plot is drawn 1:1 at 1040 x 800
  h.window.sendMouse({ui::MouseEvent::Type::Down, {curve.midX(), curve.midY()}, 1, 0});
  h.window.sendMouse({ui::MouseEvent::Type::Up, {gridLeft, curve.midY()}, 1, 0});
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  EXPECT_EQ(e.state().sound.values[param::threshold_db - 1], -60);

  // Preview the next preset, then Keep it.
  h.click(e.panel()->viewWithTag(tag::next));
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  ASSERT_TRUE(e.state().preview);
  EXPECT_TRUE(e.keepButton()->isEnabled());
  EXPECT_FALSE(e.copyButton()->isEnabled());
  // Copied into a string now, because the next refresh replaces the whole state.
  const std::string previewed = e.state().preset;
  h.click(e.keepButton());
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  EXPECT_FALSE(e.state().preview);
  EXPECT_EQ(std::string(e.state().preset), previewed);
  // Keeping the preset also ends the "Custom" state: the menu shows the preset's own name again.
  EXPECT_EQ(e.presetMenu()->selectedItem()->title, factory_presets()[e.presetMenu()->selectedItem()->tag].name);

  // A to B: B is a copy; editing B leaves A as it was.
  const Values a = e.state().sound.values;
  h.click(e.copyButton());
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  const ui::Point ab = h.centre(e.comparisonSegments());
  h.click(ui::Point{ab.x + 20, ab.y});
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  EXPECT_EQ(e.state().slot, 1u);
  EXPECT_EQ(e.copyButton()->title(), "B → A");
  EXPECT_EQ(e.state().sound.values, a);
  h.edit(e.entries().at(param::makeup_db));
  h.type("3");
  h.key(ui::keys::kReturn);
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  EXPECT_EQ(e.state().sound.values[param::makeup_db - 1], 3);
  // 20 points left of the centre is segment A.
  h.click(ui::Point{ab.x - 20, ab.y});
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  EXPECT_EQ(e.state().slot, 0u);
  EXPECT_EQ(e.state().sound.values, a);
  // Only the beginning is compared, so a dirty star after it does not matter.
  EXPECT_EQ(e.receiptLabel()->text().rfind("Applied · Working sound", 0), 0u);
  EXPECT_NE(e.receiptLabel()->text().find("Audio history"), std::string::npos);
  // The editor's own Undo belongs to the standalone application; in the plug-in it stays off.
  EXPECT_FALSE(static_cast<ui::Control*>(e.panel()->viewWithTag(tag::undo))->isEnabled());

  // Closing the editor returns the monitor to Normal.
  h.click(ui::Point{h.centre(e.monitorSegments()).x + 100, h.centre(e.monitorSegments()).y});
  audio.play();
  ui::RunLoop::main().advance(1.0 / 30);
  EXPECT_EQ(e.state().sound.monitor, kMonitorDelta);
  EXPECT_EQ(e.monitorSegments()->selectedBezel().dark, palette::monitor_active().dark);
  destroy(h.editor);
  // Set to null so that the host does not destroy the same editor again; a null editor is
  // accepted.
  h.editor = nullptr;
  // The close command also needs the audio side to run before the monitor changes.
  audio.play();
  RuntimeSnapshot snapshot;
  // Read straight from the runtime, since there is no editor left to show the state.
  ASSERT_EQ(audio.core.runtime().read_snapshot(snapshot), 0);
  EXPECT_EQ(snapshot.monitor, kMonitorNormal);
}

}  // namespace
}  // namespace zendri::compressor::editor
