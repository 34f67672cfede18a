// The amp core tests' content: deterministic asset bytes and valid asset
// references to them, beside the shared test pieces the tests reach through
// this namespace (temporary folders, whole files, shell commands, error texts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "amp/core/state.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/command_output.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::testing_support {

using zendri::test::command_output;
using zendri::test::error_of;
using zendri::test::read_bytes;
using zendri::test::TempDir;
using zendri::test::write_bytes;

// The repository root (tests run from there; the build also records it).
std::filesystem::path source_root();

// Deterministic content bytes that differ with the seed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);
// A valid reference to `bytes` (a 48 kHz mono model, or a stereo IR of 300
// frames) with copy rights 2.
AssetReference reference_to(const std::vector<std::uint8_t>& bytes, std::uint32_t location, const std::string& path,
                            bool model);

}  // namespace zendri::amp::testing_support
