// The EQ editor's own small controls: a label the pointer passes through,
// the rounded numeric field, the hold-to-preview button and the thin slider
// under each numeric field. They keep no model: input goes to the root view.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ui/controls.h"

namespace zendri::eq::editor {

class ZEQView;

// A label that lets clicks, drags and hovering through to the graph below.
class ZEQHintLabel : public ui::Label {
public:
    explicit ZEQHintLabel(std::string text, ui::Font font);
    ui::View* hitTest(ui::Point) override { return nullptr; }
};

// A numeric field drawn as a rounded, tinted box with an outline.
class ZEQValueField : public ui::TextField {
public:
    ZEQValueField();
    std::optional<ui::Color> edgeColor;
    std::optional<ui::Color> backgroundColor;
    std::optional<ui::Color> textColor;

    void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;
    bool scrollWheel(const ui::ScrollEvent& event) override;
};

// A button that is on only while held: by the mouse, the Space key or an
// accessibility press. Every press and release sends its action.
class ZEQHoldButton : public ui::Button {
public:
    explicit ZEQHoldButton(std::string title);

    bool acceptsFirstResponder() const override { return true; }
    bool mouseDown(const ui::MouseEvent& event) override;
    bool mouseUp(const ui::MouseEvent& event) override;
    bool mouseDragged(const ui::MouseEvent& event) override;
    bool keyDown(const ui::KeyEvent& event) override;
    bool keyUp(const ui::KeyEvent& event) override;
    bool resignFirstResponder() override;
    bool accessibilityPress() override;
    void setHeld(bool held);
};

// The thin horizontal slider under a numeric field; the view sets its
// position and enabled state and hears its drags.
class ZEQSlider : public ui::View {
public:
    explicit ZEQSlider(uint32_t field);

    uint32_t field = 0;
    double position = 0;
    double anchorPosition = 0;
    double anchorX = 0;
    bool active = false;
    bool enabledState = false;

    // The event's position in slider units: 0 at the track's left end, 1 at
    // its right end, not clamped.
    double positionAt(ui::Point window_location) const;

    void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;
    bool mouseDown(const ui::MouseEvent& event) override;
    bool mouseDragged(const ui::MouseEvent& event) override;
    bool mouseUp(const ui::MouseEvent& event) override;
    bool scrollWheel(const ui::ScrollEvent& event) override;

private:
    ZEQView* owner() const;
};

}  // namespace zendri::eq::editor
