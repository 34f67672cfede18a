// The editor's root view in an offscreen window over a live runtime
// instance, with the pointer and keyboard driven as a user would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "eq/editor/test_instance.h"
#include "eq/editor/view.h"
#include "platform/ui/application.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor::test {

using ui::Point;
using ui::Rect;

// Each test gets its own instance, window and view. The clock is manual, so timed work waits until
// a test advances the run loop.
struct Fixture : ::testing::Test {
    static void SetUpTestSuite() {
        // The zero keeps a platform already set in the environment, so a run can be put on a real
        // display.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        ui::ensureApplication();
    }
    void SetUp() override {
        ui::RunLoop::main().useManualClock();
        ui::setServices(&scripted);
        in.start();
        open({960, 680});
    }
    void TearDown() override {
        // The window owns the view, and the view was built on the instance's handle, so both go
        // while the services and the instance still exist.
        window.reset();
        ui::setServices(nullptr);
    }
    void open(ui::Size size) {
        window = std::make_unique<ui::Window>(size, "EQ");
        view = window->setContentView(std::make_unique<ZEQView>(in.h, Rect{0, 0, size.width, size.height}));
    }
    // The audio side applies what was sent; the view then shows it.
    void apply(int rounds = 3) {
        // A round runs 960 frames, 20 ms at 48 kHz, before its refresh, so what one refresh sends
        // is applied in the next round.
        for (int i = 0; i < rounds; ++i) {
            in.settle(960);
            view->refresh();
        }
    }
    // Two values come before the bands, the output gain and the bypass, hence the offset of 2.
    double base(uint32_t band, uint32_t f) { return in.observe()->base[2 + band * kBandFieldCount + f]; }
    Point at(ui::View* v) { return v->convertToWindow({v->bounds().midX(), v->bounds().midY()}); }
    Point graph(double frequency, double gain) {
        const Point p{view->plot().point(frequency, gain).x, view->plot().point(frequency, gain).y};
        return view->convertToWindow(p);
    }
    void mouse(ui::MouseEvent::Type type, Point p, int clicks = 1, unsigned mods = 0) {
        ui::MouseEvent e;
        e.type = type;
        e.location = p;
        e.clickCount = clicks;
        e.modifiers = mods;
        window->sendMouse(e);
    }
    void click(Point p, int clicks = 1, unsigned mods = 0) {
        mouse(ui::MouseEvent::Type::Down, p, clicks, mods);
        mouse(ui::MouseEvent::Type::Up, p, clicks, mods);
    }
    void key(int code, std::string chars = {}, unsigned mods = 0, bool repeat = false,
             ui::KeyEvent::Type type = ui::KeyEvent::Type::Down) {
        ui::KeyEvent e;
        e.type = type;
        e.keyCode = code;
        e.characters = std::move(chars);
        e.modifiers = mods;
        e.isRepeat = repeat;
        window->sendKey(e);
    }
    void type_into(ui::View* field, const std::string& text) {
        // The click starts editing, Command-A selects the old text so that typing replaces it, and
        // Return commits. Characters go one byte at a time, so the text must be ASCII.
        click(at(field));
        key(ui::keys::kA, "a", ui::kCommand);
        for (char ch : text) key(-1, std::string(1, ch));
        key(ui::keys::kReturn, "\r");
    }
    // The cast is unchecked: f must be a field shown as text, not a menu or a check box.
    std::string text_of(uint32_t f) { return static_cast<ui::TextField*>(view->fields[f])->text(); }

    Instance in;
    ui::ScriptedServices scripted;
    std::unique_ptr<ui::Window> window;
    ZEQView* view = nullptr;
};

}  // namespace zendri::eq::editor::test
