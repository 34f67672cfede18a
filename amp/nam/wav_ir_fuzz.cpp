// Feeds arbitrary bytes to the WAV impulse-response reader as a file.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "amp/nam/wav_ir.h"
#include "tests/fuzz/scratch_file.h"

// A runtime_error is the reader's normal refusal and is swallowed. Another exception type leaves
// the function and ends the run, as does the trap when a loaded file has an impossible channel
// count or uneven channels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zendri::fuzz::ScratchFile file("amp_nam_wav_ir_fuzz", ".wav");
  file.write(data, size);
  const std::string& path = file.path();
  try {
    double rate = 0;
    int channels = 0;
    auto samples = nam::detail::load_wav_ir(path, rate, channels);
    if (channels < 1 || channels > 2 || samples.size() % static_cast<size_t>(channels) != 0) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
