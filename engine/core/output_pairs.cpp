// The output map: which device pair the master, each bus and the metronome
// play on, and the alignment that keeps separately routed sources in time.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/core/output_alignment.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace zendri {

void OutputAlignment::prepare(std::size_t max_block_frames) {
    // Twice the longest delay: a block is written before it is read back.
    if (ring.empty()) ring.assign(2 * kRingFrames, 0.0f);
    if (out.size() < 2 * max_block_frames) out.assign(2 * max_block_frames, 0.0f);
}

void OutputAlignment::restart() noexcept {
    std::fill(ring.begin(), ring.end(), 0.0f);
    write = 0;
}

const float* OutputAlignment::process(const float* in, std::size_t frames, std::uint32_t wanted) noexcept {
    if (!in || ring.empty() || out.size() < 2 * frames) return in;
    const std::uint32_t d = std::min<std::uint32_t>(wanted, kCapacity);
    delay.store(d, std::memory_order_release);
    constexpr std::size_t mask = kRingFrames - 1;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t w = (write + f) & mask;
        ring[2 * w] = in[2 * f];
        ring[2 * w + 1] = in[2 * f + 1];
        const std::size_t r = (write + f - d) & mask;
        out[2 * f] = ring[2 * r];
        out[2 * f + 1] = ring[2 * r + 1];
    }
    write = (write + frames) & mask;
    return out.data();
}

namespace {

constexpr std::uint32_t kTargetMaster = 0, kTargetBus = 1, kTargetMetronome = 2;

}  // namespace

OutputAlignment* AudioEngine::output_alignment(const DeviceOutputTap* tap) const {
    if (!tap || !output_alignments) return nullptr;
    for (std::size_t i = 0; i < kOutputAlignments; ++i)
        if (output_alignments[i].tap.load(std::memory_order_acquire) == tap) return &output_alignments[i];
    return nullptr;
}

void AudioEngine::prepare_output_alignment(const DeviceOutputTap& tap) {
    if (output_alignment(&tap)) return;
    for (std::size_t i = 0; i < kOutputAlignments; ++i) {
        OutputAlignment& slot = output_alignments[i];
        if (slot.tap.load(std::memory_order_acquire)) continue;
        slot.prepare(DeviceOutputTap::kCaptureFrames);
        slot.write = 0;
        slot.delay.store(0, std::memory_order_relaxed);
        slot.tap.store(&tap, std::memory_order_release);
        return;
    }
}

void AudioEngine::release_output_alignment(const DeviceOutputTap& tap) {
    if (OutputAlignment* slot = output_alignment(&tap)) slot->tap.store(nullptr, std::memory_order_release);
}

const float* AudioEngine::align_output(const DeviceOutputTap& tap, const AudioNode& source, const float* block,
                                       std::size_t frames) {
    OutputAlignment* slot = output_alignment(&tap);
    if (!slot) return block;
    const std::int32_t master = master_strip ? master_strip->accumulated_latency : 0;
    const std::int32_t lag = std::clamp(master - source.accumulated_latency, 0,
                                        static_cast<std::int32_t>(OutputAlignment::kCapacity));
    return slot->process(block, frames, static_cast<std::uint32_t>(lag));
}

void AudioEngine::cmd_set_master_output_pair(std::int32_t pair) {
    enqueue_command(Command::make(kCmdOutputPair, OutputPairOperands{kTargetMaster, 0, std::max(pair, 0), -1}));
}

void AudioEngine::cmd_set_bus_output_pair(std::uint32_t bus_id, std::int32_t pair) {
    if (pair >= 0) {
        begin_state_read();
        if (BusNode* b = find_bus(bus_id)) prepare_output_alignment(b->output_tap);
        end_state_read();
    }
    enqueue_command(
        Command::make(kCmdOutputPair, OutputPairOperands{kTargetBus, bus_id, pair < 0 ? -1 : std::min(pair, 31), -1}));
}

std::int32_t AudioEngine::bus_output_pair(std::uint32_t bus_id) {
    begin_state_read();
    const BusNode* b = find_bus(bus_id);
    const std::int32_t pair = b ? b->output_tap.output_pair.load(std::memory_order_acquire) : -1;
    end_state_read();
    return pair;
}

void AudioEngine::cmd_set_metronome_output_pair(std::int32_t pair) {
    if (pair >= 0 && metronome) prepare_output_alignment(metronome->output_tap);
    enqueue_command(
        Command::make(kCmdOutputPair, OutputPairOperands{kTargetMetronome, 0, pair < 0 ? -1 : std::min(pair, 31), -1}));
}

std::int32_t AudioEngine::metronome_output_pair() const {
    return metronome ? metronome->output_tap.output_pair.load(std::memory_order_acquire) : -1;
}

std::uint32_t AudioEngine::bus_output_delay(std::uint32_t bus_id) {
    begin_state_read();
    const BusNode* b = find_bus(bus_id);
    const OutputAlignment* slot = b ? output_alignment(&b->output_tap) : nullptr;
    const std::uint32_t delay = slot ? slot->delay.load(std::memory_order_acquire) : 0;
    end_state_read();
    return delay;
}

std::uint32_t AudioEngine::metronome_output_delay() const {
    const OutputAlignment* slot = metronome ? output_alignment(&metronome->output_tap) : nullptr;
    return slot ? slot->delay.load(std::memory_order_acquire) : 0;
}

void AudioEngine::cmd_set_bus_follow_pan(std::uint32_t bus_id, bool follow) {
    enqueue_command(Command::make(kCmdBusFollowPan, IndexFlagOperands{bus_id, static_cast<std::uint8_t>(follow)}));
}

bool AudioEngine::bus_follows_pan(std::uint32_t bus_id) {
    begin_state_read();
    const bool follows = find_bus(bus_id) &&
                         std::find(follow_pan_buses.begin(), follow_pan_buses.end(), bus_id) != follow_pan_buses.end();
    end_state_read();
    return follows;
}

void AudioEngine::set_test_output_channels(std::int32_t channels) {
    if (stream) throw std::runtime_error("set_test_output_channels: close the audio stream first");
    std::int32_t count = std::min(channels, kMaxOutputChannels);
    if (count < 3) count = 2;
    output_channels = count & ~1;
    recompute_output_mapping();
}

void AudioEngine::apply_follow_pan(std::uint32_t bus_id, bool follow) {
    if (find_bus(bus_id)) {
        std::erase(follow_pan_buses, bus_id);  // never grows: the list is reserved for every bus
        if (follow) follow_pan_buses.push_back(bus_id);
    }
    refresh_send_pan_marks();
}

}  // namespace zendri
