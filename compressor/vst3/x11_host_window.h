// A host's own X11 window for the editor tests: a plain Xlib window of one
// colour on the display in $DISPLAY, whose pixels the tests read back. The
// Xlib types stay in the source file (its macros would break other headers).
#pragma once

#include <functional>
#include <string>

namespace zendri::compressor::vst3::test {

struct Rgb {
  int r, g, b;
};

// Within 3 of a 0xRRGGBB colour in each channel.
bool near(Rgb a, unsigned hex);

// The editor's page and card colours, and the colour of the host's window.
constexpr unsigned kPageDark = 0x141C23, kCardDark = 0x27343E, kHostGreen = 0x00C800;

class HostWindow {
 public:
  // Opens the display and maps a window of the size and colour at (0, 0).
  HostWindow(int width, int height, unsigned colour);
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  bool ok() const { return window_ != 0; }
  unsigned long id() const { return window_; }
  // Each waits until the server has done it.
  void resize(int width, int height);
  // Paints the window's own background again.
  void clear();
  Rgb pixel(int x, int y);
  // The host's loop: `step`, then the window's X events, until `done` holds
  // or the time is over; whether `done` held.
  bool run_until(const std::function<void()>& step, const std::function<bool()>& done, double seconds);
  // The window's pixels as an RGB PNG, to look at.
  void save_png(int width, int height, const std::string& path);

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace zendri::compressor::vst3::test
