// UTF-8 checks, one decoder for every plug-in here: well-formed means
// shortest form, no surrogate halves, nothing past U+10FFFF and no sequence
// cut short. What else a text may hold (controls, NUL) is each caller's rule,
// given as a test of each code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zendri::plugin_io {

// True when `text` is well-formed UTF-8 and `accept(code_point)` holds for
// every code point; stops at the first refusal.
template <typename Accept>
constexpr bool valid_utf8(std::string_view text, Accept accept) noexcept {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t code = lead;
        char32_t least = 0;
        if (lead < 0x80) {
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            return false;  // a continuation byte as lead, 0xC0/0xC1, 0xF5..0xFF
        }
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
            code = code << 6 | (c & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (!accept(code)) return false;
        i += length;
    }
    return true;
}

// Well-formed UTF-8, any code point.
constexpr bool valid_utf8(std::string_view text) noexcept {
    return valid_utf8(text, [](char32_t) { return true; });
}

}  // namespace zendri::plugin_io
