#include "amp/nam/slimmable_wavenet.h"

#include <stdexcept>

namespace nam {
namespace slimmable_wavenet {

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float>, double) {
  throw std::runtime_error("SlimmableWavenet: not available");
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate) {
  return std::make_unique<SlimmableWavenetConfig>(config, expected_sample_rate);
}

}  // namespace slimmable_wavenet
}  // namespace nam
