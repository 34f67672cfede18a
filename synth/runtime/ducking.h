// Sidechain ducking, the last stage of a block: a peak detector on the
// sidechain, a smooth-knee gain computer and a gain smoother with separate
// attack and recovery, applied in place to the finished output. `Stage`
// reads the five ducking parameters and cuts the block at the events and
// transport segments that change or reset the ducking. Audio thread only.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"
#include "synth/state/patch.h"

namespace zendri_synth::ducking {

struct ParameterEntry {
  const char* name;
  const char* unit;
  double minimum;
  double maximum;
  double default_value;
};

enum Setting : uint32_t { kAmount = 0, kRecovery = 1, kAttack = 2, kSensitivity = 3, kBypass = 4 };

extern const ParameterEntry parameters[5];

class Dsp {
 public:
  Dsp();

  uint32_t prepare(double sample_rate);
  uint32_t set(uint32_t index, double value);
  uint32_t process_channels(float* left, float* right, uint32_t stride, const float* side_left,
                            const float* side_right, uint64_t frames);
  // Detector restarted: block minimum 1, envelope 0, gain 1.
  void restart();

  double setting(uint32_t index) const { return settings_[index]; }
  double gain() const { return gain_; }
  double envelope() const { return envelope_; }
  double block_minimum() const { return block_minimum_; }
  uint64_t faults() const { return faults_; }
  double sample_rate() const { return sample_rate_; }

 private:
  void derive();

  double settings_[5];
  double sample_rate_ = 48000.0;
  double envelope_ = 0.0;
  double gain_ = 1.0;
  double block_minimum_ = 1.0;
  double rise_ = 0.0, fall_ = 0.0, attack_ = 0.0, recovery_ = 0.0, bypass_recovery_ = 0.0;
  double threshold_ = 0.0, knee_scale_ = 0.0, depth_ = 0.0;
  uint64_t faults_ = 0;
};

class Stage {
 public:
  explicit Stage(double sample_rate);

  void configure(const state::Patch& patch);
  void process(float* left, float* right, uint32_t frames, const float* side_left, const float* side_right,
               const ZS_Event* events, uint32_t event_count, const ZS_TransportSegment* segments,
               uint32_t segment_count);
  // An idle advance that keeps the settings.
  void idle();

  double minimum_gain() const { return minimum_; }
  bool input_present() const { return input_present_; }
  uint64_t faults() const { return dsp_.faults(); }
  const Dsp& dsp() const { return dsp_; }

 private:
  void run(float* left, float* right, const float* side_left, const float* side_right, uint32_t b, uint32_t d);

  Dsp dsp_;
  double minimum_ = 1.0;
  bool input_present_ = false;
};

}  // namespace zendri_synth::ducking
