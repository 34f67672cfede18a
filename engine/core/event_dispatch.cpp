/*
 * Delivers one scheduled event to whatever should act on it, at a frame offset given by the
 * caller. Metronome, plug-in parameter, master and MIDI program events are finished inside the
 * switch, while notes and controllers leave it and are matched to a track. A track event then goes
 * to the first taker in a fixed order: external MIDI, the track's instrument, its effect sampler,
 * its own sampler.
 */
#include "engine/core/audio_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace zendri {

// Slots are compared with the parameter id plus one, so a slot of 0 matches no parameter and id 0
// is looked up as 1. Widening to 64 bits first keeps the highest 32-bit id from wrapping to 0.
bool AudioEngine::parameter_gesture_active(const PluginNode& node, std::uint32_t param_id) {
    for (const auto& slot : node.gesture_slots)
        if (slot.load(std::memory_order_acquire) == static_cast<std::uint64_t>(param_id) + 1) return true;
    return false;
}

void AudioEngine::dispatch_scheduled_event(const ScheduledEvent& event, std::size_t frame_offset) {
    switch (event.type) {
    case EventType::MetronomeClick:
        if (metronome) metronome->trigger_click(frame_offset, event.data1 != 0);
        return;
    case EventType::PluginParameter:
        for (const auto& node : plugins_.nodes()) {
            if (!node || node->id != event.plugin_node_id) continue;
            // A parameter the user holds wins over its automation.
            if (!parameter_gesture_active(*node, event.plugin_param_id))
                node->set_parameter(event.plugin_param_id, event.plugin_param_value, true,
                                    static_cast<std::int32_t>(frame_offset), true);
            // The search ends at the first matching node, even when a held parameter dropped the
            // event.
            return;
        }
        return;
    case EventType::MasterParameter:
        if (master_strip)
            master_strip->apply_parameter(static_cast<MasterTarget>(event.plugin_param_id),
                                          static_cast<float>(event.plugin_param_value));
        return;
    case EventType::MidiOutProgram:
        if (midi_.out_router().is_active()) midi_.out_router().route_program(event.track_index, event, frame_offset);
        return;
    case EventType::NoteOn:
    case EventType::NoteOff:
    case EventType::CC:
    case EventType::ProgramChange:
    case EventType::PitchBend:
    case EventType::ChannelAftertouch:
    case EventType::PolyAftertouch:
    case EventType::NoteExpression:
    case EventType::NativeExpression:
    case EventType::NativeController:
        break;
    default:
        return;  // tempo changes, track parameters and unknown types
    }

    const int tracks = mixer_.active_track_count();
    if (tracks == 0) {
        // With no tracks set up the preview sampler plays the song.
        if (preview_sampler) preview_sampler->handle_event(event, frame_offset, true);
        return;
    }
    int track = event.track_index;
    // A negative track_index lets the channel pick the track; a negative map entry leaves the
    // event without a target.
    if (track < 0) {
        if (event.channel > 15) return;
        track = mixer_.channel_track_map()[event.channel];
        if (track < 0) return;
    }
    if (track >= tracks) return;
    // A false return leaves the event to the internal instruments below.
    if (midi_.out_router().is_active() && midi_.out_router().route_event(track, event, frame_offset)) return;
    const auto index = static_cast<std::size_t>(track);
    // An effect event whose track has no effect sampler falls through to the track's own sampler.
    if (plugins_.track_instrument(index)) {
        plugins_.track_instrument(index)->handle_event(event, frame_offset, true);
    } else if (event.effect_channel != 0 && index < effect_samplers.size() && effect_samplers[index]) {
        effect_samplers[index]->handle_event(event, frame_offset, true);
    } else if (index < track_samplers.size() && track_samplers[index]) {
        track_samplers[index]->handle_event(event, frame_offset, true);
    }
}

}  // namespace zendri
