// CLAP preset discovery: loads one bundle, runs every preset-discovery
// provider it offers with our indexer and metadata receiver, and gathers the
// presets, the folders to watch and the errors met.
//
// It runs the plug-in's own code in the calling process: only the scanner
// process calls it, never beside a live instance of the same plug-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zendri {

struct ClapPreset {
    std::string name;
    std::string load_key;
    std::uint32_t location_kind = 0;  // 0 a file or folder, 1 the plug-in itself
    std::string location;             // the preset file; empty for the plug-in
    std::string collection;
    std::uint32_t flags = 0;
    std::string soundpack;
    std::string description;
    std::vector<std::string> creators;
    std::vector<std::string> features;
    std::vector<std::string> plugin_ids;
};

struct ClapPresetIndex {
    bool has_factory = false;
    std::vector<ClapPreset> presets;
    std::vector<std::string> watched;
    std::vector<std::string> errors;
};

// Folder walks neither follow directory links nor go deeper than this, and
// collect at most this many files per folder location.
inline constexpr int kPresetFolderDepth = 16;
inline constexpr std::size_t kPresetFolderFiles = 100000;

// Throws std::runtime_error when the bundle cannot be opened or started;
// everything else is reported in `errors`.
ClapPresetIndex discover_clap_presets(const std::string& bundle_path, std::uint64_t limit);

}  // namespace zendri
