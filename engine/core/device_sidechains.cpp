/*
 * Routes a signal from one graph node into the auxiliary input of a plug-in, through a small
 * stereo tap node added to the graph for each route. replace first tries replace_live, which
 * prepares the whole new topology and publishes it in one step; when that returns false, the same
 * change is made under the graph lock and undone on failure. Both paths find the target's place
 * through place and number the new taps from the bank the installed ones do not use. refresh
 * rewires the installed routes from the current chains, and apply wraps replace with parameter
 * edits that are put back if a later step fails. routes_ and taps_ are parallel by index, so they
 * are always swapped together.
 */
#include "engine/core/device_sidechains.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "engine/core/automation_lags.h"
#include "engine/control/key_tap.h"
#include "engine/core/audio_engine.h"
#include "engine/core/graph_lock_claim.h"
#include "engine/core/mixer.h"
#include "engine/core/plugin_node_registry.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {

namespace {

// The limit is inclusive: a topology whose longest delay is 16384 frames passes, one of 16385 does
// not.
constexpr std::int32_t kMaxKeyDelayFrames = 16384;

// Requests that cannot be met throw std::invalid_argument; a graph that stays busy or a plug-in
// that rejects a value throws std::runtime_error.
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

// Collects into `upstream` while searching, and empties it again when the id is absent. In a chain
// of 5, 7 (bypassed) and 9, looking for 9 gives {5}; the sought device is found even if it is
// bypassed itself.
bool in_chain(const std::vector<PluginSlot>& chain, std::uint32_t id, std::vector<std::uint32_t>& upstream) {
    upstream.clear();
    for (const PluginSlot& slot : chain) {
        if (slot.node_id == id) return true;
        if (!slot.bypass) upstream.push_back(slot.node_id);
    }
    upstream.clear();
    return false;
}

// An edge into a nonzero input without a sidechain tag was made elsewhere. The edges made here
// carry the target's id as their tag, so a plug-in that owns its own processing is not mistaken
// for one already keyed this way.
bool keyed_by_exact_route(const AudioEngine& engine, std::uint32_t target) {
    for (const Connection& edge : engine.audio_graph().connections())
        if (edge.dest_id == target && edge.dest_input != 0 && edge.sidechain_target == 0) return true;
    return false;
}

// Room for two channels of at least 512 frames: blocks of 256 reserve 1024 floats, blocks of 1024
// reserve 2048.
void reserve_key_feed(AudioEngine& engine, ChannelFxNode& fx) {
    fx.reserve_key_buffer(2 * static_cast<std::size_t>(std::max(512, engine.block_frames())));
}

std::unique_ptr<KeyTap> make_tap(std::uint32_t id) {
    auto tap = std::make_unique<KeyTap>();
    tap->id = id;
    tap->num_inputs = 2;
    tap->num_outputs = 2;
    return tap;
}

// Takes the key away from a plug-in that no route feeds any more; a target that has left the
// engine is skipped.
void clear_key(AudioEngine& engine, std::uint32_t target) {
    if (PluginNode* node = engine.plugin_node(target)) node->set_sidechain_input(nullptr, 0, 2);
}

}  // namespace

DeviceSidechains::DeviceSidechains(const Mixer& mixer, const PluginNodeRegistry& plugins,
                                   const GraphLockClaim& graph_lock, AutomationLags& lags)
    : mixer_(mixer), plugins_(plugins), graph_lock_(graph_lock), lags_(lags) {}

// Defined here because the header only forward-declares KeyTap, and destroying the unique_ptrs
// needs the complete type.
DeviceSidechains::~DeviceSidechains() = default;

// Searches the master chain, then the tracks, then the buses. An owner of 0 means the device has
// no place to run, which replace refuses and refresh answers by leaving the route unwired.
DevicePlacement DeviceSidechains::place(std::uint32_t id) const {
    DevicePlacement out;
    if (in_chain(mixer_.master_chain(), id, out.upstream)) {
        out.owner = AudioEngine::kMasterId;
    } else {
        for (std::size_t t = 0; t < mixer_.track_chains().size(); ++t) {
            if (!in_chain(mixer_.track_chains()[t], id, out.upstream)) continue;
            const ChannelFxNode* fx = mixer_.fx_node(t);
            out.owner = fx ? fx->id : 0;
            break;
        }
        // Also reached when the device sits on a track that has no effect input node. A bus device
        // is its own owner.
        if (out.owner == 0) {
            std::vector<std::uint32_t> unused;
            for (const auto& chain : mixer_.bus_chains())
                if (in_chain(chain, id, unused)) out.owner = id;
        }
    }
    // The node's inline bit overrides the chain search: without it the plug-in is processed as a
    // node of its own, even if it is in no chain at all.
    if (const PluginNode* node = plugins_.find(id); node && (node->inline_insert & 1u) == 0) {
        out.owner = id;
        out.upstream.clear();
    }
    // With the device as owner, nothing runs ahead of it inside the same node.
    if (out.owner == id) out.upstream.clear();
    return out;
}

std::uint32_t DeviceSidechains::key_channel(std::uint32_t node_id) const {
    for (std::size_t t = 0; t < mixer_.fx_nodes().size(); ++t)
        if (mixer_.fx_nodes()[t] && mixer_.fx_nodes()[t]->id == node_id) return static_cast<std::uint32_t>(t);
    return kNoChannel;
}

// The banks are 64 ids apart, one per allowed route, so old and new taps can be in one topology
// edit without sharing an id. With taps from 0x70000000 installed the next set starts at
// 0x70000040, then back; with none installed it starts at the first bank.
std::uint32_t DeviceSidechains::proxy_base() const {
    for (const auto& tap : taps_)
        if (tap && tap->id < kProxyBankB) return kProxyBankB;
    return kProxyBankA;
}

// Throws at the first bad route and changes nothing. A target named twice is refused because the
// second insert into the set fails.
void DeviceSidechains::validate(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes) {
    std::set<std::uint32_t> targets;
    for (const DeviceSidechainRoute& route : routes) {
        const PluginNode* target = engine.plugin_node(route.target);
        if (!target || !target->has_aux_input() || !engine.audio_graph().find_node(route.source) ||
            !targets.insert(route.target).second)
            refuse("Sidechain needs an available source and a unique plug-in with a sidechain input");
        if (keyed_by_exact_route(engine, route.target)) refuse("Auxiliary input is already owned by an exact route");
    }
}

void DeviceSidechains::refresh(AudioEngine& engine) {
    AudioGraph& graph = engine.audio_graph();
    // Every key output is switched off first, so only tracks that still feed a wired route end up
    // with it on.
    for (const auto& fx : mixer_.fx_nodes())
        if (fx) fx->key_source = 0;
    for (std::size_t i = 0; i < routes_.size() && i < taps_.size(); ++i) {
        DeviceSidechainRoute& route = routes_[i];
        KeyTap& tap = *taps_[i];
        const DevicePlacement placement = place(route.target);
        // A device that moved to another owner would otherwise keep its key edge into the old one.
        if (route.owner != 0 && route.owner != placement.owner && graph.has_connection(tap.id, route.owner))
            graph.disconnect(tap.id, route.owner);
        route.owner = placement.owner;
        tap.strip = nullptr;
        PluginNode* target = engine.plugin_node(route.target);
        if (target && target->has_aux_input() && graph.find_node(route.source) && route.owner != 0) {
            graph.connect(route.source, tap.id);
            const std::uint32_t channel = key_channel(route.source);
            if (channel != kNoChannel) {
                ChannelFxNode& fx = *engine.channel_fx_node(channel);
                // The buffer is reserved before the key output is switched on, since the node
                // writes the key only into what it has.
                reserve_key_feed(engine, fx);
                fx.key_source = 1;
                graph.set_edge_source_output(route.source, tap.id, kChannelFxKeySourceOutput);
                if (route.post_fader) tap.strip = engine.channel_strip(channel);
            }
            graph.connect(tap.id, route.owner);
            graph.set_device_sidechain(tap.id, route.owner, route.target, placement.upstream);
        } else {
            // The route stays installed with its tap unconnected, so a later refresh can wire it
            // again once its source and target are back.
            if (target) target->set_sidechain_input(nullptr, 0, 2);
            if (std::any_of(graph.edges.begin(), graph.edges.end(), [&](const Connection& e) {
                    return e.source_id == tap.id || e.dest_id == tap.id;
                }))
                graph.disconnect_all(tap.id);
            route.owner = 0;
        }
    }
}

// Returns true once the new routes are published and false when the graph is held, pending or
// dirty, in which case the installed routes are untouched and the caller takes the locked path.
// Bad routes throw. Everything is built in locals until the publish succeeds.
bool DeviceSidechains::replace_live(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes) {
    DeviceSidechains& self = engine.device_sidechains();
    if (self.graph_lock_.lock_depth() != 0) return false;
    engine.settle_graph_transitions();
    std::vector<DeviceSidechainRoute> next = routes;
    std::vector<std::unique_ptr<KeyTap>> taps;
    std::vector<std::pair<ChannelFxNode*, bool>> key_changes;
    bool published = false;
    {
        StateReadScope read(engine);
        if (engine.graph_work_pending() || engine.audio_graph().is_dirty()) return false;
        validate(engine, routes);
        // The delays solved below depend on these latencies, so they are read afresh. A bypassed
        // plug-in counts as 0 unless it is a native effect.
        for (const auto& node : self.plugins_.nodes())
            if (node)
                node->local_latency = node->is_bypassed.load(std::memory_order_acquire) && !node->native_effect
                                          ? 0
                                          : node->latency_samples();

        AudioGraph::TopologyEdit edit;
        std::vector<ChannelFxNode*> feeds;
        const std::uint32_t base = self.proxy_base();
        for (std::size_t i = 0; i < next.size(); ++i) {
            DeviceSidechainRoute& route = next[i];
            const DevicePlacement placement = self.place(route.target);
            if (placement.owner == 0) refuse("Sidechain effect has no processing owner");
            taps.push_back(make_tap(base + static_cast<std::uint32_t>(i)));
            KeyTap& tap = *taps.back();
            route.proxy = tap.id;
            route.owner = placement.owner;
            edit.add_nodes.push_back(&tap);
            Connection in;
            in.source_id = route.source;
            in.dest_id = tap.id;
            const std::uint32_t channel = self.key_channel(route.source);
            if (channel != kNoChannel) {
                in.source_output = kChannelFxKeySourceOutput;
                feeds.push_back(engine.channel_fx_node(channel));
                if (route.post_fader) tap.strip = engine.channel_strip(channel);
            }
            edit.add_edges.push_back(in);
            Connection out;
            out.source_id = tap.id;
            out.dest_id = placement.owner;
            // The edge ends at the owner; the tag says which device inside it takes the key, and
            // the upstream ids say which devices run before it.
            out.dest_input = 1;
            out.sidechain_target = route.target;
            out.sidechain_ids = placement.upstream;
            edit.add_edges.push_back(out);
        }
        for (const auto& tap : self.taps_) edit.remove_ids.push_back(tap->id);

        // A feed that is already on had its buffer reserved when it was switched on, so only new
        // feeds reserve one here, before the publish turns them on.
        for (ChannelFxNode* fx : feeds) {
            if (!fx->key_source) reserve_key_feed(engine, *fx);
            key_changes.emplace_back(fx, true);
        }
        // Tracks that fed an old route but feed none of the new ones have their key output
        // switched off in the same publish.
        for (const auto& fx : self.mixer_.fx_nodes())
            if (fx && fx->key_source && std::find(feeds.begin(), feeds.end(), fx.get()) == feeds.end())
                key_changes.emplace_back(fx.get(), false);

        // The second attempt, without reuse, runs only if the first exceeds the delay limit;
        // exceeding it again is refused. A prepared topology is finished on each way out,
        // including before a throw.
        for (bool reuse : {true, false}) {
            const int prepared = engine.audio_graph().prepare_topology(edit, reuse);
            if (prepared == AudioGraph::kTopologyDirty) return false;
            if (prepared == AudioGraph::kTopologyCycle) {
                engine.audio_graph().finish_prepared_topology();
                refuse("Sidechain would create an audio feedback cycle");
            }
            if (engine.audio_graph().max_topology_delay <= static_cast<std::uint32_t>(kMaxKeyDelayFrames)) {
                published = engine.publish_prepared_topology(key_changes);
                engine.audio_graph().finish_prepared_topology();
                break;
            }
            engine.audio_graph().finish_prepared_topology();
            if (!reuse) refuse("Sidechain exceeds the delay compensation capacity");
        }
        if (!published) return false;
        // From here `next` and `taps` hold the old set, which the cleanup below relies on.
        self.routes_.swap(next);
        self.taps_.swap(taps);
    }
    // `taps` now holds the old key taps, out of the graph since the swap.
    for (auto& tap : taps) {
        tap->profile_control = nullptr;
        tap->sleep_control = nullptr;
    }
    self.lags_.refresh(engine);
    // Targets keyed both before and after keep their input; only those dropped from the set are
    // cleared.
    for (const DeviceSidechainRoute& old : next)
        if (std::none_of(self.routes_.begin(), self.routes_.end(),
                         [&](const DeviceSidechainRoute& r) { return r.target == old.target; }))
            clear_key(engine, old.target);
    return true;
}

void DeviceSidechains::replace(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes) {
    OfflineRenderGuard guard(engine, "device sidechain", OfflineRenderGuard::Mode::Rejecting);
    // More routes than this would run past one bank of tap ids into the other.
    if (routes.size() > kMaxRoutes) refuse("At most 64 device sidechains are supported");
    if (replace_live(engine, routes)) {
        engine.sync_sidechain_inputs();
        return;
    }
    DeviceSidechains& self = engine.device_sidechains();
    AudioGraph& graph = engine.audio_graph();
    std::vector<DeviceSidechainRoute> old_routes;
    std::vector<std::unique_ptr<KeyTap>> old_taps;
    {
        GraphLockHold lock(engine, GraphLockReason::ControlExplicit, "replace");
        if (!engine.flush_command_queue_locked()) throw std::runtime_error("Sidechain graph is busy");
        // Checked again under the lock: the live attempt may have returned before validating, or
        // the graph may have changed since.
        validate(engine, routes);

        std::vector<DeviceSidechainRoute> next = routes;
        std::vector<std::unique_ptr<KeyTap>> taps;
        const std::uint32_t base = self.proxy_base();
        for (std::size_t i = 0; i < next.size(); ++i) {
            next[i].proxy = base + static_cast<std::uint32_t>(i);
            next[i].owner = 0;
            taps.push_back(make_tap(next[i].proxy));
        }
        // Swaps the given set with the installed one and moves the graph's tap nodes to match.
        // Because it swaps, calling it a second time with the same arguments restores the first
        // state, which is how the rollback works.
        const auto install = [&](std::vector<DeviceSidechainRoute>& r, std::vector<std::unique_ptr<KeyTap>>& t) {
            for (const auto& tap : self.taps_) graph.remove_node(tap->id);
            self.routes_.swap(r);
            self.taps_.swap(t);
            for (const auto& tap : self.taps_) graph.add_node(tap.get());
        };
        install(next, taps);  // next and taps now hold the old set
        try {
            // Owners are assigned here, so a device without one is found before the delay solve;
            // the cycle and budget results are read only after that solve.
            self.refresh(engine);
            for (const DeviceSidechainRoute& r : self.routes_)
                if (r.owner == 0) refuse("Sidechain effect has no processing owner");
            engine.solve_and_apply_pdc();
            if (graph.last_sort_had_cycle) refuse("Sidechain would create an audio feedback cycle");
            if (engine.pdc_over_budget_edge_count() != 0) refuse("Sidechain exceeds the delay compensation capacity");
        } catch (...) {
            // Re-adding the old taps does not bring back their edges; the solve that follows
            // rewires them through refresh.
            install(next, taps);
            engine.solve_and_apply_pdc();
            throw;
        }
        // Moved out of this scope because its locals are destroyed before the lock is released,
        // while the plan in use may still name the old taps.
        old_routes = std::move(next);
        old_taps = std::move(taps);
        for (const DeviceSidechainRoute& old : old_routes)
            if (std::none_of(self.routes_.begin(), self.routes_.end(),
                             [&](const DeviceSidechainRoute& r) { return r.target == old.target; }))
                clear_key(engine, old.target);
    }
    // The unlock published a plan without the old taps; they can go now.
    old_taps.clear();
}

// Changes routes and parameters together or leaves both as they were. Edits are checked first,
// then the present values are marked, then the routes go in, and the values are set last.
void DeviceSidechains::apply(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes,
                             const std::vector<SidechainParameterEdit>& edits) {
    OfflineRenderGuard guard(engine, "sidechain transaction", OfflineRenderGuard::Mode::Rejecting);
    if (edits.size() > kMaxEdits) refuse("Too many sidechain parameter edits");
    // Every id is looked up in its node's id map before the graph is held:
    // the plug-in's list is never walked, and never while blocks wait.
    {
        StateReadScope state(engine);
        std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
        for (const auto& [node_id, param, value] : edits) {
            PluginNode* node = engine.plugin_node(node_id);
            // Values are normalised, 0 to 1 inclusive, and one parameter of one plug-in may be
            // named only once.
            if (!node || !std::isfinite(value) || value < 0.0 || value > 1.0 || !seen.insert({node_id, param}).second)
                refuse("Invalid sidechain parameter edit");
            if (node->parameter_row(param) < 0) refuse("Sidechain parameter is unavailable or pending");
        }
    }
    GraphLockHold lock(engine, GraphLockReason::ControlExplicit, "apply");
    // Kept for the rollback. replace takes its own hold inside this one, so the graph stays held
    // from this copy to the last step.
    const std::vector<DeviceSidechainRoute> old_routes = read(engine);

    struct Remembered {
        PluginNode* node;
        PluginNode::ParameterMark mark;
    };
    std::vector<Remembered> saved;
    // Values queued before the transaction reach the plug-ins before their
    // marks are read: a rollback then puts back what they set, not the value
    // they replaced (the routes' flush below would take them only later).
    if (!edits.empty() && !engine.flush_command_queue_locked()) throw std::runtime_error("Sidechain graph is busy");
    // Nodes are looked up again, since one may have gone between the check and the lock. All marks
    // are taken before any route or value changes, so a refusal here needs no undoing.
    for (const auto& [node_id, param, value] : edits) {
        PluginNode* node = engine.plugin_node(node_id);
        if (!node || !engine.flush_plugin_parameters(node_id)) refuse("Sidechain parameter is unavailable or pending");
        saved.push_back({node, node->mark_parameter(param)});
    }

    // Outside the try block because replace restores the old routes itself when it throws.
    replace(engine, routes);
    try {
        for (const auto& [node_id, param, value] : edits)
            if (!engine.plugin_node(node_id)->set_parameter(param, value, false, 0, false))
                throw std::runtime_error("Plugin rejected sidechain parameter");
        // Setting a value only hands it over; the edit counts as done once the node's parameters
        // have been flushed.
        for (const Remembered& r : saved)
            if (!engine.flush_plugin_parameters(r.node->id))
                throw std::runtime_error("Sidechain parameters remain pending");
    } catch (...) {
        // Puts back every marked parameter, including those the failed loop never reached, then
        // the routes, and passes on the error.
        for (const Remembered& r : saved) {
            r.node->put_back_parameter(r.mark);
            engine.flush_plugin_parameters(r.node->id);
        }
        replace(engine, old_routes);
        throw;
    }
}

// Returns a copy made while the read scope is held, so the caller may keep it after the routes
// change.
std::vector<DeviceSidechainRoute> DeviceSidechains::read(AudioEngine& engine) {
    StateReadScope read(engine);
    return engine.device_sidechains().routes_;
}

}  // namespace zendri
