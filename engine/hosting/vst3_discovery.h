// VST3 discovery: bundle folders, the binary inside a bundle, probing a binary
// for its plug-in classes, and the plug-in list.
//
// Probing runs the plug-in's own code. The list functions therefore probe
// each bundle in a separate scanner process (see plugin_scanner.h) and read its
// report back; only the scanner calls the in-process probe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/hosting/plugin_info.h"

namespace zendri {

// The VST3 folders of this system, in search order: the system folders
// "/usr/lib/vst3" and "/usr/local/lib/vst3", then "$HOME/.vst3" when HOME is set.
std::vector<std::string> vst3_plugin_roots();

// Bundle paths ("*.vst3" directories, symbolic links followed) directly
// inside the roots, in root order and file-system order within a root.
std::vector<std::string> scan_vst3_plugin_paths();
std::vector<std::string> scan_vst3_plugin_paths_in(const std::vector<std::string>& roots);

// Every class of every bundle found, sorted by name; each bundle is probed in
// the scanner process. A class id is listed once, by the first bundle.
std::vector<PluginInfo> scan_vst3_plugins();
std::vector<PluginInfo> scan_vst3_plugins_in(const std::vector<std::string>& roots);

// The classes of one bundle in factory order, probed in the scanner process.
std::vector<PluginInfo> scan_vst3_bundle(const std::string& bundle_path);

// The same in this process: for the scanner executable only.
std::vector<PluginInfo> scan_vst3_bundle_in_process(const std::string& bundle_path);

// "<bundle>/Contents/x86_64-linux/<Name>.so" when that is a file, else the first
// regular file in that folder; empty when there is none.
std::string vst3_bundle_binary(const std::string& bundle_path);

// Opens the binary, reads its factory and appends one entry per audio-module
// class whose id is not yet in `seen` (a failure entry when it cannot be opened).
void probe_vst3_module(const std::string& bundle_path, const std::string& binary_path,
                       std::vector<PluginInfo>& out, std::set<std::string>& seen);

// True when `path` is an ELF file built for another processor or word size
// than this process: the loader's own message does not say so.
bool elf_foreign_architecture(const std::string& path);

// The failure entry for a bundle that could not be opened.
PluginInfo vst3_failure_entry(const std::string& bundle_path, std::string error);

}  // namespace zendri
