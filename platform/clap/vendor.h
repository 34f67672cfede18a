// Identifiers of the system's own CLAP extensions: the vendor domain followed
// by the extension's name and version.
#pragma once

namespace zendri::clap_ext {

inline constexpr char kSidechain[] = "studio.zendri.sidechain/1";
inline constexpr char kControl[] = "studio.zendri.control/1";

}  // namespace zendri::clap_ext
