// The host side of CLAP preset loading: the preset-load record the CLAP
// instance offers its plug-in, and the outcome of the load in progress on
// each instance, which the plug-in's reports fill during its load call.
#pragma once

#include <string>

#include "platform/clap/extensions.h"

namespace zendri {

struct ClapPresetLoadOutcome {
    bool accepted = false;  // the plug-in's load call returned true
    bool loaded = false;    // the plug-in reported success
    std::string error;
};

const clap_host_preset_load* clap_host_preset_load_extension();

// Reports reach `outcome` only between these two calls (made around the
// plug-in's load call); reports at any other time are ignored.
void register_clap_preset_load(const clap_host* host, ClapPresetLoadOutcome* outcome);
void unregister_clap_preset_load(const clap_host* host);

}  // namespace zendri
