// Feeds arbitrary bytes to the model-file reader and the factory. With no
// architecture registered in this program, a file that passes every check
// ends at the registry's refusal.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

#include "amp/nam/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/amp_nam_model_file_fuzz_" + std::to_string(getpid()) + ".nam";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    nam::dspData record;
    auto model = nam::get_dsp(std::filesystem::path(path), record, {});
  } catch (const std::exception&) {
  }
  return 0;
}
