// The two listings that need no engine: the factory sounds of a bank and the
// user presets in the amp's user-content folder.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "amp/core/state_files.h"
#include "amp/native/command_values.h"
#include "amp/native/engine_names.h"
#include "amp/native/preset_commands.h"

namespace zendri::amp::native {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxExamined = 4096;
constexpr std::size_t kMaxListed = 256;
constexpr std::uintmax_t kMaxPresetBytes = 1048576;
constexpr std::size_t kMaxListingBytes = 131072;

json factory_sound(const FactoryPreset& preset) {
  const DeviceState& state = preset.state.state;
  return members("id", state.preset_id, "name", state.name, "available", preset.error.empty(), "error", preset.error,
                 "model", state.model.name, "ir", state.ir.name, "model_sha256", hex_digest(state.model.sha256),
                 "ir_sha256", hex_digest(state.ir.sha256));
}

json user_preset(const fs::path& path) {
  json item = members("path", listed_path(path.native()), "name", listed_name(path.stem().native()), "available", false);
  const Dismantling ending(item);
  // A name the reply cannot carry cannot be chosen either: listed, never read.
  if (!valid_utf8(path.native(), 4096)) {
    item["error"] = "Invalid UTF-8 or path/name too long";
    json built = std::move(item);
    return built;
  }
  try {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error(ec.message());
    if (size > kMaxPresetBytes) throw std::runtime_error("Preset listing size limit");
    const StateFile file = read_state_file(path);
    if (has_opaque_payload(file)) throw std::runtime_error("Preset needs a newer version");
    item["name"] = file.state.name;
    item["id"] = file.state.preset_id;
    item["available"] = true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    item["error"] = e.what();
  }
  json built = std::move(item);
  return built;
}

}  // namespace

// A listing ends dismantled on every exit, and each sound is placed before
// it is filled: memory may run out anywhere here (see Dismantling).
json factory_listing(const FactoryBank* bank, const std::string& error) {
  json listing = members("complete", bank != nullptr && bank->complete(), "error", error, "presets", json::array());
  const Dismantling ending(listing);
  if (bank != nullptr) {
    if (error.empty()) listing["error"] = bank->error;
    json& presets = listing["presets"];
    for (const FactoryPreset& preset : bank->presets) {
      json& sound = presets.emplace_back();
      sound = factory_sound(preset);
    }
  }
  if (error.empty() && (bank == nullptr || bank->presets.empty())) listing["error"] = "Factory sounds are not installed";
  json built = std::move(listing);
  return built;
}

fs::path amp_user_directory() {
  // A relative folder would depend on the host's working directory, so it
  // counts as no folder at all.
  if (const char* chosen = std::getenv("ZENDRI_AMP_USER_DATA_DIR"); chosen != nullptr && *chosen != '\0') {
    const fs::path folder = chosen;
    require(folder.is_absolute(), "User content directory unavailable");
    return folder;
  }
  // The per-user application data folder of this platform: $XDG_DATA_HOME
  // when it names an absolute folder, otherwise ~/.local/share.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && fs::path(data).is_absolute())
    return fs::path(data) / "Zendri Amp";
  const char* home = std::getenv("HOME");
  require(home != nullptr && *home != '\0', "User content directory unavailable");
  return fs::path(home) / ".local/share/Zendri Amp";
}

json amp_user_presets() {
  const fs::path folder = amp_user_directory() / "Presets";
  json listing = members("directory", listed_path(folder.native()), "presets", json::array(), "truncated", false);
  const Dismantling listing_ends(listing);
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (status.type() == fs::file_type::not_found) {
    json built = std::move(listing);
    return built;
  }
  if (ec) throw std::runtime_error(ec.message());
  fs::directory_iterator it(folder, ec);
  if (ec) throw std::runtime_error(ec.message());

  std::vector<fs::path> kept;
  std::size_t examined = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error(ec.message());
    if (++examined > kMaxExamined) {
      listing["truncated"] = true;
      break;
    }
    std::error_code kind_error;
    if (!it->is_symlink(kind_error) && it->is_regular_file(kind_error) && it->path().extension() == ".amppreset")
      kept.push_back(it->path());
  }
  if (ec) throw std::runtime_error(ec.message());
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  std::size_t total = 0;
  for (const fs::path& path : kept) {
    if (listing["presets"].size() >= kMaxListed) {
      listing["truncated"] = true;
      break;
    }
    json item = user_preset(path);
    const Dismantling ending(item);
    total += item.dump().size() + 1;
    if (total > kMaxListingBytes) {
      listing["truncated"] = true;
      break;
    }
    listing["presets"].push_back(std::move(item));
  }
  json built = std::move(listing);
  return built;
}

}  // namespace zendri::amp::native
