// Finding the amp's libraries from the CLAP file. The file is often reached
// through a symbolic link (a user's plug-in folder linking into the amp's
// collection), and the loader does not resolve $ORIGIN through such a link,
// so the collection is found from the real path of this file.
#include "adapters/amp/clap_libraries.h"

#include "adapters/amp/libraries.h"

namespace zendri::amp::clap {
namespace {

NativeLibraries& libraries() {
    static NativeLibraries instance(
        folder_beside_binary(reinterpret_cast<const void*>(&runtime_entry), "Zendri Amp.native/Contents/x86_64-linux"));
    return instance;
}

}  // namespace

zendri_amp_get_api_fn runtime_entry() { return libraries().runtime(); }

// Loaded on first use only: the preset provider, which hosts load to index
// sounds, never needs the UI toolkit.
zendri_amp_get_view_api_fn editor_entry() { return libraries().editor(); }

}  // namespace zendri::amp::clap
