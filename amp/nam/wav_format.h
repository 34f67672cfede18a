// The amp's one reading of WAV fields and samples, shared by the model
// loader's impulse responses and the cabinet. The two callers walk chunks
// and order their refusals differently (the loader bounds the walk by the
// RIFF size and ignores what follows; the cabinet takes only exact files of
// its own rates): each keeps that walk, and reads every field and sample
// here. Header-only, so that the cabinet's library need not link the model
// library to use it.
#pragma once

#include <cstdint>
#include <cstring>

namespace nam::wav {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The fields of a format chunk's first 40 bytes (bytes past the chunk read
// as zero). `code` is the tag, or for the extensible tag the sub-format code.
struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint16_t extension_size = 0;
  std::uint16_t valid_bits = 0;
  std::uint32_t channel_mask = 0;
  std::uint32_t code = 0;
  bool standard_subtype = false;  // the sub-format GUID ends as the standard audio ones do
  bool extensible() const { return tag == 0xFFFE; }
  bool is_float() const { return code == 3; }
  // Integer PCM of 16, 24 or 32 bits, or 32-bit IEEE float.
  bool supported_encoding() const {
    return (code == 1 && (bits == 16 || bits == 24 || bits == 32)) || (code == 3 && bits == 32);
  }
  std::uint32_t frame_bytes() const { return static_cast<std::uint32_t>(bits / 8) * channels; }
  // Block alignment and byte rate as the channels, depth and rate imply.
  bool consistent_block() const {
    return block_align == frame_bytes() && std::uint64_t{byte_rate} == std::uint64_t{block_align} * rate;
  }
};

inline Format read_format(const std::uint8_t* f) {
  static constexpr std::uint8_t kSubtypeSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                      0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  Format out;
  out.tag = le16(f);
  out.channels = le16(f + 2);
  out.rate = le32(f + 4);
  out.byte_rate = le32(f + 8);
  out.block_align = le16(f + 12);
  out.bits = le16(f + 14);
  out.extension_size = le16(f + 16);
  out.valid_bits = le16(f + 18);
  out.channel_mask = le32(f + 20);
  out.code = out.extensible() ? le32(f + 24) : out.tag;
  out.standard_subtype = std::memcmp(f + 28, kSubtypeSuffix, sizeof kSubtypeSuffix) == 0;
  return out;
}

// Decodes one sample of a supported encoding at `p`. Integers are
// sign-extended and divided by 2^(bits - 1), exactly (a power of two);
// floats are taken bit for bit. Returns false, leaving `out`, for a float
// whose exponent bits are all ones (infinite or not a number).
inline bool read_sample(const std::uint8_t* p, const Format& format, float& out) {
  if (format.is_float()) {
    const std::uint32_t bits = le32(p);
    if ((bits & 0x7F800000u) == 0x7F800000u) return false;
    std::memcpy(&out, &bits, sizeof out);
    return true;
  }
  const int width = format.bits / 8;
  std::uint32_t u = 0;
  for (int b = 0; b < width; ++b) u |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  const int shift = 32 - format.bits;
  const std::int32_t s = static_cast<std::int32_t>(u << shift) >> shift;
  out = static_cast<float>(s) * (1.0f / static_cast<float>(std::uint64_t{1} << (format.bits - 1)));
  return true;
}

// Splits `frames` interleaved frames at `data` into channel `c`'s run at
// channels[c] (each `frames` long). False at the first non-finite sample.
inline bool read_channels(const std::uint8_t* data, std::uint64_t frames, const Format& format, float* const* channels) {
  const std::uint32_t width = format.bits / 8;
  const std::uint32_t block = format.frame_bytes();
  for (std::uint64_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < format.channels; ++c)
      if (!read_sample(data + i * block + c * width, format, channels[c][i])) return false;
  return true;
}

}  // namespace nam::wav
