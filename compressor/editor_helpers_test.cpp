/*
 * Feeds the history display hand-made frames with a clock passed in as plain seconds, so the pause
 * is tested without waiting, and spot-checks the curve and help texts. The display steps share one
 * object and depend on their order.
 */
#include "compressor/editor_helpers.h"

#include <gtest/gtest.h>

namespace zendri::compressor::editor {
namespace {

// Each point covers the 1600 frames before its end, so an end must be at least 1600 or the
// unsigned start wraps.
HistoryFrame frame(std::uint64_t epoch, std::initializer_list<std::pair<std::uint64_t, double>> points) {
  HistoryFrame f;
  for (const auto& [end, level] : points) {
    HistoryPoint p;
    p.serial = f.count + 1;
    p.epoch = epoch;
    p.first = end - 1600;
    p.end = end;
    p.rate = 48000;
    p.input = p.output = level;
    f.points[f.count++] = p;
  }
  return f;
}

TEST(HistoryDisplay, EmptyLivePausedAndBack) {
  HistoryDisplay d;
  EXPECT_FALSE(d.update(HistoryFrame{}, 0));
  EXPECT_FALSE(d.update(frame(1, {{1600, 1e-6}, {3200, 3e-5}}), 0.0));  // silent points
  EXPECT_EQ(d.mode(), HistoryDisplay::kEmpty);
  const HistoryFrame loud = frame(1, {{1600, 1e-6}, {3200, 3e-5}, {4800, 0.5}});
  EXPECT_TRUE(d.update(loud, 0.1));
  EXPECT_EQ(d.mode(), HistoryDisplay::kLive);
  EXPECT_EQ(d.samples().count, 3u);
  // The same points 0.1 s later: still live, nothing to redraw.
  EXPECT_FALSE(d.update(loud, 0.2));
  EXPECT_TRUE(d.update(loud, 0.5));  // nothing new for 0.4 s
  EXPECT_EQ(d.mode(), HistoryDisplay::kPaused);
  EXPECT_EQ(d.samples().count, 3u);  // the last live points stay
  EXPECT_TRUE(d.update(HistoryFrame{}, 0.6));
  EXPECT_EQ(d.mode(), HistoryDisplay::kEmpty);
  EXPECT_EQ(d.samples().count, 0u);
}

TEST(EditorHelpers, CurveAndHelpTexts) {
  const Values& v = defaults();
  EXPECT_DOUBLE_EQ(curve_output(-10, v), -10);
  // Above the default threshold the curve takes 5 dB off, while -10 dB passes unchanged.
  EXPECT_DOUBLE_EQ(curve_output(10, v), 5);
  EXPECT_TRUE(parameter_help(0).empty());
  EXPECT_TRUE(parameter_help(21).empty());
  EXPECT_EQ(parameter_help(param::ratio).substr(0, 37), "Sets how firmly loud sounds are contr");
}

}  // namespace
}  // namespace zendri::compressor::editor
