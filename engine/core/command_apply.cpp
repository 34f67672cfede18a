/*
 * Carries out queued commands on the engine's transport, mixer, graph and plug-in chains.
 * apply_command picks the case by code and reads the operands back as the type that code was
 * written with. Changes to sends, routes and buses go to helpers that keep the mixer's lists and
 * the graph's edges in step: they check for room first and take back an edge that would close a
 * cycle. Writes to mixer fields pass through a stamped writer, so a queued value does not override
 * a later direct move. Where a target is looked up and not found, the case skips the change that
 * needs it.
 */
#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace zendri {

namespace {

constexpr std::uint32_t kMaster = AudioEngine::kMasterId;
// The target_type byte of plug-in commands. plugin_chain casts the same byte to PluginTarget, so
// the two numberings have to agree.
constexpr std::uint8_t kTargetMaster = 0, kTargetBus = 1, kTargetChannel = 2;

}  // namespace

BusNode* AudioEngine::find_bus(std::uint32_t bus_id) const { return mixer_.find_bus(bus_id); }

PluginNode* AudioEngine::find_plugin(std::uint32_t node_id) const { return plugins_.find(node_id); }

// Returns the mixer's own list, not a copy, so inserting or erasing through the pointer changes
// the live chain. Callers test it for null.
std::vector<PluginSlot>* AudioEngine::plugin_chain(std::uint8_t target_type, std::uint32_t target_id) {
    return mixer_.chain(static_cast<PluginTarget>(target_type), target_id);
}

// The node a source must feed to reach the bus. With plug-ins on the bus this can be a slot of its
// chain and not the bus itself, which is why code that cuts a source off disconnects both this
// node and the bus id.
std::uint32_t AudioEngine::bus_input_node(std::uint32_t bus_id) const { return mixer_.bus_input_node(bus_id); }

// Brings one send to the given level: first the mixer's record, then the edge from the strip's
// pre-fader or post-fader source to the bus input. The level becomes the gain of that edge.
void AudioEngine::apply_send_level(const Command& command) {
    const auto ops = command.as<SendLevelOperands>();
    const bool pre = ops.pre_fader != 0;
    // Zero, a negative level and NaN all turn the send off.
    const bool on = ops.level > 0.0f;
    // Only switching on can need a free entry, so turning a send off is never refused here.
    if (on && !mixer_.send_fits(ops.strip_index, ops.bus_id)) {
        // The list is full: the send is not made, so neither is its edge.
        mixer_.count_refused();
        return;
    }
    // Runs before the early returns below, so the record holds the new level even when no edge
    // changes. The result tells whether the other source may still have an edge to cut.
    const bool moved = mixer_.set_send(ops.strip_index, ops.bus_id, ops.level, pre);
    const std::uint32_t input = bus_input_node(ops.bus_id);
    const std::uint32_t source = node_ids::send_source(ops.strip_index, pre);
    if (command.ride) {
        // Decided on the control side: only the gain of the wired edge moves.
        graph->set_edge_gain_smooth(source, input, ops.level);
        return;
    }
    // The routing already feeds this bus from the strip, at full gain. Going on would put the
    // send's level on that path or add a second one beside it, so only the record is kept.
    if (mixer_.strip_routed_to(ops.strip_index, ops.bus_id)) return;
    const bool exists = graph->find_node(source) != nullptr;
    if (on && exists) {
        // A level change on a wired send skips the connect and just glides the gain.
        if (!graph->has_connection(source, input)) graph->connect(source, input);
        graph->set_edge_gain_smooth(source, input, ops.level);
    } else {
        graph->disconnect(source, input);
        graph->disconnect(source, ops.bus_id);
    }
    // Cuts the edge from the opposite tap. For a send switched from post-fader to pre-fader at
    // 0.5, the pre-fader edge has just been made and the post-fader one must go, or the bus would
    // get the signal twice.
    if (!on || !exists || moved) {
        const std::uint32_t other = node_ids::send_source(ops.strip_index, !pre);
        graph->disconnect(other, input);
        graph->disconnect(other, ops.bus_id);
    }
}

// Routes a track or a bus into a bus. A track has one route, so a new one replaces the old; a bus
// may feed several buses, so a new one is added beside the others.
void AudioEngine::apply_set_routing(const RoutingOperands& ops) {
    const bool bus_source = ops.is_bus_source != 0;
    const bool known = mixer_.has_routing(ops.source_id, ops.dest_id, bus_source);
    // A track's new route replaces its old one; any other new route needs a free entry.
    if (!known && mixer_.routings_full() && (bus_source || !mixer_.routes_from(ops.source_id, false))) {
        mixer_.count_refused();
        return;
    }
    const std::uint32_t input = bus_input_node(ops.dest_id);
    if (bus_source) {
        if (known) return;
        // The edge is tried first and the sort reveals a cycle, for example bus A into B while B
        // already feeds A. The trial edge is then removed and the graph sorted again, so the order
        // in use matches the edges.
        graph->connect(ops.source_id, input);
        graph->sort();
        if (graph->last_sort_had_cycle) {
            graph->disconnect(ops.source_id, input);
            graph->sort();
            return;
        }
        // Done only once the sort has passed: a refused route leaves the bus on the master and out
        // of the routing list.
        graph->disconnect(ops.source_id, kMaster);
        mixer_.add_routing({ops.source_id, ops.dest_id, true});
        return;
    }
    // For a track, source_id is the track index; the graph knows the strip by a node id derived
    // from it.
    const std::uint32_t strip = node_ids::strip(ops.source_id);
    // A track may be routed before its strip is in the graph. The route is then recorded without
    // touching any edge.
    const bool has_strip = graph->find_node(strip) != nullptr;
    // The predicate also does work: while it picks this track's other routes for removal, it cuts
    // their edges. This must come before add_routing, because the entry freed here is what lets a
    // track change its route when the list is full.
    mixer_.erase_routings_if([&](const BusRouting& r) {
        if (r.is_bus_source || r.source_id != ops.source_id || r.dest_id == ops.dest_id) return false;
        if (has_strip) {
            graph->disconnect(strip, bus_input_node(r.dest_id));
            graph->disconnect(strip, r.dest_id);
        }
        return true;
    });
    if (has_strip) {
        graph->connect(strip, input);
        // Full gain is set explicitly, so an edge that was already there does not keep an earlier
        // level.
        graph->set_edge_gain(strip, input, 1.0f);
        graph->disconnect(strip, kMaster);
        // A direct feed from the track's effect input to the bus would sound beside the routed
        // strip, so it is cut.
        graph->disconnect(node_ids::fx_input(ops.source_id), input);
        graph->disconnect(node_ids::fx_input(ops.source_id), ops.dest_id);
    }
    if (!known) mixer_.add_routing({ops.source_id, ops.dest_id, false});
}

// Drops one route and its edges. The entry is erased first, so the question whether another route
// is left cannot be answered by the one being removed.
void AudioEngine::apply_remove_routing(const RoutingOperands& ops) {
    const bool bus_source = ops.is_bus_source != 0;
    mixer_.erase_routings_if([&](const BusRouting& r) {
        return r.source_id == ops.source_id && r.dest_id == ops.dest_id && r.is_bus_source == bus_source;
    });
    const bool other_route = mixer_.routes_from(ops.source_id, bus_source);
    const std::uint32_t node = bus_source ? ops.source_id : node_ids::strip(ops.source_id);
    graph->disconnect(node, bus_input_node(ops.dest_id));
    graph->disconnect(node, ops.dest_id);
    // A source with no route left goes back to the master so that it stays audible. A bus routed
    // to two others keeps off the master when the first route goes and returns to it with the
    // second.
    if (!other_route && graph->find_node(node)) graph->connect(node, kMaster);
}

// Wires or cuts a side-chain input or an extra plug-in output. Both use the same operands;
// source_output tells whether the port counts outputs of the source or inputs of the destination.
void AudioEngine::apply_edge_route(const EdgeRouteOperands& ops, bool source_output) {
    // Only 1 connects; any other value disconnects.
    if (ops.connect != 1) {
        graph->disconnect(ops.source_id, ops.dest_id);
    } else {
        graph->connect(ops.source_id, ops.dest_id);
        graph->sort();
        if (graph->last_sort_had_cycle) {
            graph->disconnect(ops.source_id, ops.dest_id);
            graph->sort();
            // Leaves before the refresh request below, since the edges are back as they were.
            return;
        }
        if (source_output)
            graph->set_edge_source_output(ops.source_id, ops.dest_id, ops.port);
        else
            graph->set_edge_dest_input(ops.source_id, ops.dest_id, ops.port);
        graph->set_edge_gain(ops.source_id, ops.dest_id, ops.gain);
        // The port decides which strips and buses must keep producing a key
        // while a solo silences them: plan again with the port in place.
        graph->sort();
    }
    pdc_refresh_pending.store(true, std::memory_order_release);
}

// Takes a bus out with its plug-ins. The rerouting comes first because it reads the routing list,
// which has to be complete until take_bus is called.
void AudioEngine::remove_bus(std::uint32_t bus_id) {
    if (!mixer_.find_bus(bus_id)) return;
    // Sources whose only route pointed here go back to the master strip.
    for (const BusRouting& r : mixer_.routings()) {
        if (r.dest_id != bus_id) continue;
        // Track indices and bus ids can be the same number, so a route counts as another one of
        // this source only if its kind matches too.
        const bool elsewhere = std::any_of(mixer_.routings().begin(), mixer_.routings().end(), [&](const BusRouting& o) {
            return o.source_id == r.source_id && o.is_bus_source == r.is_bus_source && o.dest_id != bus_id;
        });
        const std::uint32_t node = r.is_bus_source ? r.source_id : node_ids::strip(r.source_id);
        if (!elsewhere && graph->find_node(node)) graph->connect(node, kMaster);
    }
    // Ownership of the bus node passes to this function, together with its list of slots.
    Mixer::RemovedBus removed = mixer_.take_bus(bus_id);
    for (const PluginSlot& slot : removed.chain) {
        // Each node leaves the graph before it is retired, so the graph's node list no longer
        // names it when ownership is given up. The bus itself follows the same order below.
        graph->remove_node(slot.node_id);
        retire_node(plugins_.take(slot.node_id));
    }
    graph->remove_node(bus_id);
    retire_node(std::move(removed.node));
    // The bus carried an output tap of its own, so the mapping is worked out again without it.
    refresh_output_mapping();
}

// Runs one command to its end. The operand bytes carry no type, so every case must read them with
// the struct its producer used, or with one whose leading fields sit at the same offsets.
void AudioEngine::apply_command(const Command& command) {
    Transport& t = *transport;
    // A command on a mixer field lands on no field moved directly since it
    // was queued (the stamp); the others carry no stamp and never use this.
    const FieldWrite landing = FieldWrite::command(command.stamp);
    switch (command.code) {
    case kCmdPlay:
        // Tested before play() changes is_playing: a second play while running asks for no new
        // chase.
        if (!t.is_playing) scheduler->pending_chase |= 2;
        t.play();
        if (midi_.out_router().is_active()) midi_.out_router().chase_programs();
        return;
    case kCmdStop:
    case kCmdPause:
    // Stop, pause and a live seek all have to silence what is sounding, so they share this block.
    // Stop and pause end here, while a live seek falls through to the seek itself.
    case kCmdSeekLive: {
        if (command.code == kCmdStop) {
            stop_transport();
            // Stop also takes the scheduler back to 0, which pause does not.
            scheduler->seek(0);
        } else if (command.code == kCmdPause) {
            t.pause();
        } else {
            end_count_in();
        }
        silence_sounding_instruments();
        if (midi_.out_router().is_active()) midi_.out_router().release_all(0);
        if (command.code != kCmdSeekLive) return;
        [[fallthrough]];
    }
    case kCmdSeek:
        // The transport turns the beat into samples first; the scheduler is then sent to that
        // sample position, so both agree.
        t.seek_to_beat(command.as<BeatOperands>().beat);
        scheduler->seek(t.position_samples);
        // Counted last and with release order, so a thread that reads the new count with acquire
        // also sees the finished seek.
        seek_acknowledgements.fetch_add(1, std::memory_order_release);
        return;
    case kCmdSetLoop: {
        const auto ops = command.as<LoopOperands>();
        t.set_loop(ops.start_beat, ops.end_beat, ops.enabled != 0);
        return;
    }
    case kCmdTimeSignature: {
        const auto ops = command.as<TimeSignatureOperands>();
        t.set_time_signature(ops.numerator, ops.denominator);
        // The metronome holds its own signature and would go on accenting the old bar without
        // this.
        if (metronome) metronome->set_time_signature(ops.numerator, ops.denominator);
        return;
    }
    case kCmdAddNode: {
        const auto ops = command.as<NodeOperands>();
        if (!ops.node) return;
        // The id has to be on the node before the graph takes it, because nodes are found and
        // wired by id.
        ops.node->id = ops.node_id;
        graph->add_node(ops.node);
        return;
    }
    case kCmdRemoveNode: {
        // The node id is the first operand, so reading the bytes as EdgeOperands finds it in
        // source.
        const std::uint32_t id = command.as<EdgeOperands>().source;
        graph->remove_node(id);
        // Ownership goes to retire_node instead of being dropped on the spot, since a published
        // plan may still hold the node.
        retire_node(nodes_.release_owned(id));
        return;
    }
    case kCmdConnect: {
        const auto ops = command.as<EdgeOperands>();
        graph->connect(ops.source, ops.dest);
        return;
    }
    case kCmdDisconnect: {
        const auto ops = command.as<EdgeOperands>();
        graph->disconnect(ops.source, ops.dest);
        return;
    }
    case kCmdMetronomeOn:
        if (metronome) landing(metronome->enabled, command.as<FlagOperands>().flag);
        return;
    case kCmdMetronomeVolume:
        if (metronome) landing(metronome->volume, command.as<FloatOperands>().value);
        return;
    case kCmdChannelGain:
    case kCmdChannelPan:
    case kCmdChannelMute:
    case kCmdChannelSolo: {
        const auto ops = command.as<IndexFloatOperands>();
        // The flag lies in the same bytes as the float, so only the view that matches the code is
        // meaningful: value for gain and pan, flag for mute and solo.
        const auto flag = command.as<IndexFlagOperands>().flag;
        ChannelStrip* found = mixer_.strip(ops.index);
        if (!found) return;
        ChannelStrip& strip = *found;
        if (command.code == kCmdChannelGain) landing(strip.gain, ops.value);
        if (command.code == kCmdChannelPan) landing(strip.pan, ops.value);
        if (command.code == kCmdChannelSolo) landing(strip.solo, flag);
        // The effects node has its own copy of the mute. It is written only if the strip accepted
        // the value; otherwise an outdated command would leave the two disagreeing.
        if (command.code == kCmdChannelMute && landing(strip.muted, flag)) {
            if (ChannelFxNode* fx = mixer_.fx_node(ops.index)) fx->muted.store(flag, std::memory_order_relaxed);
        }
        if (command.code == kCmdChannelMute || command.code == kCmdChannelSolo) recompute_solo_mutes();
        return;
    }
    case kCmdTrackAudibility:
        apply_track_audibility(command.as<TrackAudibilityState>(), landing);
        return;
    case kCmdMasterGain: {
        if (master_strip) landing(master_strip->gain, command.as<IndexFloatOperands>().value);
        return;
    }
    case kCmdMasterWidthState: {
        if (!master_strip) return;
        const auto ops = command.as<WidthStateOperands>();
        // The writer is handed on so that each width field is judged against the stamp separately:
        // a width moved directly since then stays, while the others still land.
        master_strip->width_stage.set_state(ops.enabled != 0, ops.width, ops.mid_gain_db, ops.side_gain_db,
                                            ops.mono_maker_hz, landing);
        landing(master_strip->width_anchor_slot, ops.anchor_slot);
        return;
    }
    case kCmdMasterWidthAnchor:
        if (master_strip) landing(master_strip->width_anchor_slot, command.as<AnchorOperands>().anchor_slot);
        return;
    case kCmdCreateBus: {
        const auto ops = command.as<CreateBusOperands>();
        if (!ops.node) return;
        // The command carried a raw pointer, and ownership is taken over here. If the mixer
        // returns null, nothing has been added to the graph and nothing is wired.
        BusNode* bus = mixer_.add_bus(std::unique_ptr<BusNode>(ops.node));
        if (!bus) return;
        graph->add_node(bus);
        // A new bus starts on the master; a later routing command may move it.
        graph->connect(ops.bus_id, kMaster);
        return;
    }
    case kCmdRemoveBus:
        remove_bus(command.as<EdgeOperands>().source);
        return;
    case kCmdBusGain:
    case kCmdBusPan:
    case kCmdBusMute:
    case kCmdBusSolo: {
        const auto ops = command.as<IndexFloatOperands>();
        BusNode* bus = find_bus(ops.index);
        if (!bus) return;
        const auto flag = command.as<IndexFlagOperands>().flag;
        if (command.code == kCmdBusGain) landing(bus->gain, ops.value);
        if (command.code == kCmdBusPan) landing(bus->pan, ops.value);
        if (command.code == kCmdBusMute) landing(bus->muted, flag);
        if (command.code == kCmdBusSolo) landing(bus->solo, flag);
        if (command.code == kCmdBusMute || command.code == kCmdBusSolo) recompute_bus_solo_mutes();
        return;
    }
    case kCmdSendLevel:
        apply_send_level(command);
        return;
    case kCmdSetRouting:
        apply_set_routing(command.as<RoutingOperands>());
        return;
    case kCmdRemoveRouting:
        apply_remove_routing(command.as<RoutingOperands>());
        return;
    case kCmdBusSidechain: {
        const auto ops = command.as<BusSidechainOperands>();
        if (BusNode* bus = find_bus(ops.bus_id)) {
            // Only the setting is stored. The edge that carries the key signal comes with its own
            // side-chain route command.
            bus->sidechain_source_type = ops.source_type;
            bus->sidechain_source_id = ops.source_id;
        }
        return;
    }
    case kCmdSidechainRoute:
    case kCmdPluginOutputRoute:
        apply_edge_route(command.as<EdgeRouteOperands>(), command.code == kCmdPluginOutputRoute);
        return;
    case kCmdPluginBypass: {
        const auto ops = command.as<IndexFlagOperands>();
        if (PluginNode* node = find_plugin(ops.index)) {
            node->switch_bypass(ops.flag != 0, false);
        }
        // Bypass can change the latency a path adds, so the delay compensation is worked out
        // again.
        recompute_pdc();
        pdc_refresh_pending.store(true, std::memory_order_release);
        return;
    }
    case kCmdInsertPlugin: {
        const auto ops = command.as<InsertPluginOperands>();
        PluginNode* node = find_plugin(ops.node_id);
        // An instrument on a channel is a source and not an insert: it feeds the track's effect
        // input and does not enter the chain. On the master or a bus it is handled like any other
        // plug-in.
        if (ops.target_type == kTargetChannel && node && node->is_instrument) {
            if (ops.target_id < static_cast<std::uint32_t>(kMaxTracks)) {
                const std::uint32_t fx_input = node_ids::fx_input(ops.target_id);
                // The earlier instrument and the track's sampler are both unplugged, so the new
                // instrument is the one left feeding the effect input. The earlier one is only
                // disconnected here, not destroyed.
                if (PluginNode* previous = plugins_.track_instrument(ops.target_id)) graph->disconnect(previous->id, fx_input);
                graph->disconnect(node_ids::sampler(ops.target_id), fx_input);
                plugins_.set_track_instrument(ops.target_id, node);  // reserved for every track: never allocates
                graph->connect(node->id, fx_input);
            }
        } else if (std::vector<PluginSlot>* chain = plugin_chain(ops.target_type, ops.target_id)) {
            // A slot past the end appends: slot 9 in a chain of two inserts at position 2.
            const auto at = std::min<std::size_t>(ops.slot, chain->size());
            chain->insert(chain->begin() + static_cast<std::ptrdiff_t>(at), PluginSlot{ops.node_id, false});
            // The list alone is not heard. The edges of the chain have to be rebuilt to match,
            // each target kind in its own way.
            if (ops.target_type == kTargetMaster) wire_master_strip_chain();
            if (ops.target_type == kTargetBus) rewire_bus_chain(ops.target_id);
            if (ops.target_type == kTargetChannel) wire_channel_strip_chain(ops.target_id);
        }
        recompute_pdc();
        pdc_refresh_pending.store(true, std::memory_order_release);
        return;
    }
    case kCmdRemovePlugin: {
        const auto ops = command.as<RemovePluginOperands>();
        std::vector<PluginSlot>* chain = plugin_chain(ops.target_type, ops.target_id);
        // A slot beyond the chain changes nothing in it, so a command that arrives after the chain
        // has shrunk does no harm to the other slots.
        if (chain && ops.slot < chain->size()) {
            // Read before the erase, which would put the next slot's id in this place.
            const std::uint32_t id = (*chain)[ops.slot].node_id;
            chain->erase(chain->begin() + static_cast<std::ptrdiff_t>(ops.slot));
            if (ops.target_type != kTargetBus)
                if (PluginNode* node = find_plugin(id)) node->inline_insert &= static_cast<std::uint8_t>(~1u);
            if (ops.target_type == kTargetMaster) wire_master_strip_chain();
            if (ops.target_type == kTargetChannel) wire_channel_strip_chain(ops.target_id);
            if (ops.target_type == kTargetBus) {
                // The bus's inputs move on to the next slot or back to the bus.
                graph->disconnect_all(id);
                rewire_bus_chain(ops.target_id);
            }
        }
        recompute_pdc();
        pdc_refresh_pending.store(true, std::memory_order_release);
        return;
    }
    case kCmdPluginParameter: {
        const auto ops = command.as<PluginParameterOperands>();
        // The stamp goes along because the node itself settles the order between this value and a
        // direct move or a restored state.
        if (PluginNode* node = find_plugin(ops.node_id)) node->take_queued_parameter(ops.param_id, ops.value, command.stamp);
        return;
    }
    case kCmdPunch: {
        const auto ops = command.as<PunchOperands>();
        punch_in_beat_ = ops.in_beat;
        punch_out_beat_ = ops.out_beat;
        punch_enabled_ = ops.enabled != 0;
        return;
    }
    case kCmdTrackArmed:
    case kCmdTrackMonitor: {
        const auto ops = command.as<IndexFlagOperands>();
        if (ops.index >= static_cast<std::uint32_t>(kMaxTracks)) return;
        // The tables are reserved for every track: never allocates.
        if (command.code == kCmdTrackArmed)
            recording_.set_armed(ops.index, ops.flag);
        else
            recording_.set_monitor_mode(ops.index, ops.flag);
        return;
    }
    case kCmdOutputPair: {
        const auto ops = command.as<OutputPairOperands>();
        // A negative pair means no pair for a bus or the metronome.
        const bool valid_pair = ops.pair >= 0;
        // Only 0 and 1 select a single channel. Pair 2 with channel 1 keeps 1, while channel 5, or
        // any channel without a valid pair, becomes -1.
        const std::int32_t channel = valid_pair && (ops.channel == 0 || ops.channel == 1) ? ops.channel : -1;
        if (ops.target == 0) {
            // The master always has a pair, so its value is clamped: -1 becomes 0 and 40 becomes
            // 31.
            device_outputs_.master_output_pair.store(std::clamp(ops.pair, 0, 31), std::memory_order_release);
            device_outputs_.master_output_channel.store(channel, std::memory_order_release);
        } else {
            DeviceOutputTap* tap = nullptr;
            if (ops.target == 2 && metronome) tap = &metronome->output_tap;
            if (ops.target == 1)
                if (BusNode* bus = find_bus(ops.bus_id)) tap = &bus->output_tap;
            if (tap) {
                tap->output_pair.store(valid_pair ? ops.pair : -1, std::memory_order_release);
                tap->channel.store(channel, std::memory_order_release);
                // What the tap had gathered belongs to the old setting, so it is dropped and the
                // alignment begins anew.
                tap->fill = 0;
                tap->restart_alignment();
            }
        }
        refresh_output_mapping();
        return;
    }
    case kCmdBusFollowPan: {
        const auto ops = command.as<IndexFlagOperands>();
        apply_follow_pan(ops.index, ops.flag != 0);
        return;
    }
    case kCmdMixGesture: {
        const auto ops = command.as<MixGestureOperands>();
        // A gesture queued under an earlier generation is dropped. One queued at generation 4 does
        // nothing once the counter stands at 5.
        if (ops.generation != mix_gesture_generation.load(std::memory_order_acquire)) return;
        ChannelStrip* strip = mixer_.strip(ops.track_index);
        if (!strip) return;
        // The counter itself is passed along with the expected generation, so the strip can still
        // notice a change that comes after the check above.
        strip->mix_gesture(ops.kind, ops.value, static_cast<MixGesture>(ops.gesture),
                                                   mix_gesture_generation, ops.generation, t);
        return;
    }
    default:
        return;  // 5 and anything above 43
    }
}

}  // namespace zendri
