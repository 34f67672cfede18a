// Feeds arbitrary bytes to the WAV impulse-response reader as a file.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "amp/nam/wav_ir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/amp_nam_wav_ir_fuzz_" + std::to_string(getpid()) + ".wav";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    double rate = 0;
    int channels = 0;
    auto samples = nam::detail::load_wav_ir(path, rate, channels);
    if (channels < 1 || channels > 2 || samples.size() % static_cast<size_t>(channels) != 0) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
