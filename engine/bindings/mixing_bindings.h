#pragma once
// Bodies of the engine's mixing, sampler and bus members that convert, check
// or read under the engine's state read, kept apart from their registration
// so they can be tested and reused.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/timeline/track_mix.h"

namespace zendri::bindings {

// Counts a control-side reader in for its lifetime, so that what it reads is
// not changed under it by a structural change (never the graph lock).
class StateRead {
public:
    explicit StateRead(AudioEngine& engine) : engine_(engine) { engine_.begin_state_read(); }
    ~StateRead() { engine_.end_state_read(); }
    StateRead(const StateRead&) = delete;
    StateRead& operator=(const StateRead&) = delete;

private:
    AudioEngine& engine_;
};

bool audio_engine_begin_track_mix_gesture(AudioEngine& engine, int track_index, int param, float value);
bool audio_engine_set_track_mix_gesture(AudioEngine& engine, int track_index, int param, float value);
bool audio_engine_end_track_mix_gesture(AudioEngine& engine, int track_index, int param, float value);
bool audio_engine_clear_track_mix_gestures(AudioEngine& engine);

int audio_engine_max_tracks();

// Packs the eleven space values, as given, for the track. An index the engine
// cannot address is no track: false.
bool audio_engine_cmd_set_track_space(AudioEngine& engine, std::uint64_t track_index, bool enabled,
                                      float reverb_send, float reverb_level, float reverb_room, float reverb_damp,
                                      float reverb_width, bool chorus_enabled, float chorus_level,
                                      float chorus_depth_ms, float chorus_rate_hz, std::uint32_t chorus_voices);

// The same rule for the track sampler: an index past what the engine
// addresses is no track (false), never another track.
bool audio_engine_cmd_ensure_track_sfizz(AudioEngine& engine, std::uint64_t track_index, const std::string& path);

// Engine-owned nodes; null when the engine holds none there.
SfizzNode* audio_engine_track_sfizz_node(const AudioEngine& engine, std::uint64_t index);
SfizzNode* audio_engine_track_effect_sfizz_node(const AudioEngine& engine, std::uint64_t index);

// Read-backs under the state read.
std::string audio_engine_selected_sfz_path(AudioEngine& engine);
// The number of sampler publications applied so far.
std::uint64_t audio_engine_sfz_publication_generation(const AudioEngine& engine);
std::vector<BusRouting> audio_engine_routings(AudioEngine& engine);
std::vector<BusSend> audio_engine_sends(AudioEngine& engine);
bool audio_engine_would_create_cycle(AudioEngine& engine, std::uint32_t source_id, std::uint32_t dest_id);
std::uint64_t audio_engine_bus_count(AudioEngine& engine);
BusNode* audio_engine_bus(AudioEngine& engine, std::uint64_t index);
BusNode* audio_engine_bus_by_id(AudioEngine& engine, std::uint32_t bus_id);
std::uint32_t audio_engine_next_bus_id(AudioEngine& engine);

// Plug-in state under the state read: the engine's own node (null for an
// unknown id), counts, and copies of the insert chains (empty for an
// unknown strip or bus).
PluginNode* audio_engine_plugin_node(AudioEngine& engine, std::uint32_t node_id);
std::uint64_t audio_engine_plugin_node_count(AudioEngine& engine);
std::vector<PluginSlot> audio_engine_master_plugin_chain(AudioEngine& engine);
std::vector<PluginSlot> audio_engine_bus_plugin_chain(AudioEngine& engine, std::uint32_t bus_id);
std::vector<PluginSlot> audio_engine_channel_plugin_chain(AudioEngine& engine, std::uint32_t strip_index);
// 0 when the track has no instrument node.
std::uint32_t audio_engine_track_instrument_node_id(AudioEngine& engine, std::uint64_t track_index);

}  // namespace zendri::bindings
