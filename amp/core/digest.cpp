/*
 * Computes SHA-256 digests with OpenSSL's one-shot call, and prints them or tests them for zero.
 */
#include "amp/core/digest.h"

#include <openssl/evp.h>

#include <new>

namespace zendri::amp {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string hex_digest(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Byte 0xa3 at index 1 puts 'a' at position 2 and '3' at position 3.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

// Empty means that all 32 bytes are zero, as in a value-initialized Digest.
bool empty_digest(const Digest& digest) {
  for (std::uint8_t b : digest) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace zendri::amp
