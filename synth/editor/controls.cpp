/*
 * Draws the editor's parameter controls and turns mouse, keyboard and accessibility input into
 * commands for the root view. A parameter row holds either a popup or a knob with a number box;
 * its refresh() reads the current value from the root and pushes it into them, so a knob does not
 * move itself. Knobs work on a normalized 0 to 1 scale, while commands carry values in the
 * parameter's own units. The root may go away before a control does, so it is looked up and
 * checked at each use. The section selector stands apart and reports through its action callback.
 */
#include "synth/editor/controls.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/window.h"
#include "synth/editor/root_view.h"

namespace zendri_synth::editor {

namespace {

// Direction codes for zs_editor_normalize, which writes its result through the third argument and
// takes the input as the fourth.
constexpr std::uint32_t kToNormalized = 0, kFromNormalized = 1;

// Kind 0 sets one parameter. The index field carries the parameter id and the value is in the
// parameter's own units, not normalized.
ZS_UICommand setValueCommand(std::uint32_t id, double value) {
  ZS_UICommand c{};
  c.kind = 0;
  c.index = id;
  c.value = value;
  return c;
}

// False when the root is gone or does not accept the command. Only the start of a knob drag and
// the accessibility setters look at the result.
bool send(const Owner& owner, const ZS_UICommand& c) {
  ZSRoot* root = owner.get();
  return root != nullptr && root->perform(c);
}

double defaultOf(std::uint32_t id) {
  const ZS_ParameterInfo* info = zs_v1_parameter(id);
  return info != nullptr ? info->default_value : 0.0;
}

// Gradients of the knob face, made once.
const ui::Gradient& faceGradient(bool light) {
  static const ui::Gradient lightFace{{{0, ZSGray(0.99, 1)}, {1, ZSGray(0.81, 1)}}, 270};
  static const ui::Gradient darkFace{{{0, ZSGray(0.38, 1)}, {1, ZSGray(0.21, 1)}}, 270};
  return light ? lightFace : darkFace;
}

}  // namespace

// Pairs the raw pointer with the root's lifetime token, so that a control can find out that the
// root is gone instead of using a dangling pointer.
Owner ownerOf(ZSRoot& root) { return {&root, root.lifetime()}; }

// ---- knob

ZSKnob::ZSKnob(ZSRoot& owner, std::uint32_t parameter) : owner_(ownerOf(owner)), parameter_(parameter) {
  setAccessibility(ui::Role::Slider, {});
}

// Focus is accepted even without a root; the redraw is what brings up the focus ring.
bool ZSKnob::becomeFirstResponder() {
  setNeedsDisplay();
  if (ZSRoot* root = owner_.get()) root->showStatus(ZSHelp(parameter_));
  return true;
}

// Clamping lets the callers step past the ends: 0.995 + 0.01 becomes 1. normalized_ is not touched
// here; it changes when the row's refresh() reads the value back. If the conversion fails, nothing
// is sent.
void ZSKnob::setValue(double normalized) {
  double value = 0;
  if (zs_editor_normalize(parameter_, kFromNormalized, &value, std::clamp(normalized, 0.0, 1.0)) != 0) return;
  send(owner_, setValueCommand(parameter_, value));
}

// The default is already in the parameter's own units, so it skips the normalized scale.
void ZSKnob::sendDefault() { send(owner_, setValueCommand(parameter_, defaultOf(parameter_))); }

// Ends the drag on this side only: no kind 2 command is sent, and later drag and release events do
// nothing until the next press.
void ZSKnob::endDrag() { dragging_ = false; }

void ZSKnob::draw(ui::Canvas& c, const ui::Rect&) {
  ZSRoot* root = owner_.get();
  const bool light = root != nullptr ? root->light() : lightControl(*this);
  const ui::Rect r = bounds().inset(5, 5);
  // Unflipped: "1 point down" is towards smaller y.
  c.fill(ui::Path::oval(r.offset(0, -1)), ZSDrawingColor(ui::Color::gray(0, light ? 0.08 : 0.24)));
  const ui::Path face = ui::Path::oval(r);
  c.fillGradient(face, faceGradient(light));
  c.stroke(face, ZSDrawingColor(light ? ui::Color::gray(0, 0.16) : ui::Color::gray(1, 0.24)), {0.5});
  const ui::Point centre{r.midX(), r.midY()};
  const double radius = std::min(r.width, r.height) * 0.5;
  // The scale sweeps 270 degrees clockwise from lower left to lower right: 0 gives 225, 0.5 gives
  // 90 (straight up) and 1 gives -45.
  const double end = 225 - 270 * normalized_;
  ui::Path arc;
  // The arc runs from the start of the scale to the current value. Its 3 point stroke reaches 1.5
  // points to either side, so a radius smaller by 2 keeps it inside the face.
  arc.arc(centre, radius - 2, 225, end, true);
  c.stroke(arc, arcColor(light), {3, {}, 0, ui::LineCap::Round});
  // The pointer lies along the same angle as the arc's end, from 48 to 78 percent of the radius.
  // Since y grows upward here, a positive sine points up.
  const double a = end * M_PI / 180;
  const ui::Point dir{std::cos(a), std::sin(a)};
  c.stroke(ui::Path::line({centre.x + 0.48 * radius * dir.x, centre.y + 0.48 * radius * dir.y},
                          {centre.x + 0.78 * radius * dir.x, centre.y + 0.78 * radius * dir.y}),
           ZSDrawingColor(ui::colors::label().resolve(light)), {2});
  if (isFirstResponder()) c.focusRing(ui::Path::oval(r), light);
}

bool ZSKnob::mouseDown(const ui::MouseEvent& e) {
  if (ui::Window* w = window()) w->makeFirstResponder(this);
  // A double click or an Option click resets the parameter and starts no drag.
  if (e.clickCount == 2 || (e.modifiers & ui::kOption) != 0) {
    sendDefault();
    return true;
  }
  ZS_UICommand begin{};
  begin.kind = 1;
  begin.index = parameter_;
  // Kind 1 opens a drag and kind 2 in mouseUp closes it. If the opening is refused, dragging_
  // stays false, so no moves and no unmatched close follow.
  if (!send(owner_, begin)) return true;
  dragging_ = true;
  dragY_ = e.location.y;
  dragValue_ = normalized_;
  return true;
}

bool ZSKnob::mouseDragged(const ui::MouseEvent& e) {
  if (!dragging_) return true;
  // Window points grow downward here: moving up raises the value.
  const double rate = (e.modifiers & ui::kShift) != 0 ? 0.001 : 0.006;
  // Each event adds only the distance since the last one, so pressing Shift midway slows the drag
  // without a jump: 50 points up add 0.3, or 0.05 with Shift. The sum is kept in dragValue_ so
  // that small moves add up even if the value comes back rounded. Clamping it makes the knob
  // answer at once when the pointer turns back after overshooting.
  dragValue_ = std::clamp(dragValue_ + (dragY_ - e.location.y) * rate, 0.0, 1.0);
  dragY_ = e.location.y;
  setValue(dragValue_);
  return true;
}

bool ZSKnob::mouseUp(const ui::MouseEvent& e) {
  if (!dragging_) return true;
  // The release position counts as a last move and must be sent before the closing command to
  // belong to the same drag.
  mouseDragged(e);
  dragging_ = false;
  ZS_UICommand end{};
  end.kind = 2;
  send(owner_, end);
  return true;
}

bool ZSKnob::rightMouseDown(const ui::MouseEvent& e) {
  if (ZSRoot* root = owner_.get()) root->controlMenu(parameter_, e, *this);
  return true;
}

// An arrow key moves the knob by a hundredth of its travel, sent as a single command without the
// drag's opening and closing. Unhandled keys return false so that others can use them.
bool ZSKnob::keyDown(const ui::KeyEvent& e) {
  switch (e.keyCode) {
    case ui::keys::kLeft:
    case ui::keys::kDown:
      setValue(normalized_ - 0.01);
      return true;
    case ui::keys::kRight:
    case ui::keys::kUp:
      setValue(normalized_ + 0.01);
      return true;
    case ui::keys::kDelete:
      sendDefault();
      return true;
    default:
      return false;
  }
}

// Given in the parameter's own units, to match accessibilityRange() and accessibilitySetValue(). A
// percent parameter therefore reads 0.25 here while the number box shows 25.
std::string ZSKnob::accessibilityValue() const {
  ZSRoot* root = owner_.get();
  return root != nullptr ? ui::formatGeneral(root->value(parameter_), 6) : std::string();
}

std::optional<std::pair<double, double>> ZSKnob::accessibilityRange() const {
  const ZS_ParameterInfo* info = zs_v1_parameter(parameter_);
  if (info == nullptr) return std::nullopt;
  return std::make_pair(info->minimum, info->maximum);
}

bool ZSKnob::accessibilitySetValue(const std::string& v) {
  const auto number = ui::parseNumber(v);
  if (!number) return false;
  // The number is in the parameter's own units and is sent unclamped; the result tells whether the
  // root accepted it.
  return send(owner_, setValueCommand(parameter_, *number));
}

bool ZSKnob::accessibilityIncrement() {
  setValue(normalized_ + 0.01);
  return true;
}

bool ZSKnob::accessibilityDecrement() {
  setValue(normalized_ - 0.01);
  return true;
}

// ---- value box

ZSValue::ZSValue() {
  setFlipped(true);
  setAccessibility(ui::Role::TextField, {});
}

// Sends no action, so the row can push values in without setting off typed(). An equal text
// returns early and saves the redraw.
void ZSValue::setStringValue(std::string s) {
  if (s == stored_) return;
  stored_ = std::move(s);
  setNeedsDisplay();
}

void ZSValue::draw(ui::Canvas& c, const ui::Rect&) {
  const bool light = lightControl(*this);
  const ui::Path box = ui::Path::roundedRect(bounds().inset(0.5, 0.5), 3, 3);
  c.fill(box, ZSGray(light ? 0.99 : 0.06, 1));
  c.stroke(box, ZSGray(light ? 0.55 : 0.47, 1), {0.75});
  // While a field is open it shows the text itself, so the stored text is left out beneath it.
  if (editing_ == nullptr) flatText(c, *this, stored_, bounds().inset(3, 0));
  if (isFirstResponder())
    c.stroke(ui::Path::rect(bounds().inset(1, 1)), ZSDrawingColor(ui::colors::focusRing().resolve(light)));
}

void ZSValue::beginTyping() {
  // One field at a time: further clicks and keys leave the open one alone.
  if (editing_ != nullptr) return;
  auto field = std::make_unique<ui::TextField>(stored_);
  field->setFrame(bounds());
  field->setFont(font());
  field->setAlignment(ui::TextAlign::Center);
  field->setDrawsBezel(false);
  // The field stands in for the box while it is open, so it takes over the box's label and role.
  field->accessibility() = accessibility();
  // The token is tested before the box is touched, because the callback may run after the box is
  // gone.
  field->onEndEditing = [this, alive = lifetime()](ui::TextField&, ui::TextField::EndReason) {
    if (!alive.expired()) endTyping();
  };
  // The field has to be in the view tree before it can take focus and start editing. The box's
  // subviews own it; editing_ only points to it.
  editing_ = addSubview(std::move(field));
  setNeedsDisplay();
  if (ui::Window* w = window()) w->makeFirstResponder(editing_);
  editing_->beginEditing();
}

void ZSValue::endTyping() {
  if (editing_ == nullptr) return;
  const std::string text = typedText(*editing_);
  ui::TextField* field = editing_;
  // Cleared before the field is hidden, so that a further end-of-editing callback finds nothing to
  // do and the action is sent once.
  editing_ = nullptr;
  // Removing the field from its own end-of-editing callback would destroy
  // the object that is running; let the run loop drop it.
  field->setHidden(true);
  ui::RunLoop::main().callAfter(0, [alive = lifetime(), this, field] {
    if (alive.expired()) return;
    // The field may have been removed in the meantime, so its address is looked up among the
    // subviews before it is used. The loop stops right after the removal, which changes the list
    // being walked.
    for (const auto& v : subviews())
      if (v.get() == field) {
        field->removeFromSuperview();
        break;
      }
  });
  stored_ = text;
  setNeedsDisplay();
  // Comes last, because the row's typed() reads the stored text and may write the old value back,
  // which works only once editing_ is null.
  sendAction();
}

bool ZSValue::mouseDown(const ui::MouseEvent&) {
  beginTyping();
  return true;
}

bool ZSValue::keyDown(const ui::KeyEvent& e) {
  // Tab moves on through the controls rather than starting to type.
  if (e.keyCode == ui::keys::kTab) return false;
  beginTyping();
  if (e.keyCode != ui::keys::kReturn && editing_ != nullptr) {
    if (ui::Window* w = window()) {
      // The key that opened the field is passed on to it, so typing 5 on a focused box is not
      // lost. This happens only if the field really got the focus. Return just opens it.
      if (w->firstResponder() == editing_) editing_->keyDown(e);
    }
  }
  return true;
}

// Takes the same path as typed text. True means only that the text was taken: if it is not a
// number, the row puts the old value back.
bool ZSValue::accessibilitySetValue(const std::string& v) {
  stored_ = v;
  setNeedsDisplay();
  sendAction();
  return true;
}

// ---- parameter row

namespace {

// The unit code is the index into the table, so the order of the entries matters. Code 0 and codes
// above 9 have no suffix.
const char* unitSuffix(std::uint32_t unit) {
  static constexpr const char* kSuffixes[] = {"", "dB", "ms", "Hz", "semitones", "cents", "%", "turns", "Q", "BPM"};
  return unit >= 1 && unit <= 9 ? kSuffixes[unit] : "";
}

// The order of the titles is part of the meaning: the popup's index plus the parameter's minimum
// is the value sent. The listed ids use fixed wording in place of the parameter's own choices.
std::vector<std::string> choiceTitles(std::uint32_t id, const char* choices) {
  switch (id) {
    case 0x010:
      return {"Chords", "One note", "Connected notes"};
    case 0x101:
    case 0x201:
      return {"Pure tone", "Blended waves"};
    case 0x10A:
    case 0x20A:
      return {"Same each note", "Varies each note", "Keep running"};
    default:
      break;
  }
  std::vector<std::string> out;
  std::string_view rest = choices != nullptr ? choices : "";
  // Splits at each bar: "A|B" gives two titles. Empty parts are kept so that later titles keep
  // their index, and an empty text gives one empty title.
  while (true) {
    const auto bar = rest.find('|');
    out.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace

ZSParameter::ZSParameter(ZSRoot& owner, std::uint32_t parameter) : owner_(ownerOf(owner)), parameter_(parameter) {
  const ZS_ParameterInfo* info = zs_v1_parameter(parameter);
  caption_ = ZSName(parameter);
  if (info != nullptr && *unitSuffix(info->unit) != '\0') caption_ += std::string(" · ") + unitSuffix(info->unit);
  label_ = ZSLabel(*this, caption_, 12, false);
  label_->setToolTip(ZSHelp(parameter));
  // Parameters with choices get only the popup, the others only the knob and number box. Later
  // methods test choices_ to tell which of them exist.
  const bool choice = info != nullptr && info->choices != nullptr && *info->choices != '\0';
  if (choice) {
    choices_ = ZSPopup(*this, choiceTitles(parameter, info->choices), [this](ui::Control&) { chosen(); });
    choices_->setAccessibility(ui::Role::PopUpButton, caption_);
    choices_->setToolTip(ZSHelp(parameter));
  } else {
    knob_ = add<ZSKnob>(owner, parameter);
    knob_->accessibility().label = caption_;
    knob_->accessibility().help = ZSHelp(parameter);
    number_ = add<ZSValue>();
    number_->setFont(ui::Font::monospacedDigit(12));
    number_->action = [this](ui::Control&) { typed(); };
    number_->accessibility().label = caption_ + " value";
    number_->setToolTip(ZSHelp(parameter));
  }
  // Has to come last, since it uses the children made above.
  refresh();
}

void ZSParameter::layout() {
  ZSRoot* root = owner_.get();
  const double s = root != nullptr ? root->scale() : 1.0;
  // Positions are worked out in unscaled units, so measured sizes are divided by the scale that
  // ZSFrame is given.
  const double w = bounds().width / s;
  ZSFrame(*label_, 0, 0, w, 20, s);
  if (choices_ != nullptr) {
    const double intrinsic = choices_->intrinsicSize().width / s;
    // The popup is at least 64 wide, but the row's limit wins: at a row width of 60 it gets 52.
    ZSFrame(*choices_, 0, 32, std::min(std::max(intrinsic + 12, 64.0), w - 8), 28, s);
  } else {
    ZSFrame(*knob_, 0, 24, 62, 62, s);
    ZSFrame(*number_, 70, 40, std::clamp(w - 80, 60.0, 94.0), 25, s);
    // An open field is a separate view and has to follow the box when the row is laid out again.
    if (ui::TextField* f = number_->editingField()) f->setFrame(number_->bounds());
  }
}

void ZSParameter::refresh() {
  ZSRoot* root = owner_.get();
  if (root == nullptr) return;
  const ZS_ParameterInfo* info = zs_v1_parameter(parameter_);
  const double value = root->value(parameter_);
  // These four ids take their caption from the patch, so it is read again on each refresh. strnlen
  // stops at the array's end in case a label fills it without a terminator.
  if (parameter_ >= 0x900 && parameter_ <= 0x903) {
    const char* macro = root->state().patch.macro_labels[parameter_ - 0x900];
    label_->setText(std::string(macro, strnlen(macro, sizeof root->state().patch.macro_labels[0])));
  }
  if (choices_ != nullptr) {
    // The reverse of chosen(): with a minimum of 1, the value 3 selects index 2.
    choices_->selectItem(int(value - (info != nullptr ? info->minimum : 0.0)));
    return;
  }
  double normalized = 0;
  if (zs_editor_normalize(parameter_, kToNormalized, &normalized, value) != 0) normalized = 0;
  if (normalized != knob_->normalized()) {
    knob_->setNormalized(normalized);
    knob_->setNeedsDisplay();
  }
  ui::Window* w = window();
  // The box is left alone while its field has the focus; the knob still follows.
  const bool typing = number_->editingField() != nullptr && w != nullptr &&
                      w->firstResponder() == number_->editingField();
  if (!typing) {
    // Unit 6 is percent, kept as a fraction: 0.25 is shown as 25, and typed() divides by 100
    // again.
    const bool percent = info != nullptr && info->unit == 6;
    number_->setStringValue(ui::formatGeneral(percent ? value * 100 : value, 6));
  }
}

void ZSParameter::chosen() {
  const ZS_ParameterInfo* info = zs_v1_parameter(parameter_);
  send(owner_, setValueCommand(parameter_, (info != nullptr ? info->minimum : 0.0) + choices_->selectedIndex()));
}

void ZSParameter::typed() {
  const ZS_ParameterInfo* info = zs_v1_parameter(parameter_);
  auto number = ui::parseNumber(number_->stringValue());
  if (!number) {
    if (ZSRoot* root = owner_.get()) root->showStatus("Enter a number in this control\u2019s range.");
    // Puts the current value back in place of the text that could not be read.
    refresh();
    return;
  }
  if (info != nullptr && info->unit == 6) *number /= 100;
  send(owner_, setValueCommand(parameter_, *number));
}

// ---- section selector

std::unique_ptr<ZSSections> ZSSections::controlWithLabels(std::vector<std::string> labels,
                                                          std::function<void(ui::Control&)> action) {
  auto control = std::make_unique<ZSSections>();
  control->setFlipped(true);
  control->labels_ = std::move(labels);
  control->action = std::move(action);
  control->setFont(ui::Font::system(12));
  control->setAccessibility(ui::Role::TabGroup, {});
  // The labels must be set by now, because each element reads its own from the control when it is
  // made.
  for (int i = 0; i < control->segmentCount(); ++i) control->add<ZSSectionElement>(*control, i);
  return control;
}

// Sends no action, so code can change the selection quietly; user input calls sendAction()
// afterwards. The index is not checked: one out of range highlights nothing and reads as an empty
// value.
void ZSSections::setSelectedSegment(std::int64_t s) {
  selected_ = s;
  setNeedsDisplay();
  postAccessibility(ui::AccessibilityNote::ValueChanged);
}

ui::Rect ZSSections::segmentRect(int i) const {
  const ui::Rect b = bounds();
  // The lower bound of 1 avoids a division by zero without labels. Each segment is drawn 3 points
  // narrower than its share, which leaves the gap.
  const double w = b.width / std::max(segmentCount(), 1);
  return {w * i, 1, w - 3, b.height - 2};
}

void ZSSections::layout() {
  const ui::Rect b = bounds();
  const double w = b.width / std::max(segmentCount(), 1);
  // The elements cover the full share, gap included, just as mouseDown() divides the width. Their
  // tag is the segment index.
  for (const auto& v : subviews())
    if (auto* e = dynamic_cast<ZSSectionElement*>(v.get())) e->setFrame({w * double(e->tag()), 0, w, b.height});
}

void ZSSections::draw(ui::Canvas& c, const ui::Rect&) {
  const bool light = lightControl(*this);
  for (int i = 0; i < segmentCount(); ++i) {
    const ui::Rect s = segmentRect(i);
    const ui::Path p = ui::Path::roundedRect(s, 4, 4);
    c.fill(p, ZSGray(light ? 0.96 : 0.24, 1));
    // A negative colorSection_ gives each segment the colour of its own index; otherwise all share
    // one.
    const ui::Color colour = ZSSectionColor(colorSection_ < 0 ? i : colorSection_, light);
    c.fill(p, colour.withAlpha(i == selected_ ? 0.38 : 0.1));
    c.stroke(ui::Path::roundedRect(s.inset(0.5, 0.5), 4, 4), ZSGray(light ? 0.55 : 0.43, 1), {0.5});
    if (i == selected_) c.fillRect({s.x + 7, bounds().height - 4, s.width - 14, 2}, colour);
    flatText(c, *this, labels_[i], s.inset(3, 5));
  }
  if (isFirstResponder())
    c.stroke(ui::Path::roundedRect(bounds().inset(1, 1), 4, 4),
             ZSDrawingColor(ui::colors::focusRing().resolve(light)));
}

bool ZSSections::mouseDown(const ui::MouseEvent& e) {
  if (ui::Window* w = window()) w->makeFirstResponder(this);
  const ui::Point p = convertFromWindow(e.location);
  const int n = segmentCount();
  const double width = bounds().width;
  if (n == 0 || !(width > 0)) return true;
  // With 4 segments over 400 points, x = 250 gives 2.5 and so segment 2. The check above keeps the
  // width from being zero.
  const auto segment = static_cast<std::int64_t>(std::trunc(p.x * n / width));
  if (segment >= 0 && segment < n) {
    setSelectedSegment(segment);
    sendAction();
  }
  return true;
}

bool ZSSections::keyDown(const ui::KeyEvent& e) {
  if (e.keyCode != ui::keys::kLeft && e.keyCode != ui::keys::kRight) return false;
  const std::int64_t step = e.keyCode == ui::keys::kLeft ? -1 : 1;
  // The selection stops at the ends and does not wrap. The action is sent even if the selection
  // stays the same.
  setSelectedSegment(std::clamp<std::int64_t>(selected_ + step, 0, std::max(segmentCount() - 1, 0)));
  sendAction();
  return true;
}

std::string ZSSections::accessibilityValue() const {
  return selected_ >= 0 && selected_ < segmentCount() ? labels_[selected_] : std::string();
}

// Keeps a plain reference, so an element must not outlive its control, which holds it as a
// subview.
ZSSectionElement::ZSSectionElement(ZSSections& control, int index) : control_(control), index_(index) {
  setTag(index);
  setAccessibility(ui::Role::Button, control.labels()[index]);
}

bool ZSSectionElement::accessibilityPress() {
  // Selected first, as with a mouse click, so that the action's receiver sees the new segment.
  control_.setSelectedSegment(index_);
  control_.sendAction();
  return true;
}

std::string ZSSectionElement::accessibilityValue() const {
  return control_.selectedSegment() == index_ ? "1" : "0";
}

}  // namespace zendri_synth::editor
