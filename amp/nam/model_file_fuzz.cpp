// Feeds arbitrary bytes to the model-file reader and the factory, with every
// architecture of the library registered; a model that loads is reset and
// runs two blocks (an odd one, then a full one).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include "amp/nam/model.h"
#include "tests/fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zendri::fuzz::ScratchFile file("amp_nam_model_file_fuzz", ".nam");
  file.write(data, size);
  const std::string& path = file.path();
  try {
    nam::dspData record;
    nam::DspLoadOptions options;
    options.prewarm_on_reset = false;
    auto model = nam::get_dsp(std::filesystem::path(path), record, options);
    if (!model) return 0;
    // The loaded model gets the thread's default back; a hostile receptive
    // field would make every reset prewarm for minutes.
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, 64);
    std::vector<std::vector<float>> in(model->NumInputChannels(), std::vector<float>(64, 0.5f));
    std::vector<std::vector<float>> out(model->NumOutputChannels(), std::vector<float>(64, 0.0f));
    std::vector<float*> ip, op;
    for (auto& c : in) ip.push_back(c.data());
    for (auto& c : out) op.push_back(c.data());
    model->process(ip.data(), op.data(), 33);
    model->process(ip.data(), op.data(), 64);
  } catch (const std::exception&) {
  }
  return 0;
}
