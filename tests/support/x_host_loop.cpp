/*
 * Plays the host in an editor test over one X connection. HostWindow opens and owns that
 * connection and its window; resizing and clearing end in XSync, so a later pixel read comes after
 * the server has handled them. Waiting is done in run_host_loop, which alternates the caller's
 * tick with draining events until a condition holds. Check ok() after construction, since the
 * other members use the display without testing it.
 */
#include "tests/support/x_host_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

namespace zendri::test {

namespace {

void put_be32(std::vector<unsigned char>& out, unsigned long v) {
  // Most significant byte first: 13 becomes 0, 0, 0, 13.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>(v >> shift));
}

}  // namespace

bool run_host_loop(Display* display, const std::function<void()>& tick, const std::function<bool()>& done,
                   double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested only after a tick and a drain, so a time of zero or less returns false
  // without calling either function.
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

bool near(unsigned long pixel, unsigned long colour) {
  // Without this the low 24 bits of ~0 would pass for white, 0xFFFFFF.
  if (pixel == ~0ul) return false;
  for (int shift : {16, 8, 0})
    if (std::abs(int((pixel >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) > 3) return false;
  return true;
}

HostWindow::HostWindow(int width, int height, unsigned long colour) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height), 0, 0, colour);
  XMapWindow(d, window_);
  XSync(d, False);
}

HostWindow::~HostWindow() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void HostWindow::resize(int width, int height) {
  XResizeWindow(display_, window_, unsigned(width), unsigned(height));
  XSync(display_, False);
}

void HostWindow::clear() {
  XClearWindow(display_, window_);
  XSync(display_, False);
}

unsigned long HostWindow::pixel(int x, int y) const { return x_pixel(display_, window_, x, y); }

bool HostWindow::click_embedded(int x, int y) {
  ::Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display_, window_, &root, &up, &children, &count) == 0 || count == 0) return false;
  // XQueryTree lists children from bottom to top, so the last is the topmost.
  const ::Window target = children[count - 1];
  XFree(children);
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.display = display_;
    e.xbutton.window = target;
    e.xbutton.root = root;
    // Sharing coordinates between child and root holds only while both windows sit at the root's
    // origin.
    e.xbutton.x = e.xbutton.x_root = x;
    e.xbutton.y = e.xbutton.y_root = y;
    e.xbutton.button = Button1;
    // X reports the button state from just before the event, so only the release shows the button
    // held.
    e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    e.xbutton.same_screen = True;
    e.xbutton.time = CurrentTime;
    XSendEvent(display_, target, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
  }
  XFlush(display_);
  return true;
}

bool HostWindow::run_until(const std::function<void()>& tick, const std::function<bool()>& done, double seconds) {
  // An empty std::function would throw when called, so a no-op replaces it.
  const std::function<void()> step = tick ? tick : [] {};
  return run_host_loop(display_, step, done, seconds);
}

void HostWindow::save_png(int width, int height, const std::string& path) {
  XImage* img = XGetImage(display_, window_, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (img == nullptr) return;
  std::vector<unsigned char> raw;
  for (int y = 0; y < height; ++y) {
    // Each row starts with filter type 0, none, so a 4 by 2 image gives 2 * (1 + 12) = 26 bytes.
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      raw.insert(raw.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                             static_cast<unsigned char>(p)});
    }
  }
  XDestroyImage(img);
  // The bound is the worst case; compress writes the real length back into size, which then trims
  // the buffer.
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<unsigned char> packed(size);
  compress(packed.data(), &size, raw.data(), uLong(raw.size()));
  packed.resize(size);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  // The length counts the data alone, while the CRC covers both type and data.
  auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> len;
    put_be32(len, data.size());
    std::fwrite(len.data(), 1, 4, f);
    std::fwrite(type, 1, 4, f);
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    std::vector<unsigned char> c;
    put_be32(c, crc);
    std::fwrite(c.data(), 1, 4, f);
  };
  std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
  std::vector<unsigned char> header;
  put_be32(header, unsigned(width));
  put_be32(header, unsigned(height));
  // Eight bits per channel, colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  std::fclose(f);
}

}  // namespace zendri::test
