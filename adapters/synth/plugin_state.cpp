// The plug-in state record the synth hands to hosts: "ZSPF", version 1, the
// sound's length, the bypass word, then the sound blob (little-endian words).
#include <cstdlib>
#include <cstring>

#include "adapters/synth/processor.h"

namespace zendri_synth::formats {
namespace {

constexpr std::size_t kHeader = 16;

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<uint8_t> Processor::save() const {
  const std::vector<uint8_t> sound = patch();
  std::vector<uint8_t> out{'Z', 'S', 'P', 'F'};
  out.reserve(sound.size() + kHeader);
  put32(out, 1);
  put32(out, static_cast<uint32_t>(sound.size()));
  put32(out, value(kBypassId) != 0.0 ? 1 : 0);
  out.insert(out.end(), sound.begin(), sound.end());
  return out;
}

bool unwrap_state(std::span<const uint8_t> bytes, std::span<const uint8_t>& sound, bool& bypass) {
  sound = {};
  bypass = false;
  if (bytes.size() < kHeader || bytes.size() > kHeader + kMaxSoundBytes) return false;
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, "ZSPF", 4) != 0 || get32(p + 4) != 1 || get32(p + 8) != bytes.size() - kHeader ||
      get32(p + 12) > 1)
    return false;
  sound = bytes.subspan(kHeader);
  bypass = get32(p + 12) == 1;
  return true;
}

bool Processor::load(std::span<const uint8_t> bytes) {
  std::span<const uint8_t> sound;
  bool bypass = false;
  if (!unwrap_state(bytes, sound, bypass)) return false;
  if (!load_patch(sound, nullptr, nullptr)) return false;
  host_values[kSynthParameters].store(bypass ? 1.0 : 0.0, std::memory_order_release);
  return true;
}

std::string user_sounds_directory() {
  const char* own = std::getenv("ZENDRI_SYNTH_USER_DATA_DIR");
  if (own != nullptr && own[0] != '\0') return std::string(own) + "/Presets";
  // The per-user data folder of this platform: $XDG_DATA_HOME when it is an
  // absolute path (as the XDG rules require), else ~/.local/share.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Zendri Synth/Presets";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.local/share/Zendri Synth/Presets";
}

}  // namespace zendri_synth::formats
