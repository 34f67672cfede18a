/*
 * Keeps the editable node and edge lists and turns them into the plan and chain that a block run
 * works from. Structural edits set `dirty` and move `generation`; prepare_plan builds into the
 * back plan, and publish_plan makes it live only if the generation has not moved since. Gain and
 * port setters write both the edge and its record in the live plan, so they need no rebuild, and a
 * solo change re-resolves the live plan in place. Reports read mostly from `shape` and
 * `arena_totals`, which hold copied figures rather than the plan itself.
 */
#include "engine/graph/audio_graph.h"

#include <algorithm>
#include <utility>

#include "engine/graph/audio_node.h"
#include "engine/graph/back_plan.h"
#include "engine/graph/graph_executor.h"

namespace zendri {

namespace {
// Rounds up to a multiple of 16: 0 stays 0, 128 stays 128, 130 becomes 144.
size_t round_up16(size_t n) { return (n + 15) / 16 * 16; }
}  // namespace

AudioGraph::AudioGraph() = default;

AudioGraph::~AudioGraph() {
    // A host's graph leaves its nodes (which the host keeps alive past it)
    // pointing at nothing of its own: they read the idle gate and the
    // profiler through these every block. The engine's graph goes with its
    // nodes.
    if (!holds_own_mutex()) return;
    // The mutex lives in shared_mutex, a member, so it is still there when this guard lets go at
    // the end of the body; members are destroyed after that.
    std::lock_guard<ControlMutex> hold(*host_mutex);
    // Calls on the nodes look their owner up beside this.
    const auto lookup = lock_owner_lookup();
    for (AudioNode* n : nodes) {
        // Only pointers that still lead here are cleared. A node that has since joined another
        // graph carries that graph's pointers, and those must stay.
        if (n->profile_control == &profile_control) n->profile_control = nullptr;
        if (n->sleep_control == &sleep_control) n->sleep_control = nullptr;
        // host_mutex_keeper is left set, so the node goes on sharing ownership of the mutex after
        // this pointer is gone.
        if (n->host_mutex == host_mutex) n->host_mutex = nullptr;
    }
}

// Both marks are needed: dirty makes published_plan() return null, and the new generation makes
// publish_plan drop a back plan built before this edit. The generation is a plain integer, so
// edits, builds and publication must not overlap on different threads.
void AudioGraph::mark_structural_edit() {
    dirty.store(1, std::memory_order_release);
    generation += 1;
}

Connection* AudioGraph::find_edge(uint32_t source, uint32_t dest) {
    for (Connection& e : edges)
        if (e.source_id == source && e.dest_id == dest) return &e;
    return nullptr;
}

// Finds the live plan's copy of an edge by scanning the destination's run of input records. Null
// when the destination is not planned or the edge is newer than the plan; the callers have then
// changed only the Connection, and the next build picks that up. The pointer leads into
// plan.inputs and must not be kept across a publication.
PlanInput* AudioGraph::live_record(uint32_t source, uint32_t dest) {
    const int32_t slot = plan.slot_of(dest);
    if (slot < 0) return nullptr;
    const PlanNode& pn = plan.nodes[slot];
    for (uint32_t k = 0; k < pn.input_count; ++k) {
        PlanInput& r = plan.inputs[pn.first_input + k];
        if (r.source_id == source) return &r;
    }
    return nullptr;
}

void AudioGraph::add_node(AudioNode* node) {
    // The first node with an id wins. A refused node is not touched, and the generation stays as
    // it is.
    if (!node || find_node(node->id)) return;
    nodes.push_back(node);
    if (holds_own_mutex()) {
        // Calls on the node look its owner up beside this. The mutex of the
        // graph it joined before goes (if nothing else keeps it) once the
        // lookup lock is given back: its end takes that lock.
        std::shared_ptr<ObjectMutex> left;
        // Declared after `left` on purpose: locals are destroyed in reverse order, so this lock is
        // released before the old mutex can go.
        const auto lookup = lock_owner_lookup();
        node->host_mutex = host_mutex;
        left = std::exchange(node->host_mutex_keeper, shared_mutex);
    } else if (host_mutex && node->host_mutex != host_mutex) {
        // A node the control side queued already carries its engine; the
        // compare keeps a block that applies the queued add from writing it.
        node->host_mutex = host_mutex;
    }
    // These point into the graph itself, so the graph must stay at its address while nodes are
    // joined to it.
    node->profile_control = &profile_control;
    node->sleep_control = &sleep_control;
    mark_structural_edit();
}

// Takes the node out of the lists only. The live plan may hold its pointer until the next
// publication, so the owner asks plan_holds before freeing it. An id that names nothing still
// counts as an edit.
void AudioGraph::remove_node(uint32_t id) {
    for (AudioNode* n : nodes) {
        if (n->id != id) continue;
        n->profile_control = nullptr;
        n->sleep_control = nullptr;
    }
    std::erase_if(nodes, [id](AudioNode* n) { return n->id == id; });
    // An edge that merely keys the removed node goes too, although the node is at neither end.
    // disconnect_all keeps such edges.
    std::erase_if(edges, [id](const Connection& e) {
        return e.source_id == id || e.dest_id == id || e.sidechain_target == id;
    });
    mark_structural_edit();
}

AudioNode* AudioGraph::find_node(uint32_t id) const {
    for (AudioNode* n : nodes)
        if (n->id == id) return n;
    return nullptr;
}

void AudioGraph::connect(uint32_t source, uint32_t dest) {
    // An existing edge keeps its gain and ports, and no rebuild is asked for. The ids are not
    // checked against the node list, so edges may be added before their nodes.
    if (find_edge(source, dest)) return;
    Connection e;
    e.source_id = source;
    e.dest_id = dest;
    edges.push_back(std::move(e));
    mark_structural_edit();
}

void AudioGraph::disconnect(uint32_t source, uint32_t dest) {
    std::erase_if(edges, [&](const Connection& e) { return e.source_id == source && e.dest_id == dest; });
    mark_structural_edit();
}

void AudioGraph::disconnect_all(uint32_t id) {
    std::erase_if(edges, [id](const Connection& e) { return e.source_id == id || e.dest_id == id; });
    mark_structural_edit();
}

bool AudioGraph::has_connection(uint32_t source, uint32_t dest) const {
    return std::any_of(edges.begin(), edges.end(),
                       [&](const Connection& e) { return e.source_id == source && e.dest_id == dest; });
}

// Writes current and target gain together and ends a running ramp, so the new gain holds in full
// from the next read of the record.
void AudioGraph::set_edge_gain(uint32_t source, uint32_t dest, float gain) {
    Connection* e = find_edge(source, dest);
    if (!e) return;
    e->gain = gain;
    if (PlanInput* r = live_record(source, dest)) {
        r->gain = gain;
        r->target_gain = gain;
        r->gain_ramp = 0;
    }
}

void AudioGraph::set_edge_gain_smooth(uint32_t source, uint32_t dest, float gain) {
    Connection* e = find_edge(source, dest);
    if (!e) return;
    e->gain = gain;
    if (PlanInput* r = live_record(source, dest)) {
        r->target_gain = gain;
        // Only the target moves; the record's current gain stays where it is. Going from 1.0 to
        // 0.25 sets the target to 0.25 and the count to 64, and a call with the gain already
        // reached sets the count to 0. The edge holds the final value at once, so a rebuild during
        // a ramp starts at that value.
        r->gain_ramp = r->gain != gain ? 64 : 0;
    }
}

void AudioGraph::set_edge_dest_input(uint32_t source, uint32_t dest, uint8_t input) {
    Connection* e = find_edge(source, dest);
    if (!e) return;
    e->dest_input = input;
    if (PlanInput* r = live_record(source, dest)) r->dest_input = input;
}

void AudioGraph::set_edge_source_output(uint32_t source, uint32_t dest, uint8_t output) {
    Connection* e = find_edge(source, dest);
    if (!e) return;
    e->source_output = output;
    if (PlanInput* r = live_record(source, dest)) r->source_output = output;
}

void AudioGraph::set_device_sidechain(uint32_t source, uint32_t dest, uint32_t target,
                                      const std::vector<uint32_t>& ids) {
    Connection* e = find_edge(source, dest);
    if (!e) return;
    // Repeating the same settings costs no rebuild. The port is compared as well, because
    // set_edge_dest_input may have moved it away from 1.
    if (e->sidechain_target == target && e->sidechain_ids == ids && e->dest_input == 1) return;
    e->sidechain_target = target;
    e->sidechain_ids = ids;
    e->dest_input = 1;
    // The plan must be rebuilt, but a plan already being prepared stays current.
    dirty.store(1, std::memory_order_release);
}

void AudioGraph::set_output_node_ids(const std::vector<uint32_t>& ids) {
    output_ids = ids;
    mark_structural_edit();
}

void AudioGraph::set_solo_node_ids(const std::vector<uint32_t>& ids) {
    solo_ids = ids;
    // The order matters: slices are assigned again once the new taps are in the plan. This
    // rewrites the live plan without marking it dirty, so it must not overlap a block run.
    plan.resolve_solo(solo_ids);
    reassign_live_arena();
    // reassign_live_arena refreshes only the arena figures, so the two counts that depend on the
    // taps are copied here.
    shape.solo_taps = plan.solo_taps.size();
    shape.probes_deleted_per_block = plan.probes_deleted_per_block();
}

void AudioGraph::clear_solo_node_ids() { set_solo_node_ids({}); }

void AudioGraph::reassign_live_arena() {
    // An empty plan has nothing to assign, so the figures are refreshed and no assignment is
    // counted.
    if (plan.nodes.empty()) {
        publish_arena_shape();
        shape.unpooled_arena_bytes = 0;
        return;
    }
    assign_buffer_slices(plan, arena_scratch, arena_reuse);
    note_arena_assignment(plan.arena_stats);
    publish_arena_shape();
}

// The peaks keep the largest single assignment; the other figures add up over all of them,
// including those of back plans that are later dropped.
void AudioGraph::note_arena_assignment(const BufferArenaStats& s) {
    ArenaTotals& t = arena_totals;
    t.assignments += 1;
    t.peak_slots = std::max(t.peak_slots, s.slots);
    t.peak_slices = std::max(t.peak_slices, s.slices);
    t.acquires += s.acquires;
    t.releases += s.releases;
    t.ref_releases += s.ref_releases;
    t.mismatches += s.mismatches;
    t.underflows += s.underflows;
    t.failed_acquires += s.failed_acquires;
    t.overlaps += s.overlaps;
    t.live_at_end += s.live_at_end;
}

void AudioGraph::publish_arena_shape() {
    // The 4 is the bytes in a float. With 10 nodes, 3 slices and a stride of 512 floats, the arena
    // takes 6144 bytes, against 20480 if each node had its own slice.
    shape.arena_bytes = plan.arena_slices * plan.slot_stride_floats * 4;
    shape.slot_stride_floats = plan.slot_stride_floats;
    shape.slices = plan.arena_stats.slices;
    shape.peak_live = plan.arena_stats.peak_live;
    shape.holds = plan.arena_stats.holds;
    shape.readers = plan.arena_stats.readers;
    shape.reuse_events = plan.arena_stats.reuse_events;
    shape.exclusive_slices = plan.exclusive_slices;
    shape.unpooled_arena_bytes = plan.nodes.size() * plan.slot_stride_floats * 4;
    // Counts the storage of both plans, since the back plan keeps an arena of its own.
    shape.storage_bytes = (plan.arena_storage.size() + back_plan.arena_storage.size()) * sizeof(float);
}

void AudioGraph::refresh_shape_copies() {
    shape.nodes = plan.nodes.size();
    shape.edges = plan.inputs.size();
    shape.leaves = plan.leaves.size();
    shape.solo_taps = plan.solo_taps.size();
    shape.outputs = plan.outputs.size();
    shape.stray_leaves = plan.stray_leaves;
    shape.idle_nodes = plan.idle_nodes;
    shape.probes_deleted_per_block = plan.probes_deleted_per_block();
    publish_arena_shape();
}

void AudioGraph::reserve_executor_for(size_t node_count) {
    // Four per node with a floor of 256: 64 nodes or fewer ask for 256, 100 nodes ask for 400.
    // set_executor reserves nothing itself, so a new executor gets its room at the next
    // prepare_plan.
    if (executor) executor->reserve(uint32_t(std::max<size_t>(256, 4 * node_count)), 2 * reserved_block_floats);
}

// Leaves the live plan and chain alone. The chain is built from back_plan and so must follow it.
// The count rises before the work, so a build that throws is counted too, and the cycle flag
// describes the last plan prepared, published or not.
void AudioGraph::prepare_plan() {
    sort_count += 1;
    reserve_executor_for(nodes.size());
    build_graph_plan(back_plan, plan_scratch, arena_scratch, nodes, edges, solo_ids, reserved_block_floats,
                     generation, arena_reuse, output_ids);
    note_arena_assignment(back_plan.arena_stats);
    chain_builds += 1;
    build_graph_chain(back_chain, chain_scratch, back_plan, edges, &profile_control, profile_tick_ns(),
                      chain_builds);
    last_sort_had_cycle = back_plan.has_cycle;
}

bool AudioGraph::publish_plan() {
    if (!back_plan.prepared) return false;
    if (back_plan.generation != generation) {
        back_plan.prepared = false;  // the graph changed while it was built
        return false;
    }
    // The steps below read `plan`, so they must follow this one. Dirty is cleared after them with
    // release order: a thread that reads 0 through is_dirty() also sees the finished plan.
    take_back_plan(*this);
    adopt_key_duty();
    refresh_shape_copies();
    dirty.store(0, std::memory_order_release);
    plan_generation.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void AudioGraph::sort() {
    prepare_plan();
    publish_plan();
}

bool AudioGraph::try_sort() noexcept {
    try {
        sort();
        return true;
    } catch (...) {
        // A plan built part way is never the one a later publication takes.
        back_plan.prepared = false;
        return false;
    }
}

void AudioGraph::adopt_key_duty() {
    // key_duty and key_partner are indexed by slot, in step with plan.nodes.
    for (size_t slot = 0; slot < plan.nodes.size(); ++slot)
        plan.nodes[slot].node->set_key_duty(plan.key_duty[slot] != 0, plan.key_partner[slot]);
    refresh_key_duty();
}

// Works out for each key root whether anything audible feeds it, and mutes the root when strip
// solo is on and nothing does. A root's feeders lie together, strips first and then buses, and the
// search stops at the first audible one. Changes no topology, so it can be called again without a
// sort when audibility or solo changes.
void AudioGraph::refresh_key_duty() {
    for (size_t i = 0; i < plan.key_roots.size(); ++i) {
        const KeyRoot& root = plan.key_roots[i];
        bool a = false;
        const uint32_t* feeders = plan.key_feeders.data() + root.first_feeder;
        for (uint32_t k = 0; k < root.strip_feeders && !a; ++k) a = plan.nodes[feeders[k]].node->audible();
        for (uint32_t k = 0; k < root.bus_feeders && !a; ++k) {
            const uint32_t slot = feeders[root.strip_feeders + k];
            const int32_t idx = plan.key_root_of[slot];
            // A bus counts only if it is a key root already marked audible and its node is audible
            // too. The mark is this pass's value only when the bus comes earlier in key_roots.
            a = idx >= 0 && plan.key_root_audible[idx] ? plan.nodes[slot].node->audible() : false;
        }
        plan.key_root_audible[i] = a;
        plan.nodes[root.slot].node->set_solo_muted(strip_solo_active && !a);
    }
}

// Grows only. A first request for 100 floats sizes both scratch buffers to 112 but records 100.
// The plan is built for the recorded size, so growth asks for a new one.
void AudioGraph::reserve_block(size_t floats) {
    if (floats <= reserved_block_floats) return;
    // The recorded size follows the storage: a failed growth leaves both as they were.
    const size_t rounded = round_up16(floats);
    if (delay_scratch.size() < rounded) delay_scratch.resize(rounded, 0.0f);
    if (key_mix.size() < rounded) key_mix.resize(rounded, 0.0f);
    reserved_block_floats = floats;
    mark_structural_edit();
}

GraphPlanReport AudioGraph::plan_report() const {
    GraphPlanReport r;
    r.plan_generation = plan_generation.load(std::memory_order_acquire);
    r.prepare_count = sort_count;
    r.process_refusals = process_refusals.load(std::memory_order_relaxed);
    r.capacity_refusals = capacity_refusals.load(std::memory_order_relaxed);
    r.nodes = shape.nodes;
    r.edges = shape.edges;
    r.leaves = shape.leaves;
    r.solo_taps = shape.solo_taps;
    r.outputs = shape.outputs;
    r.stray_leaves = shape.stray_leaves;
    r.idle_nodes = shape.idle_nodes;
    r.arena_bytes = shape.arena_bytes;
    r.arena_slices = shape.slices;
    r.unpooled_arena_bytes = shape.unpooled_arena_bytes;
    r.slot_stride_floats = shape.slot_stride_floats;
    r.reserved_block_floats = reserved_block_floats;
    r.probes_deleted_per_block = shape.probes_deleted_per_block;
    // Unlike the counts copied from shape, these two show the state at the time of the call.
    r.dirty = is_dirty();
    r.pending = back_plan.prepared;
    r.has_cycle = last_sort_had_cycle;
    return r;
}

// Mixes two spans: figures from shape describe the current arena, while those from arena_totals
// have added up over many assignments.
BufferArenaReport AudioGraph::buffer_arena_report() const {
    BufferArenaReport r;
    const ArenaTotals& t = arena_totals;
    r.slots = shape.nodes;
    r.slices = shape.slices;
    r.peak_live = shape.peak_live;
    r.holds = shape.holds;
    r.readers = shape.readers;
    r.acquires = t.acquires;
    r.releases = t.releases;
    r.ref_releases = t.ref_releases;
    r.reuse_events = shape.reuse_events;
    r.live_at_end = t.live_at_end;
    r.mismatches = t.mismatches;
    r.underflows = t.underflows;
    r.failed_acquires = t.failed_acquires;
    r.overlaps = t.overlaps;
    r.slot_stride_floats = shape.slot_stride_floats;
    r.arena_bytes = shape.arena_bytes;
    r.unpooled_bytes = shape.unpooled_arena_bytes;
    r.storage_bytes = shape.storage_bytes;
    r.peak_slots = t.peak_slots;
    r.peak_slices = t.peak_slices;
    r.assignments = t.assignments;
    // Zero means that no assignment so far has recorded any of these five counts.
    r.faults = t.mismatches + t.underflows + t.failed_acquires + t.overlaps + t.live_at_end;
    r.reuse_enabled = arena_reuse;
    r.exclusive_slices = shape.exclusive_slices;
    return r;
}

GraphChainReport AudioGraph::chain_report() const {
    GraphChainReport r;
    r.chain_generation = chain_publications;
    // Counts builds, including those never published, so it can run ahead of the live chain
    // described below.
    r.build_count = chain_builds;
    r.topology_generation = chain.topology_generation;
    r.nodes = chain.nodes.size();
    r.dependencies = chain.successors.size();
    r.terminals = chain.terminals.size();
    r.excluded_edges = chain.excluded_edges;
    r.topology_errors = chain.topology_errors;
    r.weighted_nodes = chain.weighted_nodes;
    r.weight_refreshes = weight_refreshes;
    r.total_weight_us = chain.total_weight_us;
    r.critical_path_us = chain.critical_path_us;
    r.critical_slot = chain.critical_slot;
    r.source_cycle = chain.source_cycle;
    r.valid = chain.valid;
    return r;
}

uint64_t AudioGraph::refresh_chain_weights() {
    weight_refreshes += 1;
    const GraphPlan* live = published_plan();
    if (!live) return 0;
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // arguments.
    return zendri::refresh_chain_weights(chain, *live, &profile_control, profile_tick_ns());
}

std::vector<uint32_t> AudioGraph::processing_order_ids() const {
    std::vector<uint32_t> ids;
    const GraphPlan* live = published_plan();
    // An empty result can mean a dirty graph as well as one with no nodes.
    if (!live) return ids;
    ids.reserve(live->nodes.size());
    for (const PlanNode& pn : live->nodes) ids.push_back(pn.id);
    return ids;
}

// Reads `plan` even when dirty, because a removed node stays in it until publication. The pointer
// is compared as well as the id, since a new node may have taken the removed one's id. Reads
// node->id, so the node must still be alive.
bool AudioGraph::plan_holds(const AudioNode* node) const {
    if (!node) return false;
    const int32_t slot = plan.slot_of(node->id);
    return slot >= 0 && plan.nodes[size_t(slot)].node == node;
}

}  // namespace zendri
