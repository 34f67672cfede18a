#include "eq/editor/widgets.h"

#include <gtest/gtest.h>


#include "eq/editor/view_fixture.h"

// Qt last: its `slots` keyword clashes with the runtime's names.
#include <QImage>

namespace zendri::eq::editor {
namespace {

using test::field;
using ui::Point;

struct EqWidgets : test::Fixture {
    ZEQSlider* slider(uint32_t f) {
        for (ZEQSlider* s : view->sliders)
            if (s->field == f) return s;
        return nullptr;
    }
    Point on_slider(ZEQSlider* s, double x) { return s->convertToWindow({x, s->bounds().midY()}); }
};

TEST_F(EqWidgets, SliderDragsMeasureFromTheirStart) {
    ASSERT_LE(in.patch({field(0, kEnabled, 1), field(0, kDynamicEnabled, 1), field(0, kDetectorLink, 0)}), 1u);
    apply();
    ZEQSlider* s = slider(kDetectorQ);  // the last of its row: room to widen it
    ASSERT_TRUE(s->enabledState);
    s->setFrame({s->frame().x, s->frame().y, 210, 12});  // a 200-point track
    // A click left of the track starts at 0, right of it at 1.
    mouse(ui::MouseEvent::Type::Down, on_slider(s, 1));
    EXPECT_EQ(s->anchorPosition, 0);
    EXPECT_TRUE(s->active);
    mouse(ui::MouseEvent::Type::Up, on_slider(s, 1));
    EXPECT_FALSE(s->active);
    apply();
    EXPECT_EQ(base(0, kDetectorQ), 0.1);
    mouse(ui::MouseEvent::Type::Down, on_slider(s, 209));
    EXPECT_EQ(s->anchorPosition, 1);
    mouse(ui::MouseEvent::Type::Up, on_slider(s, 209));
    apply();
    EXPECT_EQ(base(0, kDetectorQ), 30);

    // From the middle: 100 points with Shift move 0.05, without 0.5.
    ASSERT_LE(in.patch({field(0, kDetectorQ, 0.1 * std::sqrt(300.0))}), 1u);
    apply();
    mouse(ui::MouseEvent::Type::Down, on_slider(s, 5), 1, ui::kShift);
    EXPECT_NEAR(s->anchorPosition, 0.5, 1e-12);
    mouse(ui::MouseEvent::Type::Dragged, on_slider(s, 105), 1, ui::kShift);
    EXPECT_NEAR(s->position, 0.55, 1e-12);
    mouse(ui::MouseEvent::Type::Dragged, on_slider(s, 105));
    EXPECT_NEAR(s->position, 1.0, 1e-12);
    mouse(ui::MouseEvent::Type::Dragged, on_slider(s, 55));
    EXPECT_NEAR(s->position, 0.75, 1e-12);
    mouse(ui::MouseEvent::Type::Up, on_slider(s, 55));
    apply();
    EXPECT_NEAR(base(0, kDetectorQ), 0.1 * std::pow(300.0, 0.75), 1e-9);

    // Narrow sliders divide by 1, never by zero or less.
    s->setFrame({s->frame().x, s->frame().y, 8, 12});
    EXPECT_EQ(s->positionAt(s->convertToWindow({6, 0})), 1);

    // A disabled slider starts nothing and lets the wheel through.
    ZEQSlider* threshold = slider(kGain);
    ASSERT_LE(in.patch({field(0, kType, 5), field(0, kDynamicEnabled, 0)}), 1u);  // a notch bears no gain
    apply();
    EXPECT_FALSE(threshold->enabledState);
    mouse(ui::MouseEvent::Type::Down, at(threshold));
    EXPECT_FALSE(threshold->active);
    EXPECT_FALSE(threshold->scrollWheel({}));
}

TEST_F(EqWidgets, SliderDrawsOnlyItsFaintTrackWhenDisabled) {
    ZEQSlider* s = slider(kThreshold);
    std::vector<ui::DrawOp> ops;
    window->render(1, &ops);
    int mine = 0;
    for (const auto& op : ops)
        if (op.owner == s && op.kind == ui::DrawOp::Kind::Fill) {
            ++mine;
            EXPECT_NEAR(op.color.a, 0.45, 1e-12);
        }
    EXPECT_EQ(mine, 1);
    // An enabled slider past its end draws the knob at the end.
    s->enabledState = true;
    s->position = 1.3;
    window->render(1, &ops);
    for (const auto& op : ops)
        if (op.owner == s && op.kind == ui::DrawOp::Kind::Stroke) {
            EXPECT_NEAR(op.bounds.midX(), s->bounds().width - 5, 1e-9);
        }
}

TEST_F(EqWidgets, HoldButtonsAreOnOnlyWhileHeld) {
    ASSERT_LE(in.patch({field(0, kEnabled, 1)}), 1u);
    apply();
    int actions = 0;
    ZEQHoldButton* b = view->listenBand;
    auto previous = b->action;
    b->action = [&](ui::Control& c) {
        ++actions;
        previous(c);
    };
    window->makeFirstResponder(b);
    key(ui::keys::kSpace, " ");
    EXPECT_EQ(b->state(), ui::Button::On);
    key(ui::keys::kSpace, " ", 0, true);  // repeats are ignored
    key(ui::keys::kSpace, " ", 0, false, ui::KeyEvent::Type::Up);
    EXPECT_EQ(b->state(), ui::Button::Off);
    EXPECT_EQ(actions, 2);
    EXPECT_EQ(view->statusLabel->text(), "Normal processing");

    // Losing the focus while held releases it.
    key(ui::keys::kSpace, " ");
    window->makeFirstResponder(view);
    EXPECT_EQ(b->state(), ui::Button::Off);
    EXPECT_EQ(actions, 4);

    // An accessibility press toggles.
    b->accessibilityPress();
    EXPECT_EQ(b->state(), ui::Button::On);
    b->accessibilityPress();
    EXPECT_EQ(b->state(), ui::Button::Off);

    // Dragging out releases; the later mouse-up sends once more, still off.
    actions = 0;
    mouse(ui::MouseEvent::Type::Down, at(b));
    EXPECT_EQ(b->state(), ui::Button::On);
    mouse(ui::MouseEvent::Type::Dragged, {at(b).x + 500, at(b).y});
    EXPECT_EQ(b->state(), ui::Button::Off);
    mouse(ui::MouseEvent::Type::Up, {at(b).x + 500, at(b).y});
    EXPECT_EQ(actions, 3);
    EXPECT_EQ(b->state(), ui::Button::Off);
}

TEST_F(EqWidgets, HintsLetThePointerThroughAndFieldsRouteTheWheel) {
    EXPECT_EQ(view->emptyHint->hitTest(view->emptyHint->frame().origin()), nullptr);
    // A double click on the hint's text reaches the graph beneath it.
    click(at(view->emptyHint), 2);
    apply();
    EXPECT_EQ(base(0, kEnabled), 1);
    EXPECT_TRUE(view->emptyHint->isHidden());

    ui::ScrollEvent wheel;
    wheel.deltaY = 3;
    EXPECT_FALSE(view->outputField->scrollWheel(wheel));  // the output trim scrolls like a plain field
    auto* gain = static_cast<ZEQValueField*>(view->fields[kGain]);
    EXPECT_TRUE(gain->scrollWheel(wheel));
    EXPECT_TRUE(view->scrolling);
    view->cancelActivity();
    view->scrolling = false;
    click(at(gain));  // typing into it: the wheel stays with the field
    ASSERT_TRUE(gain->isEditing());
    EXPECT_FALSE(gain->scrollWheel(wheel));
}

}  // namespace
}  // namespace zendri::eq::editor
