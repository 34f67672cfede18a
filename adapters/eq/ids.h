// Identities of the EQ plug-in's VST3 classes and its program-list parameter:
// fixed for the life of the product (hosts store them in their projects).
#pragma once

#include "platform/vst3/interfaces.h"

namespace zendri::eq::vst3 {

inline const Steinberg::FUID kProcessorId(0xAB6A28F9, 0x200C416F, 0x9B81ECF7, 0x67B563CA);
inline const Steinberg::FUID kControllerId(0xE5E2DA74, 0xD5904204, 0xA28A6420, 0xC95F8889);
inline constexpr Steinberg::Vst::ParamID kPresetParameter = 0x7F000001;

}  // namespace zendri::eq::vst3
