#pragma once
// Bodies of the module's audio-file reading functions and of the clip node's
// computed members, kept apart from the registration so they can be tested
// and reused by later engine bindings.
#include <pybind11/pybind11.h>

#include "engine/bindings/node_exposure.h"
#include "engine/bindings/signature_types.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/media/audio_file_reader.h"

namespace zendri {
class AudioFileNode;
}

namespace zendri::bindings {

std::string audio_file_info_repr(const AudioFileInfo& info);

AudioFileInfo audio_file_info(const std::string& path);
// (sample bytes, info)
pybind11::tuple read_audio_file(const std::string& path);
// ([(min, max, rms), ...], info)
pybind11::tuple read_audio_peaks(const std::string& path, std::uint64_t peak_count);
// Decodes with the interpreter lock released; `consume` runs with it held.
AudioFileInfo read_audio_file_blocks(const std::string& path, std::uint64_t block_frames,
                                     const Callback<void(pybind11::bytes, std::uint64_t)>& consume);

std::string audio_file_node_repr(const AudioFileNode& node);
std::vector<std::pair<double, double>> audio_file_node_warp_anchors(const AudioFileNode& node);

}  // namespace zendri::bindings
