// The state document of one amp slot playing a model and a cabinet from a
// project folder (models/..., irs/...), cabinet on, every other value at its
// default, shared by the amp runtime benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "amp/core/amp_runtime.h"

namespace bench {

inline zendri::amp::StateDocument slot_document(const std::vector<std::uint8_t>& model, const std::string& model_path,
                                                const std::vector<std::uint8_t>& ir, const std::string& ir_path,
                                                std::uint32_t ir_channels, std::uint32_t ir_frames,
                                                std::uint32_t rate) {
  using namespace zendri::amp;
  StateDocument d;
  d.state = new_instance(InstanceId{1}, 1);
  d.state.model = {};
  d.state.model.location = 2;
  d.state.model.sha256 = sha256(model);
  d.state.model.bytes = model.size();
  d.state.model.sample_rate = rate;
  d.state.model.channels = 1;
  d.state.model.name = "Amp";
  d.state.model.path = model_path;
  d.state.model.format = "NAM";
  d.state.model.copy_rights = 2;
  d.state.ir = d.state.model;
  d.state.ir.sha256 = sha256(ir);
  d.state.ir.bytes = ir.size();
  d.state.ir.channels = ir_channels;
  d.state.ir.frames = ir_frames;
  d.state.ir.name = "Cab";
  d.state.ir.path = ir_path;
  d.state.ir.format = "WAV IR";
  d.state.cabinet_origin = 2;
  d.state.values[10] = 1.0f;  // cabinet on
  return d;
}

}  // namespace bench
