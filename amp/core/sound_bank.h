// The built-in sound bank as the rest of the amp library sees it: a folder
// under a virtual root (the library image's path followed by one
// ".zendri-amp-factory" component) whose entries are read from the loaded
// image rather than the disk.
//
// No bank section is linked into any image on this platform yet, so every
// read fails as an unusable bank does; only the recognition of virtual paths
// is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace zendri::amp::embedded {

inline constexpr std::string_view kRootComponent = ".zendri-amp-factory";

// True when any component of `path` is the bank's root component.
bool contains(const std::filesystem::path& path);

// The uncompressed bytes of the entry named by a virtual path, at most
// `limit` of them. Throws std::runtime_error "Built-in sound bank is invalid;
// reinstall the plugin" while no bank is linked.
std::vector<std::uint8_t> read(const std::filesystem::path& virtual_path, std::size_t limit);

}  // namespace zendri::amp::embedded
