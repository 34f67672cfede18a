#include "platform/ui/canvas.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <cmath>

#include "platform/ui/application.h"
#include "platform/ui/demo_view.h"

namespace zendri::ui {
namespace {

Point cubicAt(Point p0, Point c1, Point c2, Point p1, double t) {
  double u = 1 - t;
  return {u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p1.x,
          u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p1.y};
}

// Samples every cubic of a path: the points the arc really passes through.
std::vector<Point> sample(const Path& p) {
  std::vector<Point> out;
  Point cur;
  for (auto& e : p.elements()) {
    if (e.op == Path::Op::Cubic)
      for (int i = 1; i <= 8; ++i) out.push_back(cubicAt(cur, e.c1, e.c2, e.p, i / 8.0));
    cur = e.p;
  }
  return out;
}

TEST(Canvas, ArcsFollowTheCircleInTheDirectionAsked) {
  const double pi = 3.14159265358979323846;
  struct Case {
    double start, end;
    bool clockwise;
    double sweep;  // signed, degrees
  } cases[] = {{225, -45, true, -270}, {225, 225 - 270 * 0.3, true, -81}, {0, 90, false, 90},
               {0, 90, true, -270},    {90, 0, false, 270},                {10, 10, false, 0}};
  for (auto& c : cases) {
    Path p;
    p.arc({50, 40}, 20, c.start, c.end, c.clockwise);
    ASSERT_FALSE(p.elements().empty());
    auto pts = sample(p);
    double maxErr = 0;
    for (auto& q : pts) maxErr = std::max(maxErr, std::abs(std::hypot(q.x - 50, q.y - 40) - 20));
    EXPECT_LT(maxErr, 0.02) << c.start << "->" << c.end;  // cubic approximation error of a circle
    Point first = p.elements().front().p, last = p.elements().back().p;
    EXPECT_NEAR(first.x, 50 + 20 * std::cos(c.start * pi / 180), 1e-9);
    EXPECT_NEAR(first.y, 40 + 20 * std::sin(c.start * pi / 180), 1e-9);
    EXPECT_NEAR(last.x, 50 + 20 * std::cos((c.start + c.sweep) * pi / 180), 1e-9);
    EXPECT_NEAR(last.y, 40 + 20 * std::sin((c.start + c.sweep) * pi / 180), 1e-9);
    if (!pts.empty()) {
      // The middle sample lies at the middle angle of the sweep.
      Point mid = pts[pts.size() / 2 - 1];
      double expect = (c.start + c.sweep / 2) * pi / 180;
      EXPECT_NEAR(std::atan2(mid.y - 40, mid.x - 50), std::atan2(std::sin(expect), std::cos(expect)), 0.05);
    }
  }
}

TEST(Canvas, ShapeBoundsAreExact) {
  EXPECT_EQ(Path::roundedRect({1, 2, 30, 10}, 4, 4).bounds(), (Rect{1, 2, 30, 10}));
  EXPECT_EQ(Path::oval({5, 5, 80, 40}).bounds(), (Rect{5, 5, 80, 40}));
  // A radius larger than half the side is held to it.
  EXPECT_EQ(Path::roundedRect({0, 0, 10, 6}, 9, 9).bounds(), (Rect{0, 0, 10, 6}));
}

TEST(Canvas, FontsAreDejaVuAndDigitsShareOneWidth) {
  ensureApplication();
  QFontInfo info(Font::system(13).qfont());
  EXPECT_EQ(info.family().toStdString(), "DejaVu Sans");
  Font f = Font::monospacedDigit(12);
  double w = f.width("0");
  for (const char* d : {"1", "4", "7", "8"}) EXPECT_DOUBLE_EQ(f.width(d), w);
  // One point is one logical pixel: a 13 pt line is taller than 13 and
  // shorter than twice that, and scales with the size.
  double h13 = Font::system(13).lineHeight(), h26 = Font::system(26).lineHeight();
  EXPECT_GT(h13, 13);
  EXPECT_LT(h13, 20);
  EXPECT_NEAR(h26 / h13, 2.0, 0.1);
  EXPECT_GT(Font::bold(13).width("Install"), Font::system(13).width("Install"));
}

TEST(Canvas, TextTruncatesAndWraps) {
  TextStyle s{Font::system(12), Color::gray(0)};
  std::string longText = "Choose what to install into your plug-in folder";
  auto one = layoutText(longText, 80, 20, s);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].substr(one[0].size() - 3), "\u2026");
  EXPECT_LE(s.font.width(one[0]), 80);
  EXPECT_EQ(layoutText("Short", 80, 20, s), std::vector<std::string>{"Short"});

  s.lineBreak = LineBreak::WordWrap;
  double lh = s.font.lineHeight();
  auto all = layoutText(longText, 120, 100 * lh, s);
  ASSERT_GE(all.size(), 3u);
  std::string joined;
  for (auto& l : all) {
    EXPECT_LE(s.font.width(l), 120);
    joined += (joined.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(joined, longText);  // wrapping loses no word
  auto two = layoutText(longText, 120, 2 * lh, s);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], all[0]);
  EXPECT_EQ(two[1].substr(two[1].size() - 3), "\u2026");  // the last visible line is truncated
  s.maxLines = 1;
  EXPECT_EQ(layoutText(longText, 120, 100 * lh, s).size(), 1u);
  s.maxLines = 0;
  EXPECT_EQ(layoutText("Pending host restart\nApplied 96 samples", 400, 3 * lh, s),
            (std::vector<std::string>{"Pending host restart", "Applied 96 samples"}));  // a newline breaks the line
}

TEST(Canvas, DashesGradientsAndClipReachThePixels) {
  ensureApplication();
  QImage img(40, 20, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    Canvas c(&p, 1, true);
    // Dashes in points: 4 on, 2 off, along y = 2.5.
    c.stroke(Path::line({0, 2.5}, {40, 2.5}), Color::gray(0), {1, {4, 2}});
    c.save();
    c.clip(Rect{0, 10, 20, 10});
    // Vertical gradient: angle 90 runs towards +y in these (y-down) coordinates.
    c.fillGradient(Path::rect({0, 5, 40, 15}), {{{0, Color::rgb(1, 0, 0)}, {1, Color::rgb(0, 0, 1)}}, 90});
    c.restore();
    ASSERT_EQ(c.ops().size(), 3u);
    EXPECT_EQ(c.ops()[2].deviceBounds, (Rect{0, 5, 40, 15}));
    EXPECT_EQ(c.ops()[0].stroke.dashes, (std::vector<double>{4, 2}));
  }
  auto at = [&](int x, int y) { return img.pixelColor(x, y); };
  EXPECT_LT(at(1, 2).red(), 60);    // dash on
  EXPECT_GT(at(4, 2).red(), 200);   // gap
  EXPECT_LT(at(7, 2).red(), 60);    // next dash
  EXPECT_EQ(at(25, 15), QColor(Qt::white));  // clipped away
  EXPECT_GT(at(5, 10).red(), at(5, 18).red());  // red at the start, blue at the end
  EXPECT_LT(at(5, 10).blue(), at(5, 18).blue());
  EXPECT_EQ(at(5, 7), QColor(Qt::white));  // above the clip
}

}  // namespace
}  // namespace zendri::ui
