// Small files read whole from a path a user chose (presets): regular files
// only, never more than a bound. A device or FIFO would block the reading
// thread (the UI thread, for an editor) or never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zendri::plugin_io {

// 0 with `out` holding the file's bytes; otherwise `out` is untouched and the
// result is EFBIG for a regular file larger than `limit` bytes, EINVAL for
// anything that is not a regular file (after following links), ESTALE or EIO
// for a file whose size changed while it was read, or the errno of the open
// or read that failed. Opening never waits for a writer.
int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out) noexcept;

// Opens `path` for reading when it is a regular file (after following
// links): a blocking, close-on-exec descriptor the caller closes, or -1 with
// errno set (EINVAL for a FIFO, device or folder). Opening never waits for a
// writer.
int open_regular_file(const std::filesystem::path& path) noexcept;

// The same read of a file already open (one reached by a walk of
// descriptors, say). Besides the results above: ESTALE when the file ended
// past the size it had when the read began (a writer is at work), EIO when it
// ended before it. The descriptor stays open.
int read_regular_descriptor(int fd, std::size_t limit, std::vector<std::uint8_t>& out) noexcept;

// Fills `into` from `fd`, then reads one byte more to prove the file ended
// there: 0, ESTALE when it goes on, EIO when it ends early, or the errno of
// a failed read. Interrupted reads are retried.
int read_exact(int fd, std::span<std::uint8_t> into) noexcept;

}  // namespace zendri::plugin_io
