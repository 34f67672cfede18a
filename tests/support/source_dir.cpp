#include "tests/support/source_dir.h"

namespace zendri::test {

std::string source_path(const std::string& relative) { return std::string(ZENDRI_SOURCE_DIR) + "/" + relative; }

std::string shell_source_path(const std::string& relative) {
    std::string quoted = "'";
    for (const char c : source_path(relative)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace zendri::test
