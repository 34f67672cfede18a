// The WaveNet configuration reader: turns a model file's "config" object
// into the settings records, and builds the model from the weights. The
// "WaveNet" registry entry routes channel-slimmable configurations to their
// own builder.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/nam/dsp.h"
#include "amp/nam/model.h"
#include "amp/nam/wavenet_params.h"

namespace nam {
namespace wavenet {

class WaveNetConfig : public ModelConfig {
 public:
  WaveNetConfig() = default;
  WaveNetConfig(WaveNetConfig&&) = default;
  WaveNetConfig& operator=(WaveNetConfig&&) = default;
  ~WaveNetConfig() override = default;
  // Takes the condition model and the head settings out of the record: one
  // configuration yields one model.
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

  int in_channels = 1;
  std::vector<LayerArrayParams> layer_array_params;
  float head_scale = 0.0f;
  bool with_head = false;
  std::optional<HeadParams> head_params;
  std::unique_ptr<DSP> condition_dsp;
};

// Reads and checks a configuration; never changes the caller's JSON.
WaveNetConfig parse_config_json(const nlohmann::json& config, double expected_sample_rate);
// The registry entry.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace wavenet
}  // namespace nam
