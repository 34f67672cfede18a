// SHA-256 content identity shared by the whole amp library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zendri::amp {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);
// 64 lowercase hexadecimal digits, most significant nibble first.
std::string hex_digest(const Digest& digest);
bool empty_digest(const Digest& digest);

}  // namespace zendri::amp
