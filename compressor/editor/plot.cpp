/*
 * Draws either the transfer curve or the level history, and turns pointer releases on the curve
 * into Threshold values. Curve points are computed from values and history points from samples at
 * each draw, and both are mapped onto one graph rectangle set by kLeft, kTop, right() and
 * bottom(). A press starts tracking and the release reports to the control target; values is not
 * changed here, so the curve moves only once values is updated from outside.
 */
#include "compressor/editor/plot.h"

#include <algorithm>
#include <cmath>

#include "compressor/editor/main_queue.h"
#include "compressor/editor/theme.h"
#include "compressor/editor_helpers.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor {

namespace {
constexpr double kLeft = 40, kTop = 62;

// The floor keeps silence finite: a peak of 0 gives -160 dB, not minus infinity.
double db(double peak) { return 20 * std::log10(std::max(peak, 1e-8)); }
}  // namespace

std::string peak_dbfs_text(double peak) { return ui::formatFixed(db(peak), 1); }

ZCVstPlot::ZCVstPlot(ui::Rect frame, bool isCurve) : ui::View(frame), curve(isCurve) {
  setFlipped(true);
  // A non-zero rate in points not yet filled keeps historyPoint's division finite.
  for (HistoryPoint& p : samples.points) p.rate = 48000;
  ++counters().live_plots;
}

ZCVstPlot::~ZCVstPlot() { --counters().live_plots; }

void ZCVstPlot::setControlTarget(ThresholdTarget* target, std::weak_ptr<void> alive) {
  target_ = target;
  targetAlive_ = std::move(alive);
}

ui::Point ZCVstPlot::curvePoint(int i) const {
  const double z = right() - kLeft, h = bottom() - kTop;
  const double x = -60 + 0.2 * i;
  const double y = curve_output(x, values);
  // Fraction of the height from the top: 0 dBFS gives 0, -60 gives 1, and outputs beyond either
  // end stay on the edge. An output of -20 gives 1/3.
  const double f = y < -60 ? 1 : std::min(y, 0.0) / -60;
  return {kLeft + z * i / 300, kTop + h * f};
}

ui::Point ZCVstPlot::historyPoint(int j, int trace) const {
  const double r = right(), z = r - kLeft, h = bottom() - kTop;
  // Needs a count of at least 1, since at 0 the unsigned index would wrap. The loop in draw makes
  // no call for an empty history.
  const HistoryPoint& newest = samples.points[samples.count - 1];
  const HistoryPoint& p = samples.points[j];
  const double age = static_cast<double>(newest.end - p.end) / p.rate;  // unsigned difference, as samples
  double f = 0;
  // All traces share a 48 dB height, and reduction is positive downwards: 12 dB lies a quarter
  // down, level with -12 dBFS.
  if (trace == 2) f = std::clamp(p.reduction / 48, 0.0, 1.0);
  else f = std::clamp(db(trace == 0 ? p.input : p.output) / -48, 0.0, 1.0);
  // Age is not clamped, so a point older than 6 s lands left of kLeft.
  return {r - z * age / 6, kTop + h * f};
}

std::string ZCVstPlot::status() const {
  if (curve) return "Ideal wet curve · before makeup and mix";
  if (mode == 2) return "History paused · resumes with incoming sound";
  // Live mode without points falls through to the waiting text, which also keeps count - 1 valid.
  if (mode == 1 && samples.count > 0) {
    const HistoryPoint& p = samples.points[samples.count - 1];
    return "Input " + peak_dbfs_text(p.input) + " dBFS   ·   Output " + peak_dbfs_text(p.output) + " dBFS   ·   GR " +
           ui::formatFixed(p.reduction, 1) + " dB";
  }
  return "Waiting for incoming sound";
}

void ZCVstPlot::text(ui::Canvas& c, const std::string& s, ui::Point at, double size, ui::Color colour) const {
  const ui::Font f = ui::Font::system(size);
  c.drawText(s, {at.x, at.y, f.width(s) + 2, std::ceil(f.lineHeight())}, {f, colour, ui::TextAlign::Left, ui::LineBreak::Clip, 1});
}

void ZCVstPlot::draw(ui::Canvas& c, const ui::Rect& dirty) {
  const std::uint64_t start = monotonic_ns();
  ++counters().plot_draws;
  {
    const bool light = effectiveLight();
    const ui::Rect b = bounds();
    PaintClip clip(c, b, dirty);
    const double w = b.width, r = right(), bt = bottom(), z = r - kLeft, h = bt - kTop;
    const ui::Color secondary = palette::secondary_text().resolve(light);
    const ui::Color teal = palette::teal().resolve(light);
    const ui::Color amber = palette::warning().resolve(light);

    c.fillRect(b, palette::page().resolve(light));
    rounded(c, b, 10, palette::plot_face().resolve(light), palette::border().resolve(light));
    text(c, curve ? "TRANSFER CURVE" : "LEVEL HISTORY", {18, 14}, 10, palette::primary_text().resolve(light));
    text(c, status(), {18, 32}, 11, secondary);

    ui::Path grid;
    // The same grid serves both plots: rows are 15 dB apart on the curve and 12 dB on the history,
    // columns 10 dB or 1 s.
    for (int k = 0; k <= 4; ++k) grid.moveTo({kLeft, kTop + h * k / 4}).lineTo({r, kTop + h * k / 4});
    for (int k = 0; k <= 6; ++k) grid.moveTo({kLeft + z * k / 6, kTop}).lineTo({kLeft + z * k / 6, bt});
    c.stroke(grid, palette::grid_line().resolve(light), {0.5});

    text(c, "0", {17, 56}, 9, secondary);
    text(c, curve ? "−60" : "−48", {9, bt - 6}, 9, secondary);

    if (curve) {
      text(c, "−60 dB", {kLeft, bt + 9}, 9, secondary);
      text(c, "0", {r - 5, bt + 9}, 9, secondary);
      // Both axes span 60 dB, so this diagonal marks output equal to input.
      c.stroke(ui::Path::line({kLeft, bt}, {r, kTop}), secondary, {1, {3, 4}, 0});
      ui::Path line;
      line.moveTo(curvePoint(0));
      for (int i = 1; i <= 300; ++i) line.lineTo(curvePoint(i));
      c.stroke(line, teal, {2});
    } else {
      const struct {
        double width;
        ui::Color colour;
      } traces[3] = {{1.2, secondary}, {1.2, teal}, {1.8, amber}};
      // The index is also historyPoint's trace number, so the order of traces must stay input,
      // output, reduction to match the legend colours.
      for (int t = 0; t < 3; ++t) {
        ui::Path path;
        for (std::uint32_t j = 0; j < std::min<std::uint32_t>(samples.count, kHistoryPoints); ++j)
          j == 0 ? path.moveTo(historyPoint(int(j), t)) : path.lineTo(historyPoint(int(j), t));
        if (!path.isEmpty()) c.stroke(path, traces[t].colour, {traces[t].width});
      }
      text(c, "−6 s", {kLeft, bt + 9}, 9, secondary);
      text(c, mode == 1 ? "now" : "last", {r - 22, bt + 9}, 9, secondary);
      text(c, "Input", {w - 196, 16}, 10, secondary);
      text(c, "Output", {w - 149, 16}, 10, teal);
      text(c, "GR", {w - 91, 16}, 10, amber);
    }
  }
  Metrics& m = counters();
  m.last_draw_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
  m.longest_draw_ms = std::max(m.longest_draw_ms, m.last_draw_ms);
}

bool ZCVstPlot::mouseDown(const ui::MouseEvent& e) {
  if (!curve || target_ == nullptr || targetAlive_.expired()) return false;
  const double x0 = convertFromWindow(e.location).x;
  if (e.clickCount == 2) {
    target_->graphThreshold(descriptor(param::threshold_db)->default_value);
    return true;
  }
  ui::Window* w = window();
  if (w == nullptr) return true;
  // Parameter ids start at 1, hence the - 1. The value is taken at the press, so a refresh during
  // the drag can't shift the base of a fine move.
  const double t0 = values[param::threshold_db - 1];
  std::weak_ptr<void> alive = lifetime();
  // Drags change nothing; the release decides, Shift at the release for fine moves.
  w->trackMouse([this, alive, x0, t0](const ui::MouseEvent& m) {
    // The view may be destroyed during the drag, so this must be checked before any member is
    // used.
    if (alive.expired()) return false;
    if (m.type != ui::MouseEvent::Type::Up) return true;
    const double x1 = convertFromWindow(m.location).x;
    // A fine move adds 0.02 dB per point to the pressed value: 50 points from -30 give -29.
    // Otherwise the position is absolute, with 58 being both side margins: at width 334, x = 150
    // gives about -36.1.
    double t = (m.modifiers & ui::kShift) ? t0 + (x1 - x0) * 0.02 : (x1 - kLeft) * 60 / (bounds().width - 58) - 60;
    t = std::clamp(t, -60.0, 0.0);
    if (target_ != nullptr && !targetAlive_.expired()) target_->graphThreshold(t);
    return false;
  });
  return true;
}

}  // namespace zendri::compressor::editor
