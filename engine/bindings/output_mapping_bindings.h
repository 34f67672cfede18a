#pragma once
// Bodies of the AudioEngine output-mapping members that do more than call one
// engine operation: the held peaks of the device outputs and the plain
// accessors of the output channel counts and the main mix's pair.
#include <cstdint>
#include <utility>
#include <vector>

namespace zendri {
class AudioEngine;
}

namespace zendri::bindings {

void audio_engine_reset_output_meters(AudioEngine& engine);
// (left, right) of each output pair the device has, at most 32.
std::vector<std::pair<float, float>> audio_engine_output_peaks(const AudioEngine& engine);
// One peak per output channel the device has, at most 64.
std::vector<float> audio_engine_output_channel_peaks(const AudioEngine& engine);

std::int32_t audio_engine_output_channels(const AudioEngine& engine);
std::int32_t audio_engine_wanted_output_channels(const AudioEngine& engine);
// A project never wants fewer than the stereo pair.
void audio_engine_set_wanted_output_channels(AudioEngine& engine, std::int32_t channels);
std::int32_t audio_engine_master_output_pair(const AudioEngine& engine);
bool audio_engine_output_mapping_active(const AudioEngine& engine);
std::uint64_t audio_engine_output_unavailable_blocks(const AudioEngine& engine);

}  // namespace zendri::bindings
