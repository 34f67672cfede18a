/*
 * Converts between numbers and text without regard to the process locale. Reading first scans the
 * text by hand to find where the number ends, then gives exactly that stretch to strtod_l with the
 * classic locale; parse_number adds the trimming and the demand that the whole text be one finite
 * number. Writing goes through std::to_chars, which knows no locale, and a shared helper that
 * terminates the buffer.
 */
#include "platform/plugin_io/number_text.h"

#include <charconv>
#include <cmath>
#include <new>

namespace zendri::number_text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Case-insensitive match of `word` at p; returns the length matched or 0.
std::size_t match_word(const char* p, const char* last, std::string_view word) {
    // Compared with the bytes left, since the range need not be terminated. Only the text is
    // lowered, so `word` must be given in lower case.
    if (std::size_t(last - p) < word.size()) return 0;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(p[i]) != word[i]) return 0;
    return word.size();
}

}  // namespace

locale_t classic_locale() noexcept {
    // Made on the first call and kept until the process ends; a failed creation is kept as well,
    // and callers must test for null.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

ReadResult read_number(const char* first, const char* last, double& value) noexcept {
    const char* p = first;
    if (p < last && *p == '-') ++p;
    if (p >= last) return {first, kParseNoNumber};

    bool special = false;
    if (!is_digit(*p) && *p != '.') {
        // inf, infinity or nan with an optional complete "(chars)" tail.
        if (std::size_t n = match_word(p, last, "infinity")) {
            // The long word is tried first, as "inf" would also match it and leave "inity" unread.
            p += n;
        } else if (std::size_t m = match_word(p, last, "inf")) {
            p += m;
        } else if (std::size_t k = match_word(p, last, "nan")) {
            p += k;
            if (p < last && *p == '(') {
                // `q` looks ahead, and `p` follows only past a closing bracket: "nan(1" is read as
                // "nan", with "(1" left over.
                const char* q = p + 1;
                while (q < last && (is_digit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_')) ++q;
                if (q < last && *q == ')') p = q + 1;
            }
        } else {
            return {first, kParseNoNumber};
        }
        special = true;
    } else {
        std::size_t digits = 0;
        while (p < last && is_digit(*p)) ++p, ++digits;
        if (p < last && *p == '.') {
            const char* after = p + 1;
            std::size_t fraction = 0;
            while (after < last && is_digit(*after)) ++after, ++fraction;
            // One digit on either side of the point is enough, so "5." and ".5" are numbers and
            // "." is not.
            if (digits + fraction == 0) return {first, kParseNoNumber};
            p = after;
            digits += fraction;
        }
        if (digits == 0) return {first, kParseNoNumber};
        if (p < last && (*p == 'e' || *p == 'E')) {
            // The exponent counts only if a digit follows: "2em" gives 2 and leaves "em".
            const char* q = p + 1;
            if (q < last && (*q == '+' || *q == '-')) ++q;
            if (q < last && is_digit(*q)) {
                while (q < last && is_digit(*q)) ++q;
                p = q;
            }
        }
    }

    // Tells a true zero from an underflow: "1e-999" has a nonzero digit yet converts to 0, so it
    // is out of range, while "0e5" is simply zero. The scan stops at the exponent because its
    // digits say nothing about that.
    bool nonzero_digit = false;
    if (!special)
        for (const char* q = first; q < p && *q != 'e' && *q != 'E'; ++q)
            if (*q >= '1' && *q <= '9') nonzero_digit = true;

    std::string copy;
    try {
        // strtod_l needs a terminator, and ending the copy where the scan ended keeps it from
        // reading on: of "0x10" only the "0" is converted.
        copy.assign(first, p);
    } catch (const std::bad_alloc&) {
        return {first, kParseNoMemory};
    }
    const locale_t loc = classic_locale();
    if (loc == locale_t(0)) return {first, kParseNoMemory};
    const double result = strtod_l(copy.c_str(), nullptr, loc);
    value = result;
    // Reading "inf" is a successful read, not an overflow; only a decimal
    // number can fall out of range.
    if (!special && (std::isinf(result) || (nonzero_digit && result == 0))) return {p, kParseOutOfRange};
    return {p, kParseOk};
}

bool parse_number(std::string_view text, double& value) noexcept {
    const char* first = text.data();
    const char* last = first + text.size();
    while (first < last && is_space(*first)) ++first;
    while (last > first && is_space(last[-1])) --last;
    if (first < last && *first == '+') ++first;
    if (first == last) return false;
    // A local takes the result, because read_number also writes its output for a number out of
    // range.
    double v = 0;
    const ReadResult r = read_number(first, last, v);
    if (r.error != kParseOk || r.ptr != last || !std::isfinite(v)) return false;
    value = v;
    return true;
}

namespace {

std::size_t write_chars(char* out, std::size_t capacity, double value, std::chars_format format,
                        int precision) noexcept {
    if (!out || capacity == 0) return 0;
    // One byte is held back for the terminator, which to_chars does not write.
    const auto r = std::to_chars(out, out + capacity - 1, value, format, precision);
    if (r.ec != std::errc()) {
        out[0] = 0;
        return 0;
    }
    *r.ptr = 0;
    return std::size_t(r.ptr - out);
}

}  // namespace

std::size_t write_fixed(char* out, std::size_t capacity, double value, int decimals) noexcept {
    return write_chars(out, capacity, value, std::chars_format::fixed, decimals);
}

std::size_t write_general(char* out, std::size_t capacity, double value, int significant) noexcept {
    return write_chars(out, capacity, value, std::chars_format::general, significant);
}

std::string fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, so with a sign and the point 88 decimals
    // still fit in 399 characters; a longer result comes back as an empty string.
    char text[400];
    return std::string(text, write_fixed(text, sizeof text, value, decimals));
}

std::string general(double value, int significant) {
    char text[64];
    return std::string(text, write_general(text, sizeof text, value, significant));
}

}  // namespace zendri::number_text
