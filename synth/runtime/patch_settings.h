// Flat settings records that a core is prepared from, one per area (voice,
// envelopes, filter, modulation, LFOs), with their extraction from a patch,
// their checks, and the live update of the LFO settings. Status codes are the
// runtime family's: 0, 2 for a refused value, 7 for an id a setter does not
// own, and any status of state::validate_patch from an extraction.
#pragma once

#include <cstdint>
#include <string_view>

#include "synth/state/patch.h"

namespace zendri_synth {

// The sound bank families and revisions that change how a patch plays.
struct BankTraits {
  enum Family : uint8_t { kPlain = 0, kKick = 1, kDriven = 2 };
  Family family = kPlain;
  uint8_t revision = 0;  // 1..3, 0 for an id that is none of the nine banks
};
// Exact, whole-string comparison against the nine bank ids.
BankTraits bank_traits(std::string_view bank);
BankTraits bank_traits(const state::Patch& patch);

struct VoiceSettings {
  uint32_t mode = 0;  // 0 poly, 1 mono, 2 legato
  double glide_ms = 0.0;
  bool output_stage = false;  // revision 2 and 3 banks
  float output_gain = 1.0f;   // 4 for revision 3 banks
};

struct EnvelopeSettings {  // times in milliseconds
  double amp_attack = 5.0;
  double amp_decay = 200.0;
  double amp_sustain = 0.7;
  double amp_release = 250.0;
  double env_attack = 10.0;
  double env_decay = 200.0;
  double env_sustain = 0.0;
  double env_release = 250.0;
  double velocity = 1.0;
  bool env_routed = false;  // an enabled, non-zero route reads the note envelope
};

struct FilterSettings {
  bool enabled = true;
  uint32_t mode = 0;  // 0 low-pass, 1 band-pass, 2 high-pass
  double cutoff = 6000.0;
  double resonance = 0.7071067811865476;
  double key_tracking = 0.0;
  double env_amount = 0.0;  // last enabled note-envelope route to the cutoff
  friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

struct ModulationSettings {
  state::Route routes[state::kMaxRoutes];
  uint32_t route_count = 0;
  double macros[4] = {};
  char labels[4][state::kLabelWidth] = {};
  double pan = 0.0;
  double level = -12.0;
};

struct LfoSettings {
  bool enabled = true;
  uint32_t shape = 0;  // sine, triangle, saw, square, sample and hold
  double rate = 2.0;
  double amount = 0.0;
  bool sync = false;
  uint32_t division = 2;
  bool restart = true;
  bool routed = false;  // an enabled, non-zero route reads this LFO
  friend bool operator==(const LfoSettings&, const LfoSettings&) = default;
};

struct LfosSettings {
  LfoSettings lfo[2] = {LfoSettings{}, LfoSettings{false, 0, 0.5, 0.0, false, 2, true, false}};
  double tempo = 120.0;  // audition tempo when the transport has no beat
  friend bool operator==(const LfosSettings&, const LfosSettings&) = default;
};

uint32_t extract_voice_settings(const state::Patch& patch, VoiceSettings& out);
uint32_t extract_envelopes(const state::Patch& patch, EnvelopeSettings& out);
uint32_t extract_filter(const state::Patch& patch, FilterSettings& out);
uint32_t extract_modulation(const state::Patch& patch, ModulationSettings& out);
uint32_t extract_lfos(const state::Patch& patch, LfosSettings& out);

uint32_t validate_envelopes(const EnvelopeSettings& settings);
uint32_t validate_filter(const FilterSettings& settings);
uint32_t validate_modulation(const ModulationSettings& settings);
uint32_t validate_lfos(const LfosSettings& settings);

// Applies one LFO parameter (1536..1542, 1552..1558) or the audition tempo (2053).
uint32_t set_lfo_parameter(LfosSettings& settings, uint32_t id, double value);

// The value an LFO parameter (1536..1542, 1552..1558) has in `settings`;
// false for any other id.
bool lfo_parameter_value(const LfosSettings& settings, uint32_t id, double& value);

// Shared by the settings code: the parameter table's check of one value.
inline bool parameter_valid(uint32_t id, double value) { return zs_v1_validate_parameter(id, value) == 0; }

}  // namespace zendri_synth
