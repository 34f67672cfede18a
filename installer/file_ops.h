// The installer's file operations. A bundle is never half replaced: the new
// copy is made beside the old one under a hidden temporary name, written to
// disk, and only then swapped in with one rename, so a failed copy (an
// unreadable file, a full disk) leaves the earlier installation as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zendri::installer {

// The error's description, or nothing on success.
using Outcome = std::optional<std::string>;

// Removes what lies at the path, if anything: a folder with all its content,
// a symbolic link itself (also a dangling one), not its target. Fails only
// when the removal fails.
Outcome replace(const std::filesystem::path& path);

// Copies one bundle (a file or a folder tree) over the target, creating the
// target's parent folders. The source path is followed when it is a link;
// links inside it are copied as links when they lead to a place inside it,
// and refuse the copy (naming the link) when they lead outside it. Copies keep the source's permission
// bits within the user's umask, without set-id, sticky, group-write or
// other-write bits, and readable and writable by their owner so that a later
// installation can replace them. Leftovers of an earlier run that was killed
// part-way (no run holds their lock) are removed first; another run placing
// the same target at the same time is no failure. Once the new item is in place the call
// succeeds: an old item that cannot be removed, or a folder that cannot be
// synced, is reported on standard error only.
Outcome copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Places a symbolic link at the path, whose target is `to` (which need not
// exist), over whatever lies there, creating the parent folders.
Outcome link(const std::filesystem::path& at, const std::filesystem::path& to);

// The prefix of the hidden siblings used while copying; what remains of an
// interrupted run carries it.
inline constexpr const char* kTemporaryMark = ".installing-";

}  // namespace zendri::installer
