// The rotary knob (continuous over a runtime parameter, or stepped over a
// list of values) and the parameter row: caption, knob and number field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "amp/editor/widgets.h"
#include "amp/native/amp_api.h"

namespace zendri::amp::editor {

class ZAEditor;

// Process-wide gesture numbers, from 1, never reused.
std::uint64_t ZANextGesture();

class ZAKnob : public ui::Control {
 public:
  ZAKnob();
  // begin() may refuse a drag by returning false; an accepted one is closed by end() at mouse up.
  // The protected destructor prevents deletion through this type, since the knob does not own it.
  struct GestureOwner {
    virtual bool begin() = 0;
    virtual void end() = 0;
   protected:
    ~GestureOwner() = default;
  };

  // The minimum must not exceed the maximum, as std::clamp requires. For a stepped knob they are
  // index limits, and the pointer meets the ticks when they are 0 and the number of steps less
  // one.
  double minValue = 0, maxValue = 1;
  zendri_amp_parameter descriptor{};
  zendri_amp_api api{};
  // True from an accepted press until release; the row reads it to tell a drag from a single
  // change.
  bool tracking = false;
  bool light = false;
  ZATint tint = 0;
  // With two or more entries, value_ is an index into this list and the runtime conversions are
  // not used.
  std::vector<double> steps;
  GestureOwner* gestureOwner = nullptr;
  // When false, a drag reports once at release, and only if the value differs from its start.
  bool continuous = true;

  float value() const { return value_; }
  // Rounded but not limited to the list, so check it before indexing.
  long integerValue() const { return std::lround(value_); }
  void setValue(float v) { value_ = v; setNeedsDisplay(); }
  void applyValue(float v);
  void step(float delta);
  float normalized() const;
  static std::string stepText(double v);

  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  bool mouseDragged(const ui::MouseEvent& e) override;
  bool mouseUp(const ui::MouseEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;
  bool acceptsFirstResponder() const override { return isEnabled() && !isHiddenOrHasHiddenAncestor(); }
  bool becomeFirstResponder() override;
  std::string accessibilityValue() const override;
  std::string accessibilityValueDescription() const;
  std::optional<std::pair<double, double>> accessibilityRange() const override;
  bool accessibilitySetValue(const std::string& v) override;
  bool accessibilityIncrement() override;
  bool accessibilityDecrement() override;

 private:
  bool bound() const { return steps.size() < 2 && descriptor.size != 0; }
  float value_ = 0;
  ui::Point dragOrigin_;
  float dragValue_ = 0, dragNormalized_ = 0;
};

class ZAParameter : public ui::View, public ZAKnob::GestureOwner {
 public:
  ZAParameter(ZAEditor* editor, std::uint32_t index, bool large);
  ZAEditor* editor;
  zendri_amp_parameter descriptor{};
  std::uint32_t index;
  std::uint64_t gesture = 0;
  ZAKnob* knob;
  ui::Label* label;
  ZAValueField* field;
  bool large;
  std::string caption;  // as built; the knob's accessibility label keeps it

  void layout() override;
  bool begin() override;
  void end() override;
  void changed();
  void typed();
  void refresh(float value, bool enabled);
};

}  // namespace zendri::amp::editor
