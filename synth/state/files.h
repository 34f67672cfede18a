// Sound files: whole-file reads of bounded size that cannot hang on a FIFO or
// device, and atomic replacement or creation (temporary in the same folder,
// fsync, rename or link, folder fsync).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zendri_synth::state {

inline constexpr std::size_t kMaxFile = 65536;

// 0 with `out` holding the file's bytes; 1 (no path), 4 (larger than 64 KiB)
// or 10 (cannot open, not a regular file, read error) with `out` unchanged.
int read_file(const char* path, std::vector<uint8_t>& out);

// 0 when `path` holds exactly `data`; 1, 4, 10, 11 (exists and not
// `overwrite`) or 12 (new content in place, but not made durable).
int write_file_atomic(const char* path, std::span<const uint8_t> data, bool overwrite);

}  // namespace zendri_synth::state
