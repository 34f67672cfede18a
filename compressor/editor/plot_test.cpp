// The two plots: the transfer curve and the level history placed where the
// model's values put them, the status lines, and the Threshold from the pointer.
#include "compressor/editor/plot.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>

#include "compressor/editor/main_queue.h"
#include "compressor/editor_helpers.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor {
namespace {

struct Target final : ThresholdTarget {
  std::vector<double> sent;
  void graphThreshold(double t) override { sent.push_back(t); }
};

struct PlotRig {
  ui::Window window{{400, 300}};
  ZCVstPlot* plot;
  Target target;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  explicit PlotRig(bool curve, double width = 334) {
    ui::ensureApplication();
    window.contentView()->setFlipped(true);
    window.orderFront();
    plot = window.contentView()->add<ZCVstPlot>(ui::Rect{20, 30, width, 237}, curve);
    plot->setControlTarget(&target, alive);
  }
  ui::Point at(double x, double y = 100) const { return plot->convertToWindow({x, y}); }
  void drag(double x0, double x1, unsigned modifiersDuringDrag, unsigned modifiersAtRelease) {
    window.sendMouse({ui::MouseEvent::Type::Down, at(x0), 1, 0});
    window.sendMouse({ui::MouseEvent::Type::Dragged, at((x0 + x1) / 2), 1, modifiersDuringDrag});
    window.sendMouse({ui::MouseEvent::Type::Up, at(x1), 1, modifiersAtRelease});
  }
};

TEST(TransferCurve, PointsFollowTheStaticCurveOnTheGraph) {
  PlotRig rig(true);
  ZCVstPlot& p = *rig.plot;
  p.values[param::threshold_db - 1] = -20;
  p.values[param::ratio - 1] = 4;
  p.values[param::knee_db - 1] = 0;
  p.values[param::range_db - 1] = 60;
  const double z = 334 - 18 - 40, h = 237 - 30 - 62;
  // A hard knee by hand: below the threshold unchanged, above it a quarter.
  struct Case {
    int i;
    double out_db;
  } cases[] = {{0, -60}, {100, -40}, {200, -20}, {250, -20 + 10.0 / 4}, {300, -20 + 20.0 / 4}};
  for (auto [i, out] : cases) {
    EXPECT_NEAR(curve_output(-60 + 0.2 * i, p.values), out, 1e-9) << i;
    EXPECT_NEAR(p.curvePoint(i).x, 40 + z * i / 300, 1e-9);
    EXPECT_NEAR(p.curvePoint(i).y, 62 + h * (out / -60), 1e-9) << i;
  }
  // The drawn path is those 301 points, 2 points wide.
  std::vector<ui::DrawOp> ops;
  rig.window.render(1, &ops);
  const ui::DrawOp* line = nullptr;
  for (const auto& op : ops)
    if (op.owner == &p && op.kind == ui::DrawOp::Kind::Stroke && op.stroke.width == 2) line = &op;
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->path.elements().size(), 301u);
  for (int i : {0, 137, 300}) EXPECT_EQ(line->path.elements()[std::size_t(i)].p, p.curvePoint(i));
  // Outputs below -60 dBFS lie on the bottom line; above 0 on the top.
  p.values[param::makeup_db - 1] = 0;
  p.values[param::ratio - 1] = 1;
  p.values[param::threshold_db - 1] = 0;
  EXPECT_EQ(p.curvePoint(0).y, 62 + h);
  EXPECT_EQ(p.curvePoint(300).y, 62);
  EXPECT_EQ(p.status(), "Ideal wet curve · before makeup and mix");
}

HistoryFrame thirtieths(std::uint32_t count) {
  HistoryFrame f{};
  for (std::uint32_t i = 0; i < count; ++i) {
    HistoryPoint& p = f.points[i];
    p.end = 1600 * std::uint64_t(i + 1);
    p.rate = 48000;
  }
  f.count = count;
  return f;
}

TEST(LevelHistory, SixSecondsSpanTheGridAndLevelsMapToDecibels) {
  PlotRig rig(false, 642);
  ZCVstPlot& p = *rig.plot;
  const double r = 642 - 18, z = r - 40, h = 237 - 30 - 62;
  p.samples = thirtieths(kHistoryPoints);
  HistoryPoint& newest = p.samples.points[kHistoryPoints - 1];
  newest.input = 1;         // 0 dBFS: the top
  newest.output = 0.5;      // -6.02 dBFS
  newest.reduction = 12;    // a quarter down
  HistoryPoint& oldest = p.samples.points[0];
  oldest.input = 0;         // silence: the bottom
  oldest.output = 2;        // above 0 dBFS: the top
  oldest.reduction = -3;    // negative: the top
  EXPECT_DOUBLE_EQ(p.historyPoint(191, 0).x, r);
  // 191 thirtieths of a second back: 0.367 s beyond the grid's left edge.
  EXPECT_NEAR(p.historyPoint(0, 0).x, r - z * (191.0 / 30) / 6, 1e-9);
  EXPECT_NEAR(40 - p.historyPoint(0, 0).x, 35.7, 0.05);
  EXPECT_DOUBLE_EQ(p.historyPoint(191, 0).y, 62);
  EXPECT_NEAR(p.historyPoint(191, 1).y, 62 + h * (20 * std::log10(0.5) / -48), 1e-9);
  EXPECT_DOUBLE_EQ(p.historyPoint(191, 2).y, 62 + h / 4);
  EXPECT_DOUBLE_EQ(p.historyPoint(0, 0).y, 62 + h);
  EXPECT_DOUBLE_EQ(p.historyPoint(0, 1).y, 62);
  EXPECT_DOUBLE_EQ(p.historyPoint(0, 2).y, 62);

  EXPECT_EQ(p.status(), "Waiting for incoming sound");
  p.mode = 1;
  EXPECT_EQ(p.status(), "Input 0.0 dBFS   ·   Output -6.0 dBFS   ·   GR 12.0 dB");
  p.mode = 2;
  EXPECT_EQ(p.status(), "History paused · resumes with incoming sound");

  // Three traces of 192 points, input first; none without points.
  std::vector<ui::DrawOp> ops;
  const std::uint64_t draws = metrics().plot_draws;
  rig.window.render(1, &ops);
  EXPECT_EQ(metrics().plot_draws, draws + 1);
  EXPECT_GE(metrics().longest_draw_ms, metrics().last_draw_ms);
  std::vector<double> widths;
  for (const auto& op : ops)
    if (op.owner == &p && op.kind == ui::DrawOp::Kind::Stroke && op.path.elements().size() == kHistoryPoints)
      widths.push_back(op.stroke.width);
  EXPECT_EQ(widths, (std::vector<double>{1.2, 1.2, 1.8}));
  p.samples.count = 0;
  ops.clear();
  rig.window.render(1, &ops);
  for (const auto& op : ops) {
    if (op.owner == &p && op.kind == ui::DrawOp::Kind::Stroke) {
      EXPECT_LT(op.stroke.width, 1.2);  // only the grid and the dashes
    }
  }
}

TEST(TransferCurve, ThePointerSetsTheThreshold) {
  PlotRig rig(true);
  const double r = 334 - 18;
  rig.plot->values[param::threshold_db - 1] = -30;
  struct Case {
    double x0, x1;
    unsigned during, release;
    double expected;
  } cases[] = {
      {100, 40, 0, 0, -60},                        // the grid's left edge
      {100, r, 0, 0, 0},                           // its right edge
      {100, 5, 0, 0, -60},                         // beyond: clamped
      {100, 330, 0, 0, 0},
      {100, 150, 0, ui::kShift, -30 + 50 * 0.02},  // Shift at the release: fine, from the press
      {100, 150, ui::kShift, 0, (150 - 40) * 60 / (334.0 - 58) - 60},  // Shift only while dragging: no effect
  };
  for (const Case& c : cases) {
    rig.target.sent.clear();
    rig.drag(c.x0, c.x1, c.during, c.release);
    ASSERT_EQ(rig.target.sent.size(), 1u) << c.x1;
    EXPECT_NEAR(rig.target.sent[0], c.expected, 1e-9) << c.x1;
  }
  rig.target.sent.clear();
  rig.window.sendMouse({ui::MouseEvent::Type::Down, rig.at(200), 2, 0});  // double click: the default, 0 dBFS
  rig.window.sendMouse({ui::MouseEvent::Type::Up, rig.at(200), 2, 0});
  EXPECT_EQ(rig.target.sent, (std::vector<double>{0}));

  rig.alive.reset();  // the editor is gone: presses are ignored
  rig.drag(100, 40, 0, 0);
  EXPECT_EQ(rig.target.sent.size(), 1u);

  PlotRig history(false, 642);
  history.drag(100, 40, 0, 0);
  EXPECT_TRUE(history.target.sent.empty());
}

}  // namespace
}  // namespace zendri::compressor::editor
