// The installation itself: the chosen plug-ins in the chosen formats, from
// the installer's own folder of bundles into the user's plug-in folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installer/folders.h"
#include "installer/plugins.h"

namespace zendri::installer {

struct InstallResult {
  // Names of the plug-ins installed, in the order given.
  std::vector<std::string> names;
  // The first error met; what was done before it stays done.
  std::optional<std::string> error;
};

// Every source is checked before anything is touched. A plug-in with a
// collection has the collection copied once and links to its bundles placed
// in the format folders; any other plug-in has its bundle copied into each
// format folder. A chosen format a plug-in is not built in is skipped, and a
// plug-in that comes in none of the chosen formats is not named as installed
// (with no format chosen at all, every plug-in is, and a collection is still
// copied).
InstallResult install(const Folders& folders, const std::vector<Plugin>& chosen, const std::vector<Format>& formats);

}  // namespace zendri::installer
