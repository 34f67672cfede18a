// The amp's factory sounds: complete device states pairing one installed amp
// capture with one installed cabinet impulse response and fixed controls,
// read from a factory folder's "factory.json" and "catalog.json" (normally
// the built-in sound bank's virtual folder). A bank is an immutable,
// copyable value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "amp/core/library_config.h"
#include "amp/core/state.h"

namespace zendri::amp {

struct FactoryPreset {
  StateDocument state;
  std::string error;  // empty when the sound's model and IR are usable
};

struct FactoryBank {
  AssetRoots roots;
  std::vector<LibraryEntry> factory;
  std::vector<GainGroup> gain_groups;
  std::string error;
  std::vector<FactoryPreset> presets;

  bool complete() const;
  // Throws std::invalid_argument "Factory sound is not installed", or the
  // text of a failed verification of the sound's assets.
  StateDocument select(std::string_view id) const;
  LibraryConfig library_configuration(LibraryConfig config) const;
};

// Throws std::invalid_argument on every problem of the manifests; problems
// with the installed assets become a preset's or the bank's error.
FactoryBank load_factory_bank(const std::filesystem::path& folder);

namespace factory_detail {

inline constexpr std::size_t kMaxManifestBytes = 1048576;
inline constexpr std::size_t kMaxPresets = 256;
inline constexpr std::uint64_t kMaxListingBytes = 131072;

}  // namespace factory_detail
}  // namespace zendri::amp
