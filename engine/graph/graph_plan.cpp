/*
 * Flattens the graph's nodes and edges into a plan that can be run from front to back: nodes in
 * dependency order, each with a contiguous run of input records. build_graph_plan() first indexes
 * ids into reusable scratch, then orders them, gives out slots, fills the records and derives
 * leaves, key routing, solo taps, outputs and buffer slices. A slot is a position in plan.nodes,
 * and slot_of() maps an id to it through a sorted index, which has to exist before the later
 * steps. Nodes caught in a cycle, idle nodes and inline inserts get no slot.
 */
#include "engine/graph/graph_plan.h"

#include <algorithm>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"

namespace zendri {

namespace {

// These must match the values that strip_kind() returns; the key walk passes over a node of any
// other kind.
constexpr int kStripKindPlain = 0;
constexpr int kStripKindStrip = 1;
constexpr int kStripKindEffectInput = 2;
constexpr int kStripKindBus = 3;

// Rounds up to a multiple of 16: 128 stays 128, 129 becomes 144 and 0 stays 0.
uint64_t round_up16(uint64_t n) { return (n + 15) / 16 * 16; }

// Index of `id` in the scratch's sorted id map, or -1.
int64_t find_entry(const GraphPlanScratch& s, uint32_t id) {
    // Zero is the lowest second value, so the search lands on the pair for this id if there is
    // one.
    auto it = std::lower_bound(s.id_map.begin(), s.id_map.end(), std::make_pair(id, uint32_t{0}));
    if (it == s.id_map.end() || it->first != id) return -1;
    return it->second;
}

// Collects every id named by a node or an edge into the sorted id map and
// resets its entry; entries and their destination lists keep their capacity.
void index_ids(GraphPlanScratch& s, const std::vector<AudioNode*>& nodes, const std::vector<Connection>& edges) {
    s.order_ids.clear();
    for (AudioNode* n : nodes)
        if (n) s.order_ids.push_back(n->id);
    for (const Connection& e : edges) {
        s.order_ids.push_back(e.source_id);
        s.order_ids.push_back(e.dest_id);
    }
    std::sort(s.order_ids.begin(), s.order_ids.end());
    // Ids 3, 1, 3 become 1, 3. Each id gets one entry however many nodes and edges name it.
    s.order_ids.erase(std::unique(s.order_ids.begin(), s.order_ids.end()), s.order_ids.end());
    s.id_map.clear();
    // The entries never shrink, so there may be more of them than ids in this build. Loops must
    // stop at id_map.size(), as those past it are stale.
    if (s.entries.size() < s.order_ids.size()) s.entries.resize(s.order_ids.size());
    for (uint32_t i = 0; i < s.order_ids.size(); ++i) {
        // The ids are taken in ascending order, which leaves the map sorted as find_entry()
        // requires.
        s.id_map.emplace_back(s.order_ids[i], i);
        auto& e = s.entries[i];
        e.node = nullptr;
        e.destinations.clear();
        e.incoming = 0;
        e.is_source = false;
        e.present = false;
    }
    for (AudioNode* n : nodes)
        if (n) s.entries[find_entry(s, n->id)].node = n;  // a later node with the same id wins
    for (const Connection& e : edges) {
        auto& src = s.entries[find_entry(s, e.source_id)];
        // Parallel edges are kept apart: two edges from 1 to 2 list 2 twice and raise its incoming
        // count by two, so the ordering releases it after both.
        src.destinations.push_back(e.dest_id);
        src.is_source = true;
        s.entries[find_entry(s, e.dest_id)].incoming += 1;
    }
}

// Kahn's ordering with a last-in, first-out ready stack. Returns the number of
// nodes that could be ordered.
size_t order_ids(GraphPlanScratch& s, const std::vector<AudioNode*>& nodes) {
    s.ready.clear();
    s.order_ids.clear();
    // An id that names no node but sources edges does not hold its
    // destinations back: those are planned and their records read nothing.
    for (uint32_t i = 0; i < s.id_map.size(); ++i) {
        auto& e = s.entries[i];
        if (!e.node && e.incoming == 0 && e.is_source) {
            e.present = true;
            s.ready.push_back(s.id_map[i].first);
        }
    }
    // The last node pushed is popped first, so of two unconnected nodes the later in the list is
    // ordered first.
    for (AudioNode* n : nodes) {
        if (!n) continue;
        auto& e = s.entries[find_entry(s, n->id)];
        // The present flag keeps an id that occurs twice in the node list from being pushed twice.
        if (e.incoming == 0 && !e.present) {
            e.present = true;
            s.ready.push_back(n->id);
        }
    }
    size_t ordered_nodes = 0;
    while (!s.ready.empty()) {
        const uint32_t id = s.ready.back();
        s.ready.pop_back();
        s.order_ids.push_back(id);
        const auto& e = s.entries[find_entry(s, id)];
        // Ids without a node are ordered too but not counted, because the caller compares the
        // result with the number of distinct nodes. Nodes on a cycle, and those downstream of it,
        // never reach zero incoming edges: with 1->2, 2->1 and a lone node 3 the result is 1 of 3.
        if (e.node) ++ordered_nodes;
        for (uint32_t dest : e.destinations) {
            auto& d = s.entries[find_entry(s, dest)];
            if (d.incoming > 0 && --d.incoming == 0 && !d.present) {
                d.present = true;
                s.ready.push_back(dest);
            }
        }
    }
    return ordered_nodes;
}

// True for an edge that carries a node's first output into another's first input, with no device
// key and a source that exists. The key walk follows these edges alone.
bool is_main_signal(const PlanInput& r) {
    return r.dest_input == 0 && r.sidechain_target == nullptr && r.source != nullptr && r.source_output == 0;
}

// Finds the buses used as keys and the nodes that feed them. Key edges supply the first roots, a
// walk upstream collects feeders and further roots, and the results are then packed into plan
// order. A slot with duty 1 later has a key buffer reserved. It needs the plan's records and slot
// index to be complete.
void build_key_duty(GraphPlan& plan, GraphPlanScratch& s) {
    const size_t n = plan.nodes.size();
    plan.key_duty.assign(n, 0);
    plan.key_partner.assign(n, nullptr);
    plan.key_root_of.assign(n, -1);
    s.sidechain_feeder.assign(n, 0);
    s.visited.assign(n, 0);
    s.walk.clear();
    s.key_entries.clear();
    s.roots.clear();

    auto register_root = [&](uint32_t slot) {
        // A bus can be reached by several routes. Registering it once keeps its number stable and
        // also ends the walk where buses share feeders.
        if (plan.key_root_of[slot] >= 0) return;
        const uint32_t number = uint32_t(s.roots.size());
        // For now this is the order of discovery; the compaction below replaces it with an index
        // into plan.key_roots.
        plan.key_root_of[slot] = int32_t(number);
        s.roots.push_back(slot);
        plan.key_duty[slot] = 1;
        s.walk.emplace_back(slot, number);
    };

    for (const PlanInput& r : plan.inputs) {
        if (!r.sidechain_target) continue;
        const int32_t src = plan.slot_of(r.source_id);
        if (src >= 0) s.sidechain_feeder[src] = 1;
    }

    for (uint32_t i = 0; i < n; ++i) {
        const PlanNode& pn = plan.nodes[i];
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            PlanInput& r = plan.inputs[pn.first_input + k];
            if (!r.source || r.source_output != 0) continue;
            const int32_t src = plan.slot_of(r.source_id);
            if (src < 0) continue;
            // A bus becomes a root when it feeds input 0 of a node that itself drives a device
            // sidechain, or when it feeds a non-zero input directly with no device target.
            const bool keyed = (s.sidechain_feeder[i] && r.dest_input == 0) ||
                               (!r.sidechain_target && r.dest_input != 0);
            if (keyed && plan.nodes[src].node->strip_kind() == kStripKindBus) {
                register_root(uint32_t(src));
                r.key_root = plan.nodes[src].node;
            }
        }
    }

    while (!s.walk.empty()) {
        const auto [v, r] = s.walk.back();
        s.walk.pop_back();
        AudioNode* root = plan.nodes[s.roots[r]].node;
        const PlanNode& pv = plan.nodes[v];
        for (uint32_t k = 0; k < pv.input_count; ++k) {
            PlanInput& rec = plan.inputs[pv.first_input + k];
            if (!is_main_signal(rec)) continue;
            const int32_t u = plan.slot_of(rec.source_id);
            if (u < 0) continue;
            switch (plan.nodes[u].node->strip_kind()) {
            case kStripKindPlain:
                // Plain nodes are passed through to whatever feeds them. The visited flags are
                // shared by all roots, so such a node is expanded once, under the root that
                // reaches it first.
                if (!s.visited[u]) {
                    s.visited[u] = 1;
                    s.walk.emplace_back(uint32_t(u), r);
                }
                break;
            case kStripKindStrip: {
                rec.key_root = root;
                // Recorded before the duty check, so a strip that feeds two roots is listed under
                // both even though its partner is looked up once.
                s.key_entries.push_back({r, uint32_t(u), false});
                if (plan.key_duty[u] == 1) break;
                plan.key_duty[u] = 1;
                const PlanNode& pu = plan.nodes[u];
                for (uint32_t j = 0; j < pu.input_count; ++j) {
                    PlanInput& fx = plan.inputs[pu.first_input + j];
                    if (!is_main_signal(fx)) continue;
                    const int32_t w = plan.slot_of(fx.source_id);
                    if (w < 0 || plan.nodes[w].node->strip_kind() != kStripKindEffectInput) continue;
                    // This edge is keyed to the strip, not to the root. The first effect input
                    // found among the strip's main inputs becomes its partner, and the search
                    // stops there.
                    fx.key_root = pu.node;
                    plan.key_partner[u] = plan.nodes[w].node;
                    plan.key_duty[w] = 1;
                    break;
                }
                break;
            }
            // An effect input reached without going through its strip gets duty but no partner,
            // and it is counted among the strip feeders.
            case kStripKindEffectInput:
                rec.key_root = root;
                s.key_entries.push_back({r, uint32_t(u), false});
                plan.key_duty[u] = 1;
                break;
            case kStripKindBus:
                rec.key_root = root;
                s.key_entries.push_back({r, uint32_t(u), true});
                // The bus is a feeder here and a root of its own, so what lies upstream is listed
                // under it. If strip S feeds bus B and B feeds bus A, then A lists B and B lists
                // S.
                register_root(uint32_t(u));
                break;
            default:
                break;
            }
        }
    }

    // Compact the roots into slot order.
    s.root_index.assign(s.roots.size(), 0);
    for (uint32_t slot = 0; slot < n; ++slot) {
        if (plan.key_root_of[slot] < 0) continue;
        const uint32_t compact = uint32_t(plan.key_roots.size());
        // root_index translates discovery numbers into packed ones, and must be written before the
        // old number is overwritten two lines below. Roots found at slots 7 and then 2 give {1,
        // 0}.
        s.root_index[plan.key_root_of[slot]] = compact;
        plan.key_roots.push_back(KeyRoot{int32_t(slot), 0, 0, 0});
        plan.key_root_of[slot] = int32_t(compact);
    }
    for (const auto& e : s.key_entries) {
        KeyRoot& kr = plan.key_roots[s.root_index[e.root]];
        (e.is_bus ? kr.bus_feeders : kr.strip_feeders) += 1;
    }
    uint32_t total = 0;
    for (KeyRoot& kr : plan.key_roots) {
        // Running totals give each root its own stretch of key_feeders: roots with 2 and 3 feeders
        // start at 0 and 2, out of 5.
        kr.first_feeder = total;
        total += kr.strip_feeders + kr.bus_feeders;
    }
    plan.key_feeders.assign(total, 0);
    s.fill.assign(plan.key_roots.size(), 0);
    // The fill counts carry over from the first pass to the second, so each root's buses land
    // straight after its strips.
    for (int pass = 0; pass < 2; ++pass) {  // strips first, then buses
        for (const auto& e : s.key_entries) {
            if (e.is_bus != (pass == 1)) continue;
            const uint32_t c = s.root_index[e.root];
            plan.key_feeders[plan.key_roots[c].first_feeder + s.fill[c]++] = e.slot;
        }
    }
    plan.key_root_audible.assign(plan.key_roots.size(), 0);
}

}  // namespace

// Returns -1 for any id without a slot, which covers idle nodes and inline inserts as well as
// unknown ids. slot_index must be sorted.
int32_t GraphPlan::slot_of(uint32_t id) const {
    auto it = std::lower_bound(slot_index.begin(), slot_index.end(), std::make_pair(id, uint32_t{0}));
    if (it == slot_index.end() || it->first != id) return -1;
    return int32_t(it->second);
}

void GraphPlan::resolve_solo(const std::vector<uint32_t>& ids) {
    solo_taps.clear();
    // Set from the request, not from what was found: soloing ids that have no slot leaves solo
    // active with no taps.
    solo_active = !ids.empty();
    for (uint32_t id : ids) {
        const int32_t s = slot_of(id);
        if (s >= 0) solo_taps.push_back(uint32_t(s));
    }
}

void GraphPlan::resolve_outputs(const std::vector<uint32_t>& ids) {
    outputs.clear();
    stray_leaves = 0;
    outputs_given = !ids.empty();
    for (uint32_t id : ids) {
        const int32_t s = slot_of(id);
        if (s >= 0) outputs.push_back(uint32_t(s));
    }
    // Counts leaves that are not among the requested outputs: leaves 2 and 5 with output 5 give 1.
    // The leaves must be filled in before this runs, and with no output list the count stays 0.
    if (outputs_given)
        for (uint32_t leaf : leaves)
            if (std::find(outputs.begin(), outputs.end(), leaf) == outputs.end()) ++stray_leaves;
}

uint64_t GraphPlan::probes_deleted_per_block() const {
    uint64_t main_reads = 0;
    for (const PlanInput& r : inputs)
        if (r.source_output == 0) ++main_reads;
    // Two for each node, one for each record that reads a first output, and one for each tap or
    // leaf. Three nodes, two such records and one leaf give 6 + 2 + 1 = 9.
    return 2 * nodes.size() + main_reads + (solo_active ? solo_taps.size() : leaves.size());
}

// Empties the vectors but leaves them their capacity for the next build. The key roots have to be
// empty here, because build_key_duty() appends to them and numbers each by the current size.
void GraphPlan::clear() {
    nodes.clear();
    for (PlanInput& r : inputs) r.sidechain_nodes.clear();
    inputs.clear();
    leaves.clear();
    outputs.clear();
    outputs_given = false;
    stray_leaves = 0;
    idle_nodes = 0;
    idle.clear();
    solo_taps.clear();
    solo_active = false;
    order.clear();
    slot_index.clear();
    arena_base = nullptr;
    slot_stride_floats = 0;
    slot_slices.clear();
    arena_slices = 0;
    arena_stats = BufferArenaStats{};
    exclusive_slices = false;
    generation = 0;
    has_cycle = false;
    prepared = false;
    key_roots.clear();
    key_feeders.clear();
    key_duty.clear();
    key_partner.clear();
    key_root_of.clear();
    key_root_audible.clear();
}

void build_graph_plan(GraphPlan& plan, GraphPlanScratch& s, BufferArenaScratch& arena_scratch,
                      const std::vector<AudioNode*>& nodes, const std::vector<Connection>& edges,
                      const std::vector<uint32_t>& solo_ids, uint64_t block_floats, uint64_t generation,
                      bool arena_reuse, const std::vector<uint32_t>& output_ids) {
    plan.clear();
    plan.generation = generation;
    plan.slot_stride_floats = round_up16(block_floats);
    // An empty graph is a valid, prepared plan. The solo and output ids are not looked at in this
    // case.
    if (nodes.empty()) {
        plan.prepared = true;
        return;
    }

    index_ids(s, nodes, edges);
    size_t distinct_nodes = 0;
    for (uint32_t i = 0; i < s.id_map.size(); ++i)
        if (s.entries[i].node) ++distinct_nodes;
    plan.has_cycle = order_ids(s, nodes) < distinct_nodes;

    for (uint32_t id : s.order_ids) {
        const auto& e = s.entries[find_entry(s, id)];
        AudioNode* node = e.node;
        // Without a slot, edges into an inline insert produce no records. Edges out of it still
        // do, with the insert as their source.
        if (!node || (node->inline_insert & 1)) continue;
        // Idling needs an explicit output list, the node's consent, no outgoing edge and no place
        // among the outputs. With no list, any leaf may be heard, so none goes idle.
        const bool idle = !output_ids.empty() && node->can_go_idle() && !e.is_source &&
                          std::find(output_ids.begin(), output_ids.end(), id) == output_ids.end();
        if (idle) {
            plan.idle_nodes += 1;
            plan.idle.push_back(node);
            // The flag outlives the plan, so the node is told once when it goes idle and once when
            // it returns, not on each rebuild.
            if (!node->plan_idle) {
                node->plan_idle = 1;
                node->going_idle();
            }
            continue;
        }
        if (node->plan_idle) {
            node->plan_idle = 0;
            node->back_in_plan();
        }
        plan.nodes.push_back(PlanNode{node, nullptr, 0, 0, id});
        plan.order.push_back(node);
    }

    const uint32_t n = uint32_t(plan.nodes.size());
    for (uint32_t slot = 0; slot < n; ++slot) plan.slot_index.emplace_back(plan.nodes[slot].id, slot);
    std::sort(plan.slot_index.begin(), plan.slot_index.end());

    s.fill.assign(n, 0);
    for (const Connection& e : edges) {
        const int32_t d = plan.slot_of(e.dest_id);
        // Counting first allows one shared input array: counts of 2, 0 and 3 place the runs at 0,
        // 2 and 2, with 5 records in all.
        if (d >= 0) plan.nodes[d].input_count += 1;
    }
    uint32_t total = 0;
    for (PlanNode& pn : plan.nodes) {
        pn.first_input = total;
        total += pn.input_count;
    }
    plan.inputs.resize(total);
    for (const Connection& e : edges) {
        const int32_t d = plan.slot_of(e.dest_id);
        if (d < 0) continue;
        // The fill count picks the next free record in the destination's run, so a node's inputs
        // keep the order of the edge list.
        PlanInput& r = plan.inputs[plan.nodes[d].first_input + s.fill[d]++];
        const int64_t src = find_entry(s, e.source_id);
        r.source_buffer = nullptr;
        // Null when the id names no node. The record stays in place, so the run still matches
        // input_count.
        r.source = src >= 0 ? s.entries[src].node : nullptr;
        r.source_id = e.source_id;
        r.gain = e.gain;
        r.target_gain = e.gain;
        r.gain_ramp = 0;
        r.comp_delay = 0;
        // -1 stands for no delay line; a new record starts without compensation.
        r.delay_line = -1;
        r.dest_input = e.dest_input;
        r.sidechain_target = nullptr;
        if (e.sidechain_target != 0) {
            const int64_t t = find_entry(s, e.sidechain_target);
            // An unknown target leaves this null, and the record then counts as one without a
            // device key.
            r.sidechain_target = t >= 0 ? s.entries[t].node : nullptr;
        }
        r.sidechain_nodes.clear();
        for (uint32_t id : e.sidechain_ids) {
            const int64_t t = find_entry(s, id);
            if (t >= 0 && s.entries[t].node) r.sidechain_nodes.push_back(s.entries[t].node);
        }
        r.source_output = e.source_output;
        r.key_root = nullptr;
    }

    for (uint32_t slot = 0; slot < n; ++slot)
        if (!s.entries[find_entry(s, plan.nodes[slot].id)].is_source) plan.leaves.push_back(slot);

    build_key_duty(plan, s);
    for (uint32_t slot = 0; slot < n; ++slot)
        if (plan.key_duty[slot] == 1) plan.nodes[slot].node->reserve_key_buffer(block_floats);

    plan.resolve_solo(solo_ids);
    plan.resolve_outputs(output_ids);
    assign_buffer_slices(plan, arena_scratch, arena_reuse);
    // Set last, so a plan still being built does not read as prepared.
    plan.prepared = true;
}

}  // namespace zendri
