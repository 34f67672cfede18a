#pragma once

namespace zendri {

class AudioEngine;

// Sidechain routes from audio devices to plug-in keys. This build has no
// device sidechain routes, so there is no key tap to re-place.
class DeviceSidechains {
public:
    // Re-places every route's key tap for the engine's current latencies.
    void refresh(AudioEngine&) {}
};

}  // namespace zendri
