// Loading a preset into a CLAP plug-in running in a plug-in node, through
// the plug-in's preset-load extension; the plug-in's reports during its load
// call make the outcome. Control thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/hosting/clap_preset_load.h"

namespace zendri {

class ControlEngine;

class ClapPresetAccess {
public:
    static bool available(ControlEngine& engine, std::uint32_t node_id);
    static ClapPresetLoadOutcome load(ControlEngine& engine, std::uint32_t node_id, std::uint32_t location_kind,
                                      const std::string& location, const std::string& load_key);
};

}  // namespace zendri
