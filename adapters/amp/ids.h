// The amp plug-in's VST3 class identifiers and the message ids its
// processor and controller exchange.
#pragma once

#include "platform/vst3/funknown.h"

namespace zendri::amp::vst3 {

inline const Steinberg::FUID kProcessorId(0xAE3719C2, 0x7FB04D6A, 0xB5E289A1, 0xC6DA4203);
inline const Steinberg::FUID kControllerId(0x267D094B, 0xF2DE4C18, 0x849763FA, 0xAC0725E6);

inline constexpr char kEditMessage[] = "zendri.amp.edit/1";
inline constexpr char kQueryMessage[] = "zendri.amp.query/1";
inline constexpr char kCommandMessage[] = "zendri.amp.command/1";
inline constexpr char kReadbackMessage[] = "zendri.amp.readback/1";

}  // namespace zendri::amp::vst3
