/*
 * Converts text between UTF-8 and UTF-16 and moves it into and out of fixed-size fields. The two
 * converters decode one code point at a time and encode it again, putting U+FFFD in place of input
 * they can't decode. The copy functions keep room for a terminator, move a cut back off the middle
 * of a character and fill the rest of the field with zeros. The functions that read a field stop
 * at its size if no zero comes first.
 */
#include "platform/vst3/strings.h"

#include <cstring>

namespace zendri::vst3 {

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        auto cont = [&](std::size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0 && cont(1)) {
            cp = ((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
            len = 2;
            // An overlong form such as C1 81, which would decode to 0x41, becomes a single U+FFFD
            // because len already covers both bytes.
            if (cp < 0x80) cp = 0xFFFD;
        } else if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            cp = ((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
            len = 3;
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        } else if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            cp = ((b0 & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3F);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        // len is still 1 after a bad lead byte or a cut sequence, so decoding resumes at the very
        // next byte: a truncated E2 82 gives two U+FFFD.
        i += len;
        if (cp >= 0x10000) {
            // U+1F3B8 leaves 0xF3B8: the upper bits 0x3C give D83C, the low ten bits 0x3B8 give
            // DFB8.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::size_t utf16_length(const char16_t* text, std::size_t max_units) {
    std::size_t n = 0;
    if (!text) return 0;
    while (n < max_units && text[n] != 0) ++n;
    return n;
}

void copy_utf16(char16_t* dest, std::size_t units, std::u16string_view text) {
    if (!dest || units == 0) return;
    std::size_t n = text.size() < units - 1 ? text.size() : units - 1;
    // Seven units of text in a 7-unit field give n = 6; if text[5] is a high surrogate, its
    // partner is cut off, so n drops to 5.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(dest, text.data(), n * sizeof(char16_t));
    for (std::size_t i = n; i < units; ++i) dest[i] = 0;
}

void copy_utf8(char* dest, std::size_t size, std::string_view text) {
    if (!dest || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // text[n] is the first byte left out; while it is a continuation byte the cut lies inside a
    // sequence. C3 A4 C3 A4 with size 4 goes from n = 3 to 2.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(dest, text.data(), n);
    std::memset(dest + n, 0, size - n);
}

std::string field_text(const char* field, std::size_t size) {
    if (!field) return {};
    std::size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    return std::string(field, n);
}

}  // namespace zendri::vst3
