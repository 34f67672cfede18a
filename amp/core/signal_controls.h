// Gain, noise gate and tone stack of one amp slot. Every control moves on a
// linear ramp, so no parameter change ever steps. Audio thread only, one
// call per frame, no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "amp/core/parameters.h"

namespace zendri::amp::dsp_detail {

class SignalControls {
 public:
  enum Ramp : std::uint32_t {
    input = 0,
    calibration,
    output,
    normalization,
    gate_enable,
    gate_threshold,
    gate_attack,
    gate_release,
    bass,
    mid,
    treble,
    ramp_count
  };

  void prepare(std::uint32_t rate, const ParameterValues& values);
  float mapped(std::uint32_t ramp) const;
  void target(std::uint32_t ramp, std::uint32_t frames);
  void adopt(const ParameterValues& values);
  void change(std::uint32_t id, float value);

  float pre(float x);
  float tone(float x, std::uint32_t channel, double bass_gain, double mid_gain, double treble_gain);
  void post_tone(float& left, float& right);
  void post_gain(float& left, float& right);
  // `frames` interleaved pairs, as one call per frame.
  void post_tone(float* pairs, std::uint32_t frames);
  void post_gain(float* pairs, std::uint32_t frames);
  void post(float& left, float& right);

  const ParameterValues& values() const { return values_; }
  float effective_gate_gain() const { return effective_gate_; }
  float gate_gain() const { return gate_gain_; }
  bool gate_open() const { return open_; }
  std::uint32_t hold_frames() const { return hold_length_; }

 private:
  void jump_all();

  ParameterValues values_{};
  std::array<LinearRamp, ramp_count> ramps_{};
  std::array<std::array<double, 4>, 2> tone_state_{};
  std::uint32_t long_ramp_ = 0;   // 20 ms
  std::uint32_t short_ramp_ = 0;  // 10 ms
  std::uint32_t hold_length_ = 0;
  std::uint32_t hold_ = 0;
  std::uint32_t rate_ = 0;
  double low_g_ = 0.0, low_a_ = 0.0, high_g_ = 0.0, high_a_ = 0.0;
  double band_b0_ = 0.0, band_a1_ = 0.0, band_a2_ = 0.0;
  float envelope_ = 0.0f;
  float decay_ = 0.0f;
  float gate_gain_ = 0.0f;
  float effective_gate_ = 1.0f;
  bool open_ = false;
};

}  // namespace zendri::amp::dsp_detail
