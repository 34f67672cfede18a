// The editing session of one amp slot: every change of the slot's sound
// that a user asks for (opening, loading a preset, edits, reset, preview,
// undo and redo, recorded control changes, saving and content operations)
// becomes one runtime request, and the session reconciles its undo history
// with what the runtime reports applied, failed or superseded.
//
// Failures throw std::runtime_error with the user-facing sentence, except
// save, export_bundle and save_variation's save, which return results. The
// caller serialises every call on one session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "amp/core/amp_runtime.h"
#include "amp/core/file_access.h"
#include "amp/core/readback.h"
#include "amp/core/state.h"

namespace zendri::amp {

// No coherent applied state could be read for as long as the session waits:
// nothing was done, and the same call may be made again once the audio side
// has published.
class SessionBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PresetSession {
 public:
  enum class Action : std::uint32_t { open = 0, load = 1, edit = 2, undo = 3, redo = 4, revert = 5, variation = 6 };

  struct Status {
    bool has_state = false;
    bool modified = false;
    bool dirty = false;
    bool preview = false;
    bool future = false;
    std::uint64_t pending = 0;
    std::uint64_t applied = 0;
    std::uint64_t settled = 0;
    std::uint32_t availability = 0;
    std::uint32_t undo = 0;
    std::uint32_t redo = 0;
    std::string error;
  };

  struct Variation {
    std::uint32_t status = 3;
    bool published = false;
    Digest sha256{};
    std::string error;
    std::uint64_t ticket = 0;
    std::string apply_error;
  };

  PresetSession(AmpRuntime& runtime, std::uint32_t slot);
  ~PresetSession();
  PresetSession(const PresetSession&) = delete;
  PresetSession& operator=(const PresetSession&) = delete;

  Status status();
  StateDocument snapshot();
  AssetRoots roots() const;

  std::uint64_t open(const StateDocument& document, const AssetRoots& roots, RestorePolicy policy);
  std::uint64_t load_preset(const StateDocument& document, const AssetRoots& roots);
  std::uint64_t edit(const StateDocument& document, const AssetRoots& roots, std::string_view description);
  std::uint64_t reset();
  std::uint32_t cancel();

  void begin_preview();
  void keep_preview();
  std::uint64_t revert_preview();
  std::uint64_t undo();
  std::uint64_t redo();

  void record_controls(const EventEffects& effects);
  void record_controls(const EventEffects& effects, const AppliedParameters& applied);

  SaveResult save(const std::filesystem::path& destination, const std::optional<Digest>& expected);
  Variation save_variation(const std::filesystem::path& destination, std::string_view name, std::string_view id);
  SaveResult export_bundle(const std::filesystem::path& bundle, bool sharing);
  std::uint64_t collect(const std::filesystem::path& project, bool sharing);
  std::uint64_t relink(bool model, const std::filesystem::path& file);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zendri::amp
