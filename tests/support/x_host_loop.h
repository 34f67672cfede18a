// The host's side of an editor test on an X server: the host's loop (its own
// timers, then the pending X events) run until a condition holds, pixels read
// back from a window, and the host's own window to embed an editor in.
// Declared without Xlib, whose macros (None, Bool, Status) break other headers.
#pragma once

#include <functional>
#include <string>

struct _XDisplay;

namespace zendri::test {

// Every 10 ms: tick (the host's timers), then the X events of the
// connection; true as soon as done() holds, false when the time is up.
bool run_host_loop(_XDisplay* display, const std::function<void()>& tick, const std::function<bool()>& done,
                   double seconds);

// A window's pixel as 0xRRGGBB, or ~0 when it cannot be read.
unsigned long x_pixel(_XDisplay* display, unsigned long window, int x, int y);

// Within 3 of a 0xRRGGBB colour in each channel; never for an unreadable pixel.
bool near(unsigned long pixel, unsigned long colour);

// A plain window of one colour on the display in $DISPLAY, whose pixels the
// tests read back.
class HostWindow {
public:
    // Opens the display and maps a window of the size and colour at (0, 0).
    HostWindow(int width, int height, unsigned long colour);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool ok() const { return window_ != 0; }
    unsigned long id() const { return window_; }
    _XDisplay* display() const { return display_; }
    // Each waits until the server has done it.
    void resize(int width, int height);
    // Paints the window's own background again.
    void clear();
    // As x_pixel.
    unsigned long pixel(int x, int y) const;
    // A click with the first button, as the X server delivers it to the
    // window a plug-in embedded in this one (its last child); x and y in this
    // window's pixels. False when nothing is embedded.
    bool click_embedded(int x, int y);
    // The host's loop (run_host_loop) on the window's connection.
    bool run_until(const std::function<void()>& tick, const std::function<bool()>& done, double seconds);
    // The window's pixels as an RGB PNG, to look at.
    void save_png(int width, int height, const std::string& path);

private:
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace zendri::test
