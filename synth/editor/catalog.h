// The editor's list of sounds: the built-in sounds followed by the personal
// sounds found as .zsp files in one folder, with loading that refuses files
// changed since the list was built, saving, importing and exporting. Also
// the small blob helpers of the UI controller. Failures are raised as
// Failure; the controller's flat entries turn them into statuses and texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "synth/editor/editor_api.h"
#include "synth/state/presets_api.h"

namespace zendri_synth::ui {

using Blob = std::vector<uint8_t>;

// Visible: the plug-in adapter uses the catalog and catches its failures
// across the library boundary.
#define ZS_UI_VISIBLE __attribute__((visibility("default")))

struct ZS_UI_VISIBLE Failure {
  uint32_t status;
  std::string text;
};

struct Sound {
  ZS_PresetInfo info{};
  std::string path;            // empty for built-in sounds
  int64_t factory_index = -1;  // -1 for personal sounds
  uint64_t hash = 0;           // FNV-1a of the blob when the list was built
};

// The built-in sounds in bank order, built once per process on first use;
// raises Failure when one cannot be encoded or summarised.
ZS_UI_VISIBLE const std::vector<Sound>& factory_sounds();

// Raises Failure{status, text} when status is not 0.
void check(uint32_t status, const char* text);
ZS_EditorPatch decode(const Blob& blob);
// The blob written over by the form.
Blob encode(const Blob& blob, const ZS_EditorPatch& form);
ZS_PresetInfo inspect(const Blob& blob);
// A sound file as the preset reader returns it (validated, re-encoded).
Blob read_file(const char* path);
Blob factory_blob(uint32_t index);

class ZS_UI_VISIBLE Catalog {
 public:
  static constexpr std::size_t kMaxEntries = 1024;

  // A null or empty folder means the default folder below $HOME. Scans.
  explicit Catalog(const char* folder);

  void scan();
  int64_t find(const char* identity) const;
  Blob load(std::size_t index) const;
  Blob save(const Blob& blob, const char* name, const char* category, bool over);
  Blob import(const char* path);
  void write(const char* path, const Blob& blob) const;

  const std::string& folder() const { return folder_; }
  const std::vector<Sound>& sounds() const { return sounds_; }
  const std::string& message() const { return message_; }
  const std::vector<std::pair<std::string, std::string>>& problems() const { return problems_; }

 private:
  std::string folder_;
  std::vector<Sound> sounds_;
  std::string message_;
  std::vector<std::pair<std::string, std::string>> problems_;
};

}  // namespace zendri_synth::ui
