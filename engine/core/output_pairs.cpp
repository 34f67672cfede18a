// The output map: which device pair the master, each bus and the metronome
// play on, and the alignment (kept by each tap) that keeps separately routed
// sources in time.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/timeline/device_output_tap.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace zendri {

namespace {

// These codes go in the first operand of kCmdOutputPair. The bus id beside them carries a real
// value only with kTargetBus; the master and metronome commands pass 0 there.
constexpr std::uint32_t kTargetMaster = 0, kTargetBus = 1, kTargetMetronome = 2;

}  // namespace

namespace {

// Longest alignment delay in frames: the same bound as plug-in delay
// compensation.
constexpr std::size_t kAlignmentFrames = 16384;

}  // namespace

// The delay is the master's accumulated latency minus the source's own: with 1000 frames on the
// master and 300 on the source, the tap is asked for 700. The subtraction is done in signed 64
// bits because a source later than the master gives a negative result. Without a master strip its
// latency counts as 0.
const float* AudioEngine::align_output(DeviceOutputTap& tap, const AudioNode& source, std::size_t frames) {
    const std::int32_t master = master_strip ? master_strip->accumulated_latency : 0;
    return tap.aligned(frames, static_cast<std::int64_t>(master) - source.accumulated_latency);
}

// A negative pair becomes 0 here, while the bus and metronome commands keep -1 as a value of its
// own. The last operand is the side, and -1 there means no single channel is picked.
bool AudioEngine::cmd_set_master_output_pair(std::int32_t pair) {
    return enqueue_command(Command::make(kCmdOutputPair, OutputPairOperands{kTargetMaster, 0, std::max(pair, 0), -1}));
}

bool AudioEngine::cmd_set_bus_output_pair(std::uint32_t bus_id, std::int32_t pair) {
    if (pair >= 0) {
        // The ring is prepared before the command is queued, so the audio thread never meets a
        // switched source whose ring still has to be allocated. A negative pair skips this. An
        // unknown bus skips only the preparation; its command is still queued.
        begin_state_read();
        if (BusNode* b = find_bus(bus_id)) b->output_tap.prepare_alignment(kAlignmentFrames);
        end_state_read();
    }
    // Every negative pair is folded to -1 and large ones are capped at 31, so -5 is sent as -1 and
    // 40 as 31.
    return enqueue_command(
        Command::make(kCmdOutputPair, OutputPairOperands{kTargetBus, bus_id, pair < 0 ? -1 : std::min(pair, 31), -1}));
}

std::int32_t AudioEngine::bus_output_pair(std::uint32_t bus_id) {
    begin_state_read();
    const BusNode* b = find_bus(bus_id);
    // The value is copied out inside the state read, because the bus pointer is used only between
    // begin and end. An unknown bus also reads as -1.
    const std::int32_t pair = b ? b->output_tap.output_pair.load(std::memory_order_acquire) : -1;
    end_state_read();
    return pair;
}

bool AudioEngine::cmd_set_metronome_output_pair(std::int32_t pair) {
    if (pair >= 0 && metronome) metronome->output_tap.prepare_alignment(kAlignmentFrames);
    return enqueue_command(
        Command::make(kCmdOutputPair, OutputPairOperands{kTargetMetronome, 0, pair < 0 ? -1 : std::min(pair, 31), -1}));
}

std::int32_t AudioEngine::metronome_output_pair() const {
    return metronome ? metronome->output_tap.output_pair.load(std::memory_order_acquire) : -1;
}

std::uint32_t AudioEngine::bus_output_delay(std::uint32_t bus_id) {
    begin_state_read();
    const BusNode* b = find_bus(bus_id);
    // An unknown bus reads as 0, the same as a bus that is not delayed.
    const std::uint32_t delay = b ? b->output_tap.output_delay() : 0;
    end_state_read();
    return delay;
}

std::uint32_t AudioEngine::metronome_output_delay() const {
    return metronome ? metronome->output_tap.output_delay() : 0;
}

bool AudioEngine::cmd_set_master_output_channel(std::int32_t channel) {
    if (channel < 0) {
        // A negative channel drops the single-channel choice but keeps the master on its present
        // pair: pair 2 with one side chosen is sent as pair 2, side -1.
        const std::int32_t pair = device_outputs_.master_output_pair.load(std::memory_order_acquire);
        return enqueue_command(Command::make(kCmdOutputPair, OutputPairOperands{kTargetMaster, 0, pair, -1}));
    }
    const OutputRoute route = output_route_for_channel(channel);
    return enqueue_command(Command::make(kCmdOutputPair, OutputPairOperands{kTargetMaster, 0, route.pair, route.side}));
}

std::int32_t AudioEngine::master_output_channel() const {
    return output_channel_of(device_outputs_.master_output_pair.load(std::memory_order_acquire),
                             device_outputs_.master_output_channel.load(std::memory_order_acquire));
}

bool AudioEngine::cmd_set_bus_output_channel(std::uint32_t bus_id, std::int32_t channel) {
    // A negative channel takes the pair command's path with -1, which clears pair and side
    // together and needs no ring.
    if (channel < 0) {
        return cmd_set_bus_output_pair(bus_id, -1);
    }
    begin_state_read();
    if (BusNode* b = find_bus(bus_id)) b->output_tap.prepare_alignment(kAlignmentFrames);
    end_state_read();
    const OutputRoute route = output_route_for_channel(channel);
    return enqueue_command(Command::make(kCmdOutputPair, OutputPairOperands{kTargetBus, bus_id, route.pair, route.side}));
}

std::int32_t AudioEngine::bus_output_channel(std::uint32_t bus_id) {
    begin_state_read();
    const BusNode* b = find_bus(bus_id);
    // Pair and side are stored apart, so the channel number is rebuilt from both.
    const std::int32_t channel = b ? output_channel_of(b->output_tap.output_pair.load(std::memory_order_acquire),
                                                       b->output_tap.channel.load(std::memory_order_acquire))
                                   : -1;
    end_state_read();
    return channel;
}

bool AudioEngine::cmd_set_metronome_output_channel(std::int32_t channel) {
    if (channel < 0) {
        return cmd_set_metronome_output_pair(-1);
    }
    // As for a bus, the ring must exist before the command that switches the metronome can be
    // applied.
    if (metronome) metronome->output_tap.prepare_alignment(kAlignmentFrames);
    const OutputRoute route = output_route_for_channel(channel);
    return enqueue_command(Command::make(kCmdOutputPair, OutputPairOperands{kTargetMetronome, 0, route.pair, route.side}));
}

std::int32_t AudioEngine::metronome_output_channel() const {
    return metronome ? output_channel_of(metronome->output_tap.output_pair.load(std::memory_order_acquire),
                                         metronome->output_tap.channel.load(std::memory_order_acquire))
                     : -1;
}

bool AudioEngine::cmd_set_bus_follow_pan(std::uint32_t bus_id, bool follow) {
    return enqueue_command(Command::make(kCmdBusFollowPan, IndexFlagOperands{bus_id, static_cast<std::uint8_t>(follow)}));
}

bool AudioEngine::bus_follows_pan(std::uint32_t bus_id) {
    begin_state_read();
    // The bus is looked up first, so the mixer is not asked about an id that names no bus.
    const bool follows = find_bus(bus_id) && mixer_.follows_pan(bus_id);
    end_state_read();
    return follows;
}

void AudioEngine::set_test_output_channels(std::int32_t channels) {
    // The channel count may change only while no stream is open, so an open one throws before
    // anything is touched.
    if (device_.has_stream()) throw std::runtime_error("set_test_output_channels: close the audio stream first");
    std::int32_t count = std::min(channels, kMaxOutputChannels);
    // Anything below 3, negatives included, becomes one stereo pair. Clearing the lowest bit then
    // rounds odd counts down to whole pairs, so 5 gives 4.
    if (count < 3) count = 2;
    device_.set_output_channels(count & ~1);
    // The mapping depends on the channel count, so it is refreshed after the new count is set.
    refresh_output_mapping();
}

void AudioEngine::apply_follow_pan(std::uint32_t bus_id, bool follow) {
    if (find_bus(bus_id)) mixer_.set_follow_pan(bus_id, follow);
    // The marks are refreshed even when the bus is not found.
    refresh_send_pan_marks();
}

}  // namespace zendri
