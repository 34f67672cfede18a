/*
 * Draws the controls and turns mouse, key and wheel events into calls on the root view or button
 * actions. The field and slider find that view by casting their direct superview, so under another
 * parent they still draw but reach no view. A slider drag passes through sliderBegan, sliderMoved
 * and sliderEnded, measured from anchors stored at the press. The hold button routes its presses
 * and releases through setHeld.
 */
#include "eq/editor/widgets.h"

#include <algorithm>

#include "eq/editor/view.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor {

// ---- ZEQHintLabel ----

ZEQHintLabel::ZEQHintLabel(std::string text, ui::Font font) : ui::Label(std::move(text), font) {}

// ---- ZEQValueField ----

ZEQValueField::ZEQValueField() { setDrawsBezel(false); }

void ZEQValueField::draw(ui::Canvas& canvas, const ui::Rect& dirty) {
    // The half-unit inset keeps the one-unit outline inside the bounds.
    const ui::Path box = ui::Path::roundedRect(bounds().inset(0.5, 0.5), 6, 6);
    if (backgroundColor) canvas.fill(box, *backgroundColor);
    if (edgeColor) canvas.stroke(box, *edgeColor, {1});
    // While editing, or with no text colour set, the base class draws over the box.
    if (isEditing() || !textColor) return ui::TextField::draw(canvas, dirty);
    // The shown value sits where the field editor puts the text it edits, so
    // nothing moves when typing starts.
    const ui::Rect area = bounds().inset(6, 5);
    const ui::Font f = font();
    const double line = f.ascender() - f.descender() + 2;
    canvas.drawText(text(), {area.x, area.y + (area.height - line) / 2, area.width, line},
                    {f, *textColor, ui::TextAlign::Left, ui::LineBreak::TruncateTail, 1});
}

bool ZEQValueField::scrollWheel(const ui::ScrollEvent& event) {
    auto* view = dynamic_cast<ZEQView*>(superview());
    // The output trim (tag 100) and a field being typed into scroll like plain fields.
    if (tag() > 16 || tag() < 0 || isEditing() || !view) return false;
    view->scrollField(uint32_t(tag()), event);
    return true;
}

// ---- ZEQHoldButton ----

ZEQHoldButton::ZEQHoldButton(std::string title) : ui::Button(std::move(title), Kind::Push) {}

// Sends the action even when the state stays the same, so a mouse-up after dragging out sends a
// second Off.
void ZEQHoldButton::setHeld(bool held) {
    setState(held ? On : Off);
    sendAction();
}

bool ZEQHoldButton::mouseDown(const ui::MouseEvent&) {
    // Taking the focus lets a later loss of it release the button through resignFirstResponder.
    if (ui::Window* w = window()) w->makeFirstResponder(this);
    setHeld(true);
    return true;
}

bool ZEQHoldButton::mouseUp(const ui::MouseEvent&) {
    setHeld(false);
    return true;
}

bool ZEQHoldButton::mouseDragged(const ui::MouseEvent& event) {
    // Dragging back inside doesn't press it again.
    if (!bounds().contains(convertFromWindow(event.location))) setHeld(false);
    return true;
}

bool ZEQHoldButton::keyDown(const ui::KeyEvent& event) {
    if (event.keyCode != ui::keys::kSpace) return ui::Button::keyDown(event);
    // Key repeats are consumed without sending another action.
    if (!event.isRepeat) setHeld(true);
    return true;
}

bool ZEQHoldButton::keyUp(const ui::KeyEvent& event) {
    if (event.keyCode != ui::keys::kSpace) return ui::Button::keyUp(event);
    setHeld(false);
    return true;
}

bool ZEQHoldButton::resignFirstResponder() {
    // The check spares an unheld button an extra Off action when focus moves on.
    if (state() == On) setHeld(false);
    ui::Button::resignFirstResponder();
    return true;
}

bool ZEQHoldButton::accessibilityPress() {
    // A press here has no matching release, so each one toggles.
    setHeld(state() != On);
    return true;
}

// ---- ZEQSlider ----

ZEQSlider::ZEQSlider(uint32_t f) : field(f) { setFlipped(true); }

ZEQView* ZEQSlider::owner() const { return dynamic_cast<ZEQView*>(superview()); }

double ZEQSlider::positionAt(ui::Point location) const {
    const double x = convertFromWindow(location).x;
    // The track is inset 5 at both ends, as in draw: at width 210, x = 105 gives 100 / 200 = 0.5.
    // The minimum of 1 keeps narrow sliders from dividing by zero or a negative width.
    return (x - 5) / std::max(bounds().width - 10, 1.0);
}

void ZEQSlider::draw(ui::Canvas& canvas, const ui::Rect&) {
    const ZEQView* view = owner();
    const bool light = view && view->lightTheme;
    const double w = bounds().width, h = bounds().height, y0 = h / 2 - 1.5;
    canvas.fill(ui::Path::roundedRect({5, y0, w - 10, 3}, 1.5, 1.5),
                ui::Color::hex(light ? 0xc9d3dd : 0x3b4a5b, enabledState ? 1 : 0.45));
    if (!enabledState) return;
    const double p = std::clamp(position, 0.0, 1.0);
    const double x = (w - 10) * p + 5;
    canvas.fill(ui::Path::roundedRect({5, y0, std::max(x - 5, 0.0), 3}, 1.5, 1.5),
                ui::Color::hex(0x83b8e5, active ? 1 : 0.8));
    const ui::Path knob = ui::Path::oval({x - 4.5, h / 2 - 4.5, 9, 9});
    canvas.fill(knob, ui::Color::hex(light ? 0xffffff : 0xe8eef5));
    canvas.stroke(knob, ui::Color::hex(0x83b8e5), {1.2});
}

bool ZEQSlider::mouseDown(const ui::MouseEvent& event) {
    if (!enabledState) return true;
    anchorX = positionAt(event.location);
    // With Shift the drag starts from the current position, so the knob doesn't jump to the
    // pointer. anchorX stays unclamped, so movement counts from where the pointer really went
    // down.
    anchorPosition = (event.modifiers & ui::kShift) ? position : std::clamp(anchorX, 0.0, 1.0);
    active = true;
    if (ZEQView* view = owner()) view->sliderBegan(this, anchorPosition);
    return true;
}

bool ZEQSlider::mouseDragged(const ui::MouseEvent& event) {
    if (!active) return true;
    // Measured from the drag's start, so Shift rescales the whole movement.
    const double k = (event.modifiers & ui::kShift) ? 0.1 : 1.0;
    // From 0.5, moving 100 points on a 200-point track gives 1.0, or 0.55 with Shift.
    const double p = std::clamp(anchorPosition + k * (positionAt(event.location) - anchorX), 0.0, 1.0);
    if (ZEQView* view = owner()) view->sliderMoved(this, p);
    return true;
}

bool ZEQSlider::mouseUp(const ui::MouseEvent&) {
    if (!active) return true;
    active = false;
    // The filled part is fainter once the drag is over.
    setNeedsDisplay();
    if (ZEQView* view = owner()) view->sliderEnded(this);
    return true;
}

bool ZEQSlider::scrollWheel(const ui::ScrollEvent& event) {
    ZEQView* view = owner();
    // Unlike a click, which a disabled slider swallows, the wheel is reported as unhandled.
    if (!enabledState || !view) return false;
    view->scrollField(field, event);
    return true;
}

}  // namespace zendri::eq::editor
