// The host's side of an editor test on an X server: the host's loop (its own
// timers, then the pending X events) run until a condition holds, and pixels
// read back from a window. Declared without Xlib, whose macros (None, Bool,
// Status) break other headers.
#pragma once

#include <functional>

struct _XDisplay;

namespace zendri::test {

// Every 10 ms: tick (the host's timers), then the X events of the
// connection; true as soon as done() holds, false when the time is up.
bool run_host_loop(_XDisplay* display, const std::function<void()>& tick, const std::function<bool()>& done,
                   double seconds);

// A window's pixel as 0xRRGGBB, or ~0 when it cannot be read.
unsigned long x_pixel(_XDisplay* display, unsigned long window, int x, int y);

}  // namespace zendri::test
