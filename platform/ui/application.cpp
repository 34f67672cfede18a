#include "platform/ui/application.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

#include "platform/ui/run_loop.h"

namespace zendri::ui {

QGuiApplication* ensureApplication() {
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    RunLoop::main().adoptUiThreadIfUnset();
    return existing;
  }
  if (QCoreApplication::instance()) {
    diagnostic("a non-GUI Qt application is running; cannot paint");
    return nullptr;
  }
  if (!std::getenv("QT_QPA_PLATFORM")) {
    const char* display = std::getenv("DISPLAY");
    setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 0);
  }
  // Never destroyed: a plug-in may be unloaded and loaded again in one host
  // process, and Qt cannot create a second application after the first died.
  static int argc = 1;
  static char name[] = "zendri-ui";
  static char* argv[] = {name, nullptr};
  auto* app = new QGuiApplication(argc, argv);
  RunLoop::main().adoptUiThreadIfUnset();
  return app;
}

int runEventLoop() {
  if (!ensureApplication()) return 1;
  return QGuiApplication::exec();
}

void quitEventLoop(int code) {
  if (QCoreApplication::instance()) QCoreApplication::exit(code);
}

void diagnostic(const std::string& message) { std::fprintf(stderr, "zendri-ui: %s\n", message.c_str()); }

}  // namespace zendri::ui
