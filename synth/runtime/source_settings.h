// The flat record of the synth's sound sources (two oscillators, sub and
// noise) and the two flags that follow from the sound bank, with the storing
// of one parameter, the check of a whole record and the extraction from a
// patch. Plain values; nothing allocates, so the setter runs on the audio thread.
#pragma once

#include <cstdint>

#include "synth/state/patch.h"

namespace zendri_synth {

struct OscillatorSettings {
  uint8_t enabled = 1;
  uint32_t mode = 1;        // 0 sine, 1 table
  uint32_t phase_mode = 0;  // 0 reset, 1 seeded, 2 free
  double position = 0.0;    // shape position 0..3
  double coarse = 0.0;      // semitones, whole
  double fine = 0.0;        // cents
  double level = 0.0;       // dB
  double phase = 0.0;       // start phase, turns
  uint32_t unison = 1;
  double spread = 0.0;      // cents
  double width = 0.0;       // 0..1
  friend bool operator==(const OscillatorSettings&, const OscillatorSettings&) = default;
};

struct SourceSettings {
  OscillatorSettings oscillators[2] = {OscillatorSettings{},
                                       OscillatorSettings{0, 1, 0, 1.0, 0.0, 0.0, -6.0, 0.0, 1, 0.0, 0.0}};
  uint8_t sub_enabled = 0;
  uint8_t noise_enabled = 0;
  uint8_t shaped = 0;  // kick and driven sounds read the shaped tables
  uint8_t kick = 0;    // kick sounds run the pitch sweep
  double sub_level = -12.0;
  double sub_octave = -1.0;
  double noise_level = -18.0;
  friend bool operator==(const SourceSettings&, const SourceSettings&) = default;
};

// 0 stored; 2 value refused; 7 a valid parameter that is not a source
// parameter. Nothing is written unless the answer is 0.
uint32_t set_source_parameter(SourceSettings& settings, unsigned id, double value);
// The value a source parameter (oscillators, sub, noise) has in `settings`;
// false for any other id.
bool source_parameter_value(const SourceSettings& settings, unsigned id, double& value);
// 0 when every source field is valid, else 2.
uint32_t validate_sources(const SourceSettings& settings);
// Fills `settings` from a patch; written only on success.
uint32_t extract_sources(const state::Patch& patch, SourceSettings& settings);

}  // namespace zendri_synth
