// Decodes arbitrary bytes as a sound container, once as given and once with
// the payload length and check value made to match so that the record
// parser is reached. Whatever decodes must encode back to bytes that decode
// to the same sound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compressor/state.h"

namespace {

using namespace zendri::compressor;

void check(std::span<const std::uint8_t> bytes) {
  SoundState sound;
  if (decode_state(bytes, sound) != 0) return;
  const EncodedState encoded = encode_state(sound);
  if (!encoded.ok()) std::abort();
  SoundState again;
  if (decode_state(encoded.bytes, again) != 0) std::abort();
  if (std::memcmp(&again.values, &sound.values, sizeof sound.values) != 0 ||
      std::memcmp(&again.lookahead_ms, &sound.lookahead_ms, sizeof(double)) != 0 ||
      again.extensions != sound.extensions)
    std::abort();
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check({data, size});
  if (size < kStateHeaderBytes || size > kStateMaxBytes) return 0;
  std::vector<std::uint8_t> sealed(data, data + size);
  put_u32(&sealed[16], static_cast<std::uint32_t>(size - kStateHeaderBytes));
  put_u32(&sealed[20], fnv1a32(std::span(sealed).subspan(kStateHeaderBytes)));
  check(sealed);
  return 0;
}
