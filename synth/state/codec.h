// The ZSYNSTAT envelope: a 24-byte header (magic, format, kind, payload
// length, CRC-32 of the payload) around a sequence of tagged records. Encoders
// validate before they write, decoders validate before they hand a record out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "synth/state/patch.h"

namespace zendri_synth::state {

inline constexpr std::size_t kEnvelopeHeaderSize = 24;
inline constexpr std::size_t kMaxBlob = 65536;
inline constexpr std::size_t kMaxPayload = kMaxBlob - kEnvelopeHeaderSize;
inline constexpr unsigned kMaxRecords = 64;

enum EnvelopeKind : uint16_t { kPatchKind = 1, kDeviceKind = 2 };

struct EnvelopeHeader {
  char magic[8];  // "ZSYNSTAT"
  uint16_t format;
  uint16_t kind;
  uint32_t payload_length;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(EnvelopeHeader) == kEnvelopeHeaderSize);

struct RecordHeader {
  uint16_t tag;
  uint16_t flags;
  uint32_t length;
};
static_assert(sizeof(RecordHeader) == 8);

// Core record tags.
enum Tag : uint16_t {
  kTagHeader = 1, kTagParameters = 2, kTagRoutes = 3, kTagPattern = 4, kTagMacroLabels = 5, kTagBank = 6,
  kTagPatch = 16, kTagIdentity = 17, kTagLinks = 18, kTagExpression = 19,
};

// CRC-32 (reflected 0xEDB88320, as zlib), computed bit by bit.
uint32_t crc32(std::span<const uint8_t> bytes);

// A growing little-endian byte buffer.
class Writer {
 public:
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void f64(double v);
  void bytes(const void* data, std::size_t size);
  // A text field: u16 length, then the bytes.
  void text(std::string_view value);
  // A record header followed by a finished inner buffer.
  void record(uint16_t tag, uint16_t flags, const Writer& content);
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Builds the envelope around a finished payload into `out`: 0, or 4 when the
// payload is above the limit (then `out` is unchanged).
int envelope(uint16_t kind, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

ZS_EXPORT int encode_patch(const Patch& patch, std::vector<uint8_t>& out);
ZS_EXPORT int encode_device(const DeviceState& device, std::vector<uint8_t>& out);
ZS_EXPORT int decode_patch(std::span<const uint8_t> blob, Patch& out);
ZS_EXPORT int decode_device(std::span<const uint8_t> blob, DeviceState& out);

}  // namespace zendri_synth::state
