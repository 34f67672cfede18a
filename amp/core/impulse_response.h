// Strict decoding of WAV impulse responses for the cabinet, with conversion
// to the processing rate. Nothing is truncated or repaired: every deviation
// is refused with an IrLoadResult code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "amp/core/digest.h"

namespace zendri::amp {

// 0 prepared; 1 bad rate or asset metadata; 2 malformed container; 3
// unsupported sample format, layout or rate; 4 size bounds; 5 digest
// mismatch; 6 unreadable asset; 7 non-finite data; 8 pre-origin ringing.
using IrLoadResult = std::uint32_t;

const char* ir_load_message(IrLoadResult code);

namespace ir_detail {

inline constexpr std::uint64_t kMaxFileBytes = 4194304;
inline constexpr std::uint32_t kMaxPreparedFrames = 196608;

struct Error {
  IrLoadResult code;
};

// What a prepared IR is, without its samples (the cabinet keeps this).
struct IrDescription {
  Digest file_sha256{};
  Digest prepared_sha256{};
  std::uint32_t source_rate = 0;
  std::uint32_t processing_rate = 0;
  std::uint32_t source_frames = 0;
  std::uint32_t prepared_frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t last_frame = 0;
  std::uint32_t latency = 0;
  std::uint32_t work_units = 0;
  std::uint64_t bytes = 0;
  bool converted = false;
};

struct PreparedIr : IrDescription {
  std::vector<float> samples[2];  // channel 0, channel 1 (empty when mono)
};

// Throws Error (and std::bad_alloc). A processing rate other than 44100,
// 48000 or 96000 is refused with 1.
PreparedIr prepare(std::span<const std::uint8_t> bytes, std::uint32_t processing_rate);
// Decodes at the file's own rate, never converting.
PreparedIr inspect(std::span<const std::uint8_t> bytes);

// The lead (pre-origin frames) a conversion to `processing_rate` adds.
std::uint32_t conversion_lead(std::uint32_t processing_rate);

}  // namespace ir_detail
}  // namespace zendri::amp
