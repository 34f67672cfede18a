// What the compressor's VST3 processor and controller share: their class ids,
// the ids of the private messages between them, and the state stream reader.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vst3/interfaces.h"

namespace zendri::compressor::vst3 {

// Fixed for the life of the product: hosts store them in their projects.
inline const Steinberg::FUID kProcessorId(0x5A434D50, 0x50524F43, 0x8E3A41D2, 0x1F6B9C07);
inline const Steinberg::FUID kControllerId(0x5A434D50, 0x4354524C, 0x8E3A41D2, 0x1F6B9C07);

inline constexpr const char* kProgramMessage = "zendri.compressor.program.1";
inline constexpr const char* kLatencyMessage = "zendri.compressor.latency.1";
inline constexpr const char* kCommandMessage = "zendri.compressor.editor.command.1";
inline constexpr const char* kFrameMessage = "zendri.compressor.editor.frame.1";

inline constexpr Steinberg::Vst::ParamID kPresetParameter = 0x7f000001;

inline constexpr std::int32_t kStreamChunk = 4096;
inline constexpr std::size_t kStreamLimit = 65536;

// The whole stream, read in pieces of at most 4096 bytes until a read gives
// nothing; false for a failed read, an impossible count, more than 65536
// bytes in all, or an empty stream.
bool read_stream(Steinberg::IBStream* stream, std::vector<std::uint8_t>& bytes);

}  // namespace zendri::compressor::vst3
