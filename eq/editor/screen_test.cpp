// The editor in a real window on an X server (Xvfb): shown through Qt, kept
// live by Qt's own timers and driven by Qt's input events, over a prepared
// instance with no audio running (the host's flush hands the edits over).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "eq/editor/test_instance.h"
#include "eq/editor/view.h"
#include "platform/ui/application.h"
#include "platform/ui/screen_window.h"
#include "platform/ui/window.h"

// Qt last: its `slots` keyword clashes with the runtime's names.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>

namespace zendri::eq::editor {
namespace {

// A private X server. Xvfb picks a free display itself; since other test
// programs may start servers at the same moment, one that died right after
// naming its display is started again.
struct Server {
    pid_t pid = -1;
    std::string display;
    Server() {
        for (int attempt = 0; attempt < 3 && display.empty(); ++attempt) start();
    }
    ~Server() { stop(); }

private:
    void start() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            const std::string fd = std::to_string(fds[1]);
            ::close(fds[0]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                    "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char number[32] = {};
        const bool named = ::poll(&p, 1, 10000) > 0 && ::read(fds[0], number, sizeof number - 1) > 0;
        ::close(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(std::atoi(number));
        if (named && ::waitpid(pid, nullptr, WNOHANG) == 0 && ::access(socket.c_str(), F_OK) == 0) {
            display = ":" + std::to_string(std::atoi(number));
            return;
        }
        stop();
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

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
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed; the on-screen editor is not tested";
    Server server;
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", server.display.c_str(), 1);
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

    // Qt's timer keeps the view polling at about 30 Hz.
    const int before = host.polls;
    wait_for([] { return false; }, 0.5);
    EXPECT_GE(host.polls - before, 8);
    EXPECT_LE(host.polls - before, 20);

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
