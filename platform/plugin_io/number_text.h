// Numbers as text, the same whatever locale the host process set (a Qt host
// sets the user's, where "0.5" may be "0,5"): one reader and one set of
// writers for every plug-in here.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zendri::number_text {

// Error numbers of read_number.
inline constexpr int kParseOk = 0;
inline constexpr int kParseNoNumber = 22;
inline constexpr int kParseOutOfRange = 34;
inline constexpr int kParseNoMemory = 12;

struct ReadResult {
    const char* ptr;  // just after the number
    int error;
};

// Reads one number at `first` ("-1.5", ".5", "2e3", "inf", "nan(...)") in the
// classic notation; the value is written on success and on an out-of-range
// result. No leading '+' or space is taken.
ReadResult read_number(const char* first, const char* last, double& value) noexcept;

// True when the whole text, spaces around it and a leading '+' aside, is one
// finite number.
bool parse_number(std::string_view text, double& value) noexcept;

// "%.*f" and "%.*g" in the classic notation, into a caller's buffer (always
// terminated; the length written, or 0 when it does not fit).
std::size_t write_fixed(char* out, std::size_t capacity, double value, int decimals) noexcept;
std::size_t write_general(char* out, std::size_t capacity, double value, int significant) noexcept;
std::string fixed(double value, int decimals);
std::string general(double value, int significant);

// A locale of the classic notation, made once; null only when memory ran out.
locale_t classic_locale() noexcept;

// printf-style text in the classic locale, for patterns that mix numbers with
// words; at most 511 characters.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
    const locale_t classic = classic_locale();
    const locale_t previous = classic ? uselocale(classic) : locale_t(0);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    if (classic) uselocale(previous);
    return buffer;
}

}  // namespace zendri::number_text
