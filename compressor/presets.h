// Compressor presets: the 24 built-in sounds, ".zcmp" preset files (one ZCMP
// container each, written atomically) and the user's personal preset folder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/state.h"

namespace zendri::compressor {

struct FactoryPreset {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::string_view description;
  SoundState sound;
};

struct PersonalPreset {
  std::string name;
  std::string path;
};

inline constexpr std::size_t kFactoryPresetCount = 24;
inline constexpr std::size_t kMaxPersonalPresets = 256;

// 0 read; 1 bad path, unreadable or not a sound; 2 written by a newer
// version; 4 larger than 65536 bytes or out of memory. `sound` changes only on 0.
int read_sound_file(std::string_view path, SoundState& sound) noexcept;
// 0 written (atomically: the target is the old file or the whole new one); 1 failed.
int write_sound_file(std::string_view path, const SoundState& sound) noexcept;

std::span<const FactoryPreset> factory_presets();

// Empty when no user folder can be named; never created here.
std::string personal_preset_folder();
// Valid preset files below that folder, sorted by path, at most 256.
std::vector<PersonalPreset> personal_presets() noexcept;

}  // namespace zendri::compressor
