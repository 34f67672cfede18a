// The amp's sounds as the adapters show them to hosts: the factory bank's
// sounds and the user's preset files, read from the amp runtime's command
// protocol into a plain value, and the command that loads one of them.
#pragma once

#include <string>
#include <vector>

#include "amp/native/amp_api.h"

namespace zendri::amp::preset_catalog {

struct Preset {
    std::string name;
    std::string key;    // the factory sound's id, or the preset file's path
    std::string error;  // why the runtime cannot load it; may be empty
    bool factory = false;
    bool available = false;
};

struct Catalog {
    std::vector<Preset> presets;  // factory sounds first, then user files
    std::string directory;        // the user preset folder; may be empty
};

// Lists both through a temporary runtime instance obtained from `get_api`
// (the adapter's loaded runtime). Never fails: trouble gives the empty
// catalogue, or no entries of the listing that was refused. Blocks while the
// runtime scans; never call it on the audio thread.
Catalog read(zendri_amp_get_api_fn get_api);

// The compact command that loads the entry, or an empty text when there is
// nothing to send.
std::string load_command(bool factory, const std::string& key);

// Why the instance's last command was refused, for the user.
std::string error_text(const zendri_amp_api& api, zendri_amp_instance* instance);

}  // namespace zendri::amp::preset_catalog
