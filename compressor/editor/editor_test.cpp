// The compressor editor's root view: construction and layout, rendering in
// both themes and scaled, visibility and the refresh timer, teardown.
#include "compressor/editor/editor.h"

#include <gtest/gtest.h>

#include "compressor/editor/test_support.h"
#include "compressor/editor/theme.h"
#include "compressor/presets.h"

namespace zendri::compressor::editor {
namespace {

using test::Hosted;
using test::Recorder;

// A frame with sound in the history, a sidechain and a preview: every status
// line has something to say.
Frame busy_frame() {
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
    p.end = 48000 + 1600 * std::uint64_t(i + 1);
    p.rate = 48000;
    const double phase = double(i) / 12;
    p.input = 0.3 + 0.25 * std::sin(phase);
    p.reduction = std::max(0.0, 20 * std::log10(p.input) + 24) * 0.75;
    p.output = p.input * std::pow(10, -p.reduction / 20);
  }
  f.history.count = n;
  std::strcpy(f.preset, std::string(factory_presets()[2].id).c_str());
  return f;
}

TEST(EditorLayout, ControlsSitWhereTheFixedLayoutPutsThem) {
  Recorder endpoint;
  Hosted h(endpoint);
  Editor& e = *h.editor;
  EXPECT_EQ(e.panel()->frame(), (ui::Rect{0, 0, 1040, 800}));
  EXPECT_EQ(e.themeMenu()->frame(), (ui::Rect{911, 25, 106, 28}));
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
  EXPECT_EQ(e.entries().at(param::ratio)->frame(), (ui::Rect{248, 23, 184, 29}));
  EXPECT_EQ(e.sliders().at(param::knee_db)->frame(), (ui::Rect{0, 94 + 59, 224, 21}));
  EXPECT_EQ(e.entries().at(param::mix)->accessibility().label, "Mix in percent");
  // Advanced twice: one set of 10 cells of 198.4 points in 5 columns.
  e.pageSegments()->setSelectedSegment(1);
  e.action(*e.pageSegments());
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
  Editor& e = *h.editor;
  const auto& loop = e.keyLoop();
  ASSERT_EQ(loop.size(), 8 + 16 + 2 + 5 + 1u);
  EXPECT_EQ(loop.front(), e.themeMenu());
  EXPECT_EQ(loop.back(), e.monitorSegments());
  EXPECT_EQ(loop[8], e.entries().at(param::threshold_db));
  EXPECT_EQ(loop[9], e.sliders().at(param::threshold_db));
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
  endpoint.frame = busy_frame();
  Hosted h(endpoint);
  Hosted big(endpoint, 1560, 1200);
  const std::string out = test::output_folder();
  h.editor->capture(out + "/editor_dark.png");
  QImage dark = h.window.render(1);
  QImage scaled = big.window.render(1);
  scaled.save(QString::fromStdString(out + "/editor_dark_1560.png"));
  h.editor->themeMenu()->selectItem(0);
  h.editor->action(*h.editor->themeMenu());
  QImage light = h.window.render(1);
  light.save(QString::fromStdString(out + "/editor_light.png"));

  // The page background between the cards, the card behind the parameters,
  // and the header's gradient at its top.
  EXPECT_TRUE(test::near(test::pixel(dark, 6, 500), palette::page().dark));
  EXPECT_TRUE(test::near(test::pixel(light, 6, 500), palette::page().light));
  EXPECT_TRUE(test::near(test::pixel(dark, 1020, 600), palette::card().dark));
  EXPECT_TRUE(test::near(test::pixel(light, 1020, 600), palette::card().light));
  // The scaled layout shows the same pixels at 1.5 times the position.
  int same = 0, probes = 0;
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

}  // namespace
}  // namespace zendri::compressor::editor
