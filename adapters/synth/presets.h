// Sounds for the synth plug-in: the built-in bank, the personal sounds folder
// and the loading of a sound blob into the runtime host, with the texts shown
// when a sound cannot be used. Host threads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters/synth/processor.h"
#include "synth/editor/catalog.h"

namespace zendri_synth::formats::presets {

struct Personal {
  std::filesystem::path folder;
  bool available = false;
  std::vector<zendri_synth::ui::Sound> sounds;
  std::vector<std::pair<std::filesystem::path, std::string>> problems;
};

const std::vector<zendri_synth::ui::Sound>& factory();
std::filesystem::path folder();
Personal personal(const std::filesystem::path& folder);
bool factory_patch(uint32_t index, std::vector<uint8_t>& blob, std::string& error);
bool file_patch(const std::filesystem::path& path, std::vector<uint8_t>& blob, std::string& error,
                const char* expected_id);
bool apply(Processor& processor, std::span<const uint8_t> blob, std::string& error);

}  // namespace zendri_synth::formats::presets
