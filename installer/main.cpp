// plugin_installer: puts the family's plug-ins into the user's plug-in
// folders, from the command line ("--install") or from a window.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "installer/command_line.h"
#include "installer/folders.h"
#include "installer/installer_window.h"
#include "installer/screen.h"
#include "platform/ui/application.h"

using namespace zendri::installer;

int main(int argc, char** argv) {
  const Environment env = readEnvironment();
  const std::filesystem::path home = homeFolder(env);
  const Folders folders = resolveFolders(env, home, programFolder());
  const std::vector<std::string> args(argv, argv + argc);

  if (auto choice = parseCommandLine(args)) return runCommandLine(folders, *choice, std::cout, std::cerr);

  // Without a display the window would run where no one can see it.
  const char* display = std::getenv("DISPLAY");
  if (!std::getenv("QT_QPA_PLATFORM") && !(display && *display)) {
    std::cerr << "plugin_installer: no display for the window; use --install\n";
    return 1;
  }
  if (!zendri::ui::ensureApplication()) {
    std::cerr << "plugin_installer: no window can be shown; use --install\n";
    return 1;
  }
  // Lives until the process ends, as the application's delegate would.
  auto* delegate = new Installer(folders, [] { zendri::ui::quitEventLoop(0); });
  delegate->applicationDidFinishLaunching();
  if (!presentOnScreen(*delegate->window)) {
    std::cerr << "plugin_installer: the window could not be shown; use --install\n";
    return 1;
  }
  zendri::ui::runEventLoop();
  return 0;
}
