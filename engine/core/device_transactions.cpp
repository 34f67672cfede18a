/*
 * Edits the devices in bus, channel and master chains of a running engine: adding, bypassing,
 * replacing and moving them, and carrying them along when channel strips are renumbered. Each of
 * these edits takes the offline render guard first and the graph lock second, then checks its
 * arguments against the engine's current state. Insert and bypass send a command, flush the queue
 * and read the result back, while replace, move and renumber change the slot lists and graph edges
 * directly. A slot list and the graph must agree, so a direct change to a chain is followed by
 * wiring or a new solve.
 */
#include "engine/core/device_transactions.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "engine/control/native_backend.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_editor.h"
#include "engine/media/audio_file_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"

namespace zendri {

namespace {

// Being noreturn, it lets chain() end without a return value. The exception is a runtime_error,
// which is the type find_chain and move catch.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Reduces a chain to its node ids in slot order, so two chains compare equal when they hold the
// same devices, whatever their bypass flags.
std::vector<std::uint32_t> ids_of(const std::vector<PluginSlot>& chain) {
    std::vector<std::uint32_t> ids;
    for (const PluginSlot& s : chain) ids.push_back(s.node_id);
    return ids;
}

// The chain, or null where it is unavailable.
std::vector<PluginSlot>* find_chain(AudioEngine& engine, PluginTarget target, std::uint32_t index) {
    // Turns the throw from chain() into null, so insert and replace can report a bad target with
    // their own sentence.
    try {
        return &DeviceTransactions::chain(engine, target, index);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

// The caller must already hold the graph lock. Flushing first applies commands queued earlier, so
// the checks that follow see their effect.
void flush_or(AudioEngine& engine, const char* text) {
    if (!engine.flush_command_queue_locked()) fail(text);
}

}  // namespace

// Returns the live list, not a copy, so writes through the reference change the mixer. Opening
// another chain may create one and move the lists, so take references only after every needed
// chain exists.
std::vector<PluginSlot>& DeviceTransactions::chain(AudioEngine& engine, PluginTarget target, std::uint32_t index) {
    if (std::vector<PluginSlot>* list = parts(engine).mixer.open_chain(target, index)) return *list;
    fail("Device chain is unavailable");
}

// Rebuilds the connections of one chain from its slot list; call it after the list has changed.
// The index is ignored for the master.
void DeviceTransactions::wire(AudioEngine& engine, PluginTarget target, std::uint32_t index) {
    switch (target) {
    case PluginTarget::Bus: engine.rewire_bus_chain(index); break;
    case PluginTarget::Channel: engine.wire_channel_strip_chain(index); break;
    case PluginTarget::Master: engine.wire_master_strip_chain(); break;
    }
}

std::uint32_t DeviceTransactions::insert(AudioEngine& engine, PluginTarget target, std::uint32_t index,
                                         std::uint32_t slot, AudioEngine::PreparedPluginNode& prepared) {
    OfflineRenderGuard guard(engine, "insert device", OfflineRenderGuard::Mode::Rejecting);
    if (!prepared.node) fail("Prepared device is unavailable");
    GraphLockHold lock(engine, GraphLockReason::PluginStateRestore, "insert");
    flush_or(engine, "Device graph is busy");
    const bool instrument = prepared.node->is_instrument;
    if (instrument) {
        // An instrument has no position in the effect chain: it must go to slot 0 of an existing
        // channel strip whose track has no instrument yet.
        if (target != PluginTarget::Channel || slot != 0 || index >= engine.channel_strip_count() ||
            engine.track_instrument_node_id(index) != 0)
            fail("Instrument target is occupied or unavailable");
    } else {
        std::vector<PluginSlot>* list = find_chain(engine, target, index);
        // A slot equal to the size is allowed and appends: a chain of two devices accepts slots 0,
        // 1 and 2.
        if (!list || slot > list->size()) fail("Device slot is unavailable");
    }
    const std::uint32_t id = engine.publish_prepared_plugin_node(prepared);
    if (id == 0) fail("Device publication failed");
    engine.cmd_insert_plugin(target, index, slot, id);
    bool placed = engine.flush_command_queue_locked();
    // The command may also have been dropped by a full queue: check the result, not the request.
    if (placed && instrument) placed = engine.track_instrument_node_id(index) == id;
    // The chain is fetched again because the flush may have changed it, and the new id must sit in
    // exactly the requested slot.
    if (placed && !instrument) {
        const auto& list = chain(engine, target, index);
        placed = slot < list.size() && list[slot].node_id == id;
    }
    // The node was published before it was placed, so a failed placement has to destroy it again
    // or it would stay in the engine without a slot.
    if (!placed) {
        engine.destroy_plugin_node(id);
        fail("Device insertion was not applied");
    }
    return id;
}

// Sets the flag through the command queue and succeeds only if the node itself shows the requested
// value afterwards.
void DeviceTransactions::bypass(AudioEngine& engine, std::uint32_t node_id, bool bypassed) {
    OfflineRenderGuard guard(engine, "bypass device", OfflineRenderGuard::Mode::Rejecting);
    GraphLockHold lock(engine, GraphLockReason::PluginStateRestore, "bypass");
    if (!engine.flush_command_queue_locked() || !engine.plugin_node(node_id)) fail("Device is unavailable");
    engine.cmd_set_plugin_bypass(node_id, bypassed);
    const bool flushed = engine.flush_command_queue_locked();
    // Looked up again because the flush runs commands, so the pointer has to reflect the state
    // after them.
    const PluginNode* node = engine.plugin_node(node_id);
    if (!flushed || !node || node->is_bypassed.load(std::memory_order_acquire) != bypassed)
        fail("Bypass was not applied");
}

std::uint32_t DeviceTransactions::replace(AudioEngine& engine, PluginTarget target, std::uint32_t index,
                                          std::uint32_t slot, std::uint32_t old_id,
                                          AudioEngine::PreparedPluginNode& prepared) {
    OfflineRenderGuard guard(engine, "replace device", OfflineRenderGuard::Mode::Rejecting);
    if (!prepared.node) fail("Prepared device is unavailable");
    GraphLockHold lock(engine, GraphLockReason::PluginStateRestore, "replace");
    PluginNode* old = engine.plugin_node(old_id);
    // Both devices must have the same role, since an instrument is held per track and an effect in
    // a slot list; the branches below rely on this.
    if (!old || old->editor_in_use() || old->is_instrument != prepared.node->is_instrument)
        fail("Device changed, editor is open, or replacement role differs");
    const bool instrument = old->is_instrument;
    if (instrument) {
        if (target != PluginTarget::Channel || engine.track_instrument_node_id(index) != old_id)
            fail("Instrument location changed");
    } else {
        std::vector<PluginSlot>* list = find_chain(engine, target, index);
        // Unlike insert, the slot must already exist and still hold the old device, so a caller
        // with an outdated view of the chain is refused before anything is published.
        if (!list || slot >= list->size() || (*list)[slot].node_id != old_id) fail("Effect location changed");
    }
    const std::uint32_t id = engine.publish_prepared_plugin_node(prepared);
    if (id == 0) fail("Device publication failed");
    PluginNode* fresh = engine.plugin_node(id);
    if (instrument) {
        engine.audio_graph().disconnect(old_id, node_ids::fx_input(index));
        parts(engine).plugins.set_track_instrument(index, fresh);
        engine.audio_graph().connect(id, node_ids::fx_input(index));
    } else {
        // The slot keeps its own flag: the device's bypass is the device's,
        // lifted on the device alone, and a slot flag copied from it would
        // keep the chain skipping the device once its bypass is lifted.
        std::vector<PluginSlot>& list = chain(engine, target, index);
        list[slot] = PluginSlot{id, list[slot].bypass};
        // Clears only the lowest bit and keeps the others, before the chain is wired without the
        // old device.
        old->inline_insert &= static_cast<std::uint8_t>(~1u);
        wire(engine, target, index);
    }
    // Destroyed last, once the slot or track and the wiring refer to the new node.
    engine.destroy_plugin_node(old_id);
    return id;
}

void DeviceTransactions::move(AudioEngine& engine, std::uint32_t node_id, PluginTarget source,
                              std::uint32_t source_index, std::uint32_t source_slot, PluginTarget destination,
                              std::uint32_t destination_index, std::uint32_t destination_slot) {
    OfflineRenderGuard guard(engine, "move device", OfflineRenderGuard::Mode::Rejecting);
    GraphLockHold lock(engine, GraphLockReason::PluginStateRestore, "move");
    PluginNode* node = engine.plugin_node(node_id);
    if (!node) fail("Device is unavailable");
    AudioGraph& graph = engine.audio_graph();
    if (node->is_instrument) {
        PluginNodeRegistry& plugins = parts(engine).plugins;
        const std::size_t tracks = plugins.track_instruments().size();
        // The destination must be empty, which also rejects a move onto the same track, because
        // the instrument itself occupies it.
        if (source != PluginTarget::Channel || destination != PluginTarget::Channel || source_index >= tracks ||
            destination_index >= tracks || destination_index >= engine.channel_strip_count() ||
            plugins.track_instrument(source_index) != node || plugins.track_instrument(destination_index) != nullptr)
            fail("Instrument target is occupied or unavailable");
        graph.disconnect(node_id, node_ids::fx_input(source_index));
        plugins.set_track_instrument(source_index, nullptr);
        // With the instrument gone, a track that has a sampler gets it back as the source of its
        // effect input. The destination does the reverse: its sampler is disconnected before the
        // instrument takes over.
        if (engine.track_sampler(source_index))
            graph.connect(node_ids::sampler(source_index), node_ids::fx_input(source_index));
        graph.disconnect(node_ids::sampler(destination_index), node_ids::fx_input(destination_index));
        plugins.set_track_instrument(destination_index, node);
        graph.connect(node_id, node_ids::fx_input(destination_index));
    } else {
        std::vector<PluginSlot>* from = nullptr;
        std::vector<PluginSlot>* to = nullptr;
        try {
            chain(engine, source, source_index);  // creates a missing chain before references are taken
            chain(engine, destination, destination_index);
            from = &chain(engine, source, source_index);
            to = &chain(engine, destination, destination_index);
        } catch (const std::runtime_error&) {
            fail("Effect target is unavailable");
        }
        const bool same = from == to;
        // The destination slot counts positions after the device has been taken out. In a chain of
        // three, a move within it may target 0 to 2, while a move into another chain of three may
        // target 0 to 3. The source check comes first, so the list is not empty when 1 is
        // subtracted.
        if (source_slot >= from->size() || (*from)[source_slot].node_id != node_id ||
            destination_slot > to->size() - (same ? 1 : 0))
            fail("Effect target is unavailable");
        // Copied before the erase, so the slot's bypass flag travels with the device. Moving A to
        // slot 2 in A, B, C leaves B, C after the erase and B, C, A after the insert.
        const PluginSlot moving = (*from)[source_slot];
        from->erase(from->begin() + source_slot);
        to->insert(to->begin() + destination_slot, moving);
        if (same) {
            wire(engine, source, source_index);
        } else {
            // Ordinary key feeds into the device follow it; routed keys are rewired by the solve.
            std::vector<Connection> keys;
            // Collected before disconnect_all, which would otherwise take the input, gain and
            // output settings of these edges with it.
            for (const Connection& e : graph.connections())
                if (e.dest_id == node_id && e.dest_input != 0 && e.sidechain_target == 0) keys.push_back(e);
            graph.disconnect_all(node_id);
            node->inline_insert &= static_cast<std::uint8_t>(~1u);
            wire(engine, source, source_index);
            wire(engine, destination, destination_index);
            // The connection is made first because the three setters address an edge by its source
            // and destination ids.
            for (const Connection& e : keys) {
                graph.connect(e.source_id, node_id);
                graph.set_edge_dest_input(e.source_id, node_id, e.dest_input);
                graph.set_edge_gain(e.source_id, node_id, e.gain);
                graph.set_edge_source_output(e.source_id, node_id, e.source_output);
            }
        }
    }
    engine.solve_and_apply_pdc();
}

// Validates the whole map, destroys the devices of removed strips, builds the new lists on the
// side and then swaps them in. With the map 1, -1, 0 and a new count of 2, strip 0 becomes 1,
// strip 1 is removed and strip 2 becomes 0.
void DeviceTransactions::renumber(AudioEngine& engine, const std::vector<std::int32_t>& map, std::uint32_t new_count) {
    OfflineRenderGuard guard(engine, "renumber channel strips", OfflineRenderGuard::Mode::Rejecting);
    GraphLockHold lock(engine, GraphLockReason::TrackSetup, "renumber");
    flush_or(engine, "Device graph is busy");
    const std::size_t tracks = engine.channel_strip_count();
    if (map.size() != tracks) throw std::invalid_argument("The strip map does not match the mixer");

    const AudioEngine::DeviceChainParts lists = parts(engine);
    const auto& chains = lists.mixer.track_chains();
    const auto& instruments = lists.plugins.track_instruments();
    std::vector<std::uint32_t> removed;
    std::vector<std::uint8_t> used(new_count, 0);
    for (std::size_t i = 0; i < tracks; ++i) {
        if (map[i] < 0) {
            if (i < chains.size())
                for (const PluginSlot& s : chains[i]) removed.push_back(s.node_id);
            if (i < instruments.size() && instruments[i]) removed.push_back(instruments[i]->id);
            continue;
        }
        // Negative entries have been handled above, so the cast is exact. The increment yields the
        // old value: 0 for the first strip to claim an index, 1 for the second, which throws. A
        // map of 0, 0 therefore fails at its second entry.
        if (static_cast<std::uint32_t>(map[i]) >= new_count || used[map[i]]++)
            throw std::invalid_argument("The strip map is not one to one");
    }
    // The editor check covers all removed devices before the first is destroyed, so a throw here
    // leaves every device in place.
    for (std::uint32_t id : removed)
        if (PluginNode* node = engine.plugin_node(id)) require_closed_editor(node->editor_in_use());
    for (std::uint32_t id : removed) engine.destroy_plugin_node(id);

    // A copy, because the loop below disconnects edges while walking this list.
    const std::vector<Connection> edges = engine.audio_graph().connections();
    std::vector<std::vector<PluginSlot>> next_chains(new_count);
    // Never shorter than the old list, so entries past the new count are overwritten with null
    // instead of keeping an old instrument.
    std::vector<PluginNode*> next_instruments(std::max<std::size_t>(instruments.size(), new_count), nullptr);
    for (std::size_t i = 0; i < tracks; ++i) {
        if (map[i] < 0) continue;
        const auto to = static_cast<std::size_t>(map[i]);
        if (i < chains.size()) next_chains[to] = chains[i];
        PluginNode* instrument = i < instruments.size() ? instruments[i] : nullptr;
        next_instruments[to] = instrument;
        // An instrument that keeps its index keeps its edges and its sounding notes. One that
        // moves loses its outgoing edges, which lead to the old strip, and has its notes ended.
        if (!instrument || to == i) continue;
        for (const Connection& e : edges)
            if (e.source_id == instrument->id) engine.audio_graph().disconnect(e.source_id, e.dest_id);
        if (native_runtime(*instrument))
            native_release_source(*instrument, 0);
        else
            instrument->end_sounding_notes(0, PluginNode::EndNotes::Panic);
    }
    // Covers the longer of the two lists, so strips that vanish and strips that are new are
    // compared too, with a missing chain counting as empty.
    const std::size_t span = std::max<std::size_t>(chains.size(), next_chains.size());
    for (std::size_t t = 0; t < span; ++t) {
        const auto before = t < chains.size() ? ids_of(chains[t]) : std::vector<std::uint32_t>{};
        const auto after = t < next_chains.size() ? ids_of(next_chains[t]) : std::vector<std::uint32_t>{};
        // Strips with the same devices in the same order are left alone. Swapping two strips that
        // hold devices 5 and 6 resets both; swapping two empty ones resets neither.
        if (before == after) continue;
        if (ChannelFxNode* fx = engine.channel_fx_node(t)) {
            fx->inserts = nullptr;
            fx->insert_lookup = nullptr;
        }
    }
    // Comes after the comparison above, since the move empties the local list.
    lists.mixer.replace_track_chains(std::move(next_chains));
    lists.plugins.replace_track_instruments(next_instruments);
    engine.solve_and_apply_pdc();
}

void DeviceTransactions::place_audio_clips(AudioEngine& engine,
                                           const std::vector<std::pair<std::uint32_t, std::int32_t>>& places) {
    OfflineRenderGuard guard(engine, "place audio clips", OfflineRenderGuard::Mode::Rejecting);
    std::unordered_map<std::uint32_t, std::int32_t> strips;
    // emplace leaves an existing entry untouched: the pairs (7, 2) and (7, -1) put clip 7 on strip
    // 2. Ids without an audio file node are skipped below.
    for (const auto& [id, strip] : places) strips.emplace(id, strip);
    for (const auto& [id, strip] : strips)
        if (AudioFileNode* clip = engine.audio_file_node(id)) clip->track_index = strip;
}

}  // namespace zendri
