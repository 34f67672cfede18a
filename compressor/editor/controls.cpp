/*
 * Paints the compressor editor's panel and controls straight onto a ui::Canvas and turns slider
 * keys into parameter changes. Colours are resolved against effectiveLight() during each paint, so
 * no resolved colour is stored. The slider works on a normalized 0 to 1 value, and its tag() is
 * the Parameter id through which the descriptor, normalize and format functions translate between
 * positions and plain values. The focusable controls draw their focus ring last, and only while
 * they are first responder in the key window.
 */
#include "compressor/editor/controls.h"

#include <algorithm>
#include <cmath>

#include <QString>

#include "compressor/editor/theme.h"
#include "compressor/parameters.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor {

// ---- ZCVstPanel

ZCVstPanel::ZCVstPanel(ui::Rect frame, bool editorChrome) : ui::View(frame), chrome_(editorChrome) { setFlipped(true); }

// The raw observer pointer is usable only while `alive` has an owner, so the observer must hold
// the matching shared_ptr for its own lifetime. Releasing it silences notify() without
// unregistering. An empty weak_ptr counts as expired and so turns notifications off as well.
void ZCVstPanel::setObserver(VisibilityObserver* observer, std::weak_ptr<void> alive) {
  observer_ = observer;
  observerAlive_ = std::move(alive);
}

void ZCVstPanel::notify() {
  if (observer_ != nullptr && !observerAlive_.expired()) observer_->observeVisibility();
}

// Without chrome the panel paints nothing. Otherwise the order matters: page colour, header
// gradient, grid, then the cards on top of the grid.
void ZCVstPanel::draw(ui::Canvas& c, const ui::Rect& dirty) {
  if (!chrome_) return;
  const bool light = effectiveLight();
  const ui::Rect b = bounds();
  PaintClip clip(c, b, dirty);
  c.fillRect(dirty.intersection(b), palette::page().resolve(light));

  const ui::Rect band{0, 0, b.width, kHeaderHeight};
  if (dirty.intersects(band)) {
    // The clip is narrowed twice below, to the band and then to the grid lines. Without the
    // matching restore() the cards would show only where those lines run.
    c.save();
    c.clip(band);
    c.fillGradient(ui::Path::rect(band), {{{0, palette::header_top().resolve(light)}, {1, palette::page().resolve(light)}}, 90});
    // A faint 32-point grid that fades out towards the bottom of the header.
    ui::Path grid;
    for (double x = 0.5; x < b.width; x += 32) grid.addRect({x, 0, 0.5, kHeaderHeight});
    for (double y : {8.5, 40.5, 72.5, 104.5, 136.5}) grid.addRect({0, y, b.width, 0.5});
    // With the lines as the clip, one gradient colours the whole grid, its alpha falling from 0.24
    // at the top to 0 at y = 125.
    c.clip(grid);
    const ui::Color tint = palette::header_grid().resolve(light);
    c.fillGradient(ui::Path::rect({0, 0, b.width, 125}), {{{0, tint.withAlpha(0.24)}, {1, tint.withAlpha(0)}}, 90});
    c.restore();
  }
  // Cards behind the preset row, the parameters, the detector and file rows
  // and the monitor row.
  for (auto [y, h] : {std::pair{78.0, 50.0}, {431.0, 194.0}, {639.0, 94.0}, {740.0, 39.0}})
    rounded(c, {12, y, 1016, h}, 8, palette::card().resolve(light), std::nullopt);
}

// ---- ZCVstValueField

ZCVstValueField::ZCVstValueField() {
  // draw() paints its own background and outline, so the built-in bezel is off.
  setDrawsBezel(false);
  setFlipped(true);
}

void ZCVstValueField::setTone(int tone) {
  tone_ = tone;
  setNeedsDisplay();
}

// Centres one line of text vertically; draw() places the text, the selection and the caret by it.
// A 15-high line in a 24-high field starts floor(4.5) = 4 below the top. If the font is taller
// than the field, the line starts at the top edge and its height is cut to the field.
ui::Rect ZCVstValueField::textLine() const {
  const ui::Rect b = bounds();
  const ui::Rect r = textRect();
  const ui::Font f = font();
  const double h = std::ceil(f.ascender() - f.descender());
  const double y = b.y + std::floor(std::max((b.height - h) / 2, 0.0));
  return {r.x, y, r.width, std::min(h, b.height)};
}

void ZCVstValueField::draw(ui::Canvas& c, const ui::Rect& dirty) {
  const bool light = effectiveLight();
  const ui::Rect b = bounds();
  PaintClip clip(c, b, dirty);
  if (isEnabled())
    rounded(c, b, 5, palette::tone_fill(tone_).resolve(light), palette::tone_stroke(tone_).resolve(light));
  else
    rounded(c, b, 5, palette::card().resolve(light), palette::border().resolve(light));

  const ui::Rect line = textLine();
  const ui::Font f = font();
  const std::string shown = editText();
  ui::TextAlign align = ui::TextAlign::Right;
  // Text is right-aligned, so the highlight is measured back from the right edge and limited to
  // the line's width. Only a full selection is highlighted; otherwise editing shows just the
  // caret.
  if (isEditing() && allSelected() && !shown.empty()) {
    const double w = std::min(f.width(shown), line.width);
    c.fillRect({line.maxX() - w, line.y, w, line.height}, ui::colors::accent().resolve(light).withAlpha(0.3));
  }
  const ui::Color text = (isEnabled() ? palette::primary_text() : palette::secondary_text()).resolve(light);
  // Clipping while editing keeps an ellipsis from replacing characters that the caret position is
  // measured against.
  c.drawText(shown, line, {f, text, align, isEditing() ? ui::LineBreak::Clip : ui::LineBreak::TruncateTail, 1});
  if (isEditing() && !allSelected()) {
    // caret() indexes code points in buffer_, not UTF-8 bytes, so the prefix is cut first and
    // converted afterwards. With the right edge at 100, a text width of 40 and a prefix width of
    // 15, the caret lands at 75.
    const std::u32string before = buffer_.substr(0, std::size_t(caret()));
    const double x = line.maxX() - f.width(shown) + f.width(QString::fromStdU32String(before).toStdString());
    c.strokeLine({x, line.y}, {x, line.maxY()}, text, 1);
  }
  ui::Window* w = window();
  if (w != nullptr && w->isKey() && isFirstResponder()) c.focusRing(ui::Path::roundedRect(b, 5, 5), light);
}

// ---- ZCVstKeyboardSlider

ZCVstKeyboardSlider::ZCVstKeyboardSlider() : ui::Slider(0, 1, 0) { setFlipped(true); }

namespace {
// One whole unit of a stepped parameter, else the fine or coarse fraction.
double step_of(const Descriptor* d, double fallback) {
  // A stepped parameter from 1 to 5 moves by 1/4 = 0.25 of the track. It ignores the fallback, so
  // Shift makes no difference to it.
  return d != nullptr && d->stepped ? 1 / (d->maximum - d->minimum) : fallback;
}
}  // namespace

// The value is set before the action goes out, so a handler reading value() sees the new one. The
// action is sent even when clamping leaves the value unchanged.
void ZCVstKeyboardSlider::moveTo(double v) {
  setValue(std::clamp(v, 0.0, 1.0));
  sendAction();
}

bool ZCVstKeyboardSlider::keyDown(const ui::KeyEvent& e) {
  const Descriptor* d = descriptor(static_cast<Parameter>(tag()));
  // Without a descriptor there is no default or step size to work from, so the base slider handles
  // the key, as it does when disabled.
  if (d == nullptr || !isEnabled()) return ui::Slider::keyDown(e);
  double v = value();
  const bool zero = e.keyCode == 29 || e.characters == "0";
  if ((e.modifiers & ui::kCommand) && zero) {
    double n = 0;
    // If normalize() fails, v keeps the current value, yet the key still counts as handled and the
    // action is sent.
    if (normalize(d->id, d->default_value, n) == 0) v = n;
  } else if (e.keyCode == ui::keys::kEnd) {
    v = 1;
  } else if (e.keyCode == ui::keys::kHome) {
    v = 0;
  } else if (e.keyCode == ui::keys::kUp || e.keyCode == ui::keys::kRight || e.keyCode == ui::keys::kDown ||
             e.keyCode == ui::keys::kLeft) {
    const double step = step_of(d, (e.modifiers & ui::kShift) ? 0.001 : 0.01);
    v += e.keyCode == ui::keys::kUp || e.keyCode == ui::keys::kRight ? step : -step;
  } else {
    // Returning here skips moveTo(), so unrelated keys neither change the value nor send the
    // action from this method.
    return ui::Slider::keyDown(e);
  }
  moveTo(v);
  return true;
}

// Moves by `direction` coarse steps. False has two meanings: when disabled the value is untouched,
// but with no action attached the value has already moved.
bool ZCVstKeyboardSlider::stepBy(int direction) {
  if (!isEnabled()) return false;
  const double step = step_of(descriptor(static_cast<Parameter>(tag())), 0.01);
  setValue(std::clamp(value() + direction * step, 0.0, 1.0));
  if (!action) return false;
  sendAction();
  return true;
}

std::string ZCVstKeyboardSlider::accessibilityValue() const {
  const auto id = static_cast<Parameter>(tag());
  double plain = 0;
  // A failed conversion is formatted as plain 0, while a failed format gives an empty string.
  if (plain_value(id, value(), plain) != 0) plain = 0;
  std::string text;
  if (format_value(id, plain, text) != 0) text.clear();
  return text;
}

void ZCVstKeyboardSlider::draw(ui::Canvas& c, const ui::Rect&) {
  const bool light = effectiveLight();
  const ui::Rect b = bounds();
  const double knob = 8;
  // The track is inset by 8 at both ends so that the knob stays inside the bounds at 0 and 1. In a
  // 116-wide slider the track is 100 wide, and value 0.25 puts the knob centre at 8 + 25 = 33.
  const ui::Rect track{b.x + knob, b.midY() - 2, b.width - 2 * knob, 4};
  const double x = track.x + value() * track.width;
  c.fill(ui::Path::roundedRect(track, 2, 2), palette::bezel().resolve(light));
  ui::Color fill = palette::tone_stroke(tone_).resolve(light);
  if (!isEnabled()) fill = fill.withAlpha(0.4);
  c.fill(ui::Path::roundedRect({track.x, track.y, x - track.x, track.height}, 2, 2), fill);
  const ui::Rect k{x - knob + 1, b.midY() - knob + 1, 2 * knob - 2, 2 * knob - 2};
  c.fill(ui::Path::oval(k), palette::plot_face().resolve(light));
  c.stroke(ui::Path::oval(k), palette::border().resolve(light), {1});
  ui::Window* w = window();
  if (w != nullptr && w->isKey() && isFirstResponder()) c.focusRing(ui::Path::oval(k), light);
}

// ---- ZCVstSegments

void ZCVstSegments::draw(ui::Canvas& c, const ui::Rect&) {
  const bool light = effectiveLight();
  const ui::Rect f = bounds();
  const int n = static_cast<int>(labels().size());
  // Leaving early also avoids dividing the width by zero.
  if (n == 0) return;
  const double w = f.width / n;
  for (int i = 0; i < n; ++i) {
    const bool selected = i == selectedSegment();
    const ui::Rect r = ui::Rect{f.x + i * w, f.y, w, f.height}.inset(1, 3);
    // Disabled takes precedence over selected for the fill and text colour; the outline and
    // semibold font still mark the selection.
    ui::ColorPair fill = !isEnabled() ? palette::disabled_bezel() : selected ? selectedBezel_ : palette::bezel();
    std::optional<ui::Color> stroke;
    if (selected) stroke = palette::border().resolve(light);
    rounded(c, r, 5, fill.resolve(light), stroke);
    const ui::Font font = ui::Font::system(12, selected ? ui::FontWeight::Semibold : ui::FontWeight::Regular);
    const ui::Color text = !isEnabled() ? palette::secondary_text().resolve(light)
                           : selected   ? ui::Color::rgb(1, 1, 1)
                                        : palette::primary_text().resolve(light);
    const double lh = std::ceil(font.ascender() - font.descender());
    const double tw = font.width(labels()[i]);
    const double cx = f.x + i * w + w / 2, cy = f.y + f.height / 2;
    // The box follows the measured label width plus one unit each side, not the cell width, so
    // labels need to fit their cell.
    c.drawText(labels()[i], {cx - tw / 2 - 1, cy - lh / 2, tw + 2, lh},
               {font, text, ui::TextAlign::Center, ui::LineBreak::Clip, 1});
  }
  // The ring surrounds the whole row, not the selected segment.
  ui::Window* win = window();
  if (win != nullptr && win->isKey() && isFirstResponder())
    c.focusRing(ui::Path::roundedRect(f.inset(1, 3), 5, 5), light);
}

// ---- ZCVstActionButton

ui::Color ZCVstActionButton::bezelFill() const {
  const bool light = effectiveLight();
  // Returning before the highlight test means a disabled button does not darken when pressed.
  if (!isEnabled()) return palette::disabled_bezel().resolve(light);
  ui::Color start = bezel_.value_or(palette::bezel()).resolve(light);
  if (isHighlighted()) start = {start.r * 0.86, start.g * 0.86, start.b * 0.86, start.a};  // 14 % towards black
  return start;
}

void ZCVstActionButton::draw(ui::Canvas& c, const ui::Rect&) {
  const bool light = effectiveLight();
  const ui::Rect r = bounds().inset(1, 3);
  std::optional<ui::Color> stroke;
  if (isEnabled()) stroke = palette::border().resolve(light);
  rounded(c, r, 5, bezelFill(), stroke);
  // A button given its own bezel colour gets a white title, so that colour must be dark enough to
  // read against.
  const ui::Color title = !isEnabled() ? palette::disabled_title().resolve(light)
                          : bezel_     ? ui::Color::rgb(1, 1, 1)
                                       : palette::primary_text().resolve(light);
  const ui::Font f = font();
  const double lh = f.ascender() - f.descender() + 2;
  c.drawText(this->title(), {r.x + 4, r.y + (r.height - lh) / 2, r.width - 8, lh},
             {f, title, ui::TextAlign::Center, ui::LineBreak::TruncateTail, 1});
  ui::Window* w = window();
  if (w != nullptr && w->isKey() && isFirstResponder()) c.focusRing(ui::Path::roundedRect(r, 5, 5), light);
}

// ---- Separator

void Separator::draw(ui::Canvas& c, const ui::Rect&) {
  const ui::Rect b = bounds();
  // Centres a one-unit line: at a height of 5 it covers 2 to 3, on whole units, while an even
  // height puts it on half units.
  c.fillRect({b.x, b.midY() - 0.5, b.width, 1}, ui::colors::separator().resolve(effectiveLight()));
}

}  // namespace zendri::compressor::editor
