/*
 * Gives tests a real X11 window to act as the host's parent window, and lets them look at what is
 * drawn in it. The constructor opens a display connection of its own, which the other methods
 * share and the destructor closes. If no display can be opened, construction stops early and no
 * window is made, so the drawing and reading methods must not be used then. Tests step the loop
 * with run_until, then check single pixels or save the whole window as a PNG.
 */
#include "compressor/vst3/x11_host_window.h"

#include "tests/support/x_host_loop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zendri::compressor::vst3::test {

namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

// Appends the low 32 bits with the highest byte first, the order PNG uses: 13 becomes 0, 0, 0, 13.
void put_be32(std::vector<unsigned char>& out, unsigned long v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>(v >> shift));
}

}  // namespace

// Allows a difference of 3 in each channel, so 0x336699 matches red 48 to 54, green 99 to 105 and
// blue 150 to 156.
bool near(Rgb a, unsigned hex) {
  return std::abs(a.r - int(hex >> 16)) <= 3 && std::abs(a.g - int((hex >> 8) & 0xFF)) <= 3 &&
         std::abs(a.b - int(hex & 0xFF)) <= 3;
}

HostWindow::HostWindow(int width, int height, unsigned colour) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height), 0, 0, colour);
  XMapWindow(d, window_);
  // Waits until the server has handled the requests, so the window exists before its id is used
  // over another connection.
  XSync(d, False);
}

HostWindow::~HostWindow() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(as_display(display_), window_);
  XCloseDisplay(as_display(display_));
}

void HostWindow::resize(int width, int height) {
  XResizeWindow(as_display(display_), window_, unsigned(width), unsigned(height));
  XSync(as_display(display_), False);
}

void HostWindow::clear() {
  XClearWindow(as_display(display_), window_);
  XSync(as_display(display_), False);
}

Rgb HostWindow::pixel(int x, int y) {
  const unsigned long p = zendri::test::x_pixel(as_display(display_), window_, x, y);
  // All bits set marks a pixel that could not be read. It is returned as -1 in each channel, which
  // no real colour has.
  if (p == ~0ul) return {-1, -1, -1};
  return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
}

bool HostWindow::run_until(const std::function<void()>& step, const std::function<bool()>& done, double seconds) {
  // Calling an empty std::function throws, so a missing step is replaced by one that does nothing.
  const std::function<void()> tick = step ? step : [] {};
  return zendri::test::run_host_loop(as_display(display_), tick, done, seconds);
}

void HostWindow::save_png(int width, int height, const std::string& path) {
  XImage* img = XGetImage(as_display(display_), window_, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (img == nullptr) return;
  std::vector<unsigned char> raw;
  for (int y = 0; y < height; ++y) {
    // Each PNG row starts with a filter byte, and 0 means unfiltered. A row therefore takes 1 + 3
    // x width bytes.
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      raw.insert(raw.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                             static_cast<unsigned char>(p)});
    }
  }
  XDestroyImage(img);
  // The buffer is made for the worst case first. compress then writes the real length into size,
  // and the rest is cut off.
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<unsigned char> packed(size);
  compress(packed.data(), &size, raw.data(), uLong(raw.size()));
  packed.resize(size);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> len;
    put_be32(len, data.size());
    std::fwrite(len.data(), 1, 4, f);
    std::fwrite(type, 1, 4, f);
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    // The checksum covers the type and the data but not the length, as PNG requires.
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
  // Eight bits a channel, colour type 2 for RGB, then the standard compression and filter methods
  // and no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  std::fclose(f);
}

}  // namespace zendri::compressor::vst3::test
