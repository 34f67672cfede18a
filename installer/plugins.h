// What can be installed: the family's plug-ins and the plug-in formats, in
// the order of installation, of the window's checkboxes and of every message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zendri::installer {

struct Format {
  std::string label;      // the format's folder name, shown in messages
  std::string extension;  // the bundle's file-name extension, matched on the command line
};

struct Plugin {
  std::string id;      // identifier on the command line
  std::string name;    // display name and base name of the bundle files
  std::string detail;  // one-line description beside the checkbox
  // Folder holding all of the plug-in's bundles together; absent for a
  // plug-in with one bundle per format.
  std::optional<std::string> collection;
  // Extensions of the formats the plug-in is built in: a format it lacks is
  // skipped rather than failing the whole installation.
  std::vector<std::string> builtFormats;

  bool comesIn(const Format& f) const;
};

std::span<const Plugin> plugins();
std::span<const Format> formats();

// Labels of the formats, in the order given.
std::vector<std::string> labelsOf(const std::vector<Format>& chosen);
// The items with the separator between each two.
std::string join(const std::vector<std::string>& items, const std::string& separator);

}  // namespace zendri::installer
