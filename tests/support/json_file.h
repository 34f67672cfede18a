// A JSON file read whole for a test: manifests and catalogs that fixture
// writers leave beside their files. Header-only; the test links
// nlohmann_json::nlohmann_json.
#pragma once

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace zendri::test {

// The file's document; a file that is missing or not JSON throws
// nlohmann::json::parse_error, which fails the test that reads it.
inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(in);
}

}  // namespace zendri::test
