// The amp's sounds for CLAP hosts that index presets without creating the
// plug-in: a preset-discovery factory with one provider over the preset
// catalogue, and the command that loads what the provider listed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clap/preset_discovery.h"

namespace zendri::amp::clap_presets {

const clap_preset_discovery_factory* factory();

// The runtime command for a host's preset-load request, or an empty text
// when the request names nothing this provider lists.
std::string load_command(std::uint32_t location_kind, const char* location, const char* load_key);

}  // namespace zendri::amp::clap_presets
