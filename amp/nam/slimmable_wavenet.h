// A WaveNet whose width can be reduced at run time: it keeps the full
// settings and weights and runs a WaveNet cut out of them with fewer channels
// per layer array. A narrower (or wider) model is built on the thread that
// asks for it and handed to the processing thread through one atomically
// exchanged slot, which process() empties at the start of its next block.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/nam/container.h"
#include "amp/nam/dsp.h"
#include "amp/nam/model.h"
#include "amp/nam/wavenet_params.h"

namespace nam {
namespace slimmable_wavenet {

class SlimmableWavenet : public DSP, public SlimmableModel {
 public:
  // A built WaveNet and its channel counts, one per layer array.
  struct StagedSlimModel {
    std::unique_ptr<DSP> model;
    std::vector<int> channels;
    StagedSlimModel* next_retired = nullptr;
  };

  SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels, float head_scale,
                   bool with_head, nlohmann::json condition_dsp_config, std::vector<float> weights,
                   double expected_sample_rate);
  ~SlimmableWavenet() override;

  void prewarm() override;
  // Takes over a model staged since the last block; allocates nothing.
  void process(float** input, float** output, int num_frames) override;
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetPrewarmOnReset(bool prewarm_on_reset) override;

  // Any thread but the processing one. Refuses a size that is not finite;
  // a width that cannot be cut throws and leaves the model as it was.
  void SetSlimmableSize(double size) override;
  std::vector<double> GetSlimmableSizeBreakpoints() const override;

  std::vector<int> _get_channels_for_slimmable_size(double size) const;
  std::unique_ptr<DSP> _create_wavenet_for_channels(const std::vector<int>& channels) const;
  // The channel counts of the model that processes blocks now.
  std::vector<int> GetCurrentChannels() const;

 private:
  void _rebuild_model(const std::vector<int>& channels);
  void _stage_rebuild_model(const std::vector<int>& channels);
  StagedSlimModel* _pending_load_acquire() const;
  void _pending_store_release(std::unique_ptr<StagedSlimModel> staged);
  StagedSlimModel* _pending_exchange_take_acq_rel();
  void _pending_clear_release();
  void _free_retired();

  std::vector<wavenet::LayerArrayParams> _layer_array_params;
  std::vector<std::vector<int>> _per_array_allowed_channels;
  int _in_channels_full;
  float _head_scale;
  bool _with_head;
  nlohmann::json _condition_dsp_config;
  std::vector<float> _weights;
  // Records are owned through these atomics and freed only by threads
  // holding the staging mutex, so a record such a thread loads stays valid
  // for its call; process() only moves them.
  //
  // The model in use with its channel counts; process() replaces it at a
  // take-over.
  std::atomic<StagedSlimModel*> _current{nullptr};
  // The staging slot; empty when nothing waits.
  std::atomic<StagedSlimModel*> _pending{nullptr};
  // Records a take-over replaced, pushed by process() (lock-free, no
  // allocation) and freed by the next staging call or the destructor.
  std::atomic<StagedSlimModel*> _retired{nullptr};
  // Serialises the threads that build and reset models; never taken by process().
  mutable std::mutex _staging_mutex;
  int _reset_max_buffer_size = 0;
  double _reset_sample_rate = 0.0;
};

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
