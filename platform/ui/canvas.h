// Drawing surface of the UI layer: a thin canvas over QPainter that can also
// record what it was asked to draw, so geometry can be checked exactly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.h"

class QPainter;
class QPainterPath;
class QFont;

namespace zendri::ui {

enum class FontWeight { Regular, Medium, Semibold, Bold };

// The system font and the font with monospaced digits are both DejaVu Sans
// (its digits share one advance width); sizes are in points, one point being
// one logical pixel of the canvas.
struct Font {
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  bool monospacedDigits = false;

  static Font system(double size, FontWeight weight = FontWeight::Regular) { return {size, weight, false}; }
  static Font bold(double size) { return {size, FontWeight::Bold, false}; }
  static Font monospacedDigit(double size, FontWeight weight = FontWeight::Regular) { return {size, weight, true}; }
  Font withSize(double s) const { return {s, weight, monospacedDigits}; }

  double ascender() const;
  double descender() const;  // negative, below the baseline
  double lineHeight() const;
  double width(std::string_view text) const;
  QFont qfont() const;
  friend bool operator==(const Font&, const Font&) = default;
};

class Path {
 public:
  enum class Op { Move, Line, Cubic, Close };
  struct Element {
    Op op;
    Point p, c1, c2;  // c1 and c2 only for Cubic
  };

  Path();
  ~Path();
  Path(const Path&);
  Path& operator=(const Path&);

  static Path rect(Rect r);
  static Path roundedRect(Rect r, double rx, double ry);
  static Path oval(Rect r);
  static Path line(Point a, Point b);

  Path& moveTo(Point p);
  Path& lineTo(Point p);
  Path& curveTo(Point c1, Point c2, Point p);
  // Angles in degrees, counter-clockwise in a y-up view as the editors give
  // them; in a flipped view the caller passes the flipped sense.
  Path& arc(Point centre, double radius, double startDeg, double endDeg, bool clockwise);
  Path& addRect(Rect r);
  Path& addRoundedRect(Rect r, double rx, double ry);
  Path& addOval(Rect r);
  Path& close();

  bool isEmpty() const;
  Rect bounds() const;
  const std::vector<Element>& elements() const { return elements_; }
  const QPainterPath& qt() const;

 private:
  std::vector<Element> elements_;
  std::unique_ptr<QPainterPath> path_;
  Point current_{};
};

enum class LineCap { Butt, Round, Square };

struct StrokeStyle {
  StrokeStyle(double w = 1, std::vector<double> d = {}, double phase = 0, LineCap c = LineCap::Butt)
      : width(w), dashes(std::move(d)), dashPhase(phase), cap(c) {}
  double width = 1;
  std::vector<double> dashes;  // lengths in points, empty for a solid line
  double dashPhase = 0;
  LineCap cap = LineCap::Butt;
};

struct Gradient {
  std::vector<std::pair<double, Color>> stops;
  double angleDeg = 90;  // 90: from the bottom edge to the top in a y-up view
};

enum class TextAlign { Left, Center, Right };
enum class LineBreak { TruncateTail, TruncateMiddle, TruncateHead, Clip, WordWrap };

struct TextStyle {
  Font font;
  Color color;
  TextAlign align = TextAlign::Left;
  LineBreak lineBreak = LineBreak::TruncateTail;
  int maxLines = 0;  // 0: as many as fit the rectangle
};

// Lays text out into lines for the width and height given, truncating the last
// line kept when text remains; shared by drawing and size queries.
std::vector<std::string> layoutText(std::string_view text, double width, double height, const TextStyle& style);

struct DrawOp {
  enum class Kind { Fill, Stroke, Gradient, Text, Clip, FocusRing };
  Kind kind = Kind::Fill;
  const void* owner = nullptr;  // the view being drawn
  Path path;                    // in the owner's coordinates
  Rect bounds;                  // the path's (or text rectangle's) bounds, owner coordinates
  Rect deviceBounds;            // the same, in window points (y down)
  Color color;
  StrokeStyle stroke;
  Gradient gradient;
  std::string text;  // text as drawn, lines joined with '\n'
  Font font;
};

class Canvas {
 public:
  // painter may be null for a canvas that only records.
  Canvas(QPainter* painter, double backingScale, bool record);
  ~Canvas();

  void save();
  void restore();
  void translate(double dx, double dy);
  void scale(double sx, double sy);
  // Flips the y axis inside a band of the given height: drawing an unflipped view.
  void flipY(double height);
  void clip(const Rect& r);
  void clip(const Path& p);
  Rect clipBounds() const;  // in current coordinates

  void fill(const Path& p, const Color& c);
  void fillRect(const Rect& r, const Color& c) { fill(Path::rect(r), c); }
  void stroke(const Path& p, const Color& c, const StrokeStyle& s = {});
  void strokeLine(Point a, Point b, const Color& c, double width = 1) { stroke(Path::line(a, b), c, {width}); }
  void fillGradient(const Path& p, const Gradient& g);
  // Returns the lines actually drawn.
  std::vector<std::string> drawText(std::string_view text, const Rect& r, const TextStyle& style);
  void focusRing(const Path& p, bool light);

  double backingScale() const { return scale_; }
  // One device pixel in points.
  double pixel() const { return 1.0 / std::max(scale_, 1.0); }

  void setOwner(const void* owner) { owner_ = owner; }
  const std::vector<DrawOp>& ops() const { return ops_; }
  void clearOps() { ops_.clear(); }

 private:
  void record(DrawOp op);
  struct State;
  QPainter* painter_;
  double scale_;
  bool recording_;
  const void* owner_ = nullptr;
  std::vector<DrawOp> ops_;
  std::unique_ptr<State> state_;
};

}  // namespace zendri::ui
