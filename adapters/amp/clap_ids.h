// Identities of the amp's CLAP bundle: the plug-in and its preset provider.
#pragma once

namespace zendri::amp::clap {

inline constexpr char kPluginId[] = "audio.zendri.amp";
inline constexpr char kPresetProviderId[] = "audio.zendri.amp.presets";

}  // namespace zendri::amp::clap
