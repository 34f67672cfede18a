// The capture library's settings record (folders to scan, installed factory
// content, favourites, gain groups), its validation, the settings file and
// the factory catalog file ("catalog.json") with their readers and writer,
// the merge of a factory catalog into a user configuration, and the guarded
// whole-file read the library also uses for capture files.
//
// Failures throw: file-system failures of reading and of the save's write
// and directory steps std::runtime_error, everything else
// std::invalid_argument; JSON syntax errors json_detail::SyntaxError naming
// the file, never quoting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "amp/core/state.h"

namespace zendri::amp {

enum class LibraryKind : std::uint32_t { model = 0, ir = 1 };

struct LibraryEntry {
  LibraryKind kind = LibraryKind::model;
  // 0 available, 1 unavailable (rejected, or a catalog entry not yet
  // inspected), 2 missing.
  std::uint32_t status = 0;
  AssetReference asset;
  std::string id;
  std::string root;
  std::string error;
  bool changed = false;

  bool operator==(const LibraryEntry&) const = default;
};

struct GainCapture {
  double value = 0.0;
  Digest sha256{};

  bool operator==(const GainCapture&) const = default;
};

struct GainGroup {
  std::string id;
  std::string name;
  std::uint32_t cabinet = 0;
  std::vector<GainCapture> captures;
  bool factory = false;

  bool operator==(const GainGroup&) const = default;
};

struct LibraryConfig {
  std::vector<std::filesystem::path> roots;
  std::filesystem::path factory_root;
  std::vector<LibraryEntry> factory;
  std::vector<std::string> favorites;
  std::vector<GainGroup> gain_groups;

  bool operator==(const LibraryConfig&) const = default;
};

// "model:" or "ir:" followed by the 64 hex digits of the digest.
std::string library_identity(LibraryKind kind, const Digest& sha256);

LibraryConfig load_library_config(const std::filesystem::path& path);
void save_library_config(const LibraryConfig& config, const std::filesystem::path& path);
LibraryConfig load_factory_library(const std::filesystem::path& catalog);
std::vector<LibraryEntry> load_factory_catalog(const std::filesystem::path& catalog);
LibraryConfig merge_factory_library(LibraryConfig user, const LibraryConfig& factory);

namespace library_detail {

inline constexpr std::size_t kMaxJsonBytes = 262144;
inline constexpr std::uint64_t kEntryCharge = 328;
inline constexpr std::uint64_t kMaxConfigCharge = 524288;

void validate_config(const LibraryConfig& config);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t maximum);
// A file below a content root, opened by walking from the root one folder at
// a time without following links (as asset resolution does), so that a
// folder swapped for a link after the file was found cannot lead out of the
// root. Throws MissingFile when it is not there.
class MissingFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::vector<std::uint8_t> read_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::size_t maximum);

// The estimated memory a text holds.
std::uint64_t text_charge(std::string_view text);
// 328 plus the charge of the entry's ten texts.
std::uint64_t charge(const LibraryEntry& entry);

// "model:" or "ir:" followed by exactly 64 characters of 0-9 and a-f.
bool valid_identity(std::string_view identity);
// Only "model:" followed by exactly 64 characters of 0-9 and a-f.
bool valid_model_identity(std::string_view identity);

// The settings and catalog formats from their bytes (the file readers use
// these after read_file); a catalog's factory root is given by the caller.
LibraryConfig parse_settings(std::span<const std::uint8_t> bytes);
LibraryConfig parse_catalog(std::span<const std::uint8_t> bytes, const std::filesystem::path& factory_root);
// The compact JSON text save_library_config writes (validated first).
std::string settings_text(const LibraryConfig& config);

}  // namespace library_detail
}  // namespace zendri::amp
