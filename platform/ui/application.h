// The Qt application the layer paints with: the host's when it has one, else
// one of our own that lives until the process ends.
#pragma once

#include <string>

class QGuiApplication;

namespace zendri::ui {

// Reuses the running QGuiApplication or creates one. Without QT_QPA_PLATFORM
// the platform is "xcb" when DISPLAY is set and "offscreen" otherwise. Also
// records the calling thread as the UI thread when none is recorded yet.
QGuiApplication* ensureApplication();

// Runs the application's event loop until quitEventLoop (a window-only
// program such as the installer); returns the code given to quit.
int runEventLoop();
void quitEventLoop(int code = 0);

// Diagnostics of the layer: one line on stderr with the layer's prefix.
void diagnostic(const std::string& message);

}  // namespace zendri::ui
