/*
 * Turns pointer, key and accessibility input into a plain value, and draws that value as an arc
 * with a pointer and optional ticks. An input changes value_ and then runs the control's action,
 * which the parameter row routes to changed() and on to the editor as an edit. Edits travel in
 * gestures: begin() sends phase 1, changed() phase 0 and end() phase 2, under a shared number. A
 * drag opens its gesture at mouse down and closes it at release, while a key press or typed number
 * opens and closes one inside changed(). Values from outside return through refresh(), which must
 * not disturb a drag or text being edited.
 */
#include "amp/editor/knob.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "amp/editor/editor.h"
#include "platform/ui/window.h"

namespace zendri::amp::editor {

// fetch_add returns the old count, so adding 1 makes the first number 1. Relaxed order is enough
// because the numbers need only be distinct; no other data is published through the counter.
std::uint64_t ZANextGesture() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {
constexpr double kRad = std::numbers::pi / 180;
// With y pointing up, 0 degrees is to the right and 90 is the top, so 225 lies at the lower left
// and -45 at the lower right.
ui::Point polar(ui::Point c, double r, double deg) { return {c.x + r * std::cos(deg * kRad), c.y + r * std::sin(deg * kRad)}; }
double round_away(double v) { return std::round(v); }  // std::round takes halves away from zero
}  // namespace

ZAKnob::ZAKnob() { setAccessibility(ui::Role::Slider, {}); }

std::string ZAKnob::stepText(double v) { return ui::formatGeneral(v, 15); }

// A bound knob asks the runtime for its position, and a missing function or failed conversion
// reads as 0. Otherwise the position is linear between the limits, with an empty range giving 0
// instead of a division by zero. The linear result can leave 0 to 1, so draw() clamps it.
float ZAKnob::normalized() const {
  if (bound()) {
    float n = 0;
    if (!api.to_normalized || api.to_normalized(descriptor.id, value_, &n) != ZENDRI_AMP_OK) return 0;
    return n;
  }
  return maxValue > minValue ? float((value_ - minValue) / (maxValue - minValue)) : 0.f;
}

// The value is stored before the action runs because the handler reads it back through value().
// Use setValue() to change the knob without reporting an edit.
void ZAKnob::applyValue(float v) {
  value_ = v;
  sendAction();
  setNeedsDisplay();
}

void ZAKnob::draw(ui::Canvas& c, const ui::Rect&) {
  const double W = bounds().width, H = bounds().height;
  const std::size_t S = steps.size();
  // A stepped knob has a fixed size, which gives R = 34 and leaves room outside the track for
  // ticks and labels. mouseDown() relies on that size for its hit test.
  const double D = S >= 2 ? 72 : std::min(W, H) - 12;
  const ui::Rect square{(W - D) / 2, (H - D) / 2, D, D};
  const ui::Point C{square.midX(), square.midY()};
  const double R = D / 2 - 2;
  static const ui::Gradient kDark{{{0, ui::Color::gray(0.34)}, {1, ui::Color::gray(0.22)}}, 270};
  static const ui::Gradient kLight{{{0, ui::Color::gray(1.0)}, {1, ui::Color::gray(0.83)}}, 270};
  const ui::Path body = ui::Path::oval(square.inset(5, 5));
  c.fillGradient(body, light ? kLight : kDark);
  c.stroke(body, ui::Color::gray(light ? 0.68 : 0.43), {0.8});
  const double n = std::clamp<double>(normalized(), 0, 1);
  // The sweep runs clockwise over 270 degrees: n = 0 gives 225, 0.5 gives 90 (straight up) and 1
  // gives -45.
  const double A = 225 - 270 * n;
  ui::Path track;
  track.arc(C, R, 225, -45, true);
  c.stroke(track, ui::Color::gray(light ? 0.5 : 0.48), {3, {}, 0, ui::LineCap::Round});
  const ui::Color valueColour = isEnabled() ? ZAAccent(light, tint) : ui::Color::gray(light ? 0.5 : 0.4);
  if (n > 0) {
    ui::Path arc;
    arc.arc(C, R, 225, A, true);
    c.stroke(arc, valueColour, {3, {}, 0, ui::LineCap::Round});
  }
  c.strokeLine(polar(C, R - 17, A), polar(C, R - 10, A), valueColour, 2);
  if (S >= 2) {
    const long selected = integerValue();
    for (std::size_t i = 0; i < S; ++i) {
      // The ticks share the track's sweep, so four steps fall at 225, 135, 45 and -45. Having at
      // least two steps keeps the divisor above zero.
      const double B = 225 - double(i) * 270 / double(S - 1);
      const bool sel = long(i) == selected;
      c.strokeLine(polar(C, R + 4, B), polar(C, R + 9, B), sel ? valueColour : ui::Color::gray(light ? 0.44 : 0.6),
                   sel ? 2.5 : 1);
      // From nine steps on, the selected label is drawn, and an end label joins it when more than
      // three steps away. With 11 steps and index 2 selected, the first label is dropped and the
      // last one stays.
      bool drawLabel = S < 9 || sel;
      if (S >= 9 && !sel && (i == 0 || i == S - 1)) drawLabel = std::labs(long(i) - selected) > 3;
      if (!drawLabel) continue;
      const ui::Point p = polar(C, R + 16, B);
      ui::TextStyle style{ui::Font::monospacedDigit(10, sel ? ui::FontWeight::Bold : ui::FontWeight::Regular),
                          sel ? valueColour : ui::Color::gray(light ? 0.25 : 0.8), ui::TextAlign::Center};
      // The knob's y points up; the label box is centred on p either way.
      c.drawText(stepText(steps[i]), {p.x - 20, p.y - 7, 40, 14}, style);
    }
  }
  if (isFirstResponder()) c.focusRing(ui::Path::roundedRect(bounds().inset(1, 1), 8, 8), light);
}

// A knob reached with the keyboard scrolls itself into the viewport.
bool ZAKnob::becomeFirstResponder() {
  // The nearest enclosing scroll view with a document does the scrolling; the break leaves those
  // further out alone.
  for (ui::View* v = superview(); v; v = v->superview()) {
    auto* scroll = dynamic_cast<ui::ScrollView*>(v);
    if (!scroll || !scroll->documentView()) continue;
    const ui::Rect r = scroll->documentView()->convertRectFromWindow(convertRectToWindow(bounds()));
    const ui::Rect visible = scroll->documentVisibleRect();
    ui::Point origin = visible.origin();
    // Each axis moves just far enough. A knob spanning 100 to 164 in a viewport showing 0 to 150
    // moves the origin to 14.
    if (r.x < visible.x) origin.x = r.x;
    else if (r.maxX() > visible.maxX()) origin.x = r.maxX() - visible.width;
    if (r.y < visible.y) origin.y = r.y;
    else if (r.maxY() > visible.maxY()) origin.y = r.maxY() - visible.height;
    if (origin.x != visible.x || origin.y != visible.y) scroll->scrollTo(origin);
    break;
  }
  setNeedsDisplay();
  return true;
}

bool ZAKnob::mouseDown(const ui::MouseEvent& e) {
  if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return true;
  // The owner is asked before tracking is set, so after a refusal the following drag and release
  // do nothing. It also sees the value from before the press.
  if (gestureOwner && !gestureOwner->begin()) return true;
  if (window()) window()->makeFirstResponder(this);
  tracking = true;
  dragOrigin_ = e.location;
  // Saved before a tick click can change value_, so that mouseUp() can detect the change when
  // continuous is off. Drags are measured from these starting values, which keeps rounding from
  // building up between events.
  dragValue_ = value_;
  dragNormalized_ = bound() ? normalized() : 0.f;
  if (steps.size() >= 2) {
    const ui::Point p = convertFromWindow(e.location);
    const double dx = p.x - bounds().midX(), dy = p.y - bounds().midY();
    // The ticks start at R + 4 = 38 from the centre. A press nearer than that leaves the value
    // alone and just starts a drag.
    if (std::hypot(dx, dy) >= 38) {
      // atan2 yields -180 to 180, but the scale runs from 225 down to -45. The lower left
      // therefore needs a full turn added: -135 becomes 225, the first step.
      double a = std::atan2(dy, dx) / kRad;
      // The gap at the bottom is split at its middle: its right half lies
      // past the last step, its left half before the first.
      if (a < -90) a += 360;
      const double t = std::clamp((225 - a) / 270, 0.0, 1.0);
      // Picks the nearest step. With four steps, a press at 100 degrees gives t = 0.46, then 1.39
      // after scaling, so index 1.
      value_ = float(round_away(t * double(steps.size() - 1)));
    }
  }
  setNeedsDisplay();
  return true;
}

bool ZAKnob::mouseDragged(const ui::MouseEvent& e) {
  if (!tracking) return true;
  const double dy = dragOrigin_.y - e.location.y;  // window y grows downwards; upward drags are positive
  float next;
  if (steps.size() >= 2) {
    // One step takes 18 units of travel: 40 units up is 2.2, rounded to two steps above the
    // starting value.
    next = float(std::clamp(dragValue_ + round_away(dy / 18), minValue, maxValue));
  } else if (bound()) {
    // Works on the normalized position, so the full range takes 200 units of travel, or 1000 with
    // Shift. From 0.5, moving up 40 gives 0.7.
    const double n = std::clamp(dragNormalized_ + dy * ((e.modifiers & ui::kShift) ? 0.001 : 0.005), 0.0, 1.0);
    float plain = value_;
    // A failed conversion keeps the current value. With no converter, plain stays equal to value_
    // and the comparison below sends nothing.
    if (api.to_plain && api.to_plain(descriptor.id, float(n), &plain) != ZENDRI_AMP_OK) return true;
    next = plain;
  } else {
    return true;
  }
  if (next != value_) {
    value_ = next;
    if (continuous) sendAction();
    setNeedsDisplay();
  }
  return true;
}

bool ZAKnob::mouseUp(const ui::MouseEvent&) {
  if (!tracking) return true;
  // Sent while tracking is still true, so the row's changed() adds the value to the open gesture
  // instead of starting another. end() has to follow it.
  if (!continuous && value_ != dragValue_) sendAction();
  if (gestureOwner) gestureOwner->end();
  tracking = false;
  setNeedsDisplay();
  return true;
}

bool ZAKnob::keyDown(const ui::KeyEvent& e) {
  if (!isEnabled()) return false;
  const float delta = (e.modifiers & ui::kShift) ? 0.001f : 0.01f;
  switch (e.keyCode) {
    case ui::keys::kUp: case ui::keys::kRight: step(delta); return true;
    case ui::keys::kDown: case ui::keys::kLeft: step(-delta); return true;
    case ui::keys::kHome: applyValue(float(minValue)); return true;
    case ui::keys::kEnd: applyValue(float(maxValue)); return true;
    default: return false;
  }
}

// A bound knob moves by delta in normalized units and converts back, so 0.5 becomes 0.51 for 0.01.
// An unbound knob uses just the sign of delta and moves by one whole step, so Shift makes no
// difference there.
void ZAKnob::step(float delta) {
  if (!isEnabled()) return;
  if (bound()) {
    const float n = std::clamp(normalized() + delta, 0.f, 1.f);
    float plain = value_;
    if (api.to_plain && api.to_plain(descriptor.id, n, &plain) != ZENDRI_AMP_OK) return;
    applyValue(plain);
  } else {
    applyValue(float(std::clamp(double(value_) + (delta > 0 ? 1 : -1), minValue, maxValue)));
  }
}

// In the stepped case value_ is an index, so the list entry is reported in its place; the clamp
// keeps a stray index inside the list.
std::string ZAKnob::accessibilityValue() const {
  if (descriptor.id == 0 && !steps.empty())
    return stepText(steps[std::size_t(std::clamp<long>(integerValue(), 0, long(steps.size()) - 1))]);
  return ui::formatGeneral(value_, 7);
}

std::string ZAKnob::accessibilityValueDescription() const {
  if (!steps.empty()) return "Captured gain " + accessibilityValue();
  return ui::formatGeneral(value_, 4) + " " + (descriptor.unit ? descriptor.unit : "");
}

std::optional<std::pair<double, double>> ZAKnob::accessibilityRange() const {
  // Given in the units of the list entries, matching the reported value, not as indexes.
  if (!steps.empty()) return std::make_pair(steps.front(), steps.back());
  return std::make_pair(minValue, maxValue);
}

// Text for a stepped knob must equal a list entry: with steps -6, 0 and 6, "0" selects index 1 and
// "1" is refused. Other knobs refuse numbers outside the limits instead of clamping them.
bool ZAKnob::accessibilitySetValue(const std::string& text) {
  if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
  const auto v = ui::parseNumber(text);
  if (!v || !std::isfinite(*v)) return false;
  if (!steps.empty()) {
    auto it = std::find(steps.begin(), steps.end(), *v);
    if (it == steps.end()) return false;
    applyValue(float(it - steps.begin()));
    return true;
  }
  if (*v < minValue || *v > maxValue) return false;
  applyValue(float(*v));
  return true;
}

// The result says whether the knob is enabled, not whether the value moved; at the end of the
// range it is still true.
bool ZAKnob::accessibilityIncrement() {
  step(0.01f);
  return isEnabled();
}
bool ZAKnob::accessibilityDecrement() {
  step(-0.01f);
  return isEnabled();
}

// ---- parameter row ----

ZAParameter::ZAParameter(ZAEditor* ed, std::uint32_t idx, bool lg) : editor(ed), index(idx), large(lg) {
  setFlipped(true);
  // Set before the call, which receives the struct to fill. The knob's bound() also tests for a
  // nonzero size once the descriptor is copied over.
  descriptor.size = sizeof(zendri_amp_parameter);
  if (editor && editor->api.parameter) editor->api.parameter(index, &descriptor);
  std::string name = descriptor.name ? descriptor.name : "";
  ZATint tint = 2;
  switch (index) {
    case 0: name = "Drive"; tint = 1; break;
    case 12: name = "Calibration trim"; break;
    case 14: name = "Compensation trim"; break;
    case 15: name = "Reverb"; tint = 3; break;
    case 17: name = "Reverb tone"; break;
    default: break;
  }
  const std::string unit = descriptor.unit ? descriptor.unit : "";
  caption = unit.empty() ? name : name + " · " + unit;
  label = addSubview(ZALabel(caption, large ? 14 : 12, true));
  label->setAlignment(ui::TextAlign::Center);
  knob = add<ZAKnob>();
  knob->tint = tint;
  knob->minValue = descriptor.minimum;
  knob->maxValue = descriptor.maximum;
  // setValue() runs no action, so building a row sends no edit.
  knob->setValue(descriptor.initial);
  knob->descriptor = descriptor;
  if (editor) knob->api = editor->api;
  // The knob keeps a plain pointer to this row, and the action below captures it too, so the row
  // must stay at its address while the knob can take input.
  knob->gestureOwner = this;
  knob->continuous = true;
  knob->action = [this](ui::Control&) { changed(); };
  knob->setTag(descriptor.id);
  knob->accessibility().label = caption;
  // The help names what the knob controls.
  knob->accessibility().help = caption + ". Drag vertically or use arrow keys. Shift for fine adjustment.";
  field = add<ZAValueField>();
  field->onEndEditing = [this](ui::TextField&, ui::TextField::EndReason r) {
    if (r != ui::TextField::EndReason::Cancel) typed();
  };
  field->setAccessibility(ui::Role::TextField, caption + " exact value");
  field->setText(ui::formatGeneral(descriptor.initial, 4));
}

void ZAParameter::layout() {
  const double W = bounds().width;
  label->setFrame({4, 0, W - 8, 22});
  const double K = large ? 92 : 64;
  // The small knob ends at 22 + 64 = 86, above the field at 91; the large one ends at 122, above
  // the field at 134. Change the sizes and offsets together.
  knob->setFrame({(W - K) / 2, large ? 30.0 : 22.0, K, K});
  field->setFrame({(W - 94) / 2, large ? 134.0 : 91.0, 94, 24});
}

// Takes a fresh number that the later edits of this gesture reuse. Without an editor, or if it
// declines, the result is false and the gesture does not start.
bool ZAParameter::begin() {
  gesture = ZANextGesture();
  return editor && editor->edit(descriptor.id, knob->value(), 1, gesture);
}

void ZAParameter::end() {
  if (editor) editor->edit(descriptor.id, knob->value(), 2, gesture);
}

// During a drag the gesture is already open, so this sends one phase 0 edit. Otherwise it wraps
// that edit in its own begin() and end(), and a refused begin() stops before the field's text is
// rewritten.
void ZAParameter::changed() {
  if (!knob->tracking && !begin()) return;
  if (editor) editor->edit(descriptor.id, knob->value(), 0, gesture);
  if (!knob->tracking) end();
  field->setText(ui::formatGeneral(knob->value(), 4));
}

void ZAParameter::typed() {
  const std::string text = field->text();
  const auto v = ui::parseNumber(text);
  // The range check uses the float that will be stored. A limit held as float 0.1 is slightly
  // above the double 0.1, so comparing doubles would refuse a minimum typed exactly.
  const float f = v ? float(*v) : 0.f;
  if (!v || !std::isfinite(*v) || !(f >= descriptor.minimum && f <= descriptor.maximum)) {
    if (editor) editor->showNotice("Enter a number within this control’s range.");
    return;
  }
  // setValue() is silent, so the direct call to changed() reports the number once; applyValue()
  // would already have reported it through the action.
  knob->setValue(f);
  changed();
}

void ZAParameter::refresh(float value, bool enabled) {
  field->setEnabled(enabled);
  knob->setEnabled(enabled);
  if (editor) knob->light = editor->light;
  const bool editing = field->isEditing() && field->isFirstResponder();
  // Without this test an incoming value would pull the knob away from the pointer or replace
  // half-typed text. setValue() also keeps the incoming value from going back out as an edit.
  if (!knob->tracking && !editing) {
    knob->setValue(value);
    field->setText(ui::formatGeneral(value, 4));
  }
  knob->setNeedsDisplay();
  const bool l = editor && editor->light;
  // Both halves of the pair are equal, so the caption follows the editor's light flag whichever
  // half is used.
  label->setColor(ui::ColorPair{ui::Color::gray(l ? 0.14 : 0.88), ui::Color::gray(l ? 0.14 : 0.88)});
}

}  // namespace zendri::amp::editor
