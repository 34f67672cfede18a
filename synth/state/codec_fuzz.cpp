// Envelope decoder fuzz target: any accepted blob must re-encode, and the
// re-encoded blob must decode to the same record and encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "synth/state/codec.h"

using namespace zendri_synth::state;

namespace {

template <typename Record, typename Decode, typename Encode>
void round_trip(std::span<const uint8_t> input, Decode decode, Encode encode) {
  static Record record, again;
  if (decode(input, record) != 0) return;
  std::vector<uint8_t> first, second;
  if (encode(record, first) != 0) std::abort();
  if (decode(first, again) != 0 || !(again == record)) std::abort();
  if (encode(again, second) != 0 || first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  round_trip<Patch>(input, decode_patch, encode_patch);
  round_trip<DeviceState>(input, decode_device, encode_device);
  // The same bytes with a matching length and CRC, so that mutations reach
  // the record parsers instead of stopping at the checksum.
  if (size >= kEnvelopeHeaderSize && size <= kMaxBlob) {
    std::vector<uint8_t> fixed(data, data + size);
    const uint32_t length = uint32_t(size - kEnvelopeHeaderSize);
    const uint32_t crc = crc32(std::span<const uint8_t>(fixed).subspan(kEnvelopeHeaderSize));
    for (int i = 0; i < 4; ++i) {
      fixed[12 + i] = uint8_t(length >> (8 * i));
      fixed[16 + i] = uint8_t(crc >> (8 * i));
    }
    round_trip<Patch>(fixed, decode_patch, encode_patch);
    round_trip<DeviceState>(fixed, decode_device, encode_device);
  }
  return 0;
}
