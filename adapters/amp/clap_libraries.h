// The amp libraries the CLAP bundle works over. The bundle finds them in the
// collection folder beside the real path of its own file; tests link their
// own definitions (a scripted runtime, a scripted editor).
#pragma once

#include "amp/editor/view_api.h"
#include "amp/native/amp_api.h"

namespace zendri::amp::clap {

// The runtime's table getter, or null when the runtime cannot be loaded.
// Thread-safe; the library stays loaded for the life of the process.
zendri_amp_get_api_fn runtime_entry();
// The editor's table getter, or null. Loaded on first use only: the preset
// provider, which hosts load to index sounds, never needs the UI toolkit.
zendri_amp_get_view_api_fn editor_entry();

}  // namespace zendri::amp::clap
