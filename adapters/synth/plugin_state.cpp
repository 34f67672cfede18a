// The plug-in state record the synth hands to hosts: "ZSPF", version 1, the
// sound's length, the bypass word, then the sound blob (little-endian words).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "adapters/synth/processor.h"

namespace zendri_synth::formats {
namespace {

constexpr std::size_t kHeader = 16;

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<uint8_t> Processor::save() {
  host_state_.settle();
  // Accepted but not yet taken by the runtime: the host gets back what it gave.
  if (std::optional<std::vector<uint8_t>> held = host_state_.held()) return std::move(*held);
  std::lock_guard lock(control_);
  return wrap_state(patch(), value(kBypassId) != 0.0);
}

std::vector<uint8_t> wrap_state(std::span<const uint8_t> sound, bool bypass) {
  std::vector<uint8_t> out{'Z', 'S', 'P', 'F'};
  out.reserve(sound.size() + kHeader);
  put32(out, 1);
  put32(out, static_cast<uint32_t>(sound.size()));
  put32(out, bypass ? 1 : 0);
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
  // Set before the hold's retry thread can start; a landing clears it.
  holding_.store(true, std::memory_order_release);
  const int r = host_state_.accept(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (r == zendri::plugin_io::HostStateHold::kHeld) return true;
  // Refused with nothing held before it: edits go their usual way again.
  if (r != 0 && !host_state_.held()) holding_.store(false, std::memory_order_release);
  return r == 0;
}

// Called under the hold's lock, from a host call or the hold's retry thread.
zendri::plugin_io::HostStateTarget::Sent Processor::send(std::span<const std::uint8_t> bytes, int& failure) {
  std::span<const uint8_t> sound;
  bool bypass = false;
  if (!unwrap_state(bytes, sound, bypass)) {
    failure = 1;
    return Sent::Failed;
  }
  std::lock_guard lock(control_);
  unsigned status = 0;
  bool landed = load_patch(sound, nullptr, &status);
  // The runtime holds one sound on its way to the audio thread (until its
  // crossfade ends). Left to a retry, the host's state would land whenever
  // the retry comes: that change is cut short and the state lands at the next
  // block. A block running now (a host restoring while it processes) leaves
  // it to the hold's retry, which waits for that change to end rather than
  // cut in front of blocks at any moment.
  if (!landed && status == ZS_STATUS_BUSY && !zendri::plugin_io::HostStateHold::on_retry_thread() &&
      cut_sound_change())
    landed = load_patch(sound, nullptr, &status);
  if (landed) {
    host_values[kSynthParameters].store(bypass ? 1.0 : 0.0, std::memory_order_release);
    // Nothing is held once this returns: edits need no lock again.
    holding_.store(false, std::memory_order_release);
    return Sent::Done;
  }
  if (status == ZS_STATUS_BUSY) return Sent::Retry;
  failure = status != 0 ? static_cast<int>(status) : 1;
  return Sent::Failed;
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
