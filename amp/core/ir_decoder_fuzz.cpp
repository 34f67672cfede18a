// Impulse-response files come from users: the decoder must refuse any byte
// sequence with a code, never crash, read out of bounds or run away.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "amp/core/impulse_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const zendri::amp::ir_detail::PreparedIr ir = zendri::amp::ir_detail::inspect(bytes);
    if (ir.prepared_frames != ir.samples[0].size()) __builtin_trap();
  } catch (const zendri::amp::ir_detail::Error&) {
  }
  try {
    const zendri::amp::ir_detail::PreparedIr ir = zendri::amp::ir_detail::prepare(bytes, 44100);
    if (ir.prepared_frames > zendri::amp::ir_detail::kMaxPreparedFrames) __builtin_trap();
  } catch (const zendri::amp::ir_detail::Error&) {
  }
  return 0;
}
