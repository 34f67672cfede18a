// The instance's handler of the preset and factory commands: one editing
// session per runtime slot, the installed factory bank and the text of why
// none could be installed.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "amp/core/amp_runtime.h"
#include "amp/core/factory_bank.h"
#include "amp/core/library.h"
#include "amp/core/preset_session.h"

namespace zendri::amp::native {

class PresetCommands {
 public:
  explicit PresetCommands(AmpRuntime& runtime) : runtime(&runtime) {}
  PresetCommands(const PresetCommands&) = delete;
  PresetCommands& operator=(const PresetCommands&) = delete;

  // The session of `slot`, made on first use; "Invalid slot" for 16 or more.
  PresetSession& session(unsigned slot);
  // One "preset." or "factory." request; refusals throw with their text.
  nlohmann::json dispatch(const nlohmann::json& request);
  // One "factory." request; `library` (may be null) is reconfigured by
  // "factory.open" with the opened bank's catalogue.
  nlohmann::json factory_command(const nlohmann::json& request, Library* library);

  AmpRuntime* runtime;
  std::array<std::unique_ptr<PresetSession>, 16> sessions;
  std::optional<FactoryBank> factory;
  std::string factory_error;

 private:
  nlohmann::json inspect(PresetSession& session);
  nlohmann::json open(PresetSession& session, const nlohmann::json& request, bool load);
  nlohmann::json duplicate(PresetSession& source, unsigned source_slot, const nlohmann::json& request);
};

// The factory listing of an optional bank with the text of why none loaded.
nlohmann::json factory_listing(const FactoryBank* bank, const std::string& error);
// The amp's user-content folder ("User content directory unavailable").
std::filesystem::path amp_user_directory();
// The ".amppreset" files of the user-content folder's "Presets" folder.
nlohmann::json amp_user_presets();

}  // namespace zendri::amp::native
