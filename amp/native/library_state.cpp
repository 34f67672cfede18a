// The process-wide capture library with its lock, and its settings file:
// read once per process, written after the user changed the library.
#include <stdexcept>

#include "amp/native/instance.h"
#include "amp/native/library_commands.h"
#include "amp/native/preset_commands.h"
#include "amp/native/service.h"

namespace zendri::amp::native {
namespace {

namespace fs = std::filesystem;

std::mutex g_library_mutex;
LibraryCommands g_library;
// All guarded by g_library_mutex.
std::string g_library_settings_error;
std::string g_library_load_error;
bool g_library_loaded = false;
// Stays set until persist_library() finds the unreadable file gone; while set, it keeps that file
// from being overwritten.
bool g_library_load_failed = false;
bool g_factory_folded = false;

fs::path settings_path() { return amp_user_directory() / "library.json"; }

}  // namespace

std::mutex& library_mutex() { return g_library_mutex; }
Library& library() { return g_library; }
LibraryCommands& library_commands() { return g_library; }
std::string& library_settings_error() { return g_library_settings_error; }
bool& factory_folded() { return g_factory_folded; }

// Call this without library_mutex() held: it locks twice itself, and std::mutex is not recursive.
void start_library(Instance& instance) {
  {
    std::lock_guard lock(g_library_mutex);
    if (!g_library_loaded) {
      // Set before the attempt, so a failed read is not repeated by the next instance.
      g_library_loaded = true;
      try {
        const fs::path path = settings_path();
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
          g_library.configure(read_library_settings(path));
      } catch (const std::exception& e) {
        g_library_load_error = e.what();
        g_library_settings_error = e.what();
        g_library_load_failed = true;
      }
    }
  }
  PresetCommands* commands = instance.commands();
  if (commands == nullptr || !commands->factory || commands->factory->factory.empty()) return;
  std::lock_guard lock(g_library_mutex);
  // Tested under the lock because several instances can reach this point; only the first bank is
  // merged.
  if (g_factory_folded) return;
  g_library.configure(commands->factory->library_configuration(g_library.configuration()));
  // Set after configure(), so an exception there leaves the merge open for a later instance.
  g_factory_folded = true;
}

void persist_library(nlohmann::json& reply) {
  try {
    const fs::path path = settings_path();
    // After a failed read, saving would replace settings the user may still want to repair.
    // symlink_status() counts a dangling link as a file still in place.
    if (g_library_load_failed) {
      std::error_code ec;
      if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
        throw std::runtime_error("the saved library.json could not be read (" + g_library_load_error +
                                 "), so it is kept unchanged. Move it away to save library settings again.");
    }
    g_library_load_failed = false;
    std::error_code ignored;
    // Making "Presets" also makes the settings folder above it.
    fs::create_directories(path.parent_path() / "Presets", ignored);
    save_library_config(g_library.configuration(), path);
    g_library_settings_error.clear();
    reply["persisted"] = true;
  } catch (const std::exception& e) {
    // The change stays in the library even though it was not written; only the reply and the
    // stored error tell of it.
    g_library_settings_error = e.what();
    reply["persisted"] = false;
    reply["settings_error"] = e.what();
  }
}

}  // namespace zendri::amp::native
