// Turns the content-addressed asset references of a device state into
// verified bytes: relative references are walked one folder at a time
// without following links, only a regular file of exactly the recorded size
// and SHA-256 is accepted, and a file that changes while it is read is
// refused. Built-in content comes from the sound bank instead of the disk.
// Also copies a referenced asset into a project's "assets" folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "amp/core/state.h"

namespace zendri::amp {

// The verified content of one device state; `ir` is empty when it has none.
struct PreparedAssets {
  std::vector<std::uint8_t> model;
  std::vector<std::uint8_t> ir;
};

enum class AssetStatus : std::uint32_t {
  ok = 0,
  absent = 1,        // no reference, or the state lacks an asset it needs
  unavailable = 2,   // empty or unopenable root, missing file, unreadable built-in entry
  changed = 3,       // size or digest differ, the file grew, or a different copy is in the way
  invalid = 4,       // the reference or state fails validation
  unsafe = 5,        // a link or non-folder on the way, not a regular file, unusable assets folder
  io_error = 6,      // read or write error
  not_permitted = 7, // built-in content, or its copy rights forbid the copy
  unsupported = 8,   // a model other than 48 kHz mono, or a cabinet/calibration without origin
};

// Every operation here holds the preparation mutex throughout and never
// throws for bad input or files.

// `out` is replaced only on ok.
AssetStatus read_asset(const AssetReference& reference, bool model, const AssetRoots& roots,
                       std::vector<std::uint8_t>& out);
// Decides whether a whole state can be prepared; `out` is replaced only on ok.
// A present IR is read even while the cabinet is off, so switching it on
// needs no new resolution.
AssetStatus resolve_assets(const DeviceState& state, const AssetRoots& roots, PreparedAssets& out);

// The switches a state turns on that its own sound cannot honour (a bit per
// parameter index): calibration with no calibration origin, and a cabinet
// over a model whose own origin it neither is nor was chosen for.
std::uint32_t unhonoured_switches(const DeviceState& state);
// A whole state from outside (a host's restore, a preset file) lands with
// those switches off, as a hand-over's events its sound cannot take yield
// to its document; answers the switches turned off.
std::uint32_t yield_unhonoured_switches(DeviceState& state);
// Copies the asset into the project's "assets" folder under its hex digest;
// on ok `out` is the reference to that copy.
AssetStatus collect_asset(const AssetReference& reference, bool model, const AssetRoots& roots,
                          bool sharing, AssetReference& out);

namespace asset_detail {

inline constexpr std::string_view kAssetsFolder = "assets";

// Publishes `bytes` as `name` in an opened "assets" folder without replacing
// anything: ok for a new copy, or for an existing file that holds exactly
// these bytes (flushed again with its folder); changed when someone else's
// file has the name; io_error when publication or a flush failed.
AssetStatus publish_copy(int assets, const std::string& name, std::span<const std::uint8_t> bytes);
// The reference to a copy collected as "assets/<name>"; an absolute source is
// remembered in source_path.
AssetReference collected_reference(const AssetReference& reference, const std::string& name);
// "<hex SHA-256>.nam" or ".wav".
std::string collected_name(const AssetReference& reference, bool model);

}  // namespace asset_detail
}  // namespace zendri::amp
