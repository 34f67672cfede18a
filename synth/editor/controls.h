// The editor's own controls: the knob, the typed value box, the parameter row
// that pairs them (or shows a choice pop-up), and the segmented section
// selector. None changes the sound itself: each sends one command to the
// root view, which runs it through the UI controller and refreshes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "synth/editor/drawing.h"

namespace zendri_synth::editor {

class ZSRoot;

// Holds the owner weakly: a control that outlives its root does nothing.
struct Owner {
  ZSRoot* root = nullptr;
  std::weak_ptr<void> alive;
  ZSRoot* get() const { return alive.expired() ? nullptr : root; }
};
Owner ownerOf(ZSRoot& root);

class ZSKnob : public ui::Control {
 public:
  ZSKnob(ZSRoot& owner, std::uint32_t parameter);

  std::uint32_t parameter() const { return parameter_; }
  double normalized() const { return normalized_; }
  void setNormalized(double n) { normalized_ = n; }
  bool dragging() const { return dragging_; }
  // Ends a drag without a final value (the root shuts down).
  void endDrag();
  // Sends the position, clamped to 0..1, in the parameter's units.
  void setValue(double normalized);

  bool acceptsFirstResponder() const override { return true; }
  bool becomeFirstResponder() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  bool mouseDragged(const ui::MouseEvent& e) override;
  bool mouseUp(const ui::MouseEvent& e) override;
  bool rightMouseDown(const ui::MouseEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;
  std::string accessibilityValue() const override;
  std::optional<std::pair<double, double>> accessibilityRange() const override;
  bool accessibilitySetValue(const std::string& v) override;
  bool accessibilityIncrement() override;
  bool accessibilityDecrement() override;

 private:
  void sendDefault();
  Owner owner_;
  std::uint32_t parameter_;
  double normalized_ = 0;
  bool dragging_ = false;
  double dragY_ = 0;
  double dragValue_ = 0;
};

// A drawn value box that becomes a text field while the user types.
class ZSValue : public ui::Control {
 public:
  ZSValue();
  const std::string& stringValue() const { return stored_; }
  void setStringValue(std::string s);
  ui::TextField* editingField() const { return editing_; }
  void beginTyping();

  bool acceptsFirstResponder() const override { return true; }
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;
  std::string accessibilityValue() const override { return stored_; }
  bool accessibilitySetValue(const std::string& v) override;

 private:
  void endTyping();
  std::string stored_;
  ui::TextField* editing_ = nullptr;
};

class ZSParameter : public ZSCanvas {
 public:
  ZSParameter(ZSRoot& owner, std::uint32_t parameter);

  std::uint32_t parameter() const { return parameter_; }
  ZSLabelView* label() const { return label_; }
  ZSValue* number() const { return number_; }
  ZSKnob* knob() const { return knob_; }
  ZSFlatPopup* choices() const { return choices_; }

  void layout() override;
  void refresh();
  void chosen();
  void typed();

 private:
  Owner owner_;
  std::uint32_t parameter_;
  std::string caption_;
  ZSLabelView* label_ = nullptr;
  ZSValue* number_ = nullptr;
  ZSKnob* knob_ = nullptr;
  ZSFlatPopup* choices_ = nullptr;
};

// The segmented selector of sections and topics.
class ZSSections : public ui::Control {
 public:
  static std::unique_ptr<ZSSections> controlWithLabels(std::vector<std::string> labels,
                                                       std::function<void(ui::Control&)> action);
  const std::vector<std::string>& labels() const { return labels_; }
  int segmentCount() const { return int(labels_.size()); }
  std::int64_t selectedSegment() const { return selected_; }
  // Does not send the action.
  void setSelectedSegment(std::int64_t s);
  std::int64_t colorSection() const { return colorSection_; }
  void setColorSection(std::int64_t s) { colorSection_ = s; setNeedsDisplay(); }
  ui::Rect segmentRect(int i) const;

  bool acceptsFirstResponder() const override { return true; }
  void layout() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;
  std::string accessibilityValue() const override;

 private:
  std::vector<std::string> labels_;
  std::int64_t selected_ = 0;
  std::int64_t colorSection_ = -1;
};

// A segment of a section selector as an accessibility element.
class ZSSectionElement : public ui::View {
 public:
  ZSSectionElement(ZSSections& control, int index);
  View* hitTest(ui::Point) override { return nullptr; }
  bool accessibilityPress() override;
  std::string accessibilityValue() const override;

 private:
  ZSSections& control_;
  int index_;
};

}  // namespace zendri_synth::editor
