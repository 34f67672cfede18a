/*
 * Checks an interpreter's version text against the compiled prefix; after a match, version[n] is
 * at worst the terminator, so reading it stays in bounds.
 */
#include "engine/module/version_check.h"

#include <cctype>
#include <cstring>

namespace zendri::module {

bool python_version_compatible(const char* compiled, const char* version) {
    if (!compiled || !version) return false;
    const size_t n = std::strlen(compiled);
    if (std::strncmp(version, compiled, n) != 0) return false;
    return !std::isdigit(static_cast<unsigned char>(version[n]));
}

}  // namespace zendri::module
