// The controls the editors place: buttons, pop-ups, segmented controls,
// sliders, labels and text fields. Each draws a plain default look that an
// editor may replace by overriding draw().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/services.h"
#include "platform/ui/view.h"

namespace zendri::ui {

class Control : public View {
 public:
  using View::View;
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e);
  // The font given, or the system font of 13 points.
  Font font() const { return font_.value_or(Font::system(13)); }
  bool hasFont() const { return font_.has_value(); }
  void setFont(std::optional<Font> f);
  std::function<void(Control&)> action;
  void sendAction();
  bool acceptsFirstResponder() const override { return enabled_; }
  // A face colour in place of the theme's (a pop-up's face, a segmented
  // control's selected segment); nullopt: the plain look.
  void setBezelColor(std::optional<Color> c) { bezelColor_ = c; setNeedsDisplay(); }
  std::optional<Color> bezelColor() const { return bezelColor_; }
  // The title's colour while enabled; nullopt: the theme's label colour.
  void setTitleColor(std::optional<Color> c) { titleColor_ = c; setNeedsDisplay(); }

 protected:
  // Draws text centred vertically in r in the control's font and label
  // colour (disabled colour when disabled).
  void drawTitle(Canvas& c, const std::string& text, Rect r, TextAlign align) const;
  void drawFocusIfNeeded(Canvas& c, const Path& ring) const;

 private:
  bool enabled_ = true;
  std::optional<Font> font_;
  std::optional<Color> bezelColor_, titleColor_;
};

class Button : public Control {
 public:
  enum class Kind { Push, Toggle, Check };
  enum State { Off = 0, On = 1, Mixed = -1 };
  explicit Button(std::string title = {}, Kind kind = Kind::Push);

  Kind kind() const { return kind_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t);
  int state() const { return state_; }
  void setState(int s);
  bool isHighlighted() const { return highlighted_; }
  // Return, Escape or a letter with Command; -1 for none.
  void setKeyEquivalent(int keyCode, unsigned modifiers = 0) { keyCode_ = keyCode; keyModifiers_ = modifiers; }

  // What a completed click does: a toggle or check flips, then the action.
  void performClick();

  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;
  bool keyDown(const KeyEvent& e) override;
  bool performKeyEquivalent(const KeyEvent& e) override;
  Size intrinsicSize() const override;
  std::string accessibilityValue() const override;
  bool accessibilityPress() override;

 private:
  std::string title_;
  Kind kind_;
  int state_ = Off;
  bool highlighted_ = false;
  int keyCode_ = -1;
  unsigned keyModifiers_ = 0;
};

class PopUpButton : public Control {
 public:
  explicit PopUpButton(std::vector<std::string> titles = {}, bool pullsDown = false);

  Menu& menu() { return menu_; }
  const Menu& menu() const { return menu_; }
  MenuItem& addItem(std::string title, std::any represented = {});
  void removeAllItems();
  int itemCount() const { return int(menu_.items.size()); }
  int selectedIndex() const { return selected_; }
  const MenuItem* selectedItem() const;
  // Out of range selects nothing.
  void selectItem(int index);
  bool selectItemWithTitle(const std::string& title);
  std::string titleShown() const;
  bool pullsDown() const { return pullsDown_; }
  // Shows the menu through the menu service; a choice selects and acts.
  void openMenu();

  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;
  bool keyDown(const KeyEvent& e) override;
  std::string accessibilityValue() const override { return titleShown(); }
  bool accessibilityPress() override { openMenu(); return true; }

 private:
  Menu menu_;
  int selected_ = -1;
  bool pullsDown_;
};

class SegmentedControl : public Control {
 public:
  explicit SegmentedControl(std::vector<std::string> labels = {});
  const std::vector<std::string>& labels() const { return labels_; }
  void setLabels(std::vector<std::string> labels);
  int selectedSegment() const { return selected_; }
  void setSelectedSegment(int i);
  // Momentary segments act without staying selected.
  void setMomentary(bool m) { momentary_ = m; }
  Rect segmentRect(int i) const;
  int segmentAt(Point local) const;

  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;
  bool keyDown(const KeyEvent& e) override;
  std::string accessibilityValue() const override;

 private:
  std::vector<std::string> labels_;
  int selected_ = -1;
  bool momentary_ = false;
};

class Slider : public Control {
 public:
  Slider(double minValue = 0, double maxValue = 1, double value = 0);
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  double value() const { return value_; }
  void setRange(double minValue, double maxValue);
  // Clamped to the range.
  void setValue(double v);
  void setVertical(bool v) { vertical_ = v; setNeedsDisplay(); }
  // Continuous sliders act on every change during a drag, others on release.
  void setContinuous(bool c) { continuous_ = c; }
  void setStep(double s) { step_ = s; }  // keyboard and accessibility step
  double step() const { return step_ > 0 ? step_ : (max_ - min_) / 100; }
  double valueAt(Point local) const;

  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;
  bool keyDown(const KeyEvent& e) override;
  std::string accessibilityValue() const override;
  std::optional<std::pair<double, double>> accessibilityRange() const override { return std::make_pair(min_, max_); }
  bool accessibilitySetValue(const std::string& v) override;
  bool accessibilityIncrement() override;
  bool accessibilityDecrement() override;

 private:
  void change(double v, bool act);
  double min_, max_, value_;
  double step_ = 0;
  bool vertical_ = false, continuous_ = true;
};

class Label : public View {
 public:
  explicit Label(std::string text = {}, Font font = Font::system(13));
  const std::string& text() const { return text_; }
  // An equal text leaves the label alone (no redraw).
  void setText(std::string t);
  Font font() const { return font_; }
  void setFont(Font f);
  // Unset: the theme's label colour.
  void setColor(std::optional<ColorPair> c) { color_ = c; setNeedsDisplay(); }
  void setAlignment(TextAlign a) { align_ = a; setNeedsDisplay(); }
  void setLineBreak(LineBreak b) { lineBreak_ = b; setNeedsDisplay(); }
  void setMaxLines(int n) { maxLines_ = n; setNeedsDisplay(); }
  LineBreak lineBreak() const { return lineBreak_; }
  // Lines as they would be drawn in the current frame.
  std::vector<std::string> visibleLines() const;

  void draw(Canvas& c, const Rect& dirty) override;
  Size intrinsicSize() const override;
  std::string accessibilityValue() const override { return text_; }

 private:
  TextStyle style() const;
  std::string text_;
  Font font_;
  std::optional<ColorPair> color_;
  TextAlign align_ = TextAlign::Left;
  LineBreak lineBreak_ = LineBreak::TruncateTail;
  int maxLines_ = 0;
};

class TextField : public Control {
 public:
  enum class EndReason { Return, Tab, Backtab, Cancel, Other };
  explicit TextField(std::string text = {});

  const std::string& text() const { return text_; }
  // Also replaces the text being edited.
  void setText(std::string t);
  void setPlaceholder(std::string p) { placeholder_ = std::move(p); setNeedsDisplay(); }
  const std::string& placeholder() const { return placeholder_; }
  void setEditable(bool e) { editable_ = e; }
  bool isEditable() const { return editable_; }
  void setAlignment(TextAlign a) { align_ = a; setNeedsDisplay(); }
  // A plain field draws no border or background (an editor draws its own).
  void setDrawsBezel(bool b) { bezel_ = b; setNeedsDisplay(); }

  // The editing session: the text typed so far, its caret and selection.
  bool isEditing() const { return editing_; }
  bool beginEditing();
  void endEditing(EndReason reason);
  std::string editText() const;
  int caret() const { return caret_; }
  bool allSelected() const { return selectAll_; }

  std::function<void(TextField&)> onTextChange;
  std::function<void(TextField&, EndReason)> onEndEditing;

  bool acceptsFirstResponder() const override { return isEnabled() && editable_; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;
  bool keyDown(const KeyEvent& e) override;
  std::string accessibilityValue() const override { return editing_ ? editText() : text_; }
  bool accessibilitySetValue(const std::string& v) override;

 protected:
  virtual void edited();
  Rect textRect() const;
  int caretAt(double x) const;
  std::u32string buffer_;

 private:
  std::string text_;
  std::string placeholder_;
  bool editable_ = true;
  bool editing_ = false;
  bool selectAll_ = false;
  bool ending_ = false;
  bool bezel_ = true;
  int caret_ = 0;
  TextAlign align_ = TextAlign::Left;
};

// A text field that acts on every change while typing, with a clear button.
class SearchField : public TextField {
 public:
  explicit SearchField(std::string text = {});
  Rect clearButtonRect() const;
  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;

 protected:
  void edited() override;
};

// Locale-independent number text, as printf's %.*g and %.*f in the C locale.
std::string formatGeneral(double v, int precision);
std::string formatFixed(double v, int decimals);
// Whole text must be a number (surrounding spaces allowed); no locale.
std::optional<double> parseNumber(std::string_view text);

}  // namespace zendri::ui
