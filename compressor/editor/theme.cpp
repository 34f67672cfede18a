/*
 * Maps tone numbers to colour pairs, with the neutral pair for numbers other than 1 and 2, and
 * gives controls their rounded boxes and scoped clipping.
 */
#include "compressor/editor/theme.h"

namespace zendri::compressor::editor {

namespace palette {
ui::ColorPair tone_stroke(int tone) {
  return tone == 1 ? teal() : tone == 2 ? adaptive(0x265FA0, 0xA1C9FF) : secondary_text();
}
ui::ColorPair tone_fill(int tone) {
  return tone == 1 ? adaptive(0xE0F1EC, 0x274B47) : tone == 2 ? adaptive(0xE4EEFB, 0x2C435E) : adaptive(0xFFFFFF, 0x354550);
}
}  // namespace palette

void rounded(ui::Canvas& canvas, ui::Rect rect, double radius, ui::Color fill, std::optional<ui::Color> stroke) {
  ui::Path path = ui::Path::roundedRect(rect.inset(0.5, 0.5), radius, radius);
  canvas.fill(path, fill);
  if (stroke) canvas.stroke(path, *stroke, {1});
}

PaintClip::PaintClip(ui::Canvas& canvas, ui::Rect bounds, ui::Rect dirty) : canvas_(canvas) {
  canvas_.save();
  // Keeps to what is both dirty and inside the view. The destructor's restore undoes it, so canvas
  // saves made meanwhile must be balanced.
  canvas_.clip(dirty.intersection(bounds));
}

PaintClip::~PaintClip() { canvas_.restore(); }

}  // namespace zendri::compressor::editor
