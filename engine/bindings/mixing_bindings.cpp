/*
 * Carries mixing, sampler and bus calls from Python to the engine, in three patterns. Gesture
 * calls share one sender and differ by phase. Commands check their values and then the width of
 * the track index, since the engine takes 32 bits and a plain cast would turn 4294967296 into
 * track 0. Read-backs of routing, buses and plug-in chains hold a StateRead while they query, and
 * results returned by value are complete before that read ends. Sampler node lookups and the
 * publication count go to the engine directly, without a StateRead.
 */
#include "engine/bindings/mixing_bindings.h"
#include "engine/bindings/checked_class.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/command.h"
#include "engine/core/track_mix_gesture.h"
#include "engine/hosting/plugin_node.h"
#include "engine/sampler/sfizz_node.h"

namespace zendri::bindings {

namespace {

// Track indices reach the engine as 32 bits; anything wider names no track.
bool addressable(std::uint64_t track_index) { return track_index <= std::numeric_limits<std::uint32_t>::max(); }

// The record's on/off switch and its reverb send level. While the sampler's
// record keeps the switch in its bool `reverb_send` and has no send level,
// the switch goes there and the level has nowhere to go.
template <class P>
void set_space_switch(P& p, bool enabled, float reverb_send) {
    // The test depends on the template parameter, so the branch not chosen is never instantiated
    // and each record type needs just its own fields. Outside a template, a missing `enabled`
    // would be a compile error instead of a false condition.
    if constexpr (requires { p.enabled; }) {
        p.enabled = enabled;
        p.reverb_send = reverb_send;
    } else {
        // Here reverb_send is the switch: with enabled true and a level of 0.3 the record gets
        // true, and 0.3 is dropped.
        p.reverb_send = enabled;
        (void)reverb_send;
    }
}

}  // namespace

// Opens a gesture; the four gesture functions pass the sender's bool through unchanged.
bool audio_engine_begin_track_mix_gesture(AudioEngine& engine, int track_index, int param, float value) {
    return send_track_mix_gesture(engine, track_index, param, value, MixGesture::Begin);
}

bool audio_engine_set_track_mix_gesture(AudioEngine& engine, int track_index, int param, float value) {
    return send_track_mix_gesture(engine, track_index, param, value, MixGesture::Set);
}

// The end carries a value too, so the closing position travels with it and needs no separate set
// call.
bool audio_engine_end_track_mix_gesture(AudioEngine& engine, int track_index, int param, float value) {
    return send_track_mix_gesture(engine, track_index, param, value, MixGesture::End);
}

// Clearing takes no track or parameter from its caller; the zeros just fill the sender's argument
// list.
bool audio_engine_clear_track_mix_gestures(AudioEngine& engine) {
    return send_track_mix_gesture(engine, 0, 0, 0.0f, MixGesture::Clear);
}

int audio_engine_max_tracks() { return AudioEngine::kMaxTracks; }

// Values are checked before the index, so a bad value throws even for a track that cannot be
// addressed. The 0..1 test is written as a negated range because NaN fails both comparisons:
// negated, it is refused, whereas `value < 0 || value > 1` would let it through.
bool audio_engine_cmd_set_track_space(AudioEngine& engine, std::uint64_t track_index, bool enabled,
                                      float reverb_send, float reverb_level, float reverb_room, float reverb_damp,
                                      float reverb_width, bool chorus_enabled, float chorus_level,
                                      float chorus_depth_ms, float chorus_rate_hz, std::uint32_t chorus_voices) {
    // The record keeps the voice count signed: a count it cannot hold would
    // come back negative.
    if (chorus_voices > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("chorus_voices must be at most 2147483647");
    // A room past 1 makes the combs' feedback pass 1 (growth without end), and
    // the send and levels are gains like any other.
    for (const auto& [value, name] : {std::pair{reverb_room, "reverb_room"}, std::pair{reverb_damp, "reverb_damp"},
                                      std::pair{reverb_width, "reverb_width"}})
        if (!(value >= 0.0f && value <= 1.0f))
            throw std::invalid_argument(std::string("cmd_set_track_space: ") + name + " must be within 0..1");
    module::check_gain(reverb_send, "cmd_set_track_space: reverb_send");
    module::check_gain(reverb_level, "cmd_set_track_space: reverb_level");
    module::check_gain(chorus_level, "cmd_set_track_space: chorus_level");
    SpaceParams space;
    // Goes through the helper because the meaning of reverb_send depends on the record's type; the
    // fields assigned directly below do not vary.
    set_space_switch(space, enabled, reverb_send);
    space.reverb_level = reverb_level;
    space.reverb_room = reverb_room;
    space.reverb_damp = reverb_damp;
    space.reverb_width = reverb_width;
    space.chorus_enabled = chorus_enabled;
    space.chorus_level = chorus_level;
    space.chorus_depth_ms = chorus_depth_ms;
    space.chorus_rate_hz = chorus_rate_hz;
    // The check at the top keeps this cast from changing the number: 2147483647 is the largest
    // count that arrives here.
    space.chorus_voices = static_cast<std::int32_t>(chorus_voices);
    // Must come before the cast below. Index 4294967295 still passes, and 4294967296 returns false
    // instead of wrapping to 0.
    if (!addressable(track_index)) return false;
    return engine.cmd_set_track_space(static_cast<std::uint32_t>(track_index), space);
}

// False has two sources: an index wider than 32 bits, stopped here, or the engine's own answer.
bool audio_engine_cmd_ensure_track_sfizz(AudioEngine& engine, std::uint64_t track_index, const std::string& path) {
    if (!addressable(track_index)) return false;
    return engine.cmd_ensure_track_sfizz(static_cast<std::uint32_t>(track_index), path);
}

// Compares the full 64-bit index with the count before fetching. With three samplers, index 2 is
// looked up and index 3 gives null.
SfizzNode* audio_engine_track_sfizz_node(const AudioEngine& engine, std::uint64_t index) {
    return index < engine.track_sampler_count() ? engine.track_sampler(index) : nullptr;
}

SfizzNode* audio_engine_track_effect_sfizz_node(const AudioEngine& engine, std::uint64_t index) {
    return index < engine.effect_sampler_count() ? engine.effect_sampler(index) : nullptr;
}

std::string audio_engine_selected_sfz_path(AudioEngine& engine) {
    // The returned string is built before this local is destroyed, so the copy falls inside the
    // read. The destructor also ends the read if copying throws; the other StateRead functions
    // rely on the same order.
    StateRead read(engine);
    return engine.selected_sfz_bank();
}

// Comparing two results shows whether a sampler publication was applied in between.
std::uint64_t audio_engine_sfz_publication_generation(const AudioEngine& engine) {
    return engine.sfz_publication_count();
}

std::vector<BusRouting> audio_engine_routings(AudioEngine& engine) {
    StateRead read(engine);
    return engine.routings();
}

std::vector<BusSend> audio_engine_sends(AudioEngine& engine) {
    StateRead read(engine);
    return engine.sends();
}

// The answer describes the graph during this read. Once it returns, a structural change may
// proceed, so a later connection cannot rely on an old answer.
bool audio_engine_would_create_cycle(AudioEngine& engine, std::uint32_t source_id, std::uint32_t dest_id) {
    StateRead read(engine);
    return engine.would_create_cycle(source_id, dest_id);
}

std::uint64_t audio_engine_bus_count(AudioEngine& engine) {
    StateRead read(engine);
    return engine.bus_count();
}

// Counting and fetching are two separate reads, so the bus list may change between
// audio_engine_bus_count and this call. The read covers the lookup, not later use of the returned
// node.
BusNode* audio_engine_bus(AudioEngine& engine, std::uint64_t index) {
    StateRead read(engine);
    return engine.bus(static_cast<std::size_t>(index));
}

BusNode* audio_engine_bus_by_id(AudioEngine& engine, std::uint32_t bus_id) {
    StateRead read(engine);
    return engine.bus_by_id(bus_id);
}

std::uint32_t audio_engine_next_bus_id(AudioEngine& engine) {
    StateRead read(engine);
    return engine.next_bus_id();
}

PluginNode* audio_engine_plugin_node(AudioEngine& engine, std::uint32_t node_id) {
    StateRead read(engine);
    return engine.plugin_node(node_id);
}

std::uint64_t audio_engine_plugin_node_count(AudioEngine& engine) {
    StateRead read(engine);
    return engine.plugin_node_count();
}

// Returns a vector of its own, so editing the result leaves the engine's chain as it was.
std::vector<PluginSlot> audio_engine_master_plugin_chain(AudioEngine& engine) {
    StateRead read(engine);
    return engine.master_chain();
}

std::vector<PluginSlot> audio_engine_bus_plugin_chain(AudioEngine& engine, std::uint32_t bus_id) {
    StateRead read(engine);
    return engine.bus_plugin_chain(bus_id);
}

std::vector<PluginSlot> audio_engine_channel_plugin_chain(AudioEngine& engine, std::uint32_t strip_index) {
    StateRead read(engine);
    return engine.channel_plugin_chain(strip_index);
}

std::uint32_t audio_engine_track_instrument_node_id(AudioEngine& engine, std::uint64_t track_index) {
    StateRead read(engine);
    return engine.track_instrument_node_id(static_cast<std::size_t>(track_index));
}

}  // namespace zendri::bindings
