// The installer's window: a checkbox per plug-in and per format, all ticked,
// an Install button that installs the ticked ones, and a status line.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "installer/folders.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace zendri::installer {

inline constexpr const char* kWindowTitle = "Install Zendri Plug-ins";
inline constexpr double kWindowWidth = 520, kWindowHeight = 350;

class Installer {
 public:
  // terminate ends the application (Quit, Done, closing the window).
  Installer(Folders folders, std::function<void()> terminate);

  // Builds the window, brings it to the front and checks the ticks once.
  void applicationDidFinishLaunching();
  // Keeps the Install button and the status line in step with the ticks.
  void changed();
  // Installs the ticked plug-ins in the ticked formats, or ends the
  // application once the installation is done.
  void run();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  std::unique_ptr<ui::Window> window;
  std::vector<ui::Button*> pluginBoxes;
  std::vector<ui::Button*> formatBoxes;
  ui::Label* status;
  ui::Button* action;

 private:
  void setStatus(std::string text);
  Folders folders_;
  std::function<void()> terminate_;
  // Held until the window takes them into its view tree.
  std::unique_ptr<ui::Label> statusView_;
  std::unique_ptr<ui::Button> actionView_;
};

}  // namespace zendri::installer
