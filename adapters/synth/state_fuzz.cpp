// Plug-in state records come from hosts' project files: the wrapper check,
// the sound decoder and the runtime's loader take any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "adapters/synth/processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zendri_synth::formats::Processor* processor = new zendri_synth::formats::Processor();
  const std::span<const uint8_t> bytes(data, size);
  std::span<const uint8_t> sound;
  bool bypass = false;
  if (zendri_synth::formats::unwrap_state(bytes, sound, bypass)) {
    zendri_synth::state::Patch patch{};
    zendri_synth::state::decode_patch(sound, patch);
  }
  processor->load(bytes);
  return 0;
}
