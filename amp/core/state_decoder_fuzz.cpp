// Feeds arbitrary bytes to the device-state decoder, as given and once more
// with the length field and SHA-256 trailer repaired, so that mutations reach
// the payload parser instead of stopping at the digest. Whatever decodes
// must encode again, and an encoded current state must decode to the same
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "amp/core/state.h"

using namespace zendri::amp;

namespace {

void check(std::span<const std::uint8_t> bytes) {
  StateDocument document;
  const StateStatus status = decode_state(bytes, document);
  if (status != StateStatus::ok && status != StateStatus::future) return;

  std::vector<std::uint8_t> encoded;
  if (encode_state(document, encoded) != status) std::abort();
  if (status == StateStatus::future) {
    if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) std::abort();
    return;
  }
  StateDocument round;
  // NaN never passes validation, so float equality is a fair test here.
  if (decode_state(encoded, round) != StateStatus::ok || !(round == document)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::span(data, size));
  if (size < 48 || size > kMaxCurrentStateBytes) return 0;
  std::vector<std::uint8_t> repaired(data, data + size);
  const std::size_t payload = size - 48;
  for (int k = 0; k < 4; ++k) repaired[12 + k] = static_cast<std::uint8_t>(payload >> (8 * k));
  const Digest digest = sha256(std::span(repaired).first(size - 32));
  std::memcpy(repaired.data() + size - 32, digest.data(), 32);
  check(repaired);
  return 0;
}
