// A core's ready-to-render filter: the patch's filter settings with their
// normalized positions, one-hot mode weights and the shared coefficient
// tables for the core's rate. Voices read it while rendering and glide their
// own copies of the positions to it over `glide_frames`.
#pragma once

#include <cstdint>

#include "synth/runtime/patch_settings.h"
#include "synth/runtime/resources.h"

namespace zendri_synth::dsp {

struct PreparedFilter {
  enum Weight { kLowPass = 0, kBandPass = 1, kHighPass = 2, kBypass = 3 };

  FilterSettings settings;
  const double* warp_table = nullptr;     // 2049 pre-warped cutoffs for the rate
  const double* damping_table = nullptr;  // 513 values of 1/Q
  float cutoff_position = 0.0f;           // 0 at 20 Hz, 1 at 20 kHz
  float resonance_position = 0.0f;        // 0 at Q 0.5, 1 at Q 10
  float key_tracking = 0.0f;
  float weights[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  uint32_t glide_frames = 0;  // 5 ms
  double sample_rate = 0.0;

  PreparedFilter() = default;
  PreparedFilter(const FilterSettings& filter, const ControlTables& tables, double rate);

  // Applies one filter parameter (1024..1028): 0, 2 for a refused value,
  // 7 for any other parameter (nothing changes).
  uint32_t parameter(uint32_t id, double value);

 private:
  void derive();
};

}  // namespace zendri_synth::dsp
