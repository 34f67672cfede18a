// The step pattern grid: one cell per step, a bar at each playing step's
// pitch, arcs for ties, dashes for rests; click, drag and keys edit it.
#pragma once

#include <cstdint>
#include <string>

#include "synth/editor/controls.h"
#include "synth/editor/ui_api.h"

namespace zendri_synth::editor {

// "C4" for offset 0 from the played key, "C2" for -24, "C6" for 24.
std::string ZSSequenceNote(std::int64_t offset);

class ZSSequence : public ui::Control {
 public:
  explicit ZSSequence(ZSRoot& owner);

  struct Geometry {
    bool narrow;
    int columns;
    double left, band, pitch, cell, s, width;
    ui::Rect cellOf(int step) const;
    double pitchLine(int step, double offset) const;
  };
  Geometry geometry() const;
  // Active steps: the "Steps" parameter, 1..16.
  int activeSteps() const;
  bool dragging() const { return dragging_; }
  std::int64_t draftPitch() const { return draftPitch_; }
  void endDrag() { dragging_ = false; }

  void selectStep(std::uint64_t index);
  void setSelectedPitch(std::int64_t pitch);

  bool acceptsFirstResponder() const override { return true; }
  void layout() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  bool mouseDragged(const ui::MouseEvent& e) override;
  bool mouseUp(const ui::MouseEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;

 private:
  void sendStep(ZS_RuntimeStep step);
  std::int64_t pitchAt(double heightInBand) const;
  Owner owner_;
  bool dragging_ = false;
  std::int64_t draftPitch_ = 0;
};

class ZSSequenceStep : public ui::View {
 public:
  ZSSequenceStep(ZSSequence& grid, int step);
  View* hitTest(ui::Point) override { return nullptr; }
  bool accessibilityPress() override;
  std::string accessibilityValue() const override;
  void refreshLabel(const ZS_RuntimeStep& step);

 private:
  ZSSequence& grid_;
  int step_;
};

}  // namespace zendri_synth::editor
