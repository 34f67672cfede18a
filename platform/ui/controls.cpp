/*
 * Draws the editors' controls and turns mouse, key and accessibility input into changes of state,
 * along with the locale-free number text that sliders use. Input handlers go through the same
 * setters that callers use; these drop equal values, ask for a redraw and in most cases post an
 * accessibility note, while the action is sent separately, so setting a value from code does not
 * fire it. Callbacks may destroy the control, so drags, menus and the end of editing hold a weak
 * lifetime pointer and test it before touching members again. Text fields add an editing session,
 * with a UTF-32 buffer kept apart from the committed text until the session ends.
 */
#include "platform/ui/controls.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/ui/window.h"

namespace zendri::ui {

// ---- numbers ----

std::string formatGeneral(double v, int precision) {
  // 64 characters hold ordinary precisions. If the text does not fit, to_chars reports an error
  // and the result is an empty string, not a cut number. A precision below 1 counts as 1, as %g
  // treats 0.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, std::max(precision, 1));
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string formatFixed(double v, int decimals) {
  // The largest double has 309 digits before the point, so with a sign and the point 400
  // characters still leave room for 89 decimals. Longer text gives an empty string.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, std::max(decimals, 0));
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::optional<double> parseNumber(std::string_view t) {
  while (!t.empty() && std::isspace((unsigned char)t.front())) t.remove_prefix(1);
  while (!t.empty() && std::isspace((unsigned char)t.back())) t.remove_suffix(1);
  // from_chars does not accept a leading plus sign, so it is dropped here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end pointer must reach the end of the text, so "12px" is refused although 12 parses.
  // from_chars also reads "inf" and "nan", which the isfinite test turns away.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// ---- Control ----

void Control::setEnabled(bool e) {
  if (e == enabled_) return;
  enabled_ = e;
  // A disabled control must not keep the keyboard. For a text field, giving up focus ends the
  // session through resignFirstResponder, which commits what was typed.
  if (!e && isFirstResponder()) window()->makeFirstResponder(nullptr);
  setNeedsDisplay();
}

void Control::setFont(std::optional<Font> f) {
  if (f == font_) return;
  font_ = f;
  setNeedsDisplay();
}

void Control::sendAction() {
  if (action) action(*this);
}

void Control::drawTitle(Canvas& c, const std::string& text, Rect r, TextAlign align) const {
  Font f = font();
  // The line box is ascent plus descent plus 2 points, centred in r: a box of 18 in a height of 28
  // starts (28 - 18) * 0.5 = 5 in.
  double lh = f.ascender() - f.descender() + 2;
  Rect line{r.x, r.y + (r.height - lh) * 0.5, r.width, lh};
  ColorPair col = enabled_ ? colors::label() : colors::disabledText();
  // A custom title colour applies only while enabled, so a disabled control still looks disabled.
  // The theme pair is resolved at each draw and follows a change between light and dark.
  Color color = enabled_ && titleColor_ ? *titleColor_ : col.resolve(effectiveLight());
  c.drawText(text, line, {f, color, align, LineBreak::TruncateTail, 1});
}

void Control::drawFocusIfNeeded(Canvas& c, const Path& ring) const {
  Window* w = window();
  if (w && w->isKey() && isFirstResponder()) c.focusRing(ring, effectiveLight());
}

// ---- Button ----

Button::Button(std::string title, Kind kind) : title_(std::move(title)), kind_(kind) {
  // Uses the member title_, because the parameter has already been moved from.
  setAccessibility(kind == Kind::Check ? Role::CheckBox : Role::Button, title_);
}

void Button::setTitle(std::string t) {
  if (t == title_) return;
  // The accessibility label follows the title only while the two are equal; a label that was set
  // separately survives a change of title. The comparison needs the old title, so it comes before
  // the assignment.
  if (accessibility().label == title_) accessibility().label = t;
  title_ = std::move(t);
  setNeedsDisplay();
}

void Button::setState(int s) {
  // Any positive number means On and any negative one Mixed, so state_ holds only the three State
  // values.
  s = s > 0 ? On : s < 0 ? Mixed : Off;
  if (s == state_) return;
  state_ = s;
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
}

void Button::performClick() {
  if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return;
  // A click turns On into Off, and both Off and Mixed into On, so clicking never produces Mixed.
  // The state changes before the action, which therefore reads the new one.
  if (kind_ != Kind::Push) setState(state_ == On ? Off : On);
  sendAction();
}

bool Button::mouseDown(const MouseEvent&) {
  // A disabled button still consumes the click.
  if (!isEnabled()) return true;
  highlighted_ = true;
  setNeedsDisplay();
  Window* w = window();
  std::weak_ptr<void> alive = lifetime();
  w->trackMouse([this, w, alive](const MouseEvent& e) {
    // The button may be destroyed during the drag, so this test must come before any use of a
    // member.
    if (alive.expired()) return false;
    bool inside = bounds().contains(convertFromWindow(e.location));
    if (e.type == MouseEvent::Type::Up) {
      highlighted_ = false;
      setNeedsDisplay();
      // The click comes last because its action may destroy the button; nothing after it touches a
      // member. A release outside the bounds only clears the highlight.
      if (inside) performClick();
      return false;
    }
    if (inside != highlighted_) {
      highlighted_ = inside;
      setNeedsDisplay();
    }
    (void)w;
    return true;
  });
  return true;
}

bool Button::keyDown(const KeyEvent& e) {
  if (e.keyCode == keys::kSpace) {
    // Repeats are consumed without a click, so holding Space clicks once.
    if (!e.isRepeat) performClick();
    return true;
  }
  return false;
}

bool Button::performKeyEquivalent(const KeyEvent& e) {
  // Shift counts: Command-Z and Shift-Command-Z are two equivalents.
  if (keyCode_ < 0 || e.keyCode != keyCode_ || (e.modifiers & (kCommand | kOption | kControl | kShift)) != keyModifiers_)
    return false;
  if (!isEnabled() || isHiddenOrHasHiddenAncestor() || e.isRepeat) return false;
  performClick();
  return true;
}

Size Button::intrinsicSize() const {
  double w = font().width(title_);
  // The check's title starts 21 points in (1 margin, 14 box, 6 gap), so 22 leaves it one spare
  // point. Change this together with the offsets in draw.
  if (kind_ == Kind::Check) return {w + 22, 18};
  return {std::max(w + 28, 60.0), 28};
}

std::string Button::accessibilityValue() const {
  if (kind_ == Kind::Push) return {};
  return state_ == On ? "1" : state_ == Mixed ? "2" : "0";
}

bool Button::accessibilityPress() {
  if (!isEnabled()) return false;
  performClick();
  return true;
}

void Button::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  Rect b = bounds();
  if (kind_ == Kind::Check) {
    double side = std::min(14.0, b.height);
    Rect box{b.x + 1, b.y + (b.height - side) / 2, side, side};
    bool on = state_ != Off;
    Color face = on ? colors::accent().resolve(light) : colors::controlFace().resolve(light);
    if (!isEnabled()) face = face.withAlpha(0.5);
    Path boxPath = Path::roundedRect(box, 3, 3);
    // While the mouse is held over the box, the highlight replaces the face colour, whether or not
    // the box is checked.
    c.fill(boxPath, highlighted_ ? Color::gray(light ? 0.8 : 0.5) : face);
    c.stroke(boxPath, Color::gray(light ? 0.55 : 0.47), {0.75});
    Color mark = Color::gray(1);
    if (state_ == On) {
      Path tick;
      // The tick is drawn in box coordinates that do not depend on y direction.
      double x0 = box.x, y0 = box.y, s = box.width;
      bool yDown = isFlipped();
      // Maps fractions of the box, measured from its top left, to view coordinates. With a box of
      // 14 at y = 2, the fraction 0.72 gives 2 + 10.08 = 12.08 when y grows downward and 2 + 3.92
      // = 5.92 when it grows upward, which is the same place on screen.
      auto P = [&](double fx, double fy) { return Point{x0 + fx * s, yDown ? y0 + fy * s : y0 + (1 - fy) * s}; };
      tick.moveTo(P(0.22, 0.52)).lineTo(P(0.42, 0.72)).lineTo(P(0.78, 0.28));
      c.stroke(tick, mark, {2, {}, 0, LineCap::Round});
    } else if (state_ == Mixed) {
      c.strokeLine({box.x + 3.5, box.midY()}, {box.maxX() - 3.5, box.midY()}, mark, 2);
    }
    drawTitle(c, title_, {box.maxX() + 6, b.y, b.width - box.width - 7, b.height}, TextAlign::Left);
    drawFocusIfNeeded(c, Path::roundedRect(box, 3, 3));
    return;
  }
  Rect face = b.inset(1, 1);
  Path path = Path::roundedRect(face, 5, 5);
  // A toggle that is On keeps the pressed look after the mouse is released.
  bool pressed = highlighted_ || (kind_ == Kind::Toggle && state_ == On);
  std::optional<Color> bezel = bezelColor();
  Color fill = bezel ? bezel->withAlpha(highlighted_ ? 0.65 : bezel->a)
                      : (pressed ? Color::gray(light ? 0.76 : 0.45) : colors::controlFace().resolve(light));
  c.fill(path, fill);
  c.stroke(path, Color::gray(light ? 0.55 : 0.47), {0.75});
  drawTitle(c, title_, b.inset(5, 0), TextAlign::Center);
  drawFocusIfNeeded(c, path);
}

// ---- PopUpButton ----

PopUpButton::PopUpButton(std::vector<std::string> titles, bool pullsDown) : pullsDown_(pullsDown) {
  setAccessibility(Role::PopUpButton, "");
  for (auto& t : titles) addItem(t);
}

MenuItem& PopUpButton::addItem(std::string title, std::any represented) {
  MenuItem& it = menu_.add(std::move(title), std::move(represented));
  // A pop-up with no selection takes its first item, also when it is refilled after
  // removeAllItems. A pull-down has no selection of its own. No accessibility note is posted here.
  if (selected_ < 0 && !pullsDown_) selected_ = 0;
  setNeedsDisplay();
  return it;
}

void PopUpButton::removeAllItems() {
  menu_.items.clear();
  selected_ = -1;
  setNeedsDisplay();
}

const MenuItem* PopUpButton::selectedItem() const {
  // The upper bound matters because menu() lets callers change the items directly, which can leave
  // selected_ past the end.
  return selected_ >= 0 && selected_ < itemCount() ? &menu_.items[selected_] : nullptr;
}

void PopUpButton::selectItem(int index) {
  int s = index >= 0 && index < itemCount() ? index : -1;
  if (s == selected_) return;
  selected_ = s;
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
}

bool PopUpButton::selectItemWithTitle(const std::string& title) {
  for (int i = 0; i < itemCount(); ++i)
    if (!menu_.items[i].separator && menu_.items[i].title == title) {
      selectItem(i);
      return true;
    }
  return false;
}

std::string PopUpButton::titleShown() const {
  // A pull-down shows its first item as a fixed title, whatever was chosen from the menu.
  if (pullsDown_) return menu_.items.empty() ? std::string() : menu_.items[0].title;
  const MenuItem* it = selectedItem();
  return it ? it->title : std::string();
}

void PopUpButton::openMenu() {
  if (!isEnabled() || menu_.items.empty()) return;
  std::weak_ptr<void> alive = lifetime();
  Rect b = bounds();
  showMenu(menu_, this, {b.x, b.maxY()}, [this, alive](int index) {
    // The choice may arrive after the button is gone, hence the lifetime test first. A negative
    // index neither selects nor acts.
    if (alive.expired() || index < 0) return;
    if (!pullsDown_) selectItem(index);
    sendAction();
  });
}

bool PopUpButton::mouseDown(const MouseEvent&) {
  openMenu();
  return true;
}

bool PopUpButton::keyDown(const KeyEvent& e) {
  if (e.keyCode == keys::kSpace || e.keyCode == keys::kDown || e.keyCode == keys::kUp) {
    if (!e.isRepeat) openMenu();
    return true;
  }
  return false;
}

void PopUpButton::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  Rect b = bounds();
  Path path = Path::roundedRect(b.inset(1, 1), 5, 5);
  c.fill(path, bezelColor().value_or(colors::controlFace().resolve(light)));
  c.stroke(path, Color::gray(light ? 0.55 : 0.47), {0.75});
  Rect t = b.inset(5, 0);
  // The title gives up 14 points on the right: it ends 19 points from the edge, while the chevron
  // starts 13 points from it.
  t.width -= 14;
  drawTitle(c, titleShown(), t, TextAlign::Left);
  double cx = b.maxX() - 10, cy = b.midY();
  double dir = isFlipped() ? 1 : -1;  // the chevron points down on screen
  Path chevron;
  chevron.moveTo({cx - 3, cy - 2 * dir}).lineTo({cx, cy + 1 * dir}).lineTo({cx + 3, cy - 2 * dir});
  c.stroke(chevron, colors::secondaryLabel().resolve(light), {1.5});
  drawFocusIfNeeded(c, path);
}

// ---- SegmentedControl ----

SegmentedControl::SegmentedControl(std::vector<std::string> labels) : labels_(std::move(labels)) {
  setAccessibility(Role::TabGroup, "");
}

void SegmentedControl::setLabels(std::vector<std::string> labels) {
  labels_ = std::move(labels);
  // A selection that still fits is kept by index, even if its label is now different; one past the
  // new end is dropped without an accessibility note.
  if (selected_ >= int(labels_.size())) selected_ = -1;
  setNeedsDisplay();
}

void SegmentedControl::setSelectedSegment(int i) {
  int s = i >= 0 && i < int(labels_.size()) ? i : -1;
  if (s == selected_) return;
  selected_ = s;
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
}

Rect SegmentedControl::segmentRect(int i) const {
  Rect b = bounds();
  // At least one segment is assumed, so an empty control does not divide by zero. A width of 300
  // with three labels gives segments of 100, and segment 1 starts at b.x + 100.
  int n = std::max<int>(1, int(labels_.size()));
  double w = b.width / n;
  return {b.x + w * i, b.y, w, b.height};
}

int SegmentedControl::segmentAt(Point p) const {
  for (int i = 0; i < int(labels_.size()); ++i)
    if (segmentRect(i).contains(p)) return i;
  return -1;
}

bool SegmentedControl::mouseDown(const MouseEvent& e) {
  if (!isEnabled()) return true;
  int i = segmentAt(convertFromWindow(e.location));
  if (i < 0) return true;
  setSelectedSegment(i);
  // The action is sent even if the clicked segment was already selected, unlike with the arrow
  // keys. A momentary segment is cleared only afterwards, so the handler can still read which one
  // was clicked.
  sendAction();
  if (momentary_) setSelectedSegment(-1);
  return true;
}

bool SegmentedControl::keyDown(const KeyEvent& e) {
  int n = int(labels_.size());
  if (n == 0) return false;
  int next = selected_;
  // With nothing selected (-1), Left and Right both land on segment 0. At either end the key is
  // consumed without an action.
  if (e.keyCode == keys::kLeft) next = selected_ <= 0 ? 0 : selected_ - 1;
  else if (e.keyCode == keys::kRight) next = std::min(selected_ + 1, n - 1);
  else return false;
  if (next != selected_) {
    setSelectedSegment(next);
    sendAction();
  }
  return true;
}

std::string SegmentedControl::accessibilityValue() const {
  // Both setters keep selected_ below the number of labels, so no upper bound is tested here; new
  // code that changes labels_ must keep that rule.
  return selected_ >= 0 ? labels_[selected_] : std::string();
}

void SegmentedControl::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  Rect b = bounds();
  Path outline = Path::roundedRect(b.inset(1, 1), 5, 5);
  c.fill(outline, colors::controlFace().resolve(light));
  for (int i = 0; i < int(labels_.size()); ++i) {
    Rect r = segmentRect(i);
    if (i == selected_) {
      c.save();
      // Clipping to the outline gives the first and last segments its rounded corners. Save and
      // restore keep the clip from reaching the dividers and titles.
      c.clip(outline);
      c.fillRect(r, bezelColor().value_or(colors::accent().resolve(light).withAlpha(0.35)));
      c.restore();
    }
    if (i > 0) c.strokeLine({r.x, b.y + 4}, {r.x, b.maxY() - 4}, Color::gray(light ? 0.6 : 0.5), 1);
    drawTitle(c, labels_[i], r.inset(4, 0), TextAlign::Center);
  }
  c.stroke(outline, Color::gray(light ? 0.55 : 0.47), {0.75});
  drawFocusIfNeeded(c, outline);
}

// ---- Slider ----

Slider::Slider(double minValue, double maxValue, double value) : min_(minValue), max_(maxValue), value_(minValue) {
  setAccessibility(Role::Slider, "");
  setValue(value);
}

void Slider::setRange(double lo, double hi) {
  // std::clamp requires the low end not to exceed the high end, so reversed ends are swapped.
  // Setting the value again pulls it into the new range: setRange(10, 0) on a value of 12 gives
  // the range 0 to 10 and the value 10.
  if (!(hi >= lo)) std::swap(lo, hi);
  min_ = lo;
  max_ = hi;
  setValue(value_);
}

void Slider::setValue(double v) {
  if (!std::isfinite(v)) return;
  v = std::clamp(v, min_, max_);
  if (v == value_) return;
  value_ = v;
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
}

void Slider::change(double v, bool act) {
  double before = value_;
  setValue(v);
  // Compares the value after clamping, so pushing against an end of the range sends no action.
  if (act && value_ != before) sendAction();
}

// Turns a point in the slider's own coordinates into a value. In a horizontal slider 116 wide the
// knob's centre travels 100 points, so x = 33 from the left edge gives t = (33 - 8) / 100 = 0.25.
// The span is at least 1 so tiny sliders do not divide by zero, and t is clamped so a drag may run
// past the ends.
double Slider::valueAt(Point p) const {
  Rect b = bounds();
  const double knob = 8;  // half the knob: the track ends where the knob's centre can go
  double t;
  if (vertical_) {
    double lo = b.y + knob, span = std::max(b.height - 2 * knob, 1.0);
    t = (p.y - lo) / span;
    if (isFlipped()) t = 1 - t;  // top is the maximum on screen
  } else {
    double lo = b.x + knob, span = std::max(b.width - 2 * knob, 1.0);
    t = (p.x - lo) / span;
  }
  t = std::clamp(t, 0.0, 1.0);
  return min_ + (max_ - min_) * t;
}

bool Slider::mouseDown(const MouseEvent& e) {
  if (!isEnabled()) return true;
  // Taken before the first change, so a slider that is not continuous compares its release value
  // with the one from before the press, and a drag that returns there sends no action.
  double start = value_;
  change(valueAt(convertFromWindow(e.location)), continuous_);
  std::weak_ptr<void> alive = lifetime();
  window()->trackMouse([this, alive, start](const MouseEvent& m) {
    if (alive.expired()) return false;
    change(valueAt(convertFromWindow(m.location)), continuous_);
    if (m.type == MouseEvent::Type::Up) {
      if (!continuous_ && value_ != start) sendAction();
      return false;
    }
    return true;
  });
  return true;
}

bool Slider::keyDown(const KeyEvent& e) {
  switch (e.keyCode) {
    case keys::kRight:
    // Keys act at once even when the slider is not continuous, since they have no release to wait
    // for.
    case keys::kUp: change(value_ + step(), true); return true;
    case keys::kLeft:
    case keys::kDown: change(value_ - step(), true); return true;
    default: return false;
  }
}

std::string Slider::accessibilityValue() const { return formatGeneral(value_, 6); }
bool Slider::accessibilitySetValue(const std::string& v) {
  auto n = parseNumber(v);
  if (!n || !isEnabled()) return false;
  // A number outside the range is clamped and still accepted; only text that is not a number, or a
  // disabled slider, is refused.
  change(*n, true);
  return true;
}
bool Slider::accessibilityIncrement() {
  if (!isEnabled()) return false;
  change(value_ + step(), true);
  return true;
}
bool Slider::accessibilityDecrement() {
  if (!isEnabled()) return false;
  change(value_ - step(), true);
  return true;
}

void Slider::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  Rect b = bounds();
  // An empty range would divide by zero, so the knob rests at the minimum end.
  double t = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
  const double knob = 8;
  Rect track;
  Point centre;
  if (vertical_) {
    track = {b.midX() - 2, b.y + knob, 4, b.height - 2 * knob};
    double y = isFlipped() ? track.maxY() - t * track.height : track.y + t * track.height;
    centre = {b.midX(), y};
  } else {
    track = {b.x + knob, b.midY() - 2, b.width - 2 * knob, 4};
    centre = {track.x + t * track.width, b.midY()};
  }
  c.fill(Path::roundedRect(track, 2, 2), Color::gray(light ? 0.78 : 0.3));
  // The filled part runs from the minimum end to the knob's centre. In a flipped vertical slider
  // the minimum is at the bottom, so the fill starts at the knob and reaches down to maxY.
  Rect filled = vertical_ ? (isFlipped() ? Rect{track.x, centre.y, 4, track.maxY() - centre.y}
                                         : Rect{track.x, track.y, 4, centre.y - track.y})
                          : Rect{track.x, track.y, centre.x - track.x, 4};
  Color accent = colors::accent().resolve(light);
  c.fill(Path::roundedRect(filled, 2, 2), isEnabled() ? accent : accent.withAlpha(0.4));
  Rect k{centre.x - knob + 1, centre.y - knob + 1, 2 * knob - 2, 2 * knob - 2};
  c.fill(Path::oval(k), colors::controlFace().resolve(light));
  c.stroke(Path::oval(k), Color::gray(light ? 0.55 : 0.47), {0.75});
  drawFocusIfNeeded(c, Path::oval(k));
}

// ---- Label ----

Label::Label(std::string text, Font font) : text_(std::move(text)), font_(font) {
  setAccessibility(Role::StaticText, "");
  setFlipped(true);
}

void Label::setText(std::string t) {
  if (t == text_) return;
  text_ = std::move(t);
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
}

void Label::setFont(Font f) {
  if (f == font_) return;
  font_ = f;
  setNeedsDisplay();
}

TextStyle Label::style() const {
  ColorPair col = color_.value_or(colors::label());
  return {font_, col.resolve(effectiveLight()), align_, lineBreak_, maxLines_};
}

std::vector<std::string> Label::visibleLines() const {
  Rect b = bounds();
  return layoutText(text_, b.width, b.height, style());
}

void Label::draw(Canvas& c, const Rect&) { c.drawText(text_, bounds(), style()); }

Size Label::intrinsicSize() const {
  double lh = font_.lineHeight();
  // Only word wrapping depends on the width. Without it, or before the label has a width, the size
  // is that of the text on one line.
  if (lineBreak_ != LineBreak::WordWrap || frame().width <= 0)
    return {std::ceil(font_.width(text_)) + 4, std::ceil(lh)};
  // The width of the current frame is kept and the text is laid out in a practically unlimited
  // height to count its lines. Empty text still counts as one line; three lines of 15.6 give
  // ceil(46.8) = 47.
  auto lines = layoutText(text_, frame().width, 1e9, style());
  return {frame().width, std::ceil(lh * double(std::max<std::size_t>(lines.size(), 1)))};
}

// ---- TextField ----

static std::u32string toU32(const std::string& s) { return QString::fromStdString(s).toStdU32String(); }
// Editing uses UTF-32 so that one buffer element is one code point: caret_ can index it directly
// and erasing one element cannot split an encoded character. A combining accent is an element of
// its own.
static std::string toU8(const std::u32string& s) { return QString::fromStdU32String(s).toStdString(); }

TextField::TextField(std::string text) : text_(std::move(text)) {
  setAccessibility(Role::TextField, "");
  setFlipped(true);
}

void TextField::setText(std::string t) {
  if (editing_) {
    // This precedes the equality test because text_ holds the last committed text, which may equal
    // t while the buffer already differs.
    buffer_ = toU32(t);
    caret_ = int(buffer_.size());
    selectAll_ = false;
  }
  if (t == text_) return;
  text_ = std::move(t);
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
}

std::string TextField::editText() const { return editing_ ? toU8(buffer_) : text_; }

bool TextField::beginEditing() {
  if (!isEnabled() || !editable_) return false;
  if (editing_) return true;
  // Without focus, the session is started by way of the window. The code below serves a field that
  // has focus but no session, as after Return or Escape.
  if (!isFirstResponder()) {
    Window* w = window();
    // becomeFirstResponder starts the session.
    return w && w->makeFirstResponder(this);
  }
  editing_ = true;
  buffer_ = toU32(text_);
  caret_ = int(buffer_.size());
  selectAll_ = true;  // the first key typed replaces the whole text
  setNeedsDisplay();
  return true;
}

void TextField::endEditing(EndReason reason) {
  // The handlers below may move the focus, which calls this again through resignFirstResponder.
  // The two flags make such a nested call do nothing.
  if (!editing_ || ending_) return;
  ending_ = true;
  editing_ = false;
  selectAll_ = false;
  // Every reason but Cancel commits the buffer, before the handlers run, so that they read the new
  // value from text().
  if (reason != EndReason::Cancel) {
    std::string t = toU8(buffer_);
    if (t != text_) {
      text_ = std::move(t);
      postAccessibility(AccessibilityNote::ValueChanged);
    }
  }
  buffer_.clear();
  setNeedsDisplay();
  std::weak_ptr<void> alive = lifetime();
  if (onEndEditing) onEndEditing(*this, reason);
  // onEndEditing may destroy the field. Only if it survives does Return send the action, after the
  // end handler.
  if (!alive.expired()) {
    if (reason == EndReason::Return) sendAction();
    ending_ = false;
  }
}

bool TextField::becomeFirstResponder() {
  View::becomeFirstResponder();
  // Starts the session here so that focus gained by any route, such as Tab from another field,
  // opens the text for editing with all of it selected.
  if (isEnabled() && editable_ && !editing_) {
    editing_ = true;
    buffer_ = toU32(text_);
    caret_ = int(buffer_.size());
    selectAll_ = true;
  }
  return true;
}

bool TextField::resignFirstResponder() {
  // Losing focus commits the typed text. After Tab or Return the session is already over and this
  // does nothing.
  endEditing(EndReason::Other);
  return View::resignFirstResponder();
}

void TextField::edited() {
  setNeedsDisplay();
  if (onTextChange) onTextChange(*this);
}

// Measures every prefix of the buffer and keeps the nearest end. With the text starting at 6 and
// prefixes 7 and 14 wide, a click at x = 17 is 11, 4 and 3 away from the boundaries, so the caret
// is 2. On a tie the earlier boundary wins.
int TextField::caretAt(double x) const {
  Font f = font();
  Rect tr = textRect();
  std::string all = toU8(buffer_);
  double w = f.width(all);
  double start = align_ == TextAlign::Right ? tr.maxX() - w : align_ == TextAlign::Center ? tr.midX() - w / 2 : tr.x;
  // The caret goes to the character boundary nearest the click.
  int best = 0;
  double bestDist = std::abs(x - start);
  for (std::size_t i = 1; i <= buffer_.size(); ++i) {
    double d = std::abs(x - (start + f.width(toU8(buffer_.substr(0, i)))));
    if (d < bestDist) {
      bestDist = d;
      best = int(i);
    }
  }
  return best;
}

bool TextField::mouseDown(const MouseEvent& e) {
  if (!isEnabled() || !editable_) return false;
  beginEditing();
  // beginEditing can fail, for instance without a window. When it succeeds it selects everything,
  // which the click then replaces with a caret.
  if (editing_) {
    selectAll_ = false;
    caret_ = caretAt(convertFromWindow(e.location).x);
    setNeedsDisplay();
  }
  return true;
}

bool TextField::keyDown(const KeyEvent& e) {
  if (!editable_ || !isEnabled()) return false;
  if (!editing_ && !beginEditing()) return false;
  // The selection is either the whole text or nothing. The result tells the delete keys whether a
  // selection was removed, in which case they erase no further character.
  auto eraseSelection = [&] {
    if (!selectAll_) return false;
    buffer_.clear();
    caret_ = 0;
    selectAll_ = false;
    return true;
  };
  switch (e.keyCode) {
    case keys::kReturn:
    case keys::kKeypadEnter:
      endEditing(EndReason::Return);
      return true;
    case keys::kTab: {
      bool back = e.modifiers & kShift;
      // Fetched before the session ends, because the end handler may take the field out of its
      // window or destroy it; the lines after it use only locals.
      Window* w = window();
      endEditing(back ? EndReason::Backtab : EndReason::Tab);
      if (w) back ? w->selectPreviousKeyView() : w->selectNextKeyView();
      return true;
    }
    case keys::kEscape:
      endEditing(EndReason::Cancel);
      return true;
    case keys::kDelete:
      if (!eraseSelection() && caret_ > 0) buffer_.erase(std::size_t(--caret_), 1);
      edited();
      return true;
    case keys::kForwardDelete:
      if (!eraseSelection() && caret_ < int(buffer_.size())) buffer_.erase(std::size_t(caret_), 1);
      edited();
      return true;
    case keys::kLeft:
      // With everything selected, Left goes to the start and Right to the end, instead of moving
      // by one from the old caret.
      caret_ = selectAll_ ? 0 : std::max(caret_ - 1, 0);
      selectAll_ = false;
      setNeedsDisplay();
      return true;
    case keys::kRight:
      caret_ = selectAll_ ? int(buffer_.size()) : std::min(caret_ + 1, int(buffer_.size()));
      selectAll_ = false;
      setNeedsDisplay();
      return true;
    case keys::kHome:
    case keys::kUp:
      caret_ = 0;
      selectAll_ = false;
      setNeedsDisplay();
      return true;
    case keys::kEnd:
    case keys::kDown:
      caret_ = int(buffer_.size());
      selectAll_ = false;
      setNeedsDisplay();
      return true;
    default: break;
  }
  if ((e.modifiers & kCommand) && e.keyCode == keys::kA) {
    selectAll_ = true;
    setNeedsDisplay();
    return true;
  }
  // Other Command and Control combinations are left unhandled, so they neither insert text nor
  // replace the selection.
  if (e.modifiers & (kCommand | kControl)) return false;
  std::u32string typed = toU32(e.characters);
  typed.erase(std::remove_if(typed.begin(), typed.end(), [](char32_t ch) { return ch < 0x20 || ch == 0x7F; }),
              typed.end());
  // Tested before the selection is erased, so a key that yields no printable text cannot wipe the
  // field.
  if (typed.empty()) return false;
  eraseSelection();
  // caret_ must stay between 0 and the buffer's size for this insert. eraseSelection sets it to 0
  // when it empties the buffer, and it then moves past all the code points typed.
  buffer_.insert(std::size_t(caret_), typed);
  caret_ += int(typed.size());
  edited();
  return true;
}

bool TextField::accessibilitySetValue(const std::string& v) {
  if (!isEnabled() || !editable_) return false;
  setText(v);
  sendAction();
  return true;
}

Rect TextField::textRect() const {
  Rect r = bounds().inset(6, 0);
  if (accessibility().role == Role::SearchField) r.width -= 20;  // room for the clear button
  return r;
}

void TextField::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  Rect b = bounds();
  Path path = Path::roundedRect(b.inset(0.5, 0.5), 4, 4);
  if (bezel_) {
    c.fill(path, colors::controlBackground().resolve(light));
    c.stroke(path, Color::gray(light ? 0.7 : 0.35), {1});
  }
  Rect tr = textRect();
  Font f = font();
  double lh = f.ascender() - f.descender() + 2;
  Rect line{tr.x, b.y + (b.height - lh) / 2, tr.width, lh};
  std::string shown = editing_ ? toU8(buffer_) : text_;
  if (editing_ && selectAll_ && !buffer_.empty())
    c.fillRect({line.x, line.y, std::min(f.width(shown), line.width), line.height},
               colors::accent().resolve(light).withAlpha(0.3));
  if (shown.empty() && !placeholder_.empty()) {
    c.drawText(placeholder_, line, {f, colors::secondaryLabel().resolve(light), align_, LineBreak::TruncateTail, 1});
  } else {
    ColorPair col = isEnabled() ? colors::label() : colors::disabledText();
    // While editing, the text is clipped instead of shortened with an ellipsis, so the measured
    // prefix widths still match the drawn characters.
    c.drawText(shown, line, {f, col.resolve(light), align_, editing_ ? LineBreak::Clip : LineBreak::TruncateTail, 1});
  }
  if (editing_ && !selectAll_) {
    // Uses the same alignment rule as caretAt; the two must change together. Centred text 40 wide
    // in a line of 100 shifts by 30, so a caret after a prefix of 16 stands at line.x + 46.
    double x = line.x + f.width(toU8(buffer_.substr(0, std::size_t(caret_))));
    if (align_ == TextAlign::Right) x += line.width - f.width(shown);
    else if (align_ == TextAlign::Center) x += (line.width - f.width(shown)) / 2;
    c.strokeLine({x, line.y}, {x, line.maxY()}, colors::label().resolve(light), 1);
  }
  drawFocusIfNeeded(c, path);
}

// ---- SearchField ----

SearchField::SearchField(std::string text) : TextField(std::move(text)) {
  // The role also matters to layout: textRect tests it to keep the text clear of the clear button.
  accessibility().role = Role::SearchField;
  setPlaceholder("Search");
}

Rect SearchField::clearButtonRect() const {
  Rect b = bounds();
  return {b.maxX() - 20, b.midY() - 7, 14, 14};
}

void SearchField::edited() {
  TextField::edited();
  // During a session text() still returns the committed text, so an action handler that wants what
  // has been typed so far must read editText().
  sendAction();
}

bool SearchField::mouseDown(const MouseEvent& e) {
  // Handled before the base class so that a click on the button clears the text without starting a
  // session. The button counts only while there is text, the same condition under which draw shows
  // it.
  if (isEnabled() && !editText().empty() && clearButtonRect().contains(convertFromWindow(e.location))) {
    setText({});
    sendAction();
    return true;
  }
  return TextField::mouseDown(e);
}

void SearchField::draw(Canvas& c, const Rect& dirty) {
  TextField::draw(c, dirty);
  if (editText().empty()) return;
  Rect r = clearButtonRect();
  bool light = effectiveLight();
  c.fill(Path::oval(r), colors::secondaryLabel().resolve(light));
  Color x = colors::controlBackground().resolve(light);
  c.strokeLine({r.x + 4, r.y + 4}, {r.maxX() - 4, r.maxY() - 4}, x, 1.5);
  c.strokeLine({r.x + 4, r.maxY() - 4}, {r.maxX() - 4, r.y + 4}, x, 1.5);
}

}  // namespace zendri::ui
