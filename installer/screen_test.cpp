// The installer program on a real X server (Xvfb): its window as the window
// system sees it (title, fixed size, centred), a key press that installs,
// another that ends the program, and closing through the window system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "installer/install_tree_test_support.h"
#include "tests/support/x_server.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace zendri::installer {
namespace {

using namespace test;

bool waitFor(const std::function<bool()>& done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Window findByTitle(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = findByTitle(d, children[i], title);
  if (children) XFree(children);
  return found;
}

struct Program {
  pid_t pid = -1;
  Program(const std::string& display, const TempDir& t) {
    pid = ::fork();
    if (pid == 0) {
      std::string home = "HOME=" + (t / "home").string(), source = "ZENDRI_BUNDLED_PLUGINS=" + (t / "source").string();
      std::string disp = "DISPLAY=" + display;
      char* env[] = {home.data(), source.data(), disp.data(), const_cast<char*>("QT_QPA_PLATFORM=xcb"), nullptr};
      char* argv[] = {const_cast<char*>(ZENDRI_PLUGIN_INSTALLER), nullptr};
      ::execve(argv[0], argv, env);
      ::_exit(127);
    }
  }
  // The exit status, or -1 while it still runs after the time given.
  int waitExit(double seconds) {
    int status = 0, code = -1;
    waitFor([&] {
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid = -1;
      return true;
    }, seconds);
    return code;
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void sendReturn(Display* d, Window w) {
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  for (int type : {KeyPress, KeyRelease}) {
    XKeyEvent e{};
    e.type = type;
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.subwindow = None;
    e.time = CurrentTime;
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(d, XK_Return);
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
  }
  XFlush(d);
}

TEST(InstallerScreen, AFixedCentredWindowThatInstallsAndCloses) {
  if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed; the on-screen window is not tested";
  zendri::test::XServer server("1280x800x24");
  ASSERT_TRUE(server.running()) << "Xvfb did not start";
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  TempDir t;
  makeSource(t / "source");
  fs::create_directories(t / "home");

  {
    Program program(server.display(), t);
    Window w = 0;
    ASSERT_TRUE(waitFor([&] { return (w = findByTitle(d, DefaultRootWindow(d), "Install Zendri Plug-ins")) != 0; }, 20));
    XWindowAttributes a{};
    ASSERT_TRUE(waitFor([&] { return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable; }, 10));
    // The size hints ask the window manager for a window of one size only;
    // they and the position reach the server just after the window shows.
    int x = 0, y = 0;
    XSizeHints hints{};
    auto settled = [&] {
      Window child;
      long supplied = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      hints = {};
      return XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
             x == (1280 - 520) / 2 && y == (800 - 350) / 2;
    };
    waitFor(settled, 10);
    ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
    EXPECT_EQ(a.width, 520);
    EXPECT_EQ(a.height, 350);
    EXPECT_EQ(x, (1280 - 520) / 2);
    EXPECT_EQ(y, (800 - 350) / 2);
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, 520);
    EXPECT_EQ(hints.max_width, 520);
    EXPECT_EQ(hints.min_height, 350);
    EXPECT_EQ(hints.max_height, 350);

    // Return is the Install button's key: everything ticked is installed.
    sendReturn(d, w);
    EXPECT_TRUE(waitFor([&] { return fs::is_symlink(t / "home/.clap/Zendri Amp.clap"); }, 10));
    EXPECT_TRUE(waitFor([&] { return fs::is_directory(t / "home/.vst3/Zendri Synth.vst3"); }, 10));
    // Now it reads Done, and Return ends the program.
    sendReturn(d, w);
    EXPECT_EQ(program.waitExit(10), 0);
  }
  {
    // Closing the window through the window system ends the program too.
    Program program(server.display(), t);
    Window w = 0;
    ASSERT_TRUE(waitFor([&] { return (w = findByTitle(d, DefaultRootWindow(d), "Install Zendri Plug-ins")) != 0; }, 20));
    XWindowAttributes a{};
    ASSERT_TRUE(waitFor([&] { return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable; }, 10));
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    EXPECT_EQ(program.waitExit(10), 0);
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace zendri::installer
