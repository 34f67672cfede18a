#pragma once
// Reads SFZ instrument text into flat opcode lists, one per region, with the
// <global>/<master>/<group> opcodes already inherited. The input is untrusted:
// file size, total text, include depth, defines and region count are bounded.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendri::sfz {

struct Opcode {
    std::string name;
    std::string value;
};

struct ParseLimits {
    size_t max_file_bytes = 4u << 20;
    size_t max_total_bytes = 32u << 20;
    int max_include_depth = 8;
    size_t max_regions = 16384;
    size_t max_defines = 1024;
    size_t max_line_bytes = 64u << 10;
    size_t max_opcodes_per_level = 4096;
};

struct ParseResult {
    // Each region: inherited opcodes first, its own last (a later opcode of
    // the same name wins). A "default_path" in effect is included.
    std::vector<std::vector<Opcode>> regions;
    std::vector<Opcode> control;
    std::vector<std::string> warnings;  // one line each, without prefix
};

// Returns the file's text, or nothing when it cannot be read within max_bytes.
using FileReader = std::function<std::optional<std::string>(const std::filesystem::path&, size_t max_bytes)>;

// Reads a regular file of at most max_bytes.
std::optional<std::string> read_text_file(const std::filesystem::path& path, size_t max_bytes);

// Parses text whose #include paths resolve against root_dir.
ParseResult parse_sfz_text(std::string_view text, const std::filesystem::path& root_dir,
                           const FileReader& reader = read_text_file, const ParseLimits& limits = {});
ParseResult parse_sfz_file(const std::filesystem::path& path, const ParseLimits& limits = {});

// "c4" = 60, "c#4"/"db4" = 61, plain integers as they are; -1 when invalid
// or outside 0..127.
int parse_note(std::string_view text);

}  // namespace zendri::sfz
