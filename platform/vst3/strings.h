// UTF-8 and UTF-16 conversions for the fixed-size text fields of VST3 records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/vst3/funknown.h"

namespace zendri::vst3 {

// Malformed UTF-8 becomes U+FFFD; never throws.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Length of a zero-terminated UTF-16 text of at most `max_units` units.
std::size_t utf16_length(const char16_t* text, std::size_t max_units);

// Copies `text` into a field of `units` units, always zero-terminated; a
// surrogate pair that does not fit whole is dropped whole.
void copy_utf16(char16_t* dest, std::size_t units, std::u16string_view text);
inline void copy_utf16(char16_t* dest, std::size_t units, std::string_view utf8) {
    copy_utf16(dest, units, utf8_to_utf16(utf8));
}

// Copies `text` into a char field of `size` bytes, zero-terminated, cut
// without splitting a UTF-8 sequence.
void copy_utf8(char* dest, std::size_t size, std::string_view text);

// Reads a char field that may lack its terminating zero.
std::string field_text(const char* field, std::size_t size);

}  // namespace zendri::vst3
