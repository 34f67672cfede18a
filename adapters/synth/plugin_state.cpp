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
  // A block may put the later values in, or a value noted after them start
  // the list afresh, while the save reads them and the state: it reads
  // again then, asking the hold afresh whether the state landed (so that
  // held bytes it returns lack none of the values it no longer puts on top).
  // Bounded: an audio side held up inside a fresh start is not waited for.
  for (int tries = 1;; ++tries) {
    const uint64_t round = later_round_.load(std::memory_order_acquire);
    std::vector<uint8_t> bytes = save_once();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (((round & 1) == 0 && later_round_.load(std::memory_order_relaxed) == round) || tries == kSaveTries)
      return bytes;
  }
}

std::vector<uint8_t> Processor::save_once() {
  host_state_.settle();
  // Values the host gave after the state it restored last land only
  // after that state: neither the state's bytes nor the sound the block that
  // takes it plays hold them yet. Read before that sound: a block that puts
  // them in lets them go only once it has.
  std::array<double, kSynthParameters + 1> later{};
  std::array<bool, kSynthParameters + 1> has_later{};
  bool any_later = false;
  const uint64_t flushed = later_under_.load(std::memory_order_acquire);
  if (flushed != 0 && flushed == host_state_.order().states())
    for (unsigned i = 0; i <= kSynthParameters; ++i)
      if ((has_later[i] = later_[i].load(std::memory_order_acquire) != 0)) {
        later[i] = later_values_[i].load(std::memory_order_relaxed);
        any_later = true;
      }
  std::vector<uint8_t> bytes;
  // Accepted but not yet taken by the runtime: the host gets back what it gave.
  if (std::optional<std::vector<uint8_t>> held = host_state_.held()) {
    bytes = std::move(*held);
  } else {
    std::lock_guard lock(control_);
    bytes = wrap_state(patch(), value(kBypassId) != 0.0);
  }
  if (!any_later) return bytes;
  // With them on top, as they land.
  std::span<const uint8_t> sound;
  bool bypass = false;
  state::Patch patch{};
  std::vector<uint8_t> blob;
  if (!unwrap_state(bytes, sound, bypass) || state::decode_patch(sound, patch) != 0) return bytes;
  for (unsigned i = 0; i < kSynthParameters; ++i)
    if (has_later[i]) patch.values[i] = later[i];
  if (has_later[kSynthParameters]) bypass = later[kSynthParameters] != 0.0;
  if (state::encode_patch(patch, blob) != 0) return bytes;
  return wrap_state(blob, bypass);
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
  if (r == zendri::plugin_io::HostStateHold::kHeld) {
    // The later word already: values still waiting from before it go.
    sounds_loaded_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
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
  uint64_t generation = 0;
  bool landed = submit_sound(sound, &generation, &status);
  // The runtime takes a sound behind a crossfade under way, and is busy only
  // while another waits for its block. A host call between blocks then cuts
  // that change short, so the state lands at the next block; the hold's
  // retry, beside blocks at any moment, waits for that block instead.
  if (!landed && status == ZS_STATUS_BUSY && !zendri::plugin_io::HostStateHold::on_retry_thread() &&
      cut_sound_change())
    landed = submit_sound(sound, &generation, &status);
  if (landed) {
    host_values[kSynthParameters].store(bypass ? 1.0 : 0.0, std::memory_order_release);
    queued_ = {};
    if (generation != 0) {
      queued_ = {epoch_.load(std::memory_order_acquire), generation};
      // Held until a block plays it: automation given meanwhile waits behind
      // it, and edits go into the held bytes.
      if (!plays(queued_)) return Sent::Queued;
    }
    // Nothing is held once this returns: edits need no lock again.
    holding_.store(false, std::memory_order_release);
    return Sent::Done;
  }
  if (status == ZS_STATUS_BUSY) return Sent::Retry;
  failure = status != 0 ? static_cast<int>(status) : 1;
  return Sent::Failed;
}

zendri::plugin_io::HostStateTarget::Progress Processor::progress() {
  if (queued_.transaction == 0 || plays(queued_)) return Progress::Landed;
  // Deactivated since: the runtime let that sound go; it is sent again.
  if (queued_.epoch != epoch_.load(std::memory_order_acquire)) return Progress::Refused;
  return Progress::Waiting;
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
