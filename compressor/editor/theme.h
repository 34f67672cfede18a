// The compressor editor's colours, one light/dark pair per role, and the
// drawing helpers its controls and plots share. A pair is resolved by the
// view's appearance when it draws, so a theme switch only needs a repaint.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ui/canvas.h"

namespace zendri::compressor::editor {

// A pair of 0xRRGGBB sRGB values, fully opaque.
inline ui::ColorPair adaptive(std::uint32_t light, std::uint32_t dark) {
  return {ui::Color::hex(light), ui::Color::hex(dark)};
}

namespace palette {
inline ui::ColorPair page() { return adaptive(0xE6EBEF, 0x141C23); }
inline ui::ColorPair header_top() { return adaptive(0xFAFCFD, 0x3A4E5D); }
inline ui::ColorPair header_grid() { return adaptive(0x668596, 0xB3CFE0); }
inline ui::ColorPair card() { return adaptive(0xF7F9FB, 0x27343E); }
inline ui::ColorPair plot_face() { return adaptive(0xFFFFFF, 0x0D141A); }
inline ui::ColorPair border() { return adaptive(0x788C9A, 0x687E8D); }
inline ui::ColorPair grid_line() { return adaptive(0xD8E0E7, 0x33434F); }
inline ui::ColorPair primary_text() { return adaptive(0x1B2933, 0xF3F6F8); }
inline ui::ColorPair secondary_text() { return adaptive(0x455968, 0xB9C8D3); }
inline ui::ColorPair bezel() { return adaptive(0xDDE5EB, 0x3C4E5B); }
inline ui::ColorPair disabled_bezel() { return adaptive(0xE5E9ED, 0x303E48); }
inline ui::ColorPair disabled_title() { return adaptive(0x697985, 0x94A3AE); }
inline ui::ColorPair accent() { return adaptive(0x287B70, 0x387C74); }
inline ui::ColorPair copy_blue() { return adaptive(0x426C9C, 0x45678E); }
inline ui::ColorPair monitor_active() { return adaptive(0x966522, 0x916A35); }
inline ui::ColorPair warning() { return adaptive(0x805018, 0xF0BC72); }
inline ui::ColorPair teal() { return adaptive(0x17675E, 0x80D3C4); }
// Tones of value fields and sliders: 0 neutral, 1 gain curve, 2 time.
ui::ColorPair tone_stroke(int tone);
ui::ColorPair tone_fill(int tone);
}  // namespace palette

// Fills, and strokes at width 1 when a stroke colour is given, a rounded
// rectangle inset by half a point so the stroke lies inside the rectangle.
void rounded(ui::Canvas& canvas, ui::Rect rect, double radius, ui::Color fill, std::optional<ui::Color> stroke);

// Drawing limited to the dirty part of a view's bounds while it lives.
class PaintClip {
 public:
  PaintClip(ui::Canvas& canvas, ui::Rect bounds, ui::Rect dirty);
  ~PaintClip();
  PaintClip(const PaintClip&) = delete;
  PaintClip& operator=(const PaintClip&) = delete;

 private:
  ui::Canvas& canvas_;
};

}  // namespace zendri::compressor::editor
