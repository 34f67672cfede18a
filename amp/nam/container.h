// Models made of complete models: a chain run one after the other, and a
// container of several sizes of one capture, of which the host picks one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/nam/dsp.h"
#include "amp/nam/model.h"

namespace nam {

// A model whose size (and cost) the host can choose between 0 and 1.
class SlimmableModel {
 public:
  virtual ~SlimmableModel() = default;
  virtual void SetSlimmableSize(double size) = 0;
  virtual std::vector<double> GetSlimmableSizeBreakpoints() const = 0;
};

namespace detail {
// The configuration of a model made of models: its JSON, kept as given and
// read when the model is created.
class NestedModelConfig : public ModelConfig {
 public:
  explicit NestedModelConfig(nlohmann::json config) : _config(std::move(config)) {}

 protected:
  nlohmann::json _config;
};
}  // namespace detail

namespace sequential {

class SequentialModel : public DSP {
 public:
  SequentialModel(std::vector<std::unique_ptr<DSP>> models, double expected_sample_rate);

  void process(float** input, float** output, int num_frames) override;
  int GetPrewarmSamples() override;
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetPrewarmOnReset(bool prewarm_on_reset) override;
  void SetMaxBufferSize(int max_buffer_size) override;

  std::vector<std::unique_ptr<DSP>> models;

 private:
  // Per child but the last: one array per output channel, and pointers to them.
  std::vector<std::vector<std::vector<float>>> _intermediate;
  std::vector<std::vector<float*>> _intermediate_ptrs;
};

class SequentialConfig : public detail::NestedModelConfig {
 public:
  using NestedModelConfig::NestedModelConfig;
  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

}  // namespace sequential

namespace container {

struct Submodel {
  double max_value = 0.0;
  std::unique_ptr<DSP> model;
};

// Runs one of its submodels, one input and one output channel each.
//
// Switching: SetSlimmableSize (any thread) resets the chosen submodel and
// then publishes it; the processing thread adopts the published submodel at
// the start of its next block, so a block always finishes on the submodel it
// began with. A submodel is reset only while no block runs on it: a switch
// back to a submodel whose last block is still running waits for that block.
class ContainerModel : public DSP, public SlimmableModel {
 public:
  ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate);

  void prewarm() override;
  void process(float** input, float** output, int num_frames) override;
  int GetPrewarmSamples() override;
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetPrewarmOnReset(bool prewarm_on_reset) override;

  void SetSlimmableSize(double size) override;
  std::vector<double> GetSlimmableSizeBreakpoints() const override;
  std::size_t _get_index_for_slimmable_size(double size) const;
  // The submodel that the next block runs.
  std::size_t GetActiveIndex() const { return static_cast<std::size_t>(_active_index.load(std::memory_order_acquire)); }
  const std::vector<Submodel>& GetSubmodels() const { return submodels; }

 private:
  std::vector<Submodel> submodels;
  std::atomic<int64_t> _active_index{0};
  // The submodel a block is running on, -1 between blocks.
  std::atomic<int64_t> _running_index{-1};
  std::mutex _mutex;

  // Claims the published submodel for one call of the processing thread.
  int64_t _enter();
  void _leave();
};

class ContainerConfig : public detail::NestedModelConfig {
 public:
  using NestedModelConfig::NestedModelConfig;
  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

}  // namespace container
}  // namespace nam
