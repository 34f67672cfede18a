// Small files read whole from a path a user chose (presets): regular files
// only, never more than a bound. A device or FIFO would block the reading
// thread (the UI thread, for an editor) or never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace zendri::plugin_io {

// 0 with `out` holding the file's bytes; otherwise `out` is untouched and the
// result is EFBIG for a regular file larger than `limit` bytes, EINVAL for
// anything that is not a regular file (after following links), or the errno
// of the open or read that failed. Opening never waits for a writer.
int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out) noexcept;

}  // namespace zendri::plugin_io
