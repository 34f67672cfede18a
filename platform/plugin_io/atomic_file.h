// Files that hold presets, state or settings are replaced atomically, one way
// everywhere: a temporary file in the same folder (created exclusively, mode
// 0600), every byte written, fsync, close, rename over the target; then the
// folder is synced. A failure before the rename leaves the old file as it was
// and removes the temporary. Once the rename succeeded the new file is in
// place and complete: a folder that cannot be synced then only weakens
// durability across a power loss, so it is logged and the save counts as done
// (a caller told otherwise would keep a "dirty" state for a file that already
// holds the new bytes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace zendri::plugin_io {

// 0 when the file holds the bytes, else the errno of the step that failed
// (EINVAL for a path without a file name).
int write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string_view log_prefix) noexcept;

// Syncs a folder so that renames in it survive a power loss; a failure is
// logged on standard error with the prefix, never returned: durability only.
void sync_folder(const std::filesystem::path& folder, std::string_view log_prefix) noexcept;

// The process's file-creation mask, read without changing it (another thread
// may be creating files meanwhile).
mode_t current_umask() noexcept;

}  // namespace zendri::plugin_io
