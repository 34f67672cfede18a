#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "engine/core/audio_engine.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/master_strip.h"

namespace zendri {

namespace {

constexpr int kDrainLimit = 8;


}  // namespace

bool command_mutates_topology(const Command& command) {
    switch (command.code) {
    case kCmdAddNode: case kCmdRemoveNode: case kCmdConnect: case kCmdDisconnect: case kCmdCreateBus:
    case kCmdRemoveBus: case kCmdSetRouting: case kCmdRemoveRouting: case kCmdSidechainRoute:
    case kCmdPluginOutputRoute: case kCmdInsertPlugin: case kCmdRemovePlugin:
        return true;
    case kCmdSendLevel:
        return command.ride == 0;
    default:
        return false;
    }
}

bool command_sets_ordered_fields(std::uint8_t code) {
    switch (code) {
    case kCmdMetronomeOn: case kCmdMetronomeVolume: case kCmdChannelGain: case kCmdChannelPan:
    case kCmdChannelMute: case kCmdChannelSolo: case kCmdMasterGain: case kCmdMasterWidthState:
    case kCmdMasterWidthAnchor: case kCmdBusGain: case kCmdBusPan: case kCmdBusMute: case kCmdBusSolo:
    case kCmdTrackAudibility:
        return true;
    default:
        return false;
    }
}

bool AudioEngine::enqueue_command(const Command& command) { return enqueue_command_deciding_ride(command, false); }

namespace {

// Fields the engine has one of: the master gain, the master width (its
// state and its anchor), the metronome's switch and volume, and the tracks'
// mute and solo as one snapshot.
constexpr std::size_t kSingleFields = 5;

bool names_strip_or_bus(std::uint8_t code) {
    switch (code) {
    case kCmdChannelGain: case kCmdChannelPan: case kCmdChannelMute: case kCmdChannelSolo:
    case kCmdBusGain: case kCmdBusPan: case kCmdBusMute: case kCmdBusSolo:
        return true;
    default:
        return false;
    }
}

std::uint32_t index_of(const Command& command) { return command.as<IndexFloatOperands>().index; }

// Whether a held command sets nothing that `newer` does not set after it: the
// same field; the anchor, which a width state sets too; the mute or solo of
// a strip a track snapshot covers.
bool supersedes(const Command& newer, const Command& older) {
    if (newer.code == older.code) return !names_strip_or_bus(newer.code) || index_of(newer) == index_of(older);
    if (newer.code == kCmdMasterWidthState) return older.code == kCmdMasterWidthAnchor;
    if (newer.code == kCmdTrackAudibility)
        return (older.code == kCmdChannelMute || older.code == kCmdChannelSolo) &&
               index_of(older) < newer.as<TrackAudibilityState>().track_count;
    return false;
}

}  // namespace

// Every command on a mixer field passes here: stamped with the move counter,
// so that it lands on no field moved after it was made; or, while a render
// keeps the engine and nobody drains the ring, held as the latest value of
// its field.
bool AudioEngine::push_field_command(Command command) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    if (offline_render_in_progress()) return hold_field_command(command);
    command.stamp = mixer_moves_.stamp();
    return enqueue_command(command);
}

// Held commands land in the order they were last made: the newest goes last
// and takes the place of every held command it supersedes (a drag of one
// fader stays one command). Each needs a ring slot when it lands, so the
// room is kept from now on: one for each strip or bus field held, and the
// single fields' own since the render began. A caller naming strip after
// strip (any index is taken here) is refused once the ring has no more to
// keep, as a full ring refuses it. Under control_mutex_.
bool AudioEngine::hold_field_command(const Command& command) {
    Command newest = command;
    if (command.code == kCmdMasterWidthAnchor) {
        // A width state held already carries the anchor: it takes the new one.
        const auto state = std::find_if(held_field_commands_.begin(), held_field_commands_.end(),
                                        [](const Command& c) { return c.code == kCmdMasterWidthState; });
        if (state != held_field_commands_.end()) {
            auto ops = state->as<WidthStateOperands>();
            ops.anchor_slot = command.as<AnchorOperands>().anchor_slot;
            newest = Command::make(kCmdMasterWidthState, ops);
        }
    }
    const auto superseded = [&](const Command& c) { return supersedes(newest, c); };
    const auto freed = static_cast<std::size_t>(std::count_if(
        held_field_commands_.begin(), held_field_commands_.end(),
        [&](const Command& c) { return superseded(c) && names_strip_or_bus(c.code); }));
    std::lock_guard<std::mutex> producer(commands_.producer_mutex());
    const std::size_t room = held_ring_room_ - freed + (names_strip_or_bus(newest.code) ? 1 : 0);
    if (commands_.size() + room >= CommandRing::kSlots) return false;
    held_field_commands_.erase(std::remove_if(held_field_commands_.begin(), held_field_commands_.end(), superseded),
                               held_field_commands_.end());
    held_field_commands_.push_back(newest);
    held_ring_room_ = room;
    return true;
}

// A render has claimed the engine: from now on the ring keeps a slot for
// each single field, which a render may hold at any time. Under
// control_mutex_.
void AudioEngine::keep_ring_room_for_held_fields() {
    std::lock_guard<std::mutex> producer(commands_.producer_mutex());
    held_ring_room_ = kSingleFields;
}

// The render has let go and put back what it changed: what it held lands
// now, after every command queued before it, each in the slot kept for it.
// Applied here when nothing else is queued and no block may run (as a flush
// would), so the host reads it at once; queued behind the rest otherwise.
// Under control_mutex_.
void AudioEngine::land_held_field_commands() {
    std::vector<Command> held;
    held.swap(held_field_commands_);
    std::unique_lock<std::mutex> producer(commands_.producer_mutex());
    held_ring_room_ = held.size();
    for (Command& command : held) {
        command.stamp = mixer_moves_.stamp();
        --held_ring_room_;
        if (command_queue_empty() && !device_.blocks_may_run()) {
            producer.unlock();
            apply_command(command);
            producer.lock();
        } else {
            push_as_producer(command, held_ring_room_);
        }
    }
}

bool AudioEngine::enqueue_command_deciding_ride(Command command, bool decide_ride) {
    std::unique_lock<std::mutex> producer(commands_.producer_mutex());
    // The slots kept for held commands count as taken.
    if (commands_.size() + held_ring_room_ + 1 >= CommandRing::kSlots && !device_.blocks_may_run()) {
        // A full ring with no callback to drain it: a host that queues a whole
        // session's set-up before it plays would lose its last commands (its
        // loop, its gains) and play on without them. The control side drains
        // the ring first, as flush_command_queue does; a callback that may
        // still run (a stop under way too) drains it at its own pace, and a
        // full ring then drops and counts.
        producer.unlock();
        flush_command_queue();
        producer.lock();
    }
    // A send level is decided here, after the drain, where the send and edge
    // lists may be read: the audio thread only trusts the flag. Commands
    // still queued may change what the decision saw, so a ride is only
    // claimed behind an empty ring; the producer lock keeps any other
    // command from slipping in between.
    if (decide_ride) command.ride = command_queue_empty() && send_level_command_is_ride(command) ? 1 : 0;
    return push_as_producer(command, held_ring_room_);
}

bool AudioEngine::push_as_producer(const Command& command, std::size_t kept) {
    if (!commands_.push(command, kept)) return false;
    const auto occupancy = static_cast<std::int64_t>(commands_.size());
    // The watermark lives with the callback statistics, which report and reset it.
    auto& watermark = stats.command_queue_depth_watermark;
    std::int64_t seen = watermark.load(std::memory_order_relaxed);
    while (occupancy > seen && !watermark.compare_exchange_weak(seen, occupancy)) {
    }
    return true;
}

bool AudioEngine::command_queue_empty() const { return commands_.empty(); }

int AudioEngine::drain_commands(bool control_side) {
    if (!control_side) {
        draining_commands.store(true, ReaderCount::kOrder);
        if (!state_readers.idle()) {
            draining_commands.store(false, ReaderCount::kOrder);
            drains_skipped.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
    }
    // Only a pass inside the callback's unlocked block leaves topology for the
    // control side; the flag may flicker on a control-side pass (a silenced
    // callback raises it briefly), so such passes never look at it.
    const bool deferring = !control_side && callback_in_block.load(std::memory_order_relaxed);
    int applied = 0;
    for (int i = 0; i < kDrainLimit; ++i) {
        const Command* next = commands_.front();
        if (!next) break;
        const Command command = *next;
        if (deferring && command_mutates_topology(command)) {
            structural_commands_pending.store(true, std::memory_order_release);
            structural_command_deferrals.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        commands_.pop();
        apply_command(command);
        ++applied;
    }
    if (!deferring && command_queue_empty()) structural_commands_pending.store(false, std::memory_order_release);
    if (!control_side) draining_commands.store(false, ReaderCount::kOrder);
    commands_.count_drain();
    return applied;
}

bool AudioEngine::flush_command_queue() {
    OfflineRenderGuard guard(*this, "flush_command_queue", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    // The ring has one consumer: while a device block may run (the stream
    // plays, or its stop still waits for the device's last blocks) that is
    // the block, and the commands are left to it or to a flush after stop.
    if (device_.blocks_may_run()) return false;
    while (!command_queue_empty()) drain_commands(true);
    collect_retired_nodes();
    sync_sidechain_inputs();
    return true;
}

bool AudioEngine::flush_command_queue_locked() {
    OfflineRenderGuard guard(*this, "flush_command_queue_locked", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    if (graph_.lock_depth() < 1) return false;
    while (!command_queue_empty()) drain_commands(true);
    if (graph->is_dirty()) graph->sort();
    refresh_dirty_plugin_latencies();
    solve_and_apply_pdc();
    collect_retired_nodes();
    sync_sidechain_inputs();
    return true;
}

void AudioEngine::sync_sidechain_inputs() { SidechainInputs::sync(*this, control_mutex_, graph_, *graph, plugins_); }

// ---------------------------------------------------------------------------
// Node ownership: nodes leave the graph on the control side and die there once
// no block can still hold them.

void AudioEngine::retire_node(std::unique_ptr<AudioNode> node) {
    nodes_.retire(std::move(node), callback_epoch.load(std::memory_order_acquire));
}

void AudioEngine::collect_retired_nodes() {
    // A plug-in told of a sidechain change may be in its listener now, which
    // runs with this mutex free: nothing goes until the delivery ended.
    if (sidechain_host_->listeners_pinned()) return;
    // While a block may run, a node goes only once blocks have ended without it.
    // The published plan is read only when no block can swap it; while one
    // may, a dirty graph's plan may still hold any removed node.
    const bool stopped = !device_.blocks_may_run();
    nodes_.collect(stopped, callback_epoch.load(std::memory_order_acquire), [&](const AudioNode* node) {
        return stopped ? graph->plan_holds(node) : graph->is_dirty();
    });
}

// ---------------------------------------------------------------------------
// Producers.

namespace {

template <typename T>
bool push(AudioEngine& engine, std::uint8_t code, const T& ops) {
    return engine.enqueue_command(Command::make(code, ops));
}

}  // namespace

bool AudioEngine::cmd_play() {
    if (master_strip) master_strip->request_loudness_reset();
    prefill_streams_for_play();
    return enqueue_command(Command::make(kCmdPlay));
}
bool AudioEngine::cmd_stop() { return enqueue_command(Command::make(kCmdStop)); }
bool AudioEngine::cmd_pause() { return enqueue_command(Command::make(kCmdPause)); }

// A seek is in flight from its push until the audio side acknowledges it; a
// dropped seek records nothing.
bool AudioEngine::push_seek(std::uint8_t code, double beat) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    prefill_streams_at_beat(beat);
    if (!push(*this, code, BeatOperands{beat})) return false;
    pending_seek_beat = beat;
    seek_requests.fetch_add(1, std::memory_order_release);
    return true;
}

bool AudioEngine::cmd_seek(double beat) { return push_seek(kCmdSeek, beat); }
bool AudioEngine::cmd_seek_live(double beat) { return push_seek(kCmdSeekLive, beat); }

bool AudioEngine::cmd_set_loop(double start_beat, double end_beat, bool enabled) {
    return push(*this, kCmdSetLoop, LoopOperands{start_beat, end_beat, static_cast<std::uint8_t>(enabled)});
}
bool AudioEngine::cmd_set_time_signature(std::int32_t numerator, std::int32_t denominator) {
    return push(*this, kCmdTimeSignature, TimeSignatureOperands{numerator, denominator});
}
bool AudioEngine::cmd_set_metronome_enabled(bool enabled) {
    return push_field_command(Command::make(kCmdMetronomeOn, FlagOperands{static_cast<std::uint8_t>(enabled)}));
}
bool AudioEngine::cmd_set_metronome_volume(float volume) {
    return push_field_command(Command::make(kCmdMetronomeVolume, FloatOperands{volume}));
}

bool AudioEngine::cmd_add_node(std::uint32_t node_id, std::unique_ptr<AudioNode>& node) {
    if (!node) return false;
    std::lock_guard<ControlMutex> lock(control_mutex_);
    AudioNode* raw = nodes_.own(std::move(node));
    raw->host_mutex = &control_mutex_;
    if (push(*this, kCmdAddNode, NodeOperands{node_id, 0, raw})) return true;
    node = nodes_.disown_last();
    return false;
}

bool AudioEngine::cmd_remove_node(std::uint32_t node_id) { return push(*this, kCmdRemoveNode, EdgeOperands{node_id, 0}); }
bool AudioEngine::cmd_connect(std::uint32_t source, std::uint32_t destination) {
    return push(*this, kCmdConnect, EdgeOperands{source, destination});
}
bool AudioEngine::cmd_disconnect(std::uint32_t source, std::uint32_t destination) {
    return push(*this, kCmdDisconnect, EdgeOperands{source, destination});
}
bool AudioEngine::cmd_set_channel_gain(std::uint32_t track, float gain) {
    return push_field_command(Command::make(kCmdChannelGain, IndexFloatOperands{track, gain}));
}
bool AudioEngine::cmd_set_channel_pan(std::uint32_t track, float pan) {
    return push_field_command(Command::make(kCmdChannelPan, IndexFloatOperands{track, pan}));
}
bool AudioEngine::cmd_set_channel_mute(std::uint32_t track, bool muted) {
    return push_field_command(Command::make(kCmdChannelMute, IndexFlagOperands{track, static_cast<std::uint8_t>(muted)}));
}
bool AudioEngine::cmd_set_channel_solo(std::uint32_t track, bool solo) {
    return push_field_command(Command::make(kCmdChannelSolo, IndexFlagOperands{track, static_cast<std::uint8_t>(solo)}));
}
bool AudioEngine::cmd_set_master_gain(float gain) {
    // A render keeps the engine's master gain for its length and puts its
    // own back at the end; a move meanwhile is held for then.
    return push_field_command(Command::make(kCmdMasterGain, IndexFloatOperands{0, gain}));
}

bool AudioEngine::move_master_gain(float gain) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    // During a render the move is held as the field's latest command: it
    // replaces a command held before it and lands after the queued ones.
    if (offline_render_in_progress()) return push_field_command(Command::make(kCmdMasterGain, IndexFloatOperands{0, gain}));
    if (master_strip) direct_move()(master_strip->gain, gain);
    return true;
}

bool AudioEngine::cmd_set_master_width_state(bool enabled, float width, float mid_gain_db, float side_gain_db,
                                             float mono_maker_hz, std::uint32_t anchor_slot) {
    return push_field_command(Command::make(
        kCmdMasterWidthState, WidthStateOperands{static_cast<std::uint8_t>(enabled), width, mid_gain_db,
                                                 side_gain_db, mono_maker_hz, anchor_slot}));
}
bool AudioEngine::cmd_set_master_width_anchor_slot(std::uint32_t anchor_slot) {
    return push_field_command(Command::make(kCmdMasterWidthAnchor, AnchorOperands{anchor_slot}));
}

bool AudioEngine::cmd_create_bus(std::uint32_t bus_id, const std::string& label) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    // A bus id on a fixed, track or plug-in node would wire that node into
    // itself or the master and silence the mix.
    if (node_ids::engine_owned(bus_id) || graph->find_node(bus_id)) {
        std::fprintf(stderr, "AudioEngine: create_bus refused: id %u is taken\n", bus_id);
        return false;
    }
    auto bus = std::make_unique<BusNode>();
    bus->id = bus_id;
    bus->label = label;
    bus->sample_rate = sample_rate();
    bus->prepare_delay_ring(16384);
    bus->guard = master_strip->output_guard();
    bus->host_mutex = &control_mutex_;
    if (!push(*this, kCmdCreateBus, CreateBusOperands{bus_id, 0, bus.get()})) return false;
    bus.release();  // the command carries it now
    return true;
}

bool AudioEngine::cmd_remove_bus(std::uint32_t bus_id) { return push(*this, kCmdRemoveBus, EdgeOperands{bus_id, 0}); }
bool AudioEngine::cmd_set_bus_gain(std::uint32_t bus_id, float gain) {
    return push_field_command(Command::make(kCmdBusGain, IndexFloatOperands{bus_id, gain}));
}
bool AudioEngine::cmd_set_bus_pan(std::uint32_t bus_id, float pan) {
    return push_field_command(Command::make(kCmdBusPan, IndexFloatOperands{bus_id, pan}));
}
bool AudioEngine::cmd_set_bus_mute(std::uint32_t bus_id, bool muted) {
    return push_field_command(Command::make(kCmdBusMute, IndexFlagOperands{bus_id, static_cast<std::uint8_t>(muted)}));
}
bool AudioEngine::cmd_set_bus_solo(std::uint32_t bus_id, bool solo) {
    return push_field_command(Command::make(kCmdBusSolo, IndexFlagOperands{bus_id, static_cast<std::uint8_t>(solo)}));
}

bool AudioEngine::cmd_set_bus_send_level(std::uint32_t strip_index, std::uint32_t bus_id, float level, bool pre_fader) {
    const Command command = Command::make(
        kCmdSendLevel, SendLevelOperands{strip_index, bus_id, level, static_cast<std::uint8_t>(pre_fader)});
    std::lock_guard<ControlMutex> lock(control_mutex_);
    begin_state_read();
    const bool queued = enqueue_command_deciding_ride(command, true);
    end_state_read();
    return queued;
}

bool AudioEngine::send_level_command_is_ride(const Command& command) const {
    if (command.code != kCmdSendLevel) return false;
    const auto ops = command.as<SendLevelOperands>();
    if (!(ops.level > 0.0f)) return false;
    const auto send = std::find_if(mixer_.sends().begin(), mixer_.sends().end(), [&](const BusSend& s) {
        return s.strip_index == ops.strip_index && s.bus_id == ops.bus_id;
    });
    if (send == mixer_.sends().end() || send->pre_fader != (ops.pre_fader != 0)) return false;
    const bool routed = std::any_of(mixer_.routings().begin(), mixer_.routings().end(), [&](const BusRouting& r) {
        return !r.is_bus_source && r.source_id == ops.strip_index && r.dest_id == ops.bus_id;
    });
    if (routed) return true;
    const std::uint32_t source = send_source_node(ops.strip_index, ops.pre_fader != 0);
    if (!graph->find_node(source)) return false;
    return graph->has_connection(source, bus_input_node(ops.bus_id));
}

bool AudioEngine::cmd_set_routing(std::uint32_t source_id, std::uint32_t dest_id, bool is_bus_source) {
    return push(*this, kCmdSetRouting, RoutingOperands{source_id, dest_id, static_cast<std::uint8_t>(is_bus_source)});
}
bool AudioEngine::cmd_remove_routing(std::uint32_t source_id, std::uint32_t dest_id, bool is_bus_source) {
    return push(*this, kCmdRemoveRouting, RoutingOperands{source_id, dest_id, static_cast<std::uint8_t>(is_bus_source)});
}
bool AudioEngine::cmd_set_bus_sidechain(std::uint32_t bus_id, std::uint8_t source_type, std::uint32_t source_id) {
    return push(*this, kCmdBusSidechain, BusSidechainOperands{bus_id, source_type, source_id});
}
bool AudioEngine::cmd_set_sidechain_route(std::uint32_t source_id, std::uint32_t dest_id, std::uint8_t dest_input,
                                          float gain, bool connect) {
    return push(*this, kCmdSidechainRoute,
                EdgeRouteOperands{source_id, dest_id, dest_input, gain, static_cast<std::uint8_t>(connect)});
}
bool AudioEngine::cmd_set_plugin_output_route(std::uint32_t source_id, std::uint32_t dest_id,
                                              std::uint8_t source_output, float gain, bool connect) {
    return push(*this, kCmdPluginOutputRoute,
                EdgeRouteOperands{source_id, dest_id, source_output, gain, static_cast<std::uint8_t>(connect)});
}

}  // namespace zendri
