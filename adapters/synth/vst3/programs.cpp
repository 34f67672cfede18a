/*
 * Turns the host's normalized list value into a sound and back: an index counts the built-in
 * sounds first, then the personal ones, and maps to index / (size - 1). read fills the list and
 * has to run before a lookup can find a sound. name, find and select reach sounds through entry,
 * and a successful select stores the loaded sound's value for current.
 */
#include "adapters/synth/vst3/programs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "adapters/synth/presets.h"
#include "platform/vst3/strings.h"

namespace zendri_synth::formats::vst3 {

using namespace Steinberg;

// If the built-in sounds cannot be had the whole list stays empty, while a failure among the
// personal ones leaves the built-in ones usable.
void Programs::read() {
  personal_.clear();
  current_ = 0.0;
  factory_count_ = 0;
  try {
    factory_count_ = static_cast<uint32_t>(presets::factory().size());
  } catch (...) {
    return;
  }
  try {
    personal_ = presets::personal(presets::folder()).sounds;
  } catch (...) {
    personal_.clear();
  }
}

double Programs::normalized(int64_t index) const {
  const int64_t n = size();
  // A single sound would divide by zero. With five sounds, index 2 gives 2 / 4 = 0.5.
  if (n < 2) return 0.0;
  return static_cast<double>(std::clamp<int64_t>(index, 0, n - 1)) / static_cast<double>(n - 1);
}

int64_t Programs::plain(double value) const {
  const int64_t n = size();
  // clamp passes NaN through, and casting NaN to an integer is undefined, so it becomes 0 first.
  const double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  return n == 0 ? 0 : static_cast<int64_t>(std::round(v * static_cast<double>(n - 1)));
}

void Programs::info(Vst::ParameterInfo& out) const {
  std::memset(&out, 0, sizeof out);
  out.id = kPresetId;
  zendri::vst3::copy_utf16(out.title, 128, std::string_view("Preset"));
  zendri::vst3::copy_utf16(out.shortTitle, 128, std::string_view("Preset"));
  // Steps lie between entries: five sounds make four steps. The unsigned size() - 1 would wrap for
  // an empty list.
  out.stepCount = size() == 0 ? 0 : static_cast<int32>(size() - 1);
  out.defaultNormalizedValue = 0.0;
  out.unitId = 0;
  out.flags = Vst::ParameterInfo::kIsList | Vst::ParameterInfo::kIsProgramChange;
}

const zendri_synth::ui::Sound* Programs::entry(int64_t index) const {
  if (index < 0) return nullptr;
  if (index < factory_count_) {
    const auto& builtin = presets::factory();
    return static_cast<std::size_t>(index) < builtin.size() ? &builtin[static_cast<std::size_t>(index)] : nullptr;
  }
  const std::size_t p = static_cast<std::size_t>(index - factory_count_);
  return p < personal_.size() ? &personal_[p] : nullptr;
}

void Programs::name_of(const zendri_synth::ui::Sound& sound, Vst::String128 out) const {
  // The length is bounded because a name may fill its array without a terminator.
  const std::u16string text =
      zendri::vst3::utf8_to_utf16(std::string_view(sound.info.name, strnlen(sound.info.name, sizeof sound.info.name)));
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const bool pair = text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size();
    const std::size_t width = pair ? 2 : 1;
    // No unit starts beyond index 125, so a pair never splits and the
    // terminator always fits.
    if (n > 125) break;
    for (std::size_t k = 0; k < width; ++k) out[n++] = text[i + k];
    i += width;
  }
  out[n] = 0;
}

bool Programs::name(double value, Vst::String128 string) const {
  // Values out of range are refused here, where plain clamps them.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) return false;
  const int64_t n = size();
  const int64_t index = n == 0 ? 0 : static_cast<int64_t>(std::round(value * static_cast<double>(n - 1)));
  const zendri_synth::ui::Sound* sound = index < n ? entry(index) : nullptr;
  if (sound == nullptr) return false;
  name_of(*sound, string);
  return true;
}

// Compares names as name_of converts them, so names cut to the field still match. The first of
// equal names wins, and value stays untouched without a match.
bool Programs::find(const Vst::TChar* string, double& value) const {
  if (string == nullptr) return false;
  Vst::String128 candidate;
  for (int64_t i = 0; i < static_cast<int64_t>(size()); ++i) {
    const zendri_synth::ui::Sound* sound = entry(i);
    if (sound == nullptr) continue;
    name_of(*sound, candidate);
    bool equal = true;
    for (std::size_t u = 0; u < 128; ++u) {
      if (candidate[u] != string[u]) {
        equal = false;
        break;
      }
      // Both strings ended together; reading on could pass the end of the caller's string.
      if (candidate[u] == 0) break;
    }
    if (equal) {
      value = normalized(i);
      return true;
    }
  }
  return false;
}

bool Programs::select(Processor& host, double value, std::string& message) {
  const int64_t index = plain(value);
  const zendri_synth::ui::Sound* sound = entry(index);
  if (sound == nullptr || index >= static_cast<int64_t>(size())) {
    message = "Select an available sound.";
    return false;
  }
  std::vector<uint8_t> blob;
  const bool read = index < factory_count_
                        ? presets::factory_patch(static_cast<uint32_t>(sound->factory_index), blob, message)
                        : presets::file_patch(sound->path, blob, message, sound->info.id);
  if (!read || !presets::apply(host, blob, message)) return false;
  // Reached only once the patch was applied, so a failure keeps the former value. The snapped
  // position is stored: with five sounds, 0.6 becomes 0.5.
  current_ = normalized(index);
  return true;
}

}  // namespace zendri_synth::formats::vst3
