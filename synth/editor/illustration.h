// Small pictures drawn from the current parameter values: an oscillator's
// wave or an envelope's shape. Not a measurement of audio.
#pragma once

#include <cstdint>
#include <vector>

#include "synth/editor/controls.h"

namespace zendri_synth::editor {

class ZSIllustration : public ZSCanvas {
 public:
  ZSIllustration(ZSRoot& owner, std::uint32_t base);
  std::uint32_t base() const { return base_; }
  bool showsEnvelope() const { return base_ > 0x2FF; }
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;

  // The curve's points inside the plot area.
  static std::vector<ui::Point> envelopePoints(ui::Rect plot, double attack, double decay, double sustain,
                                               double release);
  static std::vector<ui::Point> wavePoints(ui::Rect plot, double soundType, double shape);

 private:
  Owner owner_;
  std::uint32_t base_;
};

// The live ducking reduction, 0..36 dB.
class ZSDuckMeter : public ZSCanvas {
 public:
  explicit ZSDuckMeter(ZSRoot& owner);
  double reduction() const { return reduction_; }
  void setReduction(double r) { reduction_ = r; }
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  std::string accessibilityValue() const override;
  std::optional<std::pair<double, double>> accessibilityRange() const override { return std::make_pair(0.0, 36.0); }

 private:
  Owner owner_;
  double reduction_ = 0;
};

}  // namespace zendri_synth::editor
