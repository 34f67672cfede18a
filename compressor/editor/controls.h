// The compressor editor's own controls: a container that draws the editor's
// chrome, value fields with a tone, sliders driven from the keyboard, and a
// segmented control and push button that draw themselves flat and rounded.
#pragma once

#include <memory>
#include <optional>

#include "platform/ui/controls.h"

namespace zendri::compressor::editor {

// Told when the root view enters a window or is hidden or shown.
class VisibilityObserver {
 public:
  virtual void observeVisibility() = 0;

 protected:
  ~VisibilityObserver() = default;
};

class ZCVstPanel : public ui::View {
 public:
  ZCVstPanel(ui::Rect frame, bool editorChrome);
  bool editorChrome() const { return chrome_; }
  // Held weakly: `alive` expires with the observer.
  void setObserver(VisibilityObserver* observer, std::weak_ptr<void> alive);

  bool isOpaque() const override { return chrome_; }
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;
  void movedToWindow() override { notify(); }
  void hiddenChanged() override { notify(); }

  static constexpr double kHeaderHeight = 139;

 private:
  void notify();
  bool chrome_;
  VisibilityObserver* observer_ = nullptr;
  std::weak_ptr<void> observerAlive_;
};

class ZCVstValueField : public ui::TextField {
 public:
  ZCVstValueField();
  int tone() const { return tone_; }
  void setTone(int tone);
  // Where one line of text sits, centred vertically in the field.
  ui::Rect textLine() const;
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;

 private:
  int tone_ = 0;
};

// Its value is the normalised parameter value 0 ... 1, its tag the parameter id.
class ZCVstKeyboardSlider : public ui::Slider {
 public:
  ZCVstKeyboardSlider();
  void setTone(int tone) { tone_ = tone; setNeedsDisplay(); }
  int tone() const { return tone_; }
  bool keyDown(const ui::KeyEvent& e) override;
  bool accessibilityIncrement() override { return stepBy(+1); }
  bool accessibilityDecrement() override { return stepBy(-1); }
  std::string accessibilityValue() const override;
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;

 private:
  bool stepBy(int direction);
  void moveTo(double v);
  int tone_ = 0;
};

class ZCVstSegments : public ui::SegmentedControl {
 public:
  using ui::SegmentedControl::SegmentedControl;
  void setSelectedBezel(ui::ColorPair c) { selectedBezel_ = c; setNeedsDisplay(); }
  const ui::ColorPair& selectedBezel() const { return selectedBezel_; }
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;

 private:
  ui::ColorPair selectedBezel_;
};

class ZCVstActionButton : public ui::Button {
 public:
  explicit ZCVstActionButton(std::string title) : ui::Button(std::move(title)) {}
  void setBezel(std::optional<ui::ColorPair> c) { bezel_ = c; setNeedsDisplay(); }
  const std::optional<ui::ColorPair>& bezel() const { return bezel_; }
  // The fill for the present state and appearance.
  ui::Color bezelFill() const;
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;

 private:
  std::optional<ui::ColorPair> bezel_;
};

// A one-point separator line.
class Separator : public ui::View {
 public:
  explicit Separator(ui::Rect frame) : ui::View(frame) { setFlipped(true); }
  void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;
};

}  // namespace zendri::compressor::editor
