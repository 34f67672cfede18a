// The fixed capture layout (one array of 23 LeakyReLU layers, 3 or 8
// channels, a 16-tap head) recognised in WaveNet configurations and run by
// dedicated models instead of the general WaveNet: plain fixed-shape
// reference models and the planar models that actually run.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/nam/dsp.h"
#include "amp/nam/model.h"

namespace nam {
namespace wavenet {
namespace a2_fast {

inline constexpr int kNumLayers = 23;
inline constexpr int kHeadTaps = 16;
inline constexpr std::array<int, kNumLayers> kKernelSizes = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6,  6, 6,
                                                             6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
inline constexpr std::array<int, kNumLayers> kDilations = {1, 3,   7,   17, 41, 101, 239, 1, 3,  7,   17, 41,
                                                           101, 239, 1, 13, 1,  3,  7,   17, 41, 101, 239};
// The spans (6331) plus the head's 16 taps.
inline constexpr int kPrewarmSamples = 6347;
inline constexpr float kNegativeSlope = 0.01f;

// The weight-stream length for a channel count.
constexpr int weight_count(int c) {
  int n = c;
  for (int k : kKernelSizes) n += c * c * k + c + c + c * c + c;
  return n + kHeadTaps * c + 2;
}

// What a capture-layout model of `channels` costs (ModelCost): its fixed
// weights, its rings (each at most three largest blocks and twice its span)
// and its block buffers.
ModelCost capture_layout_cost(int channels);
// True when the WaveNet configuration has the capture layout; then *channels
// (when given) receives its channel count. Members of the wrong kind raise
// the JSON library's type error.
bool is_a2_shape(const nlohmann::json& config, int* channels);
// Throws when the configuration fails the shape test.
std::unique_ptr<ModelConfig> create_a2_fast_config(const nlohmann::json& config, double sample_rate);
// The plain fixed-shape model for 3 or 8 channels.
std::unique_ptr<DSP> create_a2_fast_reference_model(int channels, std::vector<float> weights, double sample_rate);

// The planar models (3 and 8 channels); null for any other count, with the
// weights left unread.
std::unique_ptr<DSP> create_a2_planar_model(int channels, std::vector<float> weights, double sample_rate);

// The prepared state of the capture-layout models: with a zero input every
// history settles to one repeated frame, so the first prewarm processes
// silence and saves each history's last frame, and every later prewarm (or
// RestorePreparedState) only fills the histories with them.
class SnapshotPrewarmModel : public DSP {
 public:
  using DSP::DSP;
  void prewarm() override;
  bool RestorePreparedState() override;
  int GetPrewarmSamples() override { return kPrewarmSamples; }

 protected:
  virtual void save_prepared_frames() = 0;
  virtual void restore_prepared_frames() = 0;

 private:
  bool _prepared = false;
};

// The instruction sets the planar kernels are written for. Every path gives
// the same bits.
enum class PlanarPath { scalar, avx2, avx512 };
// The widest path this processor runs (decided once, at load).
PlanarPath best_planar_path();
bool planar_path_supported(PlanarPath path);
// One path, for tests and benchmarks.
std::unique_ptr<DSP> create_a2_planar_model_with(PlanarPath path, int channels, std::vector<float> weights,
                                                 double sample_rate);

}  // namespace a2_fast
}  // namespace wavenet
}  // namespace nam
