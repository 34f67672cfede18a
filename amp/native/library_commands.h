// The "library." commands on the process-wide capture library, and the
// library settings file kept in the amp's user-content folder.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "amp/core/amp_runtime.h"
#include "amp/core/library.h"
#include "amp/core/preset_session.h"

namespace zendri::amp::native {

class Instance;

// The command set of the one library of the process; callers hold
// library_mutex().
class LibraryCommands : public Library {
 public:
  nlohmann::json dispatch(AmpRuntime& runtime, PresetSession& session, const nlohmann::json& request);
};

LibraryCommands& library_commands();

// Reads a library settings file; a reader's error that would quote the
// file's bytes is replaced by a plain sentence.
LibraryConfig read_library_settings(const std::filesystem::path& path);

// Once per process: reads the settings file; once per process: folds the
// instance's installed factory bank into the library. Takes library_mutex().
void start_library(Instance& instance);
// Writes the settings file after a library change (library_mutex() held)
// and records the outcome in the reply ("persisted", "settings_error").
void persist_library(nlohmann::json& reply);
// Whether the installed factory library has been merged (library_mutex() held).
bool& factory_folded();

}  // namespace zendri::amp::native
