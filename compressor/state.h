// The "ZCMP" sound container: processor state, preset files and factory
// presets all use these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "compressor/parameters.h"

namespace zendri::compressor {

// Status numbers shared by the compressor's components.
enum Result : int {
  kDone = 0,
  kInvalid = 1,
  kUnsupported = 2,
  kNotAllowed = 3,
  kBusy = 4,
  kPending = 5,
  kStale = 6,
};

// A record this version does not understand, kept and written back unchanged.
struct OpaqueField {
  std::uint32_t id = 0;  // bit 31 always set
  std::vector<std::uint8_t> bytes;

  bool operator==(const OpaqueField&) const = default;
};

struct SoundState {
  Values values = defaults();
  double lookahead_ms = 0;
  std::vector<OpaqueField> extensions;
};

inline constexpr std::size_t kStateHeaderBytes = 24;
inline constexpr std::size_t kStateMaxBytes = 65536;
inline constexpr std::size_t kStateMaxExtensionBytes = 65536;
inline constexpr std::uint32_t kLookaheadRecord = 0x10000;
inline constexpr std::uint32_t kExtensionBit = 0x80000000u;
inline constexpr double kMaxLookaheadMs = 10.0;

// Messages of a refused encoding.
inline constexpr std::string_view kInvalidSoundMessage = "Invalid/unavailable sound state";
inline constexpr std::string_view kInvalidExtensionMessage = "Invalid extension size/id";
inline constexpr std::string_view kDuplicateExtensionMessage = "Duplicate extension";
inline constexpr std::string_view kOutOfMemoryMessage = "Out of memory";

struct EncodedState {
  std::vector<std::uint8_t> bytes;  // empty on failure
  std::string_view error;           // empty on success

  bool ok() const { return error.empty(); }
};

bool valid_sound(const SoundState& sound) noexcept;

std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes) noexcept;

EncodedState encode_state(const SoundState& sound);

// 0 done, 1 malformed or invalid, 2 written by a newer version, 4 out of
// memory; `out` is replaced only on 0.
int decode_state(std::span<const std::uint8_t> bytes, SoundState& out) noexcept;

}  // namespace zendri::compressor
