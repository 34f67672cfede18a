// Mixer topology: how routes, sends and insert chains become graph edges,
// and the solo, mute and send-pan marks derived from them.
#include <algorithm>
#include <unordered_set>

#include "engine/core/audio_engine.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {

namespace {
constexpr std::uint32_t kMaster = AudioEngine::kMasterId;
}  // namespace

std::uint32_t AudioEngine::track_instrument_node_id(std::size_t track) const {
    const PluginNode* instrument = plugins_.track_instrument(track);
    // 0 stands for a track without an instrument.
    return instrument ? instrument->id : 0;
}

const std::vector<PluginSlot>& AudioEngine::bus_plugin_chain(std::uint32_t bus_id) const {
    return mixer_.bus_chain(bus_id);
}

const std::vector<PluginSlot>& AudioEngine::channel_plugin_chain(std::uint32_t track) const {
    return mixer_.track_chain(track);
}

BusNode* AudioEngine::bus(std::size_t index) const { return mixer_.bus_at(index); }

BusNode* AudioEngine::bus_by_id(std::uint32_t bus_id) const { return find_bus(bus_id); }

// A new edge closes a loop exactly when the destination already reaches the source. With edges 5
// to 7 and 7 to 9, proposing 9 to 5 walks 5, 7, 9, meets the source and returns true.
bool AudioEngine::would_create_cycle(std::uint32_t source_id, std::uint32_t dest_id) const {
    if (source_id == dest_id) return true;
    const auto& edges = graph->connections();
    // Walk from the destination along the existing edges plus the proposed one.
    std::vector<std::uint32_t> stack{dest_id};
    std::unordered_set<std::uint32_t> visited;
    while (!stack.empty()) {
        const std::uint32_t node = stack.back();
        stack.pop_back();
        if (node == source_id) return true;
        // A node reached over several paths is expanded once, which also ends the walk if the
        // edges already contain a loop.
        if (!visited.insert(node).second) continue;
        for (const auto& e : edges)
            if (e.source_id == node) stack.push_back(e.dest_id);
    }
    return false;
}

bool AudioEngine::strip_has_direct_route(std::uint32_t track, std::uint32_t bus_id) const {
    return mixer_.strip_routed_to(track, bus_id);
}

std::uint32_t AudioEngine::send_source_node(std::uint32_t track, bool pre_fader) {
    return node_ids::send_source(track, pre_fader);
}

// Rebuilds the edges into a bus from the mixer's tables instead of from the graph, whose insert
// edges are dropped on the way. With inserts P1 and P2 a source runs to P1, P2 and then the bus;
// with an empty chain it connects to the bus directly.
void AudioEngine::rewire_bus_chain(std::uint32_t bus_id) {
    // The destructor refreshes the marks on every way out, including the early return, and after
    // the edges are in place.
    struct MarksOnExit {
        AudioEngine& engine;
        ~MarksOnExit() { engine.refresh_send_pan_marks(); }
    } marks{*this};
    const std::vector<PluginSlot>* found = mixer_.chain(PluginTarget::Bus, bus_id);
    if (!found) return;
    const std::vector<PluginSlot>& chain = *found;

    struct Source {
        std::uint32_t node;
        float gain;
    };
    std::vector<Source> sources;
    for (const BusRouting& r : mixer_.routings()) {
        if (r.dest_id != bus_id) continue;
        // A bus source is stored under its node id, whereas a track index first has to be mapped
        // to its strip's node.
        const std::uint32_t node = r.is_bus_source ? r.source_id : node_ids::strip(r.source_id);
        if (graph->find_node(node)) sources.push_back({node, 1.0f});
    }
    for (const BusSend& s : mixer_.sends()) {
        // A send gets no edge at level 0, nor when the strip is already routed to this bus, where
        // the route's edge carries it at full gain. The negated comparison also drops a NaN level.
        if (s.bus_id != bus_id || !(s.level > 0.0f) || strip_has_direct_route(s.strip_index, bus_id)) continue;
        const std::uint32_t node = send_source_node(s.strip_index, s.pre_fader);
        if (graph->find_node(node)) sources.push_back({node, s.level});
    }
    for (const PluginSlot& slot : chain) {
        graph->disconnect_all(slot.node_id);
        // Clears the bit that `wire_channel_strip_chain` sets: a bus insert runs through graph
        // edges, not inside a strip.
        if (PluginNode* node = find_plugin(slot.node_id)) node->inline_insert &= static_cast<std::uint8_t>(~1u);
    }
    // Removes the direct edges, or a source would reach the bus both through the inserts and
    // around them.
    for (const Source& s : sources) graph->disconnect(s.node, bus_id);
    const std::uint32_t input = chain.empty() ? bus_id : chain.front().node_id;
    for (const Source& s : sources) {
        graph->connect(s.node, input);
        if (s.gain != 1.0f) graph->set_edge_gain(s.node, input, s.gain);
    }
    for (std::size_t i = 0; i < chain.size(); ++i)
        graph->connect(chain[i].node_id, i + 1 < chain.size() ? chain[i + 1].node_id : bus_id);
}

// Channel inserts get no edges of their own. The strip's fx node is given the chain and a lookup
// from id to node, and each plugin is marked as inline and told its track.
void AudioEngine::wire_channel_strip_chain(std::uint32_t track) {
    ChannelFxNode* fx_node = mixer_.fx_node(track);
    const std::vector<PluginSlot>* found = mixer_.chain(PluginTarget::Channel, track);
    if (!fx_node || !found) return;
    ChannelFxNode& fx = *fx_node;
    const std::vector<PluginSlot>& chain = *found;
    // A pointer to the mixer's own list, not a copy: the list has to stay in place for as long as
    // the node uses it.
    fx.inserts = &chain;
    fx.insert_lookup = [this](std::uint32_t id) -> AudioNode* { return find_plugin(id); };
    for (const PluginSlot& slot : chain)
        if (PluginNode* node = find_plugin(slot.node_id)) {
            node->insert_track.store(static_cast<std::int32_t>(track), std::memory_order_relaxed);
            node->inline_insert |= 1u;
        }
    // Copied so that the setter is not handed a reference to the graph's own list.
    const std::vector<std::uint32_t> outputs = graph->output_ids;
    graph->set_output_node_ids(outputs);  // marks the plan stale: inline inserts leave the schedule
}

void AudioEngine::reproject_strip_routes() {
    for (const BusRouting& r : mixer_.routings()) {
        if (r.is_bus_source) continue;
        const std::uint32_t strip = node_ids::strip(r.source_id);
        if (!graph->find_node(strip)) continue;
        graph->connect(strip, bus_input_node(r.dest_id));
        // Takes the strip off the master, where it would otherwise be heard a second time beside
        // the bus.
        graph->disconnect(strip, kMaster);
    }
}

void AudioEngine::reproject_strip_sends() {
    for (const BusSend& s : mixer_.sends()) {
        // The same conditions as in `rewire_bus_chain`, so both ways of building the edges agree
        // on which sends exist.
        if (!(s.level > 0.0f) || strip_has_direct_route(s.strip_index, s.bus_id)) continue;
        const std::uint32_t node = send_source_node(s.strip_index, s.pre_fader);
        if (!graph->find_node(node)) continue;
        const std::uint32_t input = bus_input_node(s.bus_id);
        graph->connect(node, input);
        graph->set_edge_gain(node, input, s.level);
    }
}

void AudioEngine::clear_routing_state() {
    OfflineRenderGuard guard(*this, "clear_routing_state", OfflineRenderGuard::Mode::Rejecting);
    GraphLockScope lock(*this, GraphLockReason::RoutingEdit, "clear_routing_state");
    for (const BusRouting& r : mixer_.routings()) {
        const std::uint32_t node = r.is_bus_source ? r.source_id : node_ids::strip(r.source_id);
        graph->disconnect(node, r.dest_id);
        // For a bus with inserts the edge ends on the first insert instead of the bus, so both
        // possible ends are disconnected.
        graph->disconnect(node, bus_input_node(r.dest_id));
        // Without its route the source would lead nowhere, so it goes back to the master. The
        // sends below are extra paths and need no replacement.
        if (graph->find_node(node)) graph->connect(node, kMaster);
    }
    for (const BusSend& s : mixer_.sends()) {
        const std::uint32_t node = send_source_node(s.strip_index, s.pre_fader);
        graph->disconnect(node, s.bus_id);
        graph->disconnect(node, bus_input_node(s.bus_id));
    }
    // Cleared last, because both loops read these tables to find the edges.
    mixer_.clear_routes();
}

void AudioEngine::silence_sounding_instruments() {
    if (preview_sampler) preview_sampler->all_sound_off_faded();
    // Clamped before the cast, since a negative count would become a huge unsigned one.
    const auto tracks = static_cast<std::size_t>(std::max(mixer_.active_track_count(), 0));
    for (std::size_t i = 0; i < tracks; ++i) {
        // The sampler lists may be shorter than the track count or have empty slots.
        if (i < track_samplers.size() && track_samplers[i]) track_samplers[i]->all_sound_off_faded();
        if (i < effect_samplers.size() && effect_samplers[i]) effect_samplers[i]->all_sound_off_faded();
    }
    for (std::size_t i = 0; i < tracks; ++i)
        if (PluginNode* instrument = plugins_.track_instrument(i))
            instrument->end_sounding_notes(0, PluginNode::EndNotes::Panic);
}

void AudioEngine::recompute_solo_mutes() {
    graph->strip_solo_active = mixer_.recompute_track_solo();
    // Runs after the solo state is recomputed, here and in the bus version, so that it sees the
    // new marks.
    graph->refresh_key_duty();
}

void AudioEngine::recompute_bus_solo_mutes() {
    mixer_.recompute_bus_solo();
    graph->refresh_key_duty();
}

// Lets the panning of sends happen at one point per bus: on the bus itself when it has no inserts,
// otherwise on the first insert.
void AudioEngine::refresh_send_pan_marks() {
    const auto& buses = mixer_.buses();
    const auto& bus_chains = mixer_.bus_chains();
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (!buses[i]) continue;
        const bool follow = mixer_.follows_pan(buses[i]->id);
        // The chain list may be shorter than the bus list; a bus beyond its end counts as having
        // no inserts.
        const std::vector<PluginSlot>& chain = i < bus_chains.size() ? bus_chains[i] : Mixer::empty_chain;
        if (chain.empty()) {
            buses[i]->pans_sends = follow;
            continue;
        }
        buses[i]->pans_sends = false;
        // Writes the mark on every insert, not just the first, so that a plugin moved from first
        // to second place loses it.
        for (std::size_t k = 0; k < chain.size(); ++k)
            if (PluginNode* node = find_plugin(chain[k].node_id)) node->pans_sends = k == 0 && follow;
    }
}

}  // namespace zendri
