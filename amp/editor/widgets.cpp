/*
 * Paints the editor's controls and background through two shared helpers, one for control bezels
 * and one for rounded panels, so that greys, borders and tints agree. A tint is an index into a
 * four-entry accent table, clamped where it is looked up, and 0 gives the neutral look. The
 * control classes keep the UI layer's behaviour and replace its painting, calling the base draw
 * where its text or check box is wanted. Buttons, pop-ups and the value field ask for the
 * effective theme themselves, while the canvas and section panels depend on a light flag that
 * their owner sets.
 */
#include "amp/editor/widgets.h"

#include <algorithm>
#include <cmath>

namespace zendri::amp::editor {

namespace {
// Makes any integer a valid accent index: -1 becomes 0 and 7 becomes 3.
ZATint clamp_tint(ZATint t) { return std::clamp(t, 0, 3); }
}  // namespace

// The dark grey comes first and the light one second, although the flag asks for light.
ui::Color ZAColor(bool light, double darkWhite, double lightWhite) {
  return ui::Color::gray(light ? lightWhite : darkWhite);
}

ui::Color ZAAccent(bool light, ZATint tint) {
  static constexpr unsigned kDark[4] = {0x9DA9AA, 0xD5AE73, 0x83B9AC, 0x99B7D4};
  static constexpr unsigned kLight[4] = {0x536466, 0x84521C, 0x27665A, 0x365F87};
  const int t = clamp_tint(tint);
  return ui::Color::hex(light ? kLight[t] : kDark[t]);
}

void controlBezel(ui::Canvas& c, ui::Rect frame, bool on, bool enabled, ZATint tint, bool light, bool focused) {
  tint = clamp_tint(tint);
  const ui::Color accent = ZAAccent(light, tint);
  // The inset leaves room for the focus ring: 2 wide and centred on the path, it reaches 1
  // outwards, just to the frame's edge.
  const ui::Path path = ui::Path::roundedRect(frame.inset(1, 1), 5, 5);
  c.fill(path, ui::Color::gray(light ? (on ? 0.78 : 0.99) : (on ? 0.36 : 0.27)));
  // A disabled control loses its tint altogether and falls back to the grey border.
  const bool washed = tint != 0 && enabled;
  // Translucent, so the grey beneath still tells on from off.
  if (washed) c.fill(path, ui::Color::rgb(accent.r, accent.g, accent.b, on ? 0.28 : 0.12));
  const ui::Color border = washed ? ui::Color::rgb(accent.r, accent.g, accent.b, 0.65)
                                  : ui::Color::gray(light ? (enabled ? 0.57 : 0.72) : (enabled ? 0.47 : 0.3));
  c.stroke(path, border, {0.8});
  if (focused) c.stroke(path, ui::colors::focusRing().resolve(light), {2});
}

void panel(ui::Canvas& c, ui::Rect r, bool light, ZATint tint, bool raised) {
  // Half a unit of inset keeps the 1-wide border wholly inside r.
  const ui::Path path = ui::Path::roundedRect(r.inset(0.5, 0.5), 8, 8);
  c.fill(path, ui::Color::gray(light ? (raised ? 0.82 : 0.955) : (raised ? 0.235 : 0.165)));
  c.stroke(path, ui::Color::gray(light ? 0.65 : 0.34), {1});
  // A tinted panel gets a small marker bar from 12 to 15 units in; section headings start at 24 to
  // clear it.
  if (clamp_tint(tint) != 0) c.fillRect({r.x + 12, r.y + 12, 3, 14}, ZAAccent(light, tint));
}

ZAButton::ZAButton(std::string title, Kind kind) : ui::Button(title, kind) {
  setFont(ui::Font::system(12));
  setAccessibility(kind == Kind::Check ? ui::Role::CheckBox : ui::Role::Button, std::move(title));
}

void ZAButton::draw(ui::Canvas& c, const ui::Rect& dirty) {
  // Check boxes keep the stock look, so their tint has no effect.
  if (kind() == Kind::Check) {
    ui::Button::draw(c, dirty);
    return;
  }
  // Drawn as on both while pressed and while latched.
  controlBezel(c, bounds(), isHighlighted() || state() == On, isEnabled(), tint, effectiveLight(), isFirstResponder());
  drawTitle(c, title(), bounds(), ui::TextAlign::Center);
}

ZAPopup::ZAPopup(std::vector<std::string> titles) : ui::PopUpButton(std::move(titles)) {
  setFont(ui::Font::system(12));
}

void ZAPopup::draw(ui::Canvas& c, const ui::Rect&) {
  const ui::Rect b = bounds();
  controlBezel(c, b, false, isEnabled(), tint, effectiveLight(), isFirstResponder());
  // The title sits 6 points in from the bezel; never a negative width.
  const ui::Rect title{b.x + 12, b.y, std::max(b.width - 34, 0.0), b.height};
  drawTitle(c, titleShown(), title, ui::TextAlign::Left);
  // At a width of 100 the title spans 12 to 78 and the arrow 80 to 88, so they cannot overlap.
  const double ax = b.maxX() - 16, ay = b.midY();
  ui::Path arrow;
  // A chevron pointing down, whichever way the view's y runs.
  const double d = isFlipped() ? 2 : -2;
  arrow.moveTo({ax - 4, ay - d}).lineTo({ax, ay + d}).lineTo({ax + 4, ay - d});
  c.stroke(arrow, ui::colors::label().resolve(effectiveLight()), {1.4});
}

void ZATintControl(ui::View* control, ZATint tint) {
  // A null control fails both casts and is ignored; a view of another kind is only redrawn.
  if (auto* b = dynamic_cast<ZAButton*>(control)) b->tint = tint;
  else if (auto* p = dynamic_cast<ZAPopup*>(control)) p->tint = tint;
  // tint is a plain field, so setting it does not cause a redraw by itself.
  if (control) control->setNeedsDisplay();
}

std::unique_ptr<ui::Label> ZALabel(std::string text, double size, bool bold) {
  return std::make_unique<ui::Label>(std::move(text),
                                     ui::Font::system(size, bold ? ui::FontWeight::Semibold : ui::FontWeight::Regular));
}

ZAValueField::ZAValueField() {
  // draw() paints its own box, so the stock bezel is turned off.
  setDrawsBezel(false);
  setAlignment(ui::TextAlign::Center);
  setFont(ui::Font::monospacedDigit(12));
}

void ZAValueField::draw(ui::Canvas& c, const ui::Rect& dirty) {
  const bool light = effectiveLight();
  const ui::Path box = ui::Path::roundedRect(bounds().inset(0.5, 0.5), 5, 5);
  c.fill(box, ui::Color::gray(light ? 1.0 : 0.24));
  c.stroke(box, ui::Color::gray(light ? 0.78 : 0.4), {1});
  // Comes last so that the text lies over the box.
  ui::TextField::draw(c, dirty);
}

ZACanvas::ZACanvas() { setFlipped(true); }

void ZACanvas::draw(ui::Canvas& c, const ui::Rect& dirty) {
  const double lw = c.pixel();
  c.fillRect(dirty, ui::Color::gray(light ? 0.865 : 0.11));
  // One path for the whole grid: a redraw strokes once.
  ui::Path grid;
  // Starting at a multiple of 24 keeps the lines in place whatever part is redrawn: a dirty.x of
  // 50 starts at 48.
  for (double x = std::floor(dirty.x / 24) * 24; x <= dirty.maxX(); x += 24)
    grid.moveTo({x + lw / 2, dirty.y}).lineTo({x + lw / 2, dirty.maxY()});
  for (double y = std::floor(dirty.y / 24) * 24; y <= dirty.maxY(); y += 24)
    grid.moveTo({dirty.x, y + lw / 2}).lineTo({dirty.maxX(), y + lw / 2});
  c.stroke(grid, light ? ui::Color::gray(0, 0.045) : ui::Color::gray(1, 0.035), {lw});
  panel(c, toolbarRect, light, 0, true);
  // The advanced page keeps only the grid and the toolbar panel.
  if (advanced) return;
  panel(c, ampRect, light, 1, false);
  panel(c, cabinetRect, light, 2, false);
  panel(c, controlsRect, light, 0, false);
  // Starts at 1 to draw only the lines between controls: 3 controls across 600 give lines at 200
  // and 400. A count of 0 skips the loop and its division.
  for (unsigned i = 1; i < controlCount; ++i) {
    const double x = controlsRect.x + controlsRect.width * i / controlCount;
    c.strokeLine({x, controlsRect.y + 16}, {x, controlsRect.maxY() - 16}, ui::Color::gray(light ? 0.77 : 0.3), lw);
  }
}

ZASectionPanel::ZASectionPanel(std::string title, ZATint t) : tint(t) {
  setFlipped(true);
  heading = add<ui::Label>(title, ui::Font::bold(11));
  setAccessibility(ui::Role::Group, std::move(title));
}

void ZASectionPanel::layout() {
  heading->setFrame({24, 11, bounds().width - 40, 20});
  // The accent is already chosen by light, so both halves of the pair are equal. A change of light
  // therefore needs a new layout as well as a redraw.
  heading->setColor(ui::ColorPair{ZAAccent(light, tint), ZAAccent(light, tint)});
}

void ZASectionPanel::draw(ui::Canvas& c, const ui::Rect&) { panel(c, bounds(), light, tint, false); }

}  // namespace zendri::amp::editor
