// Fixtures a test makes with outside tools (Python, sox) before its cases.
// CTest runs every case in a process of its own, so a suite's set-up runs once
// per case; made here, it runs once per build and every later process copies
// what it made. Link `zendri_fixture_cache`.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zendri::test {

// Fills `dir` (an existing folder) with the files that `make` writes into the
// folder it is given. `make` runs only when this build has not made them yet
// for this `key` (the recipe: script text, command line) and the present
// contents of `inputs` (files of the source tree the recipe reads, by their
// path from the source root); otherwise the files it made are copied. A
// `make` that fails (returns false) leaves nothing behind, and so does this.
bool fill_from_cache(const std::filesystem::path& dir, const std::string& key,
                     const std::vector<std::string>& inputs,
                     const std::function<bool(const std::filesystem::path&)>& make);

// The same with a shell command as the recipe: it is run with the folder to
// write into as its last argument, and has made the files when it exits 0.
bool fill_from_command(const std::filesystem::path& dir, const std::string& command,
                       const std::vector<std::string>& inputs);

}  // namespace zendri::test
