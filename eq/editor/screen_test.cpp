// The editor in a real window on an X server (Xvfb): shown through Qt, kept
// live by Qt's own timers and driven by Qt's input events, over a prepared
// instance with no audio running (the host's flush hands the edits over).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "eq/editor/test_instance.h"
#include "eq/editor/view.h"
#include "platform/ui/application.h"
#include "platform/ui/screen_window.h"
#include "platform/ui/window.h"
#include "tests/support/qt_wait.h"
#include "tests/support/x_server.h"

// Qt last: its `slots` keyword clashes with the runtime's names.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>

namespace zendri::eq::editor {
namespace {

using zendri::test::wait_for;

struct Host {
    test::Instance* in = nullptr;
    int polls = 0, edits = 0;
};

TEST(EqEditorScreen, LiveInARealWindow) {
    if (!zendri::test::x_server_available())
        GTEST_SKIP() << "Xvfb is not installed; the on-screen editor is not tested";
    zendri::test::XServer server("1280x800x24");
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ASSERT_NE(ui::ensureApplication(), nullptr);
    ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
    ui::RunLoop::main().useRealClock();

    test::Instance in;
    const ZEQ_Config config{sizeof(ZEQ_Config), 1, 48000, 512, 2, 2, 0, 32, 0};
    ASSERT_EQ(in.a->prepare(in.h, &config), 0u);  // prepared, not running: no audio thread
    Host host{&in};
    const ZEQ_EditorHost record{sizeof(ZEQ_EditorHost), 1, &host,
                                [](void* c) {
                                    auto* h = static_cast<Host*>(c);
                                    ++h->polls;
                                    h->in->a->flush(h->in->h, h->in->epoch());
                                },
                                nullptr, [](void* c) { ++static_cast<Host*>(c)->edits; }};

    ui::Window window({kMinimumWidth, kMinimumHeight}, "Zendri EQ");
    auto* view = window.setContentView(std::make_unique<ZEQView>(in.h, ui::Rect{0, 0, 960, 680}));
    view->model->install(&record);
    ASSERT_TRUE(window.showOnScreen());
    ASSERT_TRUE(wait_for([&] { return window.screen()->isExposed() && !window.isOccluded(); }, 10));
    EXPECT_NE(window.nativeId(), 0u);
    EXPECT_TRUE(view->timer.isValid());

    // Qt's timer keeps the view polling about 30 times a second: it goes on
    // polling, and no faster than that (a loaded machine or a sanitizer only
    // makes it slower, so the count is waited for, not expected in a span).
    const int before = host.polls;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return host.polls - before >= 8; }, 60));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took.count(), (host.polls - before - 1) / 40.0) << host.polls - before << " polls";

    // A key as the window system delivers it adds a band; the next ticks show it.
    window.makeFirstResponder(view);
    QKeyEvent n(QEvent::KeyPress, Qt::Key_N, Qt::NoModifier, "n");
    QCoreApplication::sendEvent(window.screen(), &n);
    EXPECT_EQ(host.edits, 1);
    ASSERT_TRUE(wait_for([&] { return view->model->current(0, kEnabled) != 0; }, 5));
    ASSERT_TRUE(wait_for([&] { return view->bandMenu->menu().items[0].title == "01  \u25CF  1000 Hz"; }, 5));
    ASSERT_TRUE(wait_for([&] { return window.dirtyRect().isEmpty() && !window.image().isNull(); }, 5));
    window.image().save(QString::fromStdString(std::string(ZENDRI_EQ_EDITOR_TEST_OUT) + "/eq_editor_screen.png"));

    // Hiding the window stops the timer and the subscriptions.
    window.orderOut();
    EXPECT_FALSE(view->timer.isValid());
    const int hidden = host.polls;
    wait_for([] { return false; }, 0.2);
    EXPECT_EQ(host.polls, hidden);
    window.close();
    EXPECT_TRUE(view->closed);
}

}  // namespace
}  // namespace zendri::eq::editor
