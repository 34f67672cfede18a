#pragma once
#include <string>

namespace zendri::test {

// A file of the source tree (scripts, references, fixtures) by its path from
// the source root, so that a test finds it whatever folder it runs from.
// Link `zendri_source_dir`.
std::string source_path(const std::string& relative);

// The same, quoted for a shell command line.
std::string shell_source_path(const std::string& relative);

// Any text quoted as one word of a shell command line.
std::string shell_quoted(const std::string& text);

}  // namespace zendri::test
