/*
 * Lists the built-in and personal sounds, turns a bank index or a file into a sound blob, and
 * hands such a blob to a processor. Both blob readers work in a local buffer of the largest
 * allowed size and move it into the caller's vector only on success, so a refusal changes nothing
 * but the error text. Loading into the processor is a separate step, so fetching a blob leaves the
 * playing sound alone.
 */
#include "adapters/synth/presets.h"

#include <cstring>
#include <system_error>

#include "synth/state/presets_api.h"

namespace zendri_synth::formats::presets {

const std::vector<zendri_synth::ui::Sound>& factory() { return zendri_synth::ui::factory_sounds(); }

std::filesystem::path folder() { return user_sounds_directory(); }

Personal personal(const std::filesystem::path& where) {
  Personal result;
  result.folder = where;
  std::error_code error;
  if (where.empty() || !std::filesystem::is_directory(where, error)) return result;
  result.available = true;
  zendri_synth::ui::Catalog catalog(where.c_str());
  const std::size_t builtin = factory().size();
  const auto& sounds = catalog.sounds();
  // The catalog lists the built-in sounds first, so with 65 of them the personal ones start at
  // index 65.
  if (sounds.size() > builtin) result.sounds.assign(sounds.begin() + static_cast<std::ptrdiff_t>(builtin), sounds.end());
  for (const auto& [path, text] : catalog.problems()) result.problems.emplace_back(path, text);
  return result;
}

bool factory_patch(uint32_t index, std::vector<uint8_t>& blob, std::string& error) {
  std::vector<uint8_t> buffer(kMaxSoundBytes);
  size_t size = 0;
  if (index >= zs_presets_count() || zs_presets_factory(index, buffer.data(), buffer.size(), &size) != 0) {
    error = "Select an available sound.";
    return false;
  }
  buffer.resize(size);
  blob = std::move(buffer);
  return true;
}

bool file_patch(const std::filesystem::path& path, std::vector<uint8_t>& blob, std::string& error,
                const char* expected_id) {
  if (path.empty()) {
    error = "Choose a sound file.";
    return false;
  }
  std::vector<uint8_t> buffer(kMaxSoundBytes);
  size_t size = 0;
  const int status = zs_presets_read(path.c_str(), buffer.data(), buffer.size(), &size);
  if (status != 0) {
    error = status == 4    ? "The sound file is too large."
            : status == 10 ? "The sound file is missing or cannot be read."
                           : "This sound is damaged or unsupported.";
    return false;
  }
  // A caller that picked from a listing passes the id it saw there, which catches a file rewritten
  // under the same path since. Null skips the check.
  if (expected_id != nullptr) {
    ZS_PresetInfo info{};
    if (zs_presets_inspect(buffer.data(), size, &info) != 0 ||
        std::strncmp(info.id, expected_id, sizeof info.id) != 0) {
      error = "This file changed. Refresh the sound list before loading it.";
      return false;
    }
  }
  buffer.resize(size);
  blob = std::move(buffer);
  return true;
}

bool apply(Processor& processor, std::span<const uint8_t> blob, std::string& error) {
  unsigned status = 0;
  if (processor.load_patch(blob, nullptr, &status)) return true;
  switch (status) {
    case ZS_STATUS_WRONG_STATE: error = "The operation could not complete. Your sound has been kept."; break;
    case ZS_STATUS_BUSY: error = "Wait for the current sound change to finish."; break;
    case ZS_STATUS_OUT_OF_MEMORY: error = "Not enough memory to change the sound."; break;
    // The codes for a blob that does not decode arrive here too, since load_patch passes them on
    // in status.
    default: error = "This sound is damaged or unsupported.";
  }
  return false;
}

}  // namespace zendri_synth::formats::presets
