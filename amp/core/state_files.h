// A sound kept outside the host's project: state files (".ampstate"), user
// presets (".amppreset", the same format) and portable bundles (".ampbundle",
// a folder holding a state file and copies of its model and IR). Reads and
// saves them, computes the two digests a state is recognised by, and carries
// out the document edits that involve the file system.
//
// Failures throw std::runtime_error with the user-facing text, except the two
// saves, which return a SaveResult.
#pragma once

#include <filesystem>
#include <optional>

#include "amp/core/file_access.h"
#include "amp/core/state.h"

namespace zendri::amp {

inline constexpr std::string_view kBundleStateName = "state.ampstate";
inline constexpr std::string_view kBundleExtension = ".ampbundle";

struct StateFile : StateDocument {
  // The SHA-256 of the file's bytes exactly as read: the expected digest of a
  // later save over the same file.
  Digest file_sha256{};
};

StateFile read_state_file(const std::filesystem::path& path);
SaveResult save_state_file(const StateDocument& document, const std::filesystem::path& destination,
                           const std::optional<Digest>& expected, const std::filesystem::path& factory_root);
Digest document_digest(const StateDocument& document);
// Equal for two states that differ only in identity, naming, content
// metadata and content location.
Digest sound_digest(const StateDocument& document);
StateDocument duplicate_state(const StateDocument& document, const InstanceId& instance);
AssetReference relink_asset(const AssetReference& reference, bool model, const std::filesystem::path& file);
StateDocument reference_state(const StateDocument& document, const AssetRoots& roots);
StateFile import_state_file(const std::filesystem::path& path, const AssetRoots& roots);
StateDocument collect_state_assets(const StateDocument& document, const AssetRoots& roots,
                                   const std::filesystem::path& project, bool sharing);
SaveResult export_state_bundle(const StateDocument& document, const AssetRoots& roots,
                               const std::filesystem::path& bundle, bool sharing);

}  // namespace zendri::amp
