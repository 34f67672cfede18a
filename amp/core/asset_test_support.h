// Helpers shared by the amp core tests: a private temporary folder, whole-file
// reads, and running the repository's Python reference tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "amp/core/state.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::testing_support {

using zendri::test::TempDir;

std::vector<std::uint8_t> slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The repository root (tests run from there; the build also records it).
std::filesystem::path source_root();
// Runs a shell command and returns its standard output; fails the test on a
// non-zero exit status.
std::string run(const std::string& command);

// Deterministic content bytes that differ with the seed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);
// The text of the std::runtime_error `call` throws, or "(no error)".
std::string error_text(const std::function<void()>& call);
// A valid reference to `bytes` (a 48 kHz mono model, or a stereo IR of 300
// frames) with copy rights 2.
AssetReference reference_to(const std::vector<std::uint8_t>& bytes, std::uint32_t location, const std::string& path,
                            bool model);

}  // namespace zendri::amp::testing_support

namespace zendri::amp::testing_support {

// Heap operations made by the calling thread so far (the test program
// replaces the global operator new and delete to count them).
struct HeapCounts {
  std::size_t allocations;
  std::size_t releases;
  bool operator==(const HeapCounts&) const = default;
};
HeapCounts heap_counts();

}  // namespace zendri::amp::testing_support
