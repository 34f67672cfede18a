// printf-style texts in the classic locale whatever the process locale is
// (a Qt host sets the user's), so numbers always read "1.5", never "1,5".
#pragma once

#include <locale.h>

#include <cstdio>
#include <string>

namespace zendri::eq::editor {

template <typename... Values>
std::string format(const char* pattern, Values... values) {
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const locale_t previous = uselocale(classic);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    uselocale(previous);
    return buffer;
}

}  // namespace zendri::eq::editor
