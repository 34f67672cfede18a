// Byte-level WAV building for tests that need malformed or unusual files
// (sox writes the well-formed ones).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string_view>
#include <vector>

namespace zendri::amp::testing_support {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `width` bytes of value, lowest first, and drops higher bits: 0x1234 with width 2
// appends 0x34, 0x12. Width must not pass 8, as a shift by 64 bits or more is undefined.
inline void append_le(Bytes& out, std::uint64_t value, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline Bytes le32(std::uint32_t v) {
  Bytes b;
  append_le(b, v, 4);
  return b;
}

// The size field holds the payload length without the pad byte: a 3-byte payload under a
// four-character id gives size 3 and 12 bytes in all. The pad keeps the next chunk on an even
// offset, as RIFF requires.
inline Bytes chunk(std::string_view id, const Bytes& payload) {
  Bytes b(id.begin(), id.end());
  append_le(b, payload.size(), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() % 2) b.push_back(0);
  return b;
}

// Fields left 0 take the value that makes a consistent format chunk.
struct WavSpec {
  std::uint16_t tag = 1;
  std::uint32_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint32_t bits = 16;
  std::uint32_t sub_format = 0;  // extensible only
  std::uint32_t mask = 0;
  std::uint32_t valid_bits = 0;
  std::uint8_t guid_tail_byte = 0x71;
  std::uint32_t fmt_size = 0;  // 16 plain, 40 extensible
  std::uint32_t block_align = 0;
  std::uint32_t byte_rate = 0;
};

inline Bytes fmt_chunk(const WavSpec& s) {
  // Defaults give 1 * 16 / 8 = 2 bytes a frame. An overridden block_align also feeds the derived
  // byte rate below unless byte_rate is set too.
  const std::uint32_t block = s.block_align ? s.block_align : s.channels * s.bits / 8;
  Bytes b;
  append_le(b, s.tag, 2);
  append_le(b, s.channels, 2);
  append_le(b, s.rate, 4);
  append_le(b, s.byte_rate ? s.byte_rate : block * s.rate, 4);
  append_le(b, block, 2);
  append_le(b, s.bits, 2);
  // This size only picks which fields follow. The chunk header counts the bytes really written, so
  // fmt_size 20 yields an 18-byte payload.
  const std::uint32_t size = s.fmt_size ? s.fmt_size : (s.tag == 0xFFFE ? 40 : 16);
  if (size >= 18) append_le(b, s.tag == 0xFFFE ? 22 : 0, 2);
  if (size == 40) {
    append_le(b, s.valid_bits ? s.valid_bits : s.bits, 2);
    append_le(b, s.mask, 4);
    append_le(b, s.sub_format, 4);
    for (std::uint8_t v : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B}) b.push_back(v);
    b.push_back(s.guid_tail_byte);
  }
  return chunk("fmt ", b);
}

// The RIFF size covers "WAVE" and the chunks but not the 8 bytes before them, so an empty list
// gives 4.
inline Bytes wav(const std::vector<Bytes>& chunks) {
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b = {'R', 'I', 'F', 'F'};
  append_le(b, body.size(), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Overwrites bytes 4 to 7 in place, so the file needs at least 8 bytes. The contents stay as they
// are, which lets the header disagree with the real length.
inline void set_riff_size(Bytes& file, std::uint32_t size) {
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

inline Bytes pcm16_samples(std::initializer_list<int> values) {
  Bytes b;
  // The cast wraps modulo 65536, giving two's complement: -1 is stored as FF FF.
  for (int v : values) append_le(b, static_cast<std::uint16_t>(v), 2);
  return b;
}

// A 32-bit float WAV of interleaved samples.
inline Bytes float_wav(const std::vector<float>& interleaved, std::uint32_t channels, std::uint32_t rate) {
  Bytes data;
  for (float f : interleaved) append_le(data, std::bit_cast<std::uint32_t>(f), 4);
  return wav({fmt_chunk(WavSpec{.tag = 3, .channels = channels, .rate = rate, .bits = 32}), chunk("data", data)});
}

// A random impulse response of unit expected energy.
inline std::vector<float> random_ir(std::uint32_t length, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Each sample has variance 1 / length, so the squares sum to 1 on average; length 4 gives a
  // deviation of 0.5.
  std::normal_distribution<float> n(0.0f, 1.0f / std::sqrt(static_cast<float>(length)));
  std::vector<float> v(length);
  for (float& x : v) x = n(rng);
  return v;
}

}  // namespace zendri::amp::testing_support
