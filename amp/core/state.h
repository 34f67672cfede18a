// The amp's device state: the document a slot plays, its content-addressed
// asset references, the "ZAMPST" binary format and its validation, and the
// SHA-256 helpers used for content identity across the amp library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amp/core/digest.h"
#include "amp/core/parameters.h"

namespace zendri::amp {

using InstanceId = std::array<std::uint8_t, 16>;

enum class Quality : std::uint32_t { full = 0, lite = 1 };

inline constexpr std::uint64_t kMaxModelBytes = 8u << 20;
inline constexpr std::uint64_t kMaxIrBytes = 4u << 20;
inline constexpr std::size_t kMaxStateBytes = 8u << 20;         // any schema
inline constexpr std::size_t kMaxCurrentStateBytes = 1u << 20;  // schemas 1 and 2
inline constexpr std::uint32_t kStateSchema = 2;
// VENDOR_DOMAIN followed by ".amp".
inline constexpr std::string_view kStateFormatIdentifier = "studio.zendri.amp";

struct AssetReference {
  std::uint32_t location = 0;  // 0 none, 1 factory, 2 project, 3 absolute
  Digest sha256{};
  std::uint64_t bytes = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t frames = 0;
  std::string name;
  std::string path;
  std::string source_path;
  std::string format;
  std::string attribution;
  std::string license;
  std::string permission;
  std::uint32_t copy_rights = 0;

  bool operator==(const AssetReference&) const = default;
};

struct DeviceState {
  InstanceId instance{};
  ParameterValues values = default_parameters();
  std::uint32_t channel = 2;  // 0 left, 1 right, 2 mix
  std::uint32_t quality = 0;  // a Quality
  std::uint32_t cabinet_origin = 0;
  std::uint32_t calibration_origin = 0;
  std::uint32_t collected = 0;
  bool cabinet_explicit = false;
  std::string preset_id = "factory.clean";
  std::string name = "Clean";
  std::string cabinet_provenance;
  AssetReference model;
  AssetReference ir;

  bool operator==(const DeviceState&) const = default;
};

struct StateDocument {
  DeviceState state;
  // The verbatim bytes of a state of a newer schema; empty for an editable one.
  std::vector<std::uint8_t> future;

  bool operator==(const StateDocument&) const = default;
};

struct AssetRoots {
  std::filesystem::path factory_root;
  std::filesystem::path project_root;

  bool operator==(const AssetRoots&) const = default;
};

enum class StateStatus : std::uint32_t {
  ok = 0,
  future = 1,
  malformed = 2,
  too_large = 3,
  invalid = 4,
  unsupported = 5,
};

bool valid_utf8(std::string_view text, std::size_t maximum);
// A file's path or name as listings show it: unchanged when it is UTF-8
// within 4096 (path) or 512 (name) bytes, else a fixed text saying it is not.
std::string listed_path(std::string_view path);
std::string listed_name(std::string_view name);
// A non-empty path of "/"-separated components, none empty, "." or "..",
// without a leading "/", "\\" or ":".
bool relative_locator(std::string_view path);
bool valid_reference(const AssetReference& reference, bool model);
bool valid_state(const DeviceState& state);
// Throws std::invalid_argument for an all-zero id or a channel count other than 1 or 2.
DeviceState new_instance(const InstanceId& id, std::uint32_t source_channels);

// `out` is replaced only on ok and future.
StateStatus decode_state(std::span<const std::uint8_t> bytes, StateDocument& out);
// `out` is replaced only on ok and future.
StateStatus encode_state(const StateDocument& document, std::vector<std::uint8_t>& out);

}  // namespace zendri::amp
