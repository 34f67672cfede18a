// Plain geometry and colour values shared by every view of the UI layer.
#pragma once

#include <algorithm>
#include <cmath>

namespace zendri::ui {

// Defaults to the origin. Equality is exact on the doubles with no tolerance, so computed
// positions that differ by rounding compare unequal; the same holds for the other types here.
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// An origin plus a size, with the far edges derived on demand. Nothing normalises or checks the
// fields, so a negative width or height can occur and counts as empty.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width * 0.5; }
  double midY() const { return y + height * 0.5; }
  Size size() const { return {width, height}; }
  Point origin() const { return {x, y}; }
  // Written as a negated comparison so that a NaN size counts as empty too, along with zero and
  // negative ones.
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  // Half-open on the far edges, so adjacent rectangles never both claim a point.
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < maxX() && p.y < maxY(); }
  // Moves both edges, so the size shrinks by twice the inset: width 10 inset by 3 leaves 4, by 6
  // leaves -2, which isEmpty() reports. Negative insets grow the rectangle.
  Rect inset(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
  Rect offset(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
  Rect intersection(const Rect& o) const {
    double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
    // Rectangles that merely touch have no overlap: spans 0 to 10 and 10 to 20 give x0 = x1 = 10.
    // The result is then the zero rectangle at the origin, so its position means nothing.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
  }
  bool intersects(const Rect& o) const { return !intersection(o).isEmpty(); }
  Rect united(const Rect& o) const {
    // An empty side is ignored, position included, so a union can be built up from a default Rect
    // without pulling in the origin.
    if (isEmpty()) return o;
    if (o.isEmpty()) return *this;
    double x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    // The size is the furthest far edge less the nearest near edge: {10, 10, 5, 5} with {20, 0, 5,
    // 5} gives {10, 0, 15, 15}.
    return {x0, y0, std::max(maxX(), o.maxX()) - x0, std::max(maxY(), o.maxY()) - y0};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Channels are fractions where 1 is full, and are stored without clamping. The default is opaque
// black.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  static Color gray(double white, double alpha = 1) { return {white, white, white, alpha}; }
  static Color rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
  // 0xRRGGBB as the editors' palettes write them.
  static Color hex(unsigned v, double a = 1) {
    // Bits above the low 24 are masked off, so alpha has to come through the second argument.
    // 0xFF8000 gives 1, 128/255 (about 0.502) and 0.
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, a};
  }
  // Replaces the alpha rather than multiplying it by the present one.
  Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// A colour that follows the theme: the light member in the light appearance,
// the dark member otherwise.
struct ColorPair {
  Color light, dark;
  Color resolve(bool isLight) const { return isLight ? light : dark; }
};

// The system colours the editors name, as light/dark pairs.
namespace colors {
// Black or white with partial alpha, so the text takes on some of the background it is drawn over.
inline ColorPair label() { return {Color::gray(0, 0.85), Color::gray(1, 0.85)}; }
inline ColorPair secondaryLabel() { return {Color::gray(0, 0.5), Color::gray(1, 0.55)}; }
inline ColorPair disabledText() { return {Color::gray(0, 0.25), Color::gray(1, 0.25)}; }
inline ColorPair systemRed() { return {Color::rgb(1, 0.23, 0.19), Color::rgb(1, 0.27, 0.23)}; }
inline ColorPair focusRing() { return {Color::rgb(0.0, 0.40, 0.85, 0.5), Color::rgb(0.10, 0.50, 1.0, 0.5)}; }
inline ColorPair accent() { return {Color::rgb(0.0, 0.48, 1.0), Color::rgb(0.04, 0.52, 1.0)}; }
inline ColorPair windowBackground() { return {Color::gray(0.93), Color::gray(0.16)}; }
inline ColorPair controlBackground() { return {Color::gray(1), Color::gray(0.12)}; }
inline ColorPair controlFace() { return {Color::gray(0.99), Color::gray(0.36)}; }
inline ColorPair separator() { return {Color::gray(0, 0.1), Color::gray(1, 0.1)}; }
}  // namespace colors

}  // namespace zendri::ui
