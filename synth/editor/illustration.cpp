/*
 * Draws the wave or envelope picture of a page and the bar that shows ducking reduction. The
 * illustration reads parameter values from the root view at each draw, turns them into points with
 * one of two static functions and strokes them as a single line. The meter instead paints the
 * reduction last stored in it, so its owner must set the value and ask for a redraw. Both hold the
 * root through an owner handle and still draw their background when it yields null.
 */
#include "synth/editor/illustration.h"

#include <algorithm>
#include <cmath>

#include "synth/editor/root_view.h"

namespace zendri_synth::editor {

ZSIllustration::ZSIllustration(ZSRoot& owner, std::uint32_t base) : owner_(ownerOf(owner)), base_(base) {
  setAccessibility(ui::Role::Image, {});
  setToolTip("Illustrates the current settings; this is not an audio measurement.");
}

std::vector<ui::Point> ZSIllustration::envelopePoints(ui::Rect p, double attack, double decay, double sustain,
                                                      double release) {
  // Logarithms keep long times from crowding out short ones, and the added 1 keeps a zero time
  // visible. The hold is fixed at 7: with three zero times the total is 10 and the corners fall at
  // 10, 20 and 90 percent of the width.
  const double wA = std::log(1 + attack) + 1, wD = std::log(1 + decay) + 1, wR = std::log(1 + release) + 1;
  const double total = wA + wD + 7 + wR;
  const double held = p.y + p.height * (1 - sustain);
  return {{p.x, p.y + p.height},
          {p.x + p.width * wA / total, p.y},
          {p.x + p.width * (wA + wD) / total, held},
          {p.x + p.width * (wA + wD + 7) / total, held},
          {p.x + p.width, p.y + p.height}};
}

std::vector<ui::Point> ZSIllustration::wavePoints(ui::Rect p, double soundType, double shape) {
  std::vector<ui::Point> points;
  points.reserve(241);
  const double centre = p.y + p.height / 2;
  // Capping k at 2 keeps waves[k + 1] inside the array. Shape 3 gives k = 2 and f = 1, which is
  // purely the last wave; 1.25 mixes three quarters of waves[1] with a quarter of waves[2]. The
  // shape must not be negative.
  const int k = std::min(int(std::floor(shape)), 2);
  const double f = shape - k;
  for (int i = 0; i <= 240; ++i) {
    const double u = i / 240.0;
    double value;
    if (soundType == 0) {
      value = std::sin(2 * M_PI * 2 * u);
    } else {
      const double v = 2 * u - std::floor(2 * u);
      const double waves[4] = {2 * v - 1, 1 - 4 * std::fabs(v - 0.5), v < 0.5 ? 1.0 : -1.0,
                               std::sin(2 * M_PI * v) + 0.2 * std::sin(4 * M_PI * v)};
      value = waves[k] + (waves[k + 1] - waves[k]) * f;
    }
    // A value of 1 reaches 40 percent of the height above the centre, which leaves a margin; y
    // grows downwards, hence the minus.
    points.push_back({p.x + p.width * u, centre - 0.4 * p.height * value});
  }
  return points;
}

void ZSIllustration::draw(ui::Canvas& c, const ui::Rect&) {
  ZSRoot* root = owner_.get();
  const bool light = root != nullptr && root->light();
  c.fill(ui::Path::roundedRect(bounds(), 7, 7), ZSGray(light ? 0.96 : 0.12, 1));
  if (root == nullptr) return;
  const ui::Rect plot = bounds().inset(14, 12);
  const auto value = [&](std::uint32_t offset) { return root->value(base_ + offset); };
  const std::vector<ui::Point> points = showsEnvelope()
                                            ? envelopePoints(plot, value(0), value(1), value(2), value(3))
                                            : wavePoints(plot, value(1), value(2));
  ui::Path path;
  path.moveTo(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
  c.stroke(path, arcColor(light), {1.5});
}

ZSDuckMeter::ZSDuckMeter(ZSRoot& owner) : owner_(ownerOf(owner)) {
  setAccessibility(ui::Role::Slider, {});
}

std::string ZSDuckMeter::accessibilityValue() const { return ui::formatGeneral(reduction_, 6); }

void ZSDuckMeter::draw(ui::Canvas& c, const ui::Rect&) {
  ZSRoot* root = owner_.get();
  const bool light = root != nullptr && root->light();
  const double s = root != nullptr ? root->scale() : 1.0;
  const ui::Rect b = bounds();
  const ui::Rect track{b.x, b.y + 2 * s, b.width, b.height - 4 * s};
  c.fill(ui::Path::roundedRect(track, 4, 4), ZSDrawingColor(ui::Color::gray(light ? 0 : 1, 0.12)));
  // Full width stands for 36 dB, so 18 dB fills half the track.
  const double f = std::clamp(reduction_ / 36, 0.0, 1.0);
  if (f > 0)
    c.fill(ui::Path::roundedRect({track.x, track.y, f * track.width, track.height}, 4, 4), ZSSectionColor(5, light));
}

}  // namespace zendri_synth::editor
