// CLAP discovery: plug-in folders, the binary of a bundle, probing a bundle's
// plug-in factory, and the plug-in lists (CLAP alone and with VST3).
//
// Probing runs the plug-in's own code, so the list functions probe each
// bundle in the scanner process (plugin_scanner.h); only the scanner calls
// the in-process probe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/hosting/plugin_info.h"

struct clap_plugin_descriptor;

namespace zendri {

// The binary to load for a bundle: the path itself when it is a regular file
// (symbolic links followed); for a directory, the first regular file of
// "<path>/Contents/MacOS"; otherwise empty.
std::string resolve_clap_binary(const std::string& path);

// The CLAP folders of this system, in search order: "/usr/lib/clap", then
// "$HOME/.clap" when HOME is set, then each folder of $CLAP_PATH.
std::vector<std::string> clap_plugin_roots();

// Bundle paths: every ".clap" file or directory below the roots (a ".clap"
// directory is not descended into; directory links are not followed), in
// root order and walk order within a root.
std::vector<std::string> scan_clap_plugin_paths();
std::vector<std::string> scan_clap_plugin_paths_in(const std::vector<std::string>& roots);

// Every plug-in of every bundle found, sorted by name; an id is listed once,
// by the first bundle that has it.
std::vector<PluginInfo> scan_clap_plugins();
std::vector<PluginInfo> scan_clap_plugins_in(const std::vector<std::string>& roots);

// The VST3 list followed by the CLAP list, sorted together.
std::vector<PluginInfo> scan_all_plugins();

// The plug-ins of one bundle in factory order, probed in the scanner process.
std::vector<PluginInfo> scan_clap_bundle_path(const std::string& path);

// By the path's extension (compared exactly): ".clap" or ".vst3"; anything
// else gives an empty list.
std::vector<PluginInfo> scan_bundle(const std::string& path);

// The probe itself, in this process: for the scanner executable only.
std::vector<PluginInfo> scan_clap_bundle_in_process(const std::string& path);
void probe_clap_bundle(const std::string& path, std::vector<PluginInfo>& out, std::set<std::string>& seen);

// The record of one descriptor: category, instrument flag and features.
PluginInfo clap_plugin_info(const std::string& bundle_path, const char* id, const char* name, const char* vendor,
                            const char* const* features);

// What one class's texts cost to hold, counted only as far as one past the
// class text limit.
std::uint64_t class_text_bytes(const clap_plugin_descriptor& d);

// The failure entry for a bundle whose binary could not be opened.
PluginInfo clap_failure_entry(const std::string& bundle_path, std::string error);

}  // namespace zendri
