#include "tests/support/x_host_loop.h"

#include <chrono>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zendri::test {

bool run_host_loop(Display* display, const std::function<void()>& tick, const std::function<bool()>& done,
                   double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    tick();
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

unsigned long x_pixel(Display* display, unsigned long window, int x, int y) {
  XImage* img = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return ~0ul;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

}  // namespace zendri::test
