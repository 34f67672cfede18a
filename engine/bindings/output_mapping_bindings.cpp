/*
 * Reads the device's output counts, meters and main pair from the engine at call time and passes
 * on meter resets and the wanted channel count; nothing is kept here between calls. Both peak
 * readers bound their result by the current channel count and by the metered maximum, so a list
 * can be shorter than the device is wide. They address a meter as pair and side.
 */
#include "engine/bindings/output_mapping_bindings.h"

#include <algorithm>
#include <atomic>

#include "engine/core/audio_engine.h"

namespace zendri::bindings {

void audio_engine_reset_output_meters(AudioEngine& engine) { engine.reset_output_meters(); }

std::vector<std::pair<float, float>> audio_engine_output_peaks(const AudioEngine& engine) {
    std::vector<std::pair<float, float>> peaks;
    const int channels = engine.output_channels();
    if (channels < 2) return peaks;
    // Integer division drops an odd last channel: 5 channels give 2 pairs, and the fifth shows
    // only in the per-channel peaks.
    const int pairs = std::min(channels / 2, DeviceOutputs::kMeteredChannels / 2);
    for (int pair = 0; pair < pairs; ++pair)
        peaks.emplace_back(engine.device_outputs().peak(pair, 0), engine.device_outputs().peak(pair, 1));
    return peaks;
}

std::vector<float> audio_engine_output_channel_peaks(const AudioEngine& engine) {
    std::vector<float> peaks;
    // A count of zero or below leaves the list empty.
    const int channels = std::min(engine.output_channels(), DeviceOutputs::kMeteredChannels);
    for (int channel = 0; channel < channels; ++channel)
        peaks.push_back(engine.device_outputs().peak(channel / 2, channel % 2));
    return peaks;
}

std::int32_t audio_engine_output_channels(const AudioEngine& engine) { return engine.output_channels(); }

std::int32_t audio_engine_wanted_output_channels(const AudioEngine& engine) { return engine.wanted_output_channels(); }

void audio_engine_set_wanted_output_channels(AudioEngine& engine, std::int32_t channels) {
    engine.set_wanted_output_channels(channels);
}

std::int32_t audio_engine_master_output_pair(const AudioEngine& engine) {
    return engine.device_outputs().master_output_pair.load(std::memory_order_acquire);
}

bool audio_engine_output_mapping_active(const AudioEngine& engine) { return engine.output_mapping_active(); }

std::uint64_t audio_engine_output_unavailable_blocks(const AudioEngine& engine) {
    return engine.device_outputs().unavailable_blocks();
}

}  // namespace zendri::bindings
