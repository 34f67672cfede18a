/*
 * Joins paths onto the compiled-in source root and quotes text for a POSIX shell.
 */
#include "tests/support/source_dir.h"

namespace zendri::test {

std::string source_path(const std::string& relative) { return std::string(ZENDRI_SOURCE_DIR) + "/" + relative; }

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    // A quote inside the text closes the word, adds an escaped quote and reopens it.
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string shell_source_path(const std::string& relative) { return shell_quoted(source_path(relative)); }

}  // namespace zendri::test
