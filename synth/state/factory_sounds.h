// The synth's built-in sounds: the initial sound (index 0) and the 64 factory
// sounds, each built from the factory base by the rules of build_sound.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "synth/state/patch.h"

namespace zendri_synth::presets {

struct Setting {
  uint32_t id;
  double value;
};

struct FactorySound {
  const char* id;
  const char* name;
  const char* category;
  const char* description;
  std::span<const Setting> settings;      // applied in order over the factory base
  std::span<const state::Route> routes;   // replace a base route of the same source and target, else appended
  std::span<const state::Step> pattern;   // 0 or 16 steps
  const char* bank;                       // level 1; lifted when the sound is built
};

inline constexpr unsigned kFactoryCount = 64;
inline constexpr unsigned kBuiltInCount = kFactoryCount + 1;
extern const FactorySound sounds[kFactoryCount];

// Built-in sound `index` (0..64). Throws std::runtime_error when the factory
// data breaks a build rule.
state::Patch build_sound(unsigned index);

// The bank id of the same family at the current level (3); any other text
// becomes the plain bank at the current level.
std::string lift_bank(std::string_view bank);

// The factory record with exactly this id, or nullptr.
const FactorySound* find_sound(std::string_view id);

}  // namespace zendri_synth::presets
