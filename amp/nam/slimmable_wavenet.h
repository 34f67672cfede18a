// The channel-slimmable WaveNet's configuration, as the WaveNet registry
// entry hands it on. The slimmable model itself is not available yet: its
// configuration records the description, and building a model from it fails
// with "SlimmableWavenet: not available".
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/nam/dsp.h"
#include "amp/nam/model.h"

namespace nam {
namespace slimmable_wavenet {

class SlimmableWavenetConfig : public ModelConfig {
 public:
  SlimmableWavenetConfig(nlohmann::json config, double expected_sample_rate)
      : _config(std::move(config)), _expected_sample_rate(expected_sample_rate) {}
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

  nlohmann::json _config;
  double _expected_sample_rate;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace slimmable_wavenet
}  // namespace nam
