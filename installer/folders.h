// Where the installer copies from and to, resolved once at start from the
// environment and never changed afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "installer/plugins.h"

namespace zendri::installer {

using Environment = std::map<std::string, std::string>;

// The process environment, read once.
Environment readEnvironment();

struct Folders {
  std::filesystem::path home;
  // The installer's own folder of plug-in bundles, the source of every copy.
  std::filesystem::path sourceRoot;
  // A plug-in root with one sub-folder per format, only when the environment
  // names one; otherwise each format goes to its own user folder.
  std::optional<std::filesystem::path> pluginRoot;
  // Where plug-in collections are copied to.
  std::filesystem::path collections;

  // The folder a format's bundles are placed in: <root>/<label> when a root
  // is named, else ~/.vst3 or ~/.clap.
  std::filesystem::path formatFolder(const Format& format) const;
};

// The current user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeFolder(const Environment& env);

// The folder the running program's file lies in (its resources folder here:
// there is no application bundle).
std::filesystem::path programFolder();

// ZENDRI_BUNDLED_PLUGINS, ZENDRI_PLUGIN_DIR and ZENDRI_PLUGIN_COLLECTIONS_DIR
// when set (a relative value is taken from the current working folder), else
// <program folder>/ZendriPlugins, the per-format user folders and
// $XDG_DATA_HOME/Zendri Studio/Plug-Ins. Nothing is checked on disk.
Folders resolveFolders(const Environment& env, const std::filesystem::path& home,
                       const std::filesystem::path& programFolder);

}  // namespace zendri::installer
