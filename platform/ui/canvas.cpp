/*
 * Implements fonts, paths, text layout and the canvas on top of Qt's painting classes. A canvas
 * can paint, record its drawing as a list of DrawOps, or do both: each drawing call paints when
 * there is a painter and then passes an op to record(). The canvas keeps its own stack of
 * transforms and clip rectangles beside the painter's, so bounds can be worked out without one,
 * and the two stacks must change together. Text is measured on one shared metric device, which
 * keeps layout and painting in agreement.
 */
#include "platform/ui/canvas.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>
#include <numbers>

#include "platform/ui/application.h"

namespace zendri::ui {
namespace {

// Font metrics are taken on a 72 dpi device so one point is one logical pixel
// whatever the backing scale.
QImage& metricDevice() {
  static QImage* device = [] {
    // The application must exist before fonts are measured. The image is made once and never
    // freed, so metrics can be taken until the process ends.
    ensureApplication();
    auto* img = new QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    // 72 dots per inch / 0.0254 metres per inch = 2834.6, rounded to 2835 dots per metre.
    img->setDotsPerMeterX(2835);
    img->setDotsPerMeterY(2835);
    return img;
  }();
  return *device;
}

QColor qcolor(const Color& c) {
  // Components outside 0 to 1 are cut off, so a red of 1.2 paints as 1.0.
  auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return QColor::fromRgbF(float(clamp(c.r)), float(clamp(c.g)), float(clamp(c.b)), float(clamp(c.a)));
}

Rect fromQ(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }
QRectF toQ(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

// ---- Font ----

QFont Font::qfont() const {
  QFont f(QStringLiteral("DejaVu Sans"));
  // Qt accepts only sizes above 0, so zero or a negative size falls back to 13.
  f.setPointSizeF(size > 0 ? size : 13);
  switch (weight) {
    case FontWeight::Regular: f.setWeight(QFont::Normal); break;
    case FontWeight::Medium: f.setWeight(QFont::Medium); break;
    case FontWeight::Semibold: f.setWeight(QFont::DemiBold); break;
    case FontWeight::Bold: f.setWeight(QFont::Bold); break;
  }
  // Unhinted outlines keep text layout identical at every backing scale.
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

double Font::ascender() const { return QFontMetricsF(qfont(), &metricDevice()).ascent(); }
// Qt reports the descent as a positive distance; here it is negative, as a height measured upward
// from the baseline.
double Font::descender() const { return -QFontMetricsF(qfont(), &metricDevice()).descent(); }
double Font::lineHeight() const { return QFontMetricsF(qfont(), &metricDevice()).lineSpacing(); }
double Font::width(std::string_view text) const {
  return QFontMetricsF(qfont(), &metricDevice())
      .horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

// ---- Path ----

Path::Path() : path_(std::make_unique<QPainterPath>()) {}
Path::~Path() = default;
// Copies the QPainterPath itself, not the pointer, so either path can grow without changing the
// other.
Path::Path(const Path& o) : elements_(o.elements_), path_(std::make_unique<QPainterPath>(*o.path_)), current_(o.current_) {}
Path& Path::operator=(const Path& o) {
  if (this != &o) {
    elements_ = o.elements_;
    *path_ = *o.path_;
    current_ = o.current_;
  }
  return *this;
}

Path Path::rect(Rect r) { return Path().addRect(r); }
Path Path::roundedRect(Rect r, double rx, double ry) { return Path().addRoundedRect(r, rx, ry); }
Path Path::oval(Rect r) { return Path().addOval(r); }
Path Path::line(Point a, Point b) { return Path().moveTo(a).lineTo(b); }

// Each step is added to both `elements_` and `path_`, which must go on describing the same
// outline, and `current_` follows the end point.
Path& Path::moveTo(Point p) {
  elements_.push_back({Op::Move, p, {}, {}});
  path_->moveTo(p.x, p.y);
  current_ = p;
  return *this;
}
Path& Path::lineTo(Point p) {
  // QPainterPath would start an empty path at (0, 0); turning the first line into a move avoids a
  // stray line from the origin.
  if (elements_.empty()) return moveTo(p);
  elements_.push_back({Op::Line, p, {}, {}});
  path_->lineTo(p.x, p.y);
  current_ = p;
  return *this;
}
Path& Path::curveTo(Point c1, Point c2, Point p) {
  // With no start point given, the curve begins at its first control point.
  if (elements_.empty()) moveTo(c1);
  elements_.push_back({Op::Cubic, p, c1, c2});
  path_->cubicTo(c1.x, c1.y, c2.x, c2.y, p.x, p.y);
  current_ = p;
  return *this;
}
Path& Path::close() {
  if (!elements_.empty()) {
    elements_.push_back({Op::Close, current_, {}, {}});
    path_->closeSubpath();
  }
  return *this;
}

Path& Path::arc(Point c, double r, double startDeg, double endDeg, bool clockwise) {
  // Brings the sweep to the sign the direction asks for by adding or taking whole turns. From 0 to
  // 90 degrees, clockwise gives 90 - 360 = -270 and the other way stays 90.
  double sweep = endDeg - startDeg;
  if (clockwise && sweep > 0) sweep -= 360 * std::ceil(sweep / 360);
  if (!clockwise && sweep < 0) sweep += 360 * std::ceil(-sweep / 360);
  const double rad = std::numbers::pi / 180;
  auto at = [&](double deg) { return Point{c.x + r * std::cos(deg * rad), c.y + r * std::sin(deg * rad)}; };
  Point start = at(startDeg);
  if (elements_.empty()) moveTo(start);
  else lineTo(start);
  // One cubic covers at most 90 degrees, so a sweep of 100 becomes two of 50. The 1e-9 keeps a
  // rounding error in, say, 270 / 90 from adding a fourth piece.
  int segments = std::max(1, int(std::ceil(std::abs(sweep) / 90 - 1e-9)));
  double step = sweep / segments;
  // Length of the control handles as a share of the radius: for 90 degrees, 4/3 * tan(22.5
  // degrees) = 0.5523, the constant used for ovals below. A negative step makes k negative, which
  // turns the handles to match the direction.
  double k = 4.0 / 3.0 * std::tan(step * rad / 4);
  for (int i = 0; i < segments; ++i) {
    double a0 = (startDeg + step * i) * rad, a1 = (startDeg + step * (i + 1)) * rad;
    Point p0{c.x + r * std::cos(a0), c.y + r * std::sin(a0)};
    Point p1{c.x + r * std::cos(a1), c.y + r * std::sin(a1)};
    // The handles lie on the tangents, forward from p0 and backward from p1, so neighbouring
    // pieces join without a corner.
    curveTo({p0.x - k * r * std::sin(a0), p0.y + k * r * std::cos(a0)},
            {p1.x + k * r * std::sin(a1), p1.y - k * r * std::cos(a1)}, p1);
  }
  return *this;
}

Path& Path::addRect(Rect r) {
  moveTo({r.x, r.y}).lineTo({r.maxX(), r.y}).lineTo({r.maxX(), r.maxY()}).lineTo({r.x, r.maxY()});
  return close();
}

Path& Path::addRoundedRect(Rect r, double rx, double ry) {
  // Each radius is held to half its side, so the corners never overlap: radii of 15 on a 100 by 20
  // rectangle become 15 and 10. If either ends up 0, the shape is a plain rectangle.
  rx = std::clamp(rx, 0.0, r.width / 2);
  ry = std::clamp(ry, 0.0, r.height / 2);
  if (rx <= 0 || ry <= 0) return addRect(r);
  const double k = 0.5522847498307936;  // cubic approximation of a quarter circle
  moveTo({r.x + rx, r.y});
  lineTo({r.maxX() - rx, r.y});
  curveTo({r.maxX() - rx + k * rx, r.y}, {r.maxX(), r.y + ry - k * ry}, {r.maxX(), r.y + ry});
  lineTo({r.maxX(), r.maxY() - ry});
  curveTo({r.maxX(), r.maxY() - ry + k * ry}, {r.maxX() - rx + k * rx, r.maxY()}, {r.maxX() - rx, r.maxY()});
  lineTo({r.x + rx, r.maxY()});
  curveTo({r.x + rx - k * rx, r.maxY()}, {r.x, r.maxY() - ry + k * ry}, {r.x, r.maxY() - ry});
  lineTo({r.x, r.y + ry});
  curveTo({r.x, r.y + ry - k * ry}, {r.x + rx - k * rx, r.y}, {r.x + rx, r.y});
  return close();
}

Path& Path::addOval(Rect r) {
  const double k = 0.5522847498307936;
  double rx = r.width / 2, ry = r.height / 2, cx = r.midX(), cy = r.midY();
  // Starts at the middle of the right edge and runs through the maxY edge first, one cubic per
  // quarter.
  moveTo({r.maxX(), cy});
  curveTo({r.maxX(), cy + k * ry}, {cx + k * rx, r.maxY()}, {cx, r.maxY()});
  curveTo({cx - k * rx, r.maxY()}, {r.x, cy + k * ry}, {r.x, cy});
  curveTo({r.x, cy - k * ry}, {cx - k * rx, r.y}, {cx, r.y});
  curveTo({cx + k * rx, r.y}, {r.maxX(), cy - k * ry}, {r.maxX(), cy});
  return close();
}

bool Path::isEmpty() const { return elements_.empty(); }
// Covers the outline alone; the width of a stroke is not included.
Rect Path::bounds() const { return fromQ(path_->boundingRect()); }
const QPainterPath& Path::qt() const { return *path_; }

// ---- text layout ----

std::vector<std::string> layoutText(std::string_view text, double width, double height, const TextStyle& style) {
  QFont qf = style.font.qfont();
  QFontMetricsF fm(qf, &metricDevice());
  QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
  std::vector<std::string> lines;
  auto elide = [&](const QString& line, Qt::TextElideMode mode) {
    return fm.elidedText(line, mode, std::max(width, 0.0)).toStdString();
  };
  // Without word wrap the result is exactly one line, and neither `height` nor `maxLines` plays a
  // part. Modes with no truncation return the text at full length, even past `width`.
  if (style.lineBreak != LineBreak::WordWrap) {
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    switch (style.lineBreak) {
      case LineBreak::TruncateTail: lines.push_back(elide(s, Qt::ElideRight)); break;
      case LineBreak::TruncateMiddle: lines.push_back(elide(s, Qt::ElideMiddle)); break;
      case LineBreak::TruncateHead: lines.push_back(elide(s, Qt::ElideLeft)); break;
      default: lines.push_back(s.toStdString()); break;
    }
    return lines;
  }
  // A newline breaks the line: QTextLayout breaks only at the line separator.
  s.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
  QTextLayout layout(s, qf, &metricDevice());
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  double y = 0, lh = fm.lineSpacing();
  // Start and length of each accepted line. The strings are cut out afterwards, because the last
  // line is treated differently when text remains.
  std::vector<std::pair<int, int>> spans;
  bool more = false;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    bool fits = spans.empty() || y + lh <= height + 0.5;
    bool allowed = style.maxLines <= 0 || int(spans.size()) < style.maxLines;
    if (!fits || !allowed) {
      // A valid line was still waiting, so text is left over and the last accepted line must show
      // it.
      more = true;
      break;
    }
    line.setLineWidth(std::max(width, 0.0));
    spans.emplace_back(line.textStart(), line.textLength());
    y += lh;
  }
  layout.endLayout();
  for (size_t i = 0; i < spans.size(); ++i) {
    bool last = i + 1 == spans.size();
    if (last && more) {
      // Takes the text from this line's start to the very end, not just its own span; only then is
      // there something too long for elidedText to shorten with an ellipsis.
      lines.push_back(elide(s.mid(spans[i].first).replace(QLatin1Char('\n'), QLatin1Char(' ')), Qt::ElideRight));
    } else {
      // Trimming drops the space or separator at which the line was broken.
      lines.push_back(s.mid(spans[i].first, spans[i].second).trimmed().toStdString());
    }
  }
  return lines;
}

// ---- Canvas ----

struct Canvas::State {
  // Grows and shrinks together with `clips`: the last entry is the current one, and the first is
  // the base that restore() never removes.
  std::vector<QTransform> transforms{QTransform()};
  std::vector<Rect> clips;  // device clip per save level
};

Canvas::Canvas(QPainter* painter, double backingScale, bool record)
    : painter_(painter), scale_(backingScale), recording_(record), state_(std::make_unique<State>()) {
  // A rectangle far larger than a real surface stands for "no clip yet", so clip() can intersect
  // without a special case.
  state_->clips.push_back({-1e9, -1e9, 2e9, 2e9});
  if (painter_) painter_->setRenderHint(QPainter::Antialiasing, true);
}
Canvas::~Canvas() = default;

void Canvas::save() {
  state_->transforms.push_back(state_->transforms.back());
  state_->clips.push_back(state_->clips.back());
  if (painter_) painter_->save();
}
void Canvas::restore() {
  // A restore without a matching save does nothing, and it leaves the painter's stack alone too,
  // so both stay at the same depth.
  if (state_->transforms.size() <= 1) return;
  state_->transforms.pop_back();
  state_->clips.pop_back();
  if (painter_) painter_->restore();
}
void Canvas::translate(double dx, double dy) {
  // The new step goes on the left, so it acts on points before the earlier ones, as in QPainter.
  // After translate(10, 0) and scale(2, 2), x = 3 becomes 6 and then 16.
  state_->transforms.back() = QTransform::fromTranslate(dx, dy) * state_->transforms.back();
  if (painter_) painter_->translate(dx, dy);
}
void Canvas::scale(double sx, double sy) {
  state_->transforms.back() = QTransform::fromScale(sx, sy) * state_->transforms.back();
  if (painter_) painter_->scale(sx, sy);
}
void Canvas::flipY(double height) {
  // Maps y to height - y, so with a height of 100, 30 becomes 70. The `true` below combines this
  // with the painter's transform instead of replacing it.
  QTransform f(1, 0, 0, -1, 0, height);
  state_->transforms.back() = f * state_->transforms.back();
  if (painter_) painter_->setTransform(f, true);
}
void Canvas::clip(const Rect& r) { clip(Path::rect(r)); }
void Canvas::clip(const Path& p) {
  // Only the bounding box in device coordinates is tracked, so for a round clip it is larger than
  // the area the painter really leaves open. Device coordinates keep it valid when the transform
  // changes later.
  Rect dev = fromQ(state_->transforms.back().map(p.qt()).boundingRect());
  state_->clips.back() = state_->clips.back().intersection(dev);
  if (painter_) painter_->setClipPath(p.qt(), Qt::IntersectClip);
  DrawOp op;
  op.kind = DrawOp::Kind::Clip;
  op.path = p;
  record(std::move(op));
}
Rect Canvas::clipBounds() const {
  bool invertible = false;
  QTransform inv = state_->transforms.back().inverted(&invertible);
  // A scale of 0 cannot be undone, so the answer is an empty rectangle.
  if (!invertible) return {};
  return fromQ(inv.mapRect(toQ(state_->clips.back())));
}

void Canvas::record(DrawOp op) {
  if (!recording_) return;
  op.owner = owner_;
  // A text op has no path and arrives with its rectangle already set; taking the path's bounds
  // would erase it.
  if (op.kind != DrawOp::Kind::Text) op.bounds = op.path.bounds();
  op.deviceBounds = fromQ(state_->transforms.back().mapRect(toQ(op.bounds)));
  ops_.push_back(std::move(op));
}

void Canvas::fill(const Path& p, const Color& c) {
  if (painter_) painter_->fillPath(p.qt(), qcolor(c));
  DrawOp op;
  op.kind = DrawOp::Kind::Fill;
  op.path = p;
  op.color = c;
  record(std::move(op));
}

static QPen makePen(const Color& c, const StrokeStyle& s) {
  QPen pen(qcolor(c));
  pen.setWidthF(s.width);
  pen.setCapStyle(s.cap == LineCap::Round ? Qt::RoundCap : s.cap == LineCap::Square ? Qt::SquareCap : Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  // The width test also guards the divisions below.
  if (!s.dashes.empty() && s.width > 0) {
    // Qt measures dashes in pen widths; the editors give them in points.
    QList<qreal> pattern;
    for (double d : s.dashes) pattern.push_back(d / s.width);
    // Qt needs an even number of entries, dash and gap in turn. A single dash of 6 at width 2
    // becomes {3} and then {3, 3}: 6 on, 6 off.
    if (pattern.size() % 2) pattern.append(pattern);
    pen.setDashPattern(pattern);
    pen.setDashOffset(s.dashPhase / s.width);
  }
  return pen;
}

void Canvas::stroke(const Path& p, const Color& c, const StrokeStyle& s) {
  if (painter_) painter_->strokePath(p.qt(), makePen(c, s));
  DrawOp op;
  op.kind = DrawOp::Kind::Stroke;
  op.path = p;
  op.color = c;
  op.stroke = s;
  record(std::move(op));
}

void Canvas::fillGradient(const Path& p, const Gradient& g) {
  if (painter_ && !g.stops.empty()) {
    Rect b = p.bounds();
    double a = g.angleDeg * std::numbers::pi / 180;
    double dx = std::cos(a), dy = std::sin(a);
    // Half the length of the bounding box as seen along the gradient's direction, so stops 0 and 1
    // land on its outermost edges or corners. A box of 200 by 100 gives 100 at 0 degrees and 50 at
    // 90.
    double extent = std::abs(b.width / 2 * dx) + std::abs(b.height / 2 * dy);
    QLinearGradient lg(b.midX() - dx * extent, b.midY() - dy * extent, b.midX() + dx * extent, b.midY() + dy * extent);
    for (auto& [pos, col] : g.stops) lg.setColorAt(std::clamp(pos, 0.0, 1.0), qcolor(col));
    painter_->fillPath(p.qt(), QBrush(lg));
  }
  DrawOp op;
  op.kind = DrawOp::Kind::Gradient;
  op.path = p;
  op.gradient = g;
  if (!g.stops.empty()) op.color = g.stops.front().second;
  record(std::move(op));
}

std::vector<std::string> Canvas::drawText(std::string_view text, const Rect& r, const TextStyle& style) {
  // Done with or without a painter, so the recorded text and the returned lines are the same in
  // both cases.
  std::vector<std::string> lines = layoutText(text, r.width, r.height, style);
  if (painter_) {
    QFont qf = style.font.qfont();
    QFontMetricsF fm(qf, &metricDevice());
    painter_->save();
    // An unflipped view has y pointing up; text is always laid out downward
    // from the top edge of its rectangle.
    bool yUp = state_->transforms.back().m22() < 0;
    if (yUp) {
      // Moves to the top edge, which is maxY here, and flips y back, so the glyphs are not painted
      // upside down. The save and restore around it confine this to the text.
      painter_->translate(r.x, r.maxY());
      painter_->scale(1, -1);
    } else {
      painter_->translate(r.x, r.y);
    }
    painter_->setFont(qf);
    painter_->setPen(qcolor(style.color));
    // drawText positions the baseline, so the first line starts one ascent below the top edge.
    double y = fm.ascent();
    for (const auto& line : lines) {
      QString ql = QString::fromStdString(line);
      double w = fm.horizontalAdvance(ql);
      double x = style.align == TextAlign::Center ? (r.width - w) / 2 : style.align == TextAlign::Right ? r.width - w : 0;
      painter_->drawText(QPointF(x, y), ql);
      y += fm.lineSpacing();
    }
    painter_->restore();
  }
  DrawOp op;
  op.kind = DrawOp::Kind::Text;
  // The rectangle asked for, not the area the glyphs cover.
  op.bounds = r;
  op.color = style.color;
  op.font = style.font;
  for (size_t i = 0; i < lines.size(); ++i) op.text += (i ? "\n" : "") + lines[i];
  record(std::move(op));
  return lines;
}

void Canvas::focusRing(const Path& p, bool light) {
  Color c = colors::focusRing().resolve(light);
  // The stroke is centred on the outline, so 1.5 of its 3 units lie on either side of the path.
  if (painter_) painter_->strokePath(p.qt(), makePen(c, {3.0}));
  DrawOp op;
  op.kind = DrawOp::Kind::FocusRing;
  op.path = p;
  op.color = c;
  op.stroke.width = 3;
  record(std::move(op));
}

}  // namespace zendri::ui
