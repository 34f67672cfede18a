// How the engine owns hosted plug-in nodes: preparation off the graph, state
// restore before going live, publication with a node id, placeholder swaps,
// chain commands, bypass, multi-out, diagnostics and destruction.
#include <algorithm>
#include <optional>
#include <string>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "engine/graph/control_mutex_released.h"
#include "engine/core/audio_engine.h"
#include "engine/core/prepared_records.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_editor.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"

namespace zendri {

namespace {


// Takes a hosted plug-in node from loading to destruction. The prepare functions load and activate
// a node outside the graph and return it in a record; restore_prepared_plugin_state may then act
// on that record. publish_prepared_plugin_node and swap_prepared_plugin_node check the record,
// take the node out and pass it to publish_plugin_node, which gives it an id, adds it to the graph
// and hands ownership to plugins_. The create functions do both halves in one call. Destruction
// runs the other way: chains and instrument roles are released, the graph drops the node, and
// retire_plugin_node ends its ownership. Graph changes happen under a GraphLockHold and finish
// with a latency solve.
int prepared_block_frames(int block_frames) { return std::max(block_frames, 512); }

// Nodes of this module keep running code of their own after deactivation (a
// known plug-in that crashes when unloaded mid-session): they are kept until
// the engine itself goes.
bool must_park(const PluginNode& node) { return node.module_path.find("Polarity") != std::string::npos; }

// Only a real bundle or plug-in file is loaded, by its canonical path: a
// VST3 bundle folder or a CLAP file that exists, with every link and ".."
// resolved, so that the module loaded is the one discovery reports.
bool canonical_plugin_path(const std::string& path, std::string& out) {
    namespace fs = std::filesystem;
    // With an error_code, canonical reports a missing path through ec instead of throwing, so a
    // bad path becomes a plain false.
    std::error_code ec;
    const fs::path p = fs::canonical(fs::path(path), ec);
    if (ec) return false;
    // The extension is compared after links are resolved, so a link is judged by the file or
    // folder it points to. A ".vst3" that is a single file fails here, since this form must be a
    // directory.
    if (!((p.extension() == ".vst3" && fs::is_directory(p, ec)) || (is_clap_path(p.string()) && fs::is_regular_file(p, ec))))
        return false;
    out = p.string();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation: the node is not in the graph, so no engine lock is taken.

std::optional<AudioEngine::PreparedPluginNode> AudioEngine::prepare_plugin_node(const std::string& module_path,
                                                                                const std::string& uid_string) {
    auto node = std::make_unique<PluginNode>();
    node->sidechain_extension = sidechain_host_;
    std::string path;
    // When the path check fails, load_plugin is not called, so last_error may be empty; the
    // message below then ends after the path.
    if (!canonical_plugin_path(module_path, path) || !node->load_plugin(path, uid_string)) {
        std::fprintf(stderr, "AudioEngine: create_plugin_node load failed for '%s'%s%s\n", module_path.c_str(),
                     node->last_error.empty() ? "" : ": ", node->last_error.c_str());
        return std::nullopt;
    }
    // The floor is 512 frames: an engine block of 256 prepares 512, while 1024 stays 1024. A node
    // prepared for more frames than the engine runs passes publication; one prepared for fewer
    // does not.
    const int frames = prepared_block_frames(block_frames());
    if (!node->activate(frames, sample_rate())) {
        std::fprintf(stderr, "AudioEngine: create_plugin_node activate failed for '%s'\n", module_path.c_str());
        return std::nullopt;
    }
    // The record takes over the node together with the frame count it was activated for, which
    // publication later compares with the node's own limit.
    return prepared_record(*this, std::move(node), static_cast<std::uint32_t>(frames), "create_plugin_node");
}

// The plug-in runs in a worker process started with the host's interpreter;
// the worker gets room for the largest block a device may ask for.
std::optional<AudioEngine::PreparedPluginNode> AudioEngine::prepare_sandboxed_plugin_node(
    const std::string& module_path, const std::string& uid_string, const std::string& python_executable,
    const std::string& project_root) {
    auto node = std::make_unique<PluginNode>();
    std::string path;
    // The worker's room and the activation size differ: with an engine block of 256 the worker
    // gets 4096 frames while the node below is activated for 512.
    const int worker_frames = std::max(block_frames(), 4096);
    bool loaded = false;
    {
        // The worker's start waits on another process for as long as its
        // limit: the engine's other callers (a shutdown among them) do not
        // wait with it. The node is no one's but this call's meanwhile.
        ControlMutexReleased free(control_mutex_);
        loaded = canonical_plugin_path(module_path, path) &&
                 node->load_plugin_sandboxed(path, uid_string, worker_frames, python_executable, project_root);
    }
    if (!loaded) {
        std::fprintf(stderr, "AudioEngine: create_sandboxed_plugin_node load failed for '%s': %s\n",
                     module_path.c_str(), node->last_error.c_str());
        return std::nullopt;
    }
    // Read after the scope that gave up the control mutex has ended, so the activation uses the
    // engine's block size as it is now, not as it was before the wait.
    const int frames = prepared_block_frames(block_frames());
    if (!node->activate(frames, sample_rate())) {
        std::fprintf(stderr, "AudioEngine: create_sandboxed_plugin_node activate failed for '%s'\n",
                     module_path.c_str());
        return std::nullopt;
    }
    return prepared_record(*this, std::move(node), static_cast<std::uint32_t>(frames), "create_sandboxed_plugin_node");
}

// Unlike the other two, this skips canonical_plugin_path, because a placeholder stands for a
// module that may no longer exist on disk. It is still activated, since publish_plugin_node
// refuses a node without a prepared block size.
std::optional<AudioEngine::PreparedPluginNode> AudioEngine::prepare_offline_plugin_placeholder_node(
    const std::string& module_path, const std::string& uid_string, const std::string& format,
    const std::string& plugin_name, const std::string& reason, bool sandboxed, bool is_instrument) {
    auto node = std::make_unique<PluginNode>();
    if (!node->load_offline_placeholder(module_path, uid_string, format, plugin_name, reason, sandboxed,
                                        is_instrument))
        return std::nullopt;
    const int frames = prepared_block_frames(block_frames());
    if (!node->activate(frames, sample_rate())) return std::nullopt;
    return prepared_record(*this, std::move(node), static_cast<std::uint32_t>(frames), "create_offline_plugin_placeholder_node");
}

// Applies saved state to a node that is still in its record. The order is component state,
// controller state, parameters where no component state was applied, then bypass, then a
// reactivation if component state went in. False means an empty record, a native plug-in whose
// state did not apply, or a failed reactivation; a render in progress or a record that no longer
// fits the engine throws instead.
bool AudioEngine::restore_prepared_plugin_state(PreparedPluginNode& prepared,
                                                const std::vector<std::uint8_t>& component_state,
                                                const std::vector<std::uint8_t>& controller_state,
                                                const std::vector<std::pair<std::uint32_t, double>>& parameters,
                                                bool bypass) {
    OfflineRenderGuard guard(*this, "restore_prepared_plugin_state", OfflineRenderGuard::Mode::Rejecting);
    PluginNode* node = prepared.node.get();
    if (!node) return false;
    // Comes before the first write to the record or node, so a record refused for its engine, rate
    // or block size keeps everything it had.
    require_current_record(*this, prepared, "restore_prepared_plugin_state");
    // Results of an earlier restore are cleared, because the same record may be restored more than
    // once.
    prepared.component_state_applied = false;
    prepared.component_state_refused = false;
    prepared.state_restore_attempts = 0;
    if (!component_state.empty()) {
        // At most four attempts are made: a plug-in that keeps refusing ends with attempts at 4
        // and outcome 2, one that accepts at once with 1 and outcome 1. Any other outcome leaves
        // both flags false.
        const PluginNode::RestoreResult r = restore_component_state_with_retry(*node, component_state, 4, 20);
        prepared.component_state_applied = r.outcome == 1;
        prepared.component_state_refused = r.outcome == 2;
        prepared.state_restore_attempts = r.attempts;
        // A native plug-in gets no parameter fallback: without its component state the restore
        // fails here, before controller state, parameters or bypass are touched.
        if (!prepared.component_state_applied && node->format == PluginFormat::Native) return false;
        // Priming runs blocks of the plug-in itself, which PluginNode refuses while a running
        // stream plays the node, so it belongs here, before publication.
        if (prepared.component_state_applied) node->prime(8);
    }
    if (!controller_state.empty()) node->set_controller_state(controller_state);
    // The separate parameter values are a fallback. They are used when the state was refused and
    // also when none was given, but not over an accepted state, whose values they would replace.
    if (!prepared.component_state_applied)
        for (const auto& [id, value] : parameters) node->set_parameter(id, value, false, 0, false);
    // The switch takes effect at once: after a restore with bypass on, the bypass mix already
    // stands at 1.0 rather than moving towards it.
    node->switch_bypass(bypass, false);
    if (prepared.component_state_applied) {
        // The node is restarted so that it runs from the restored state. It uses the record's own
        // block size, which keeps the prepared limit in step with what publication will require.
        node->deactivate();
        if (!node->activate(static_cast<int>(prepared.block_frames), sample_rate())) {
            std::fprintf(stderr, "AudioEngine: '%s' failed to reactivate prepared state\n", node->plugin_name.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Publication.

std::uint32_t AudioEngine::publish_prepared_plugin_node(PreparedPluginNode& prepared) {
    // Refused before the node leaves the record: publication's own guard
    // only defers, and a node taken out by then would die with the refusal,
    // taking the caller's prepared plug-in and its restored state with it.
    OfflineRenderGuard guard(*this, "publish_prepared_plugin_node", OfflineRenderGuard::Mode::Rejecting);
    if (!prepared.node) return 0;
    require_current_record(*this, prepared, "publish_prepared_plugin_node");
    // Must precede the move: the record is forgotten by its node's address, and prepared.node is
    // null once the node has been moved out.
    forget_prepared_record(prepared.node.get());
    std::unique_ptr<PluginNode> node = std::move(prepared.node);
    const std::uint32_t id = publish_plugin_node(node, static_cast<std::int32_t>(prepared.block_frames), prepared.label);
    // A refused node has been deactivated; it dies here, with the caller.
    return id;
}

// Lets a node take the engine's graph lock through the plugin_graph_hold pointer it receives at
// publication. Each hold needs a matching release.
void AudioEngine::PluginGraphHold::hold(const char* site) {
    engine.lock_audio_graph(GraphLockReason::PluginStateRestore, site);
}

void AudioEngine::PluginGraphHold::release() { engine.unlock_audio_graph(); }
bool AudioEngine::PluginGraphHold::blocks_may_run() const { return engine.blocks_may_run(); }

bool AudioEngine::PluginGraphHold::track_chain_silenced(std::int32_t track) {
    // The track list changes only under the control mutex; the strip's own
    // rule decides, as it does for the block. A chain whose strip went with
    // its track (the layout shrank past it) is run by no block at all.
    std::unique_lock<ControlMutex> lock(engine.control_mutex_);
    // Tested before the cast below, which would turn -1 into a huge index. A negative track means
    // no chain, and that is not the same as a silenced one.
    if (track < 0) return false;
    const ChannelFxNode* fx = engine.mixer_.fx_node(static_cast<std::size_t>(track));
    return !fx || fx->chain_silenced();
}

// Makes a prepared node live and returns its id, or 0. The node comes by reference so that
// ownership moves only on success: the caller's pointer is then null, while after a refusal it
// still holds the node. Callers outside the engine's own records must also activate the node
// first.
std::uint32_t AudioEngine::publish_plugin_node(std::unique_ptr<PluginNode>& node, std::int32_t required_block_frames,
                                               const std::string& label) {
    // The sign test comes first because a negative size cast to an unsigned type would become
    // enormous. A node prepared for 1024 frames meets a requirement of 512; one that was not
    // activated meets none.
    if (required_block_frames <= 0 || !node ||
        node->prepared_max_frames < static_cast<std::uint64_t>(required_block_frames)) {
        std::fprintf(stderr, "AudioEngine: %s refused an unprepared plugin node (required=%d, prepared=%zu)\n",
                     label.c_str(), required_block_frames,
                     node ? static_cast<std::size_t>(node->prepared_max_frames) : std::size_t{0});
        if (node) node->deactivate();
        return 0;
    }
    // The id is spent from here on. If the guard below defers the publication, it is not given
    // back, so published ids can have gaps.
    const std::uint32_t id = node_ids::take_runtime(next_node_id);
    if (id == node_ids::kNone) {
        std::fprintf(stderr, "AudioEngine: %s refused a plugin node: the engine's node ids are spent\n", label.c_str());
        node->deactivate();
        return 0;
    }
    // Refers to the node itself rather than to the pointer, so it stays valid after ownership
    // moves into plugins_.
    PluginNode& n = *node;
    n.id = id;
    // The budget is the real time one engine block lasts, in microseconds: 256 frames at 48000 Hz
    // give about 5333. It follows the engine's block, not the possibly larger prepared size.
    n.set_callback_budget(static_cast<double>(block_frames()) / sample_rate() * 1000000.0,
                          &stats.last_callback_us);
    // The node keeps addresses of the engine's own members from here on, so it must not outlive
    // the engine. All of them are set before add_node, so a block that reaches the node finds them
    // in place.
    n.render_guard_mutex = &control_mutex_;
    n.render_in_progress = graph_.render_flag();
    n.render_thread = graph_.render_owner();
    n.callout_thread = graph_.callout_owner();
    n.render_rejections = graph_.refused_counter();
    n.graph_hold = &plugin_graph_hold;
    n.moves = &mixer_moves_;
    n.set_host_transport(&host_block);

    // In this mode a refusal shows as proceed being false and the function returns 0 instead of
    // throwing.
    OfflineRenderGuard guard(*this, label.c_str(), OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) {
        n.deactivate();
        return 0;
    }
    // Adding the node, taking ownership and solving latency share one hold, so blocks do not run
    // between a half-finished insertion and its compensation.
    GraphLockHold hold(*this, GraphLockReason::PluginInsert, "publish_plugin_node");
    graph->add_node(&n);
    plugins_.add(std::move(node));
    solve_and_apply_pdc();
    return id;
}

// Takes a node out of plugin_nodes (it has already left the graph) and hands
// it on to die once no block can hold it, or to be kept when it must be.
void AudioEngine::retire_plugin_node(std::uint32_t node_id) {
    // An unknown id yields null, which makes the whole call a no-op.
    std::unique_ptr<PluginNode> node = plugins_.take(node_id);
    if (!node) return;
    node->deactivate();
    if (must_park(*node))
        nodes_.park(std::move(node));
    else
        retire_node(std::move(node));
}

// Replaces a placeholder in the exact place the caller names. The slot or instrument role must
// still hold expected_placeholder_id, and both nodes must agree on being an instrument. A mismatch
// returns 0 with the record untouched, so the caller can try again with it.
std::uint32_t AudioEngine::swap_prepared_plugin_node(PluginTarget target_type, std::uint32_t target_id,
                                                     std::uint32_t slot, std::uint32_t expected_placeholder_id,
                                                     PreparedPluginNode& prepared) {
    OfflineRenderGuard guard(*this, "swap_prepared_plugin_node", OfflineRenderGuard::Mode::Rejecting);
    if (!prepared.node) return 0;
    require_current_record(*this, prepared, "swap_prepared_plugin_node");
    // Covers the whole exchange. publish_plugin_node takes a hold of its own inside this one, so
    // the graph lock has to allow nesting.
    GraphLockHold hold(*this, GraphLockReason::PluginStateRestore, "swap_prepared_plugin_node");
    PluginNode* placeholder = find_plugin(expected_placeholder_id);
    bool instrument_role = false;
    std::vector<PluginSlot>* chain = nullptr;
    if (placeholder && placeholder->is_offline_placeholder.load(std::memory_order_acquire) &&
        placeholder->is_instrument == prepared.node->is_instrument) {
        // The track's instrument is tried before its effect chain. For chains the bounds test
        // guards the index: slot 1 in a chain of one entry finds nothing.
        if (target_type == PluginTarget::Channel && plugins_.track_instrument(target_id) == placeholder)
            instrument_role = true;
        else if (std::vector<PluginSlot>* c = plugin_chain(static_cast<std::uint8_t>(target_type), target_id);
                 c && slot < c->size() && (*c)[slot].node_id == expected_placeholder_id)
            chain = c;
    }
    if (!instrument_role && !chain) return 0;
    // Reached only after the place has been confirmed, so a mismatch above does not cost the
    // caller its node.
    forget_prepared_record(prepared.node.get());
    std::unique_ptr<PluginNode> node = std::move(prepared.node);
    PluginNode* fresh = node.get();
    const std::uint32_t id =
        publish_plugin_node(node, static_cast<std::int32_t>(prepared.block_frames), "swap_prepared_plugin_node");
    if (id == 0) {
        node.reset();
        return 0;
    }
    if (instrument_role) {
        // The old instrument's edge into the track's effect input goes before the new one is
        // connected, so the input is not fed by both.
        graph->disconnect(expected_placeholder_id, node_ids::fx_input(target_id));
        plugins_.set_track_instrument(target_id, fresh);
        graph->connect(id, node_ids::fx_input(target_id));
    } else {
        (*chain)[slot].node_id = id;
        // Writing the new id into the slot does not change the graph, so the chain of that target
        // has to be wired again.
        if (target_type == PluginTarget::Bus) rewire_bus_chain(target_id);
        if (target_type == PluginTarget::Channel) wire_channel_strip_chain(target_id);
        if (target_type == PluginTarget::Master) wire_master_strip_chain();
    }
    // Bit 0 marks a node that a strip runs inline. Clearing it leaves the other bits as they were:
    // 3 becomes 2.
    placeholder->inline_insert &= static_cast<std::uint8_t>(~1u);
    // The graph works with a plain pointer to the node, so it lets go before retire_plugin_node
    // ends the ownership.
    graph->remove_node(expected_placeholder_id);
    retire_plugin_node(expected_placeholder_id);
    // publish_plugin_node solved latency while the placeholder was still in place; the final
    // wiring needs its own solve.
    solve_and_apply_pdc();
    return id;
}

namespace {

// Shared tail of the three create functions. The prepare callable returns an empty optional on
// failure, which becomes id 0. During an offline render on another thread this path also answers
// 0, whereas publish_prepared_plugin_node throws.
template <typename Prepare>
std::uint32_t create_and_publish(AudioEngine& engine, Prepare&& prepare) {
    std::optional<AudioEngine::PreparedPluginNode> prepared = prepare();
    if (!prepared) return 0;
    // The record is this call's own: a deferred publication loses no one's
    // node, and the call answers 0 as it does for any failure.
    forget_prepared_record(prepared->node.get());
    // A node that is refused stays in this local pointer and is destroyed when the call returns.
    std::unique_ptr<PluginNode> node = std::move(prepared->node);
    return engine.publish_plugin_node(node, static_cast<std::int32_t>(prepared->block_frames), prepared->label);
}

}  // namespace

// Returns the new node's id, or 0 if loading, activation or publication failed. The node is in the
// graph but in no chain until an insert command is applied.
std::uint32_t AudioEngine::create_plugin_node(const std::string& module_path, const std::string& uid_string) {
    return create_and_publish(*this, [&] { return prepare_plugin_node(module_path, uid_string); });
}

std::uint32_t AudioEngine::create_sandboxed_plugin_node(const std::string& module_path, const std::string& uid_string,
                                                        const std::string& python_executable,
                                                        const std::string& project_root) {
    return create_and_publish(*this, [&] {
        return prepare_sandboxed_plugin_node(module_path, uid_string, python_executable, project_root);
    });
}

// The published node can hold a plug-in's place in a chain or as an instrument until
// swap_prepared_plugin_node puts a prepared one there.
std::uint32_t AudioEngine::create_offline_plugin_placeholder_node(const std::string& module_path,
                                                                  const std::string& uid_string,
                                                                  const std::string& format,
                                                                  const std::string& plugin_name,
                                                                  const std::string& reason, bool sandboxed,
                                                                  bool is_instrument) {
    return create_and_publish(*this, [&] {
        return prepare_offline_plugin_placeholder_node(module_path, uid_string, format, plugin_name, reason,
                                                       sandboxed, is_instrument);
    });
}

// ---------------------------------------------------------------------------
// Destruction.

// An instrument leaves its track: the track's own sampler feeds the effect
// input again where it has both.
void AudioEngine::release_track_instrument(std::size_t track) {
    // The sampler list is bounds-checked separately because its length need not match that of the
    // instrument list. Without a sampler or an effect strip nothing is connected.
    plugins_.set_track_instrument(track, nullptr);
    if (track < track_samplers.size() && track_samplers[track] && mixer_.fx_node(track))
        graph->connect(node_ids::sampler(static_cast<std::uint32_t>(track)),
                       node_ids::fx_input(static_cast<std::uint32_t>(track)));
}

// Removes a node from every place that refers to it before ending its life. It throws, with
// nothing changed, during a render on another thread or while the node's editor is in use.
void AudioEngine::destroy_plugin_node(std::uint32_t node_id) {
    OfflineRenderGuard guard(*this, "destroy_plugin_node", OfflineRenderGuard::Mode::Rejecting);
    if (PluginNode* node = find_plugin(node_id)) require_closed_editor(node->editor_in_use());
    GraphLockHold hold(*this, GraphLockReason::PluginRemove, "destroy_plugin_node");
    // The callback runs for a place the node was taken from and wires that target again, so the
    // chain closes around the gap.
    mixer_.remove_from_chains(node_id, [&](Mixer::ChainPlace place) {
        switch (place.target) {
        case PluginTarget::Master:
            wire_master_strip_chain();
            break;
        case PluginTarget::Bus:
            // The node's own edges are dropped first, so the bus chain is rebuilt without links
            // through the node that is leaving.
            graph->disconnect_all(node_id);
            rewire_bus_chain(place.target_id);
            break;
        case PluginTarget::Channel:
            wire_channel_strip_chain(place.target_id);
            break;
        }
    });
    // An instrument belongs to its track rather than to a chain, so remove_from_chains does not
    // cover it.
    for (std::size_t t = 0; t < plugins_.track_instruments().size(); ++t)
        if (PluginNode* instrument = plugins_.track_instrument(t); instrument && instrument->id == node_id)
            release_track_instrument(t);
    if (PluginNode* node = find_plugin(node_id)) node->inline_insert &= static_cast<std::uint8_t>(~1u);
    graph->remove_node(node_id);
    retire_plugin_node(node_id);
    solve_and_apply_pdc();
}

// Empties the chains and destroys all hosted nodes under one graph hold, with a single latency
// solve at the end.
void AudioEngine::destroy_all_plugin_chains() {
    OfflineRenderGuard guard(*this, "destroy_all_plugin_chains", OfflineRenderGuard::Mode::Rejecting);
    // All editors are checked before the first change, so one open editor refuses the whole call
    // and leaves even the other nodes alone.
    for (const auto& node : plugins_.nodes())
        if (node) require_closed_editor(node->editor_in_use());
    GraphLockHold hold(*this, GraphLockReason::PluginRemove, "destroy_all_plugin_chains");
    // Must run before clear_chains, which discards the slots that supply the ids to disconnect.
    for (std::size_t b = 0; b < mixer_.bus_chains().size() && b < mixer_.bus_count(); ++b)
        for (const PluginSlot& slot : mixer_.bus_chains()[b]) graph->disconnect_all(slot.node_id);
    mixer_.clear_chains();
    // With the chains now empty, these calls rebuild the master, bus and track paths without
    // plug-ins.
    wire_master_strip_chain();
    for (const auto& bus : mixer_.buses())
        if (bus) rewire_bus_chain(bus->id);
    for (std::size_t t = 0; t < mixer_.track_chains().size(); ++t) wire_channel_strip_chain(static_cast<std::uint32_t>(t));
    for (std::size_t t = 0; t < plugins_.track_instruments().size(); ++t)
        if (plugins_.track_instrument(t)) release_track_instrument(t);
    // The ids are copied first because retire_plugin_node takes nodes out of the list this loop
    // reads.
    std::vector<std::uint32_t> ids;
    for (const auto& node : plugins_.nodes())
        if (node) ids.push_back(node->id);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (PluginNode* node = find_plugin(*it)) node->inline_insert &= static_cast<std::uint8_t>(~1u);
        graph->remove_node(*it);
        retire_plugin_node(*it);
    }
    plugins_.clear();
    solve_and_apply_pdc();
}

// ---------------------------------------------------------------------------
// Chain commands, bypass, parameters and multi-out.

bool AudioEngine::cmd_insert_plugin(PluginTarget target_type, std::uint32_t target_id, std::uint32_t slot,
                                    std::uint32_t node_id) {
    // Queues the change and reports whether it was queued; the chain itself changes when the
    // command queue is flushed. A slot past the end is accepted: inserting at 7 into an empty
    // chain places the node at index 0.
    return enqueue_command(Command::make(
        kCmdInsertPlugin, InsertPluginOperands{static_cast<std::uint8_t>(target_type), target_id, slot, node_id}));
}

// Removes by position, so the slot means whatever the chain holds when the command is applied. The
// node stays owned by the engine and can be inserted again; destroy_plugin_node is what ends it.
bool AudioEngine::cmd_remove_plugin(PluginTarget target_type, std::uint32_t target_id, std::uint32_t slot) {
    return enqueue_command(
        Command::make(kCmdRemovePlugin, RemovePluginOperands{static_cast<std::uint8_t>(target_type), target_id, slot}));
}

bool AudioEngine::cmd_set_plugin_parameter(std::uint32_t node_id, std::uint32_t param_id, float value) {
    // Stamped as a mixer field's command is: it never lands after a newer
    // control-side move of the parameter or a restore of the plug-in's state.
    Command command = Command::make(kCmdPluginParameter, PluginParameterOperands{node_id, param_id, value});
    command.stamp = mixer_moves_.stamp();
    return enqueue_command(command);
}

// Tries to publish the switch with latency compensation worked out beforehand, and falls back to
// doing everything under the graph lock. Asking for the state the node already has changes
// nothing.
void AudioEngine::cmd_set_plugin_bypass(std::uint32_t node_id, bool bypass) {
    OfflineRenderGuard guard(*this, "cmd_set_plugin_bypass", OfflineRenderGuard::Mode::Rejecting);
    settle_graph_transitions();
    // Every path from here has to reach end_state_read, including the early return.
    begin_state_read();
    PluginNode* node = find_plugin(node_id);
    if (!node || node->is_bypassed.load(std::memory_order_acquire) == bypass) {
        end_state_read();
        return;
    }
    // The compensation is computed from the latencies as they would be with the new bypass value,
    // before the node itself is switched.
    const bool prepared = graph->prepare_edge_compensation(local_latency_table_for_bypass(node_id, bypass, {}));
    end_state_read();
    std::vector<std::pair<PluginNode*, std::int32_t>> no_latencies;
    if (prepared && publish_prepared_plugin_bypass(node, bypass, no_latencies)) {
        automation_lags.refresh(*this);
        return;
    }
    // Reached when preparation or publication did not succeed. The switch and both latency steps
    // share one hold, so no block runs with the new bypass and the old compensation.
    GraphLockHold hold(*this, GraphLockReason::PdcSolve, "cmd_set_plugin_bypass");
    node->switch_bypass(bypass, false);
    recompute_pdc();
    solve_and_apply_pdc();
}

// Returns the number of auxiliary outputs, or -1 on failure. Zero is a success: it means the
// plug-in has none.
std::int32_t AudioEngine::set_plugin_multi_out(std::uint32_t node_id, bool enabled) {
    OfflineRenderGuard guard(*this, "set_plugin_multi_out", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return -1;
    PluginNode* node = find_plugin(node_id);
    if (!node) return -1;
    // A loaded node already in the requested mode answers at once, which avoids the graph lock and
    // a restart.
    if (node->multi_out_enabled == enabled && node->is_loaded()) return node->aux_output_count;
    GraphLockHold hold(*this, GraphLockReason::PluginRouting, "set_plugin_multi_out");
    bool active = false;
    // The output layout is changed between deactivation and activation. ran tells whether the
    // plug-in's calls completed, active whether the last of them succeeded, so the two failures
    // can be told apart below.
    const bool ran = node->run_or_go_offline("switching multiple outputs", [&] {
        node->deactivate();
        node->set_multi_out_enabled(enabled);
        active = node->activate(prepared_block_frames(block_frames()), sample_rate());
    });
    std::int32_t result = -1;
    // The node has gone offline here, so latency is solved again although the call still reports
    // -1.
    if (!ran) {
        solve_and_apply_pdc();
    } else if (active) {
        solve_and_apply_pdc();
        // Read after the reactivation, since the count belongs to the layout just switched to.
        result = node->aux_output_count;
    } else {
        std::fprintf(stderr,
                     "AudioEngine: '%s' failed to reactivate after multi-out %s \xE2\x80\x94 left inactive (dry "
                     "passthrough)\n",
                     node->plugin_name.c_str(), enabled ? "enable" : "disable");
    }
    return result;
}

std::vector<PluginNode*> AudioEngine::plugin_node_ptrs() const { return plugins_.pointers(); }

// Gathers pending messages from hosted nodes and the engine's samplers, each prefixed with its
// source. Sources with nothing to report add no entry, so an empty result means no messages.
std::vector<std::string> AudioEngine::consume_plugin_diagnostics() {
    std::vector<std::string> out;
    begin_state_read();
    for (const auto& node : plugins_.nodes()) {
        if (!node) continue;
        std::string text = node->consume_diagnostics();
        if (!text.empty()) out.push_back(node->plugin_name + ": " + text);
    }
    // The engine's own instruments lose events the same way a hosted one
    // does, and the caller reads them in the same list.
    const auto sampler = [&](SfizzNode* node, const std::string& name) {
        // A track may have no sampler, and its entry is then null.
        if (!node) return;
        const std::string text = node->consume_diagnostics();
        if (!text.empty()) out.push_back(name + ": SfizzNode '" + name + "': " + text);
    };
    sampler(preview_sampler, "preview sampler");
    for (std::size_t t = 0; t < track_samplers.size(); ++t)
        sampler(track_samplers[t].get(), "track " + std::to_string(t) + " sampler");
    // The name carries the word "effect" so that this sampler can be told from the main one of the
    // same track.
    for (std::size_t t = 0; t < effect_samplers.size(); ++t)
        sampler(effect_samplers[t].get(), "track " + std::to_string(t) + " effect sampler");
    end_state_read();
    return out;
}

}  // namespace zendri
