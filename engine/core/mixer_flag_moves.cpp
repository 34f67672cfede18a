// Mute and solo moved by a strip's or a bus's own setter: the same effect as
// the engine's command, through the command's own apply.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {

bool AudioEngine::move_mute_or_solo(ChannelStrip& strip, bool solo, bool on) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    // The strip lists change only on this side, under this mutex.
    const auto& strips = mixer_.strips();
    const auto at = std::find_if(strips.begin(), strips.end(), [&](const auto& s) { return s.get() == &strip; });
    if (at == strips.end()) return false;
    const auto track = static_cast<std::uint32_t>(at - strips.begin());
    move_flag_by_command(solo ? strip.solo : strip.muted,
                         Command::make(solo ? kCmdChannelSolo : kCmdChannelMute,
                                       IndexFlagOperands{track, static_cast<std::uint8_t>(on)}));
    return true;
}

bool AudioEngine::move_mute_or_solo(BusNode& bus, bool solo, bool on) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    // The bus list changes on the audio thread: looked up inside a state read.
    begin_state_read();
    const bool mixed = find_bus(bus.id) == &bus;
    end_state_read();
    if (!mixed) return false;
    move_flag_by_command(solo ? bus.solo : bus.muted,
                         Command::make(solo ? kCmdBusSolo : kCmdBusMute,
                                       IndexFlagOperands{bus.id, static_cast<std::uint8_t>(on)}));
    return true;
}

void AudioEngine::move_flag_by_command(OrderedField<std::uint8_t>& field, Command command) {
    if (offline_render_in_progress()) {
        if (!push_field_command(command))
            throw std::runtime_error("The mixer change was refused: too many changes are held for the render");
        return;
    }
    // The move's number is taken first and the command carries it: the
    // command lands whether the audio thread applies it before or after the
    // field takes the number, and no command queued before it lands after.
    command.stamp = mixer_moves_.take();
    if (command_queue_empty() && !device_.blocks_may_run())
        apply_command(command);
    else if (!enqueue_command(command))
        throw std::runtime_error("The mixer change was refused: the engine's command queue is full");
    field.move(command.stamp, command.as<IndexFlagOperands>().flag);
}

}  // namespace zendri
