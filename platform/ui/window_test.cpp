// A real window through Qt on an X server (Xvfb), captured with xwd: what a
// person would see, checked by pixels, standalone and embedded in a host's
// X11 window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/ui/application.h"
#include "platform/ui/demo_view.h"
#include "platform/ui/screen_window.h"
#include "tests/support/x_server.h"

namespace zendri::ui {
namespace {

// Reads an XWD file (ZPixmap, 24/32-bit TrueColor) as xwd writes it.
QImage readXwd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened leaves the vector empty and ends here too. Past this check the
  // fixed header words read below, the last at bytes 76 to 79, are in range.
  if (d.size() < 100) return {};
  // Header words are stored most significant byte first whatever order the pixels use: 00 00 02 58
  // reads as 600.
  auto u32 = [&](std::size_t off) {
    return (uint32_t(d[off]) << 24) | (uint32_t(d[off + 1]) << 16) | (uint32_t(d[off + 2]) << 8) | d[off + 3];
  };
  uint32_t headerSize = u32(0), format = u32(8), width = u32(16), height = u32(20), byteOrder = u32(28);
  uint32_t bpp = u32(44), bytesPerLine = u32(48), redMask = u32(56), greenMask = u32(60), blueMask = u32(64);
  uint32_t ncolors = u32(76);
  if (format != 2 || (bpp != 32 && bpp != 24)) return {};
  // The pixels follow the header and a colour table of 12 bytes per entry: a header of 107 bytes
  // with 256 entries puts them at 107 + 3072 = 3179.
  std::size_t data = headerSize + ncolors * 12;
  if (d.size() < data + std::size_t(bytesPerLine) * height) return {};
  // Counts the zero bits below a channel's mask: 0xFF0000 gives 16. The test on m ends the loop
  // for an empty mask, which gives 0.
  auto shiftOf = [](uint32_t m) { int s = 0; while (m && !(m & 1)) { m >>= 1; ++s; } return s; };
  QImage img(int(width), int(height), QImage::Format_RGB32);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Rows are stepped by bytesPerLine rather than by width times pixel size, since a row may
      // end in padding.
      const unsigned char* p = &d[data + y * bytesPerLine + x * (bpp / 8)];
      uint32_t px = 0;
      // Order 0 means least significant byte first: the bytes 10 20 30 00 become 0x00302010, and
      // with the other order 0x10203000.
      for (uint32_t b = 0; b < bpp / 8; ++b)
        px |= byteOrder == 0 ? uint32_t(p[b]) << (8 * b) : uint32_t(p[b]) << (8 * (bpp / 8 - 1 - b));
      img.setPixel(int(x), int(y), qRgb(int((px & redMask) >> shiftOf(redMask)), int((px & greenMask) >> shiftOf(greenMask)),
                                        int((px & blueMask) >> shiftOf(blueMask))));
    }
  return img;
}

// Pumps Qt's events until the condition holds or the time is up. The condition is tested first, so
// one that already holds returns true without processing an event.
bool waitFor(std::function<bool()> done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Fills its whole bounds whatever part is dirty, so a captured pixel inside it has one known
// colour.
struct Solid : View {
  Color colour;
  explicit Solid(Color c) : colour(c) {}
  void draw(Canvas& c, const Rect&) override { c.fillRect(bounds(), colour); }
};

// A stand-in for the host application's own X11 window.
struct HostWindow : QRasterWindow {
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(0, 0, width(), height()), QColor(0, 200, 0)); }
};

// Blocks until xwd exits and processes no Qt events meanwhile, so what is to be captured must have
// reached the X server before the call. A shell that cannot find the command also gives a non-zero
// status, hence false.
bool capture(unsigned long id, const std::string& out) {
  std::string cmd = "xwd -silent -id " + std::to_string(id) + " -out '" + out + "'";
  return std::system(cmd.c_str()) == 0;
}

// Runs in a child process on the X server the parent started.
TEST(ScreenChild, DISABLED_ShowAndCapture) {
  // The parent test sets this variable; the DISABLED_ prefix keeps gtest from running the child in
  // an ordinary pass, where it would stop here.
  const char* out = std::getenv("ZENDRI_UI_XWD_OUT");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(ensureApplication(), nullptr);
  // Another Qt platform, such as offscreen, would give no X11 window for xwd to capture.
  ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");

  Window top({600, 320}, "Zendri demo");
  auto* demoView = top.setContentView(std::make_unique<demo::DemoView>());
  top.setAppearance(true);
  ASSERT_TRUE(top.showOnScreen());
  ASSERT_TRUE(waitFor([&] { return top.screen()->isExposed() && !top.isOccluded(); }, 10));
  // An empty dirty rect alone does not prove that a frame was drawn, so the backing image must
  // exist as well.
  ASSERT_TRUE(waitFor([&] { return top.dirtyRect().isEmpty() && !top.image().isNull(); }, 10));
  waitFor([] { return false; }, 0.2);  // let the server finish the blit
  ASSERT_TRUE(capture(top.nativeId(), std::string(out) + "/screen_top.xwd"));

  // Qt's input as the window system delivers it reaches the controls.
  Rect push = demoView->push->convertRectToWindow(demoView->push->bounds());
  QPointF at(push.midX(), push.midY());
  QMouseEvent down(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // Qt's buttons argument is the state after the event, so the release names the left button but
  // reports none held.
  QMouseEvent up(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so the counts below can be checked without pumping
  // events.
  QCoreApplication::sendEvent(top.screen(), &down);
  QCoreApplication::sendEvent(top.screen(), &up);
  EXPECT_EQ(demoView->pushCount, 1);
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QCoreApplication::sendEvent(top.screen(), &ret);
  EXPECT_EQ(demoView->pushCount, 2);  // the default button's Return
  // Qt reports Shift+Tab as Key_Backtab, not as Key_Tab with a modifier.
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QCoreApplication::sendEvent(top.screen(), &tab);
  EXPECT_EQ(top.firstResponder(), demoView->dial);  // backwards from the push button

  // The host is larger than the 200x100 window embedded in it, which leaves green paint for the
  // parent test to find beside the red.
  HostWindow host;
  host.resize(400, 300);
  host.show();
  ASSERT_TRUE(waitFor([&] { return host.isExposed(); }, 10));
  Window embedded({200, 100});
  embedded.setContentView(std::make_unique<Solid>(Color::rgb(1, 0, 0)));
  ASSERT_TRUE(embedded.showOnScreen(host.winId()));
  ASSERT_TRUE(waitFor([&] { return embedded.screen()->isExposed() && embedded.dirtyRect().isEmpty(); }, 10));
  waitFor([] { return false; }, 0.2);
  // The host's id is captured, not the embedded window's, so one image shows both the child and
  // the paint around it.
  ASSERT_TRUE(capture(host.winId(), std::string(out) + "/screen_embedded.xwd"));

  // A resize by the window system reaches the content view.
  top.screen()->resize(640, 360);
  // The new size comes back as an event from the window system, so it has to be waited for.
  EXPECT_TRUE(waitFor([&] { return top.contentSize() == Size{640, 360}; }, 10));
  EXPECT_EQ(top.contentView()->frame().width, 640);

  // Closing through the window system asks the window first.
  bool asked = false;
  top.shouldClose = [&] {
    asked = true;
    return true;
  };
  top.screen()->close();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(top.isClosed());
}

TEST(ScreenWindow, ShownUnderXvfbAndCaptured) {
  if (!test::x_server_available() || access("/usr/bin/xwd", X_OK) != 0)
    GTEST_SKIP() << "Xvfb or xwd is not installed (Debian packages xvfb and x11-apps); the on-screen window is "
                    "not tested";
  const test::XServer server("800x600x24");
  ASSERT_TRUE(server.running()) << "Xvfb did not start";

  std::string out = demo::outputFolder();
  // Captures left by an earlier run are removed, so that they cannot stand in for ones this child
  // failed to write.
  std::remove((out + "/screen_top.xwd").c_str());
  std::remove((out + "/screen_embedded.xwd").c_str());
  // Qt picks its platform when the application object is created, so xcb is requested for a fresh
  // process instead of this one.
  ASSERT_EQ(test::run_test_child("ScreenChild.DISABLED_ShowAndCapture", server.display(),
                                 {"QT_QPA_PLATFORM=xcb", "ZENDRI_UI_SCREEN_CHILD=1", "ZENDRI_UI_XWD_OUT=" + out}, 25),
            0)
      << "the on-screen child failed";

  QImage top = readXwd(out + "/screen_top.xwd");
  ASSERT_FALSE(top.isNull());
  EXPECT_EQ(top.width(), 600);
  EXPECT_EQ(top.height(), 320);
  top.save(QString::fromStdString(out + "/screen_top.png"));
  // The same pixels as the offscreen rendering of the same view and theme.
  Window ref({600, 320});
  ref.setContentView(std::make_unique<demo::DemoView>());
  ref.setAppearance(true);
  // Same size, same appearance and scale 1, so a pixel of the capture corresponds to the pixel at
  // the same coordinates here.
  QImage expected = ref.render(1);
  for (Point p : {Point{30, 56}, Point{505, 280}, Point{590, 2}, Point{224, 70}}) {
    QColor a = top.pixelColor(int(p.x), int(p.y)), b = expected.pixelColor(int(p.x), int(p.y));
    // Each channel may differ by 2 of 255: 120 against 122 passes, 120 against 123 fails.
    EXPECT_NEAR(a.red(), b.red(), 2) << p.x << "," << p.y;
    EXPECT_NEAR(a.green(), b.green(), 2);
    EXPECT_NEAR(a.blue(), b.blue(), 2);
  }

  QImage host = readXwd(out + "/screen_embedded.xwd");
  ASSERT_FALSE(host.isNull());
  host.save(QString::fromStdString(out + "/screen_embedded.png"));
  EXPECT_EQ(host.pixelColor(100, 50), QColor(255, 0, 0));  // our window, inside the host's
  EXPECT_EQ(host.pixelColor(300, 200), QColor(0, 200, 0));  // the host's own paint around it
}

TEST(ScreenWindow, QtKeysMapToMacKeyCodes) {
  struct Case {
    int qt, mac;
  } cases[] = {{Qt::Key_A, 0},       {Qt::Key_S, 1},     {Qt::Key_K, 40},      {Qt::Key_Return, 36},
               {Qt::Key_Tab, 48},    {Qt::Key_Space, 49}, {Qt::Key_Backspace, 51}, {Qt::Key_Escape, 53},
               {Qt::Key_Left, 123},  {Qt::Key_Up, 126},   {Qt::Key_1, 18},      {Qt::Key_F35, -1}};
  // Code 0 is a real key (A), which is why a key without a mapping has to give -1 rather than 0.
  for (auto& c : cases) EXPECT_EQ(macKeyCode(c.qt), c.mac) << c.qt;
}

}  // namespace
}  // namespace zendri::ui
