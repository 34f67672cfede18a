// The synth's room effect: the dry signal mixed with the plate's wet output,
// with 20 ms parameter ramps on the core's sample clock, a wet fade that
// puts the plate to sleep once its tail has died away (an idle reverb costs
// nothing), recovery from non-finite samples, and at a 96 kHz core rate a
// two-times decimator and interpolator so that the plate runs at 48 kHz.
// Audio thread only; nothing allocates after construction.
#pragma once

#include <cstdint>
#include <memory>

#include "synth/runtime/parameter_ramp.h"
#include "synth/runtime/plate.h"
#include "synth/state/patch.h"

namespace zendri_synth::dsp::effects {

class Reverb {
 public:
  enum Control : unsigned { kAmount = 0, kDecay = 1, kTone = 2, kPredelay = 3 };
  static constexpr uint32_t kFirstParameter = 1792;  // reverb.amount .. reverb.predelay
  static constexpr uint32_t kLatency96k = 126;

  explicit Reverb(double sample_rate);

  void reset(uint64_t seed);
  void configure(const state::Patch& patch);
  // Ramps parameter 1792..1795 toward `value` from sample time t over
  // `fade_frames`; false for any other id.
  bool change(uint32_t parameter_id, double value, uint64_t t);
  // In place; g is the output level the voices already carry, `input` the
  // core's topology fade (null: 1).
  void process(float* left, float* right, uint32_t frames, uint64_t time, float g,
               const ParameterRamp* input = nullptr);

  bool active() const { return active_; }
  bool asleep() const { return asleep_; }
  bool resampling() const { return resampling_; }
  double amount_target() const { return ramps_[kAmount].target; }
  uint32_t quiet_frames() const { return quiet_frames_; }
  uint32_t tail_limit() const { return tail_limit_; }
  uint32_t faults() const { return faults_; }
  uint32_t seed() const { return seed_; }
  uint32_t fade_frames() const { return fade_frames_; }
  double internal_rate() const { return internal_rate_; }
  const Plate& plate() const { return *plate_; }
  const ParameterRamp& ramp(Control c) const { return ramps_[c]; }

 private:
  void sleep();
  void restart();
  void fault();
  void clear_histories();
  // The wet pair of one core frame through the 96 kHz path.
  void resampled(float in_left, float in_right, float& out_left, float& out_right, double decay, double tone,
                 double predelay);

  std::unique_ptr<Plate> plate_;
  double internal_rate_;
  bool resampling_;
  ParameterRamp ramps_[4];
  ParameterRamp fade_{1.0, 1.0, 0, 0};
  uint32_t fade_frames_, silence_frames_, tail_limit_, quiet_hold_;
  uint32_t quiet_frames_ = 0, silent_frames_ = 0;
  bool active_ = false, asleep_ = false;
  uint32_t seed_ = 0;
  uint32_t faults_ = 0;
  uint32_t phase_ = 0;
  float input_history_[2][128] = {};
  float output_history_[2][64] = {};
  uint32_t input_write_ = 0, output_write_ = 0;
};

}  // namespace zendri_synth::dsp::effects
