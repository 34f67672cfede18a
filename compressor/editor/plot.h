// The compressor editor's graph view, used twice: the level history of the
// last six seconds and the static transfer curve, on which the Threshold can
// be dragged. The editor's refresh copies the data in; the plot never talks
// to the endpoint itself.
#pragma once

#include <memory>
#include <string>

#include "compressor/parameters.h"
#include "compressor/snapshot.h"
#include "platform/ui/view.h"

namespace zendri::compressor::editor {

// Receives a new Threshold in dBFS from the curve plot.
class ThresholdTarget {
 public:
  virtual void graphThreshold(double threshold_db) = 0;

 protected:
  ~ThresholdTarget() = default;
};

class ZCVstPlot : public ui::View {
 public:
  ZCVstPlot(ui::Rect frame, bool curve);
  ~ZCVstPlot() override;

  Values values = defaults();
  const bool curve;
  HistoryFrame samples;
  int mode = 0;  // the history display's: 0 empty, 1 live, 2 paused
  // Held weakly: `alive` expires with the target.
  void setControlTarget(ThresholdTarget* target, std::weak_ptr<void> alive);
  // Read by assistive clients; the editor's refresh writes it.
  std::string accessibilityText;

  // The graph area from the bounds: x 40 ... R, y 62 ... B.
  double right() const { return bounds().width - 18; }
  double bottom() const { return bounds().height - 30; }
  // Where the transfer curve puts input level i / 300 of -60 ... 0 dBFS.
  ui::Point curvePoint(int i) const;
  // Where the history plot puts point j of `samples`: input, output, reduction.
  ui::Point historyPoint(int j, int trace) const;
  // The status line as drawn.
  std::string status() const;

  bool isOpaque() const override { return true; }
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  std::string accessibilityValue() const override { return accessibilityText; }

 private:
  void text(ui::Canvas& c, const std::string& s, ui::Point at, double size, ui::Color colour) const;
  ThresholdTarget* target_ = nullptr;
  std::weak_ptr<void> targetAlive_;
};

// "%.1f" of 20 log10 of a peak raised to at least 1e-8.
std::string peak_dbfs_text(double peak);

}  // namespace zendri::compressor::editor
