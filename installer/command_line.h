// The command-line mode: "--install <ids or all>" and "--formats <extensions>".
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "installer/folders.h"
#include "installer/plugins.h"

namespace zendri::installer {

struct Choice {
  std::vector<Plugin> plugins;  // in table order
  std::vector<Format> formats;  // in table order
};

// The choice the arguments make (the program's own path first), or nothing
// when no element is "--install": then the window starts.
std::optional<Choice> parseCommandLine(const std::vector<std::string>& args);

// "installed: A, B (VST3, CLAP)".
std::string successLine(const std::vector<std::string>& names, const std::vector<Format>& formats);

// Installs the choice and writes the outcome line; returns the exit status.
int runCommandLine(const Folders& folders, const Choice& choice, std::ostream& out, std::ostream& err);

}  // namespace zendri::installer
