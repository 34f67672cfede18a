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
#include "tests/support/x_server.h"

// Qt last: its `slots` keyword clashes with the runtime's names.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>

namespace zendri::eq::editor {
namespace {

bool wait_for(const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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

    // Qt's timer keeps the view polling at about 30 Hz. Under the address
    // sanitizer every repaint is several times slower and ticks are skipped,
    // so the count is taken over a longer span there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kSpan = 2.0;
#else
    constexpr double kSpan = 0.5;
#endif
    const int before = host.polls;
    wait_for([] { return false; }, kSpan);
    EXPECT_GE(host.polls - before, 8);
    EXPECT_LE(host.polls - before, int(40 * kSpan));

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
