// Fixtures of the amp content tests: the factory content this test program
// embeds (generated at build time by tools/zabank.py with Python's json,
// sox and our model writer), copied out to a folder on disk, and small
// helpers for JSON files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/core/state.h"
#include "tests/support/file_bytes.h"
#include "tests/support/json_file.h"

namespace zendri::amp::content_testing {

// The virtual folder of the linked built-in bank.
std::filesystem::path builtin_root();
// Copies every file of the built-in bank's catalog and both manifests into
// `folder` (created when absent).
void copy_builtin_bank(const std::filesystem::path& folder);
// The small captures (the four LSTM models) and the cabinet impulse
// responses of the built-in bank, as bytes.
struct SmallContent {
  std::vector<std::vector<std::uint8_t>> models;
  std::vector<std::vector<std::uint8_t>> irs;
};
const SmallContent& small_content();

using zendri::test::write_text;
using zendri::test::read_json;
Digest digest_from_hex(const std::string& hex);
// Runs tools/zabank.py with the arguments (already quoted for the shell).
void zabank(const std::string& arguments);

}  // namespace zendri::amp::content_testing
