/*
 * Turns a sound into container bytes and back. Encoding checks the sound and its extensions while
 * summing the exact size, then writes the header, the fixed records and the extensions, and fills
 * in the check value last. Decoding tests the header, then the check value, then walks the records
 * into a local sound that replaces the caller's only once the whole input has passed. Both
 * directions apply valid_sound, so they accept the same parameter and lookahead values.
 */
#include "compressor/state.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

namespace zendri::compressor {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'C', 'M', 'P'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kRecordHeaderBytes = 8;
// The extra record is the lookahead, which is not one of the numbered parameters.
constexpr std::size_t kFixedRecords = parameter_count + 1;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f64(std::vector<std::uint8_t>& out, double v) {
  // Working on the bit pattern keeps the sign of a zero, and shifting it out low byte first makes
  // the layout independent of the host's byte order.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void set_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

double get_f64(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  return std::bit_cast<double>(bits);
}

EncodedState failure(std::string_view message) { return EncodedState{{}, message}; }

}  // namespace

bool valid_sound(const SoundState& sound) noexcept {
  // NaN would slip through both range comparisons, so isfinite has to reject it. Negative zero
  // passes, because it is not less than 0.
  if (!std::isfinite(sound.lookahead_ms) || sound.lookahead_ms < 0 || sound.lookahead_ms > kMaxLookaheadMs)
    return false;
  for (std::uint32_t i = 0; i < parameter_count; ++i)
    if (!valid(i + 1, sound.values[i])) return false;
  return true;
}

std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : bytes) {
    h ^= b;
    // The product wraps modulo 2^32, which the hash relies on. Empty input skips the loop and
    // yields the starting value.
    h *= 16777619u;
  }
  return h;
}

EncodedState encode_state(const SoundState& sound) {
  if (!valid_sound(sound)) return failure(kInvalidSoundMessage);
  std::size_t total = kStateHeaderBytes + kFixedRecords * (kRecordHeaderBytes + 8);
  for (std::size_t i = 0; i < sound.extensions.size(); ++i) {
    const OpaqueField& e = sound.extensions[i];
    if ((e.id & kExtensionBit) == 0 || e.bytes.size() > kStateMaxExtensionBytes)
      return failure(kInvalidExtensionMessage);
    total += kRecordHeaderBytes + e.bytes.size();
    // Testing the total inside the loop bounds it before the next addition, so the sum cannot
    // overflow and the sizes written below fit in 32 bits.
    if (total > kStateMaxBytes) return failure(kInvalidExtensionMessage);
    for (std::size_t j = 0; j < i; ++j)
      if (sound.extensions[j].id == e.id) return failure(kDuplicateExtensionMessage);
  }
  try {
    EncodedState out;
    std::vector<std::uint8_t>& b = out.bytes;
    b.reserve(total);
    b.insert(b.end(), kMagic, kMagic + 4);
    put_u32(b, kVersion);
    put_u32(b, 0);
    put_u32(b, static_cast<std::uint32_t>(kFixedRecords + sound.extensions.size()));
    put_u32(b, static_cast<std::uint32_t>(total - kStateHeaderBytes));
    put_u32(b, 0);  // check value, filled below
    for (std::uint32_t i = 0; i < parameter_count; ++i) {
      put_u32(b, i + 1);
      put_u32(b, 8);
      put_f64(b, sound.values[i]);
    }
    put_u32(b, kLookaheadRecord);
    put_u32(b, 8);
    put_f64(b, sound.lookahead_ms);
    for (const OpaqueField& e : sound.extensions) {
      put_u32(b, e.id);
      put_u32(b, static_cast<std::uint32_t>(e.bytes.size()));
      b.insert(b.end(), e.bytes.begin(), e.bytes.end());
    }
    // The hash covers the payload alone, so it can be taken only after the last record is in
    // place. Offset 20 is the sixth header word, written as 0 above.
    set_u32(b, 20, fnv1a32(std::span(b).subspan(kStateHeaderBytes)));
    return out;
  } catch (const std::bad_alloc&) {
    return failure(kOutOfMemoryMessage);
  }
}

int decode_state(std::span<const std::uint8_t> bytes, SoundState& out) noexcept {
  const std::size_t size = bytes.size();
  if (size < kStateHeaderBytes || size > kStateMaxBytes || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return kInvalid;
  const std::uint8_t* d = bytes.data();
  // Tested ahead of the check value, so a container of another version is reported as unsupported
  // even when its check value does not match.
  if (get_u32(d + 4) != kVersion || get_u32(d + 8) != 0) return kUnsupported;
  const std::uint32_t count = get_u32(d + 12);
  const std::uint32_t payload = get_u32(d + 16);
  if (payload != size - kStateHeaderBytes) return kInvalid;
  if (get_u32(d + 20) != fnv1a32(bytes.subspan(kStateHeaderBytes))) return kInvalid;
  // Each record needs at least its 8 header bytes, so a payload of 336 bytes can hold no more than
  // 42 records.
  if (count > payload / kRecordHeaderBytes) return kInvalid;

  try {
    SoundState sound;
    bool seen[kFixedRecords] = {};
    std::unordered_set<std::uint32_t> extension_ids;
    std::size_t at = kStateHeaderBytes;
    for (std::uint32_t r = 0; r < count; ++r) {
      // `at` never passes `size`, so the subtraction cannot wrap. Comparing lengths with what
      // remains also avoids an overflowing `at + length`.
      if (size - at < kRecordHeaderBytes) return kInvalid;
      const std::uint32_t id = get_u32(d + at);
      const std::uint32_t length = get_u32(d + at + 4);
      at += kRecordHeaderBytes;
      if (length > size - at) return kInvalid;
      const std::uint8_t* data = d + at;
      if ((id >= 1 && id <= parameter_count) || id == kLookaheadRecord) {
        // Parameter ids start at 1 and map to slot id - 1; the lookahead takes the last slot.
        const std::size_t slot = id == kLookaheadRecord ? parameter_count : id - 1;
        if (length != 8 || seen[slot]) return kInvalid;
        seen[slot] = true;
        if (id == kLookaheadRecord)
          sound.lookahead_ms = get_f64(data);
        else
          sound.values[slot] = get_f64(data);
      } else if ((id & kExtensionBit) == 0) {
        return kUnsupported;
      } else {
        if (!extension_ids.insert(id).second) return kInvalid;
        sound.extensions.push_back(OpaqueField{id, std::vector<std::uint8_t>(data, data + length)});
      }
      at += length;
    }
    // A count that is too low leaves unread bytes behind and is refused here.
    if (at != size) return kInvalid;
    for (bool s : seen)
      if (!s) return kInvalid;
    if (!valid_sound(sound)) return kInvalid;
    out = std::move(sound);
    return kDone;
  } catch (const std::bad_alloc&) {
    return kBusy;
  }
}

}  // namespace zendri::compressor
