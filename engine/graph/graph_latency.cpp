// Latency solving, compensation delay lines and prepared topology edits.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/back_plan.h"

namespace zendri {

namespace {

// The largest int32_t, held in 64 bits so it can be compared with unclamped sums and still be
// stored in a node's 32-bit ceiling.
constexpr int64_t kNoCeiling = 2147483647;

// The source takes the high 32 bits, so direction matters: 1 -> 2 gives 0x100000002 and 2 -> 1
// gives 0x200000001.
uint64_t pair_key(uint32_t source, uint32_t dest) { return (uint64_t(source) << 32) | dest; }
// Sums are kept in 64 bits while solving and saturate here, rather than wrap, when stored.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// One pass over a plan in slot order (sources come first). `acc` receives each
// slot's accumulated latency. `local(node)` and `effective(node)` give a node's
// own latencies, `choose(slot, f, g)` the input latency L from the largest
// latency over records on the main side (f) and over plain main inputs (g),
// and `emit(slot, record, d, L)` takes each record's compensation delay.
template <class Local, class Effective, class Choose, class Emit>
void solve_plan(const GraphPlan& plan, std::vector<int64_t>& acc, Local local, Effective effective, Choose choose,
                Emit emit) {
    acc.assign(plan.nodes.size(), 0);
    // Reads a result of this same pass, so a source has to sit in an earlier slot than its reader.
    // A source outside the plan counts as latency 0.
    auto source_latency = [&](const PlanInput& r) -> int64_t {
        const int32_t s = plan.slot_of(r.source_id);
        return s >= 0 ? acc[size_t(s)] : 0;
    };
    // How much later than the destination's input a key is due: the sum of the effective latencies
    // of the nodes listed in its record. Records that are not keys have offset 0.
    auto offset = [&](const PlanInput& r) -> int64_t {
        if (!r.sidechain_target) return 0;
        int64_t sum = 0;
        for (AudioNode* d : r.sidechain_nodes) sum += effective(d);
        return sum;
    };
    for (uint32_t slot = 0; slot < plan.nodes.size(); ++slot) {
        const PlanNode& pn = plan.nodes[slot];
        const PlanInput* recs = plan.inputs.data() + pn.first_input;
        int64_t f = 0, g = 0;
        bool has_main = false;
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            const int64_t t = source_latency(recs[k]);
            if (recs[k].dest_input == 0) f = std::max(f, t);
            if (recs[k].dest_input == 0 && !recs[k].sidechain_target) {
                has_main = true;
                g = std::max(g, t);
            }
        }
        // Beside a main input, a key raises f only by what its offset does not absorb. With a main
        // source at 100 and a key on another input at 200 with offset 64, f becomes 136; the main
        // input then waits 36 and the key 136 + 64 - 200 = 0. Without a main input this step is
        // skipped.
        if (has_main)
            for (uint32_t k = 0; k < pn.input_count; ++k)
                if (recs[k].sidechain_target) f = std::max(f, source_latency(recs[k]) - offset(recs[k]));
        // `choose` runs once per slot, before that slot's `emit` calls, and its result feeds the
        // slots that follow through `acc`.
        const int64_t L = choose(slot, f, g);
        acc[slot] = L + local(pn.node);
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            const PlanInput& r = recs[k];
            // A live input is never held back, even when it is ahead of the others. For other
            // sources the result stops at 0, since a delay cannot make a late signal arrive
            // earlier.
            const int64_t d = (r.source && r.source->is_live_input())
                                  ? 0
                                  : std::max<int64_t>(0, L + offset(r) - source_latency(r));
            emit(slot, r, d, L);
        }
    }
}

// Grows `lines` to at least `count`; callers reset each line they use.
void prepare_lines(std::vector<DelayLine>& lines, size_t count) {
    while (lines.size() < count) lines.emplace_back();
}

}  // namespace

// `emplace` keeps the first edge of a source and destination pair. The map stores positions in
// `edges`, so it has to be rebuilt after that vector changes, which is why the functions below
// call this before looking edges up.
void AudioGraph::rebuild_edge_index() {
    edge_by_pair.clear();
    for (size_t i = 0; i < edges.size(); ++i) edge_by_pair.emplace(pair_key(edges[i].source_id, edges[i].dest_id), i);
}

// Computes accumulated latencies and edge delays but touches no delay line;
// apply_edge_compensation turns the delays into lines. Old results are zeroed first, so when a
// cycle makes this return false, nodes and edges are left at 0 rather than with stale values.
bool AudioGraph::solve_latency() {
    if (is_dirty()) sort();
    for (AudioNode* n : nodes) n->accumulated_latency = 0;
    for (Connection& e : edges) e.comp_delay = 0;
    if (last_sort_had_cycle) return false;
    node_by_id.clear();
    for (AudioNode* n : nodes) node_by_id.emplace(n->id, n);
    rebuild_edge_index();
    std::vector<int64_t> acc;
    solve_plan(
        plan, acc, [](AudioNode* n) -> int64_t { return n->local_latency; },
        [](AudioNode* n) -> int64_t { return n->effective_latency; },
        [&](uint32_t slot, int64_t f, int64_t g) {
            const AudioNode* n = plan.nodes[slot].node;
            // The floor lifts f, the ceiling caps it, and g wins over both, because plain main
            // inputs that arrive later than L could not be lined up. With f = 300, g = 120, floor
            // 0 and ceiling 100, the cap gives 100 and g raises it to 120.
            return std::max(g, std::min<int64_t>(n->latency_ceiling, std::max<int64_t>(n->latency_floor, f)));
        },
        [&](uint32_t slot, const PlanInput& r, int64_t d, int64_t) {
            auto it = edge_by_pair.find(pair_key(r.source_id, plan.nodes[slot].id));
            if (it != edge_by_pair.end()) edges[it->second].comp_delay = clamp32(d);
        });
    for (uint32_t slot = 0; slot < plan.nodes.size(); ++slot)
        plan.nodes[slot].node->accumulated_latency = clamp32(acc[slot]);
    return true;
}

// Changes only the edge's stored figure, and does nothing if there is no such edge. The sound
// follows once apply_edge_compensation reads it, and a solve_latency in between overwrites it.
void AudioGraph::set_edge_comp_delay(uint32_t source, uint32_t dest, int delay) {
    if (Connection* e = find_edge(source, dest)) e->comp_delay = delay;
}

// Removes the limits that finish_prepared_topology leaves on nodes. With floor 0 and the largest
// ceiling, the next solve takes f itself, as f is never below g.
void AudioGraph::clear_latency_pins() {
    for (AudioNode* n : nodes) {
        n->latency_floor = 0;
        n->latency_ceiling = int32_t(kNoCeiling);
    }
}

// Gives each planned input whose edge has a delay of at least 1 its own line, numbered in plan
// order, and writes delay and line number into the plan record.
void AudioGraph::apply_edge_compensation() {
    // An edge whose delay the solve left as it was keeps its line, history
    // and position, as the prepared path keeps it: a latency that moves
    // elsewhere (a render's automation, a plug-in's announcement) drops
    // nothing on it. A plan sorted again starts every line afresh.
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> kept;
    std::vector<DelayLine> old;
    // This has to be tested before the sort below, since the records being read must still be the
    // ones that own the current lines.
    if (!is_dirty()) {
        for (const PlanNode& pn : plan.nodes)
            for (uint32_t k = 0; k < pn.input_count; ++k) {
                const PlanInput& r = plan.inputs[pn.first_input + k];
                if (r.delay_line >= 0 && size_t(r.delay_line) < delay_lines.size())
                    kept.emplace(pair_key(r.source_id, pn.id), std::make_pair(r.comp_delay, r.delay_line));
            }
        // The lines move aside because the numbering restarts at 0: a line kept as number 3 may
        // become number 1, and writing in place could overwrite one still needed.
        if (!kept.empty()) old.swap(delay_lines);
    }
    if (is_dirty()) sort();
    rebuild_edge_index();
    size_t b = 0;
    for (const PlanNode& pn : plan.nodes) {
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            PlanInput& r = plan.inputs[pn.first_input + k];
            auto it = edge_by_pair.find(pair_key(r.source_id, pn.id));
            // A missing edge or a delay below 1 means no line, which the record shows as -1.
            if (it == edge_by_pair.end() || edges[it->second].comp_delay < 1) {
                r.comp_delay = 0;
                r.delay_line = -1;
                continue;
            }
            const int32_t d = edges[it->second].comp_delay;
            prepare_lines(delay_lines, b + 1);
            const auto was = kept.find(pair_key(r.source_id, pn.id));
            // Same delay as before: the old line moves over with its contents. Otherwise the line
            // is reset to the new length and its history is gone.
            if (was != kept.end() && was->second.first == d)
                delay_lines[b] = std::move(old[size_t(was->second.second)]);
            else
                delay_lines[b].reset(uint64_t(d));
            r.comp_delay = d;
            r.delay_line = int32_t(b);
            ++b;
        }
    }
    transition_frames_left = 0;
}

// ---- prepared compensation -----------------------------------------------------

bool AudioGraph::prepare_edge_compensation(const std::vector<std::pair<uint32_t, int32_t>>& overrides) {
    if (is_dirty()) return false;
    // Withdrawn before the lists are touched, so a half-built preparation is not marked as ready.
    comp_pending.store(0, std::memory_order_release);
    comp_nodes.clear();
    comp_edges.clear();
    comp_generation = generation;
    comp_plan_generation = plan_generation.load(std::memory_order_acquire);
    // An override key with the top bit set is for the node's effective latency, without it for the
    // local one: 5 is node 5's local latency, 0x80000005 its effective one. Node ids therefore
    // have to stay below 0x80000000. If a key is listed twice, the first entry wins.
    constexpr uint32_t kEffectiveBit = 0x80000000u;
    auto find_override = [&](uint32_t key, int64_t fallback) -> int64_t {
        for (const auto& [k, v] : overrides)
            if (k == key) return v;
        return fallback;
    };
    auto local = [&](AudioNode* n) { return find_override(n->id & ~kEffectiveBit, n->local_latency); };
    for (AudioNode* n : nodes) comp_nodes.push_back({n, clamp32(local(n)), 0});

    rebuild_edge_index();
    std::vector<int64_t> acc(plan.nodes.size(), 0);
    std::unordered_map<uint64_t, int64_t> delays;
    // With a cycle the solve is skipped and `delays` stays empty, so the preparation sets
    // accumulated latencies and edge delays to 0.
    if (!last_sort_had_cycle) {
        solve_plan(
            plan, acc, local, [&](AudioNode* n) { return find_override(n->id | kEffectiveBit, n->effective_latency); },
            [&](uint32_t slot, int64_t f, int64_t g) {
                const AudioNode* n = plan.nodes[slot].node;
                return std::max(g, std::min<int64_t>(n->latency_ceiling, std::max<int64_t>(n->latency_floor, f)));
            },
            [&](uint32_t slot, const PlanInput& r, int64_t d, int64_t) {
                delays[pair_key(r.source_id, plan.nodes[slot].id)] = d;
            });
    }
    for (NodeLatency& nl : comp_nodes) {
        const int32_t s = plan.slot_of(nl.node->id);
        // The pointer check matters when two nodes share an id: only the one the plan holds gets
        // the slot's latency, the other gets 0.
        nl.accumulated = s >= 0 && plan.nodes[s].node == nl.node ? clamp32(acc[size_t(s)]) : 0;
    }
    int32_t p = 0;
    for (PlanNode& pn : plan.nodes)
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            PlanInput& r = plan.inputs[pn.first_input + k];
            auto it = edge_by_pair.find(pair_key(r.source_id, pn.id));
            if (it == edge_by_pair.end()) continue;
            auto d_it = delays.find(pair_key(r.source_id, pn.id));
            const int32_t d = d_it == delays.end() ? 0 : clamp32(d_it->second);
            // Only delays of at least 1 use up a line number, so delays 0, 64, 0, 10 get lines -1,
            // 0, -1, 1. The entry points into `plan.inputs` and `edges`, which must not be rebuilt
            // before it is applied. The live line and delay are noted so that an unchanged line
            // can be recognised.
            comp_edges.push_back({&r, &edges[it->second], d, d >= 1 ? p : -1, r.delay_line, r.comp_delay});
            if (d >= 1) ++p;
        }
    prepare_lines(comp_lines, size_t(p));
    for (const CompensationEdge& e : comp_edges)
        if (e.prepared_line >= 0) comp_lines[size_t(e.prepared_line)].reset(uint64_t(std::max(0, e.delay)));
    // The release store pairs with the acquire load in apply_prepared_edge_compensation: whoever
    // sees 1 also sees the finished lists and lines.
    comp_pending.store(1, std::memory_order_release);
    return true;
}

// Puts the prepared delays in place by swapping, without solving or resetting lines. If the graph
// or plan has moved on since the preparation, the stored pointers may no longer fit, so it is
// dropped and false returned.
bool AudioGraph::apply_prepared_edge_compensation() {
    if (!comp_pending.load(std::memory_order_acquire) || is_dirty() || generation != comp_generation ||
        plan_generation.load(std::memory_order_acquire) != comp_plan_generation) {
        comp_pending.store(0, std::memory_order_release);
        return false;
    }
    // An unchanged delay keeps its history and position: no click.
    for (const CompensationEdge& e : comp_edges)
        if (e.delay > 0 && e.delay == e.live_delay && e.prepared_line >= 0 && e.live_line >= 0 &&
            size_t(e.prepared_line) < comp_lines.size() && size_t(e.live_line) < delay_lines.size())
            std::swap(comp_lines[size_t(e.prepared_line)], delay_lines[size_t(e.live_line)]);
    std::swap(comp_lines, delay_lines);
    for (const NodeLatency& nl : comp_nodes) {
        nl.node->local_latency = nl.local;
        nl.node->accumulated_latency = nl.accumulated;
    }
    for (const CompensationEdge& e : comp_edges) {
        e.edge->comp_delay = e.delay;
        e.record->comp_delay = e.delay;
        e.record->delay_line = e.prepared_line;
    }
    comp_pending.store(0, std::memory_order_release);
    return true;
}

// ---- prepared topology ---------------------------------------------------------

int AudioGraph::prepare_topology(const TopologyEdit& edit, bool keep_latency) {
    topo_pending.store(0, std::memory_order_release);
    topo_applied.store(0, std::memory_order_release);
    max_topology_delay = 0;
    if (is_dirty()) return kTopologyDirty;
    auto removed = [&](uint32_t id) {
        return std::find(edit.remove_ids.begin(), edit.remove_ids.end(), id) != edit.remove_ids.end();
    };
    topo_nodes.clear();
    for (AudioNode* n : nodes)
        if (!removed(n->id)) topo_nodes.push_back(n);
    for (AudioNode* n : edit.add_nodes) {
        if (!n) continue;
        // Removed nodes are already out of the list, so one edit can replace a node by another
        // with the same id. An id still present keeps its existing node.
        if (std::any_of(topo_nodes.begin(), topo_nodes.end(), [&](AudioNode* m) { return m->id == n->id; })) continue;
        topo_nodes.push_back(n);
        n->profile_control = &profile_control;
        n->sleep_control = &sleep_control;
    }
    topo_edges.clear();
    for (const Connection& e : edges)
        if (!removed(e.source_id) && !removed(e.dest_id) && !removed(e.sidechain_target)) topo_edges.push_back(e);
    // An edge whose source and destination are already joined is ignored, even if it names another
    // input or key target, so adding an edge cannot alter one that stays.
    for (const Connection& e : edit.add_edges)
        if (std::none_of(topo_edges.begin(), topo_edges.end(), [&](const Connection& x) {
                return x.source_id == e.source_id && x.dest_id == e.dest_id;
            }))
            topo_edges.push_back(e);
    for (Connection& e : topo_edges) e.comp_delay = 0;

    reserve_executor_for(topo_nodes.size());
    // The plan is built with `generation + 1` because apply_prepared_topology raises `generation`
    // by exactly one.
    sort_count += 1;
    build_graph_plan(back_plan, plan_scratch, arena_scratch, topo_nodes, topo_edges, solo_ids, reserved_block_floats,
                     generation + 1, arena_reuse, output_ids);
    note_arena_assignment(back_plan.arena_stats);
    chain_builds += 1;
    build_graph_chain(back_chain, chain_scratch, back_plan, topo_edges, &profile_control, profile_tick_ns(),
                      chain_builds);
    // `topo_pending` is still 0 here, so apply_prepared_topology refuses and the live plan carries
    // on.
    if (back_plan.has_cycle) {
        back_plan.prepared = false;
        back_chain.valid = false;
        return kTopologyCycle;
    }
    GraphPlan& np = back_plan;
    const size_t n = np.nodes.size();

    // The live compensation per (destination, source), and old input latencies.
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> live_comp;  // -> (delay, line)
    for (const PlanNode& pn : plan.nodes)
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            const PlanInput& r = plan.inputs[pn.first_input + k];
            live_comp[pair_key(r.source_id, pn.id)] = {r.comp_delay, r.delay_line};
        }
    std::unordered_map<uint32_t, int64_t> old_input;
    // Accumulated minus local latency is the L the node was last given. Without `keep_latency` the
    // map stays empty, and the lookups below treat each node as new.
    if (keep_latency)
        for (const PlanNode& pn : plan.nodes)
            old_input[pn.id] = int64_t(pn.node->accumulated_latency) - pn.node->local_latency;

    // Bounds that keep what reaches the output where it was.
    std::vector<int64_t> bound(n, kNoCeiling);
    std::vector<uint8_t> has_bound(n, 0);
    if (keep_latency) {
        const std::vector<uint32_t>& taps = np.solo_active ? np.solo_taps : (np.outputs_given ? np.outputs : np.leaves);
        for (uint32_t slot : taps) {
            auto it = old_input.find(np.nodes[slot].id);
            if (it == old_input.end()) continue;
            // A bound limits a node's accumulated latency, its own included. Taps that are new to
            // the graph get none, as there is no earlier timing to hold.
            bound[slot] = it->second + np.nodes[slot].node->local_latency;
            has_bound[slot] = 1;
        }
        // Going from the last slot to the first settles a destination's bound before it is passed
        // to its sources. A node bound to 500 with local latency 100 allows its main sources 400;
        // a source feeding several nodes takes the smallest bound. Keys and secondary inputs pass
        // no bound on.
        for (size_t slot = n; slot-- > 0;) {
            if (!has_bound[slot]) continue;
            const PlanNode& pn = np.nodes[slot];
            const int64_t pass = bound[slot] - pn.node->local_latency;
            for (uint32_t k = 0; k < pn.input_count; ++k) {
                const PlanInput& r = np.inputs[pn.first_input + k];
                if (r.sidechain_target || r.dest_input != 0) continue;
                const int32_t s = np.slot_of(r.source_id);
                if (s < 0) continue;
                bound[size_t(s)] = has_bound[size_t(s)] ? std::min(bound[size_t(s)], pass) : pass;
                has_bound[size_t(s)] = 1;
            }
        }
    }

    std::unordered_map<uint64_t, size_t> edge_index;
    for (size_t i = 0; i < topo_edges.size(); ++i)
        edge_index.emplace(pair_key(topo_edges[i].source_id, topo_edges[i].dest_id), i);
    topo_latencies.clear();
    topo_pins.clear();
    topo_delays.clear();
    int32_t lines = 0;
    std::vector<int64_t> acc;
    std::vector<int64_t> slot_f(n, 0);
    solve_plan(
        np, acc, [](AudioNode* a) -> int64_t { return a->local_latency; },
        [](AudioNode* a) -> int64_t { return a->effective_latency; },
        [&](uint32_t slot, int64_t f, int64_t g) {
            const PlanNode& pn = np.nodes[slot];
            auto old = old_input.find(pn.id);
            const bool was_planned = keep_latency && old != old_input.end();
            const int64_t P = was_planned ? std::max(old->second, f) : f;
            // P never falls below the old input latency, the bound caps it, and g has the last
            // word. With old input 300, f = 100 and room for 400, L stays 300. With f = 600, g =
            // 200 and the same room, L is 400.
            const int64_t L = has_bound[slot] ? std::max(g, std::min(bound[slot] - pn.node->local_latency, P)) : P;
            slot_f[slot] = f;
            topo_latencies.push_back({pn.node, pn.node->local_latency, clamp32(L + pn.node->local_latency)});
            // The pins make a later solve_latency arrive at the same L. For f = 100 and L = 300
            // the floor is 300; for f = 600 and L = 400 the ceiling is 400; when L equals f
            // neither limit bites.
            topo_pins.push_back({pn.node, L > f ? clamp32(L) : 0, L < f ? clamp32(L) : int32_t(kNoCeiling)});
            return L;
        },
        [&](uint32_t slot, const PlanInput& r, int64_t d, int64_t) {
            const PlanNode& pn = np.nodes[slot];
            auto e = edge_index.find(pair_key(r.source_id, pn.id));
            if (e == edge_index.end()) return;
            max_topology_delay = uint32_t(std::max<int64_t>(max_topology_delay, std::min<int64_t>(d, UINT32_MAX)));
            TopologyDelay td;
            // The record belongs to `back_plan`, which is not const; only the solver's view of it
            // is. This pointer and the one to the edge are written through on apply, so neither
            // vector may be reallocated before then.
            td.input = const_cast<PlanInput*>(&r);
            td.edge = &topo_edges[e->second];
            td.delay = clamp32(d);
            auto live = live_comp.find(pair_key(r.source_id, pn.id));
            auto old = old_input.find(pn.id);
            if (live != live_comp.end()) {
                td.old_delay = live->second.first;
                td.old_line = live->second.second;
                // A changed delay on an existing edge gets a line even when the new delay is 0,
                // because the old delay has to play on until the switch. The wait is the
                // destination's old input latency in frames.
                if (keep_latency && old != old_input.end() && td.delay != td.old_delay) {
                    td.line = lines++;
                    td.switch_after = std::max<int64_t>(0, old->second);
                } else if (d > 0) {
                    td.line = lines++;
                }
            } else if (d > 0) {
                td.line = lines++;
            }
            topo_delays.push_back(td);
        });
    prepare_lines(topo_lines, size_t(lines));
    // A line that will switch starts at its old delay; the others start at their final one.
    for (const TopologyDelay& td : topo_delays)
        if (td.line >= 0)
            topo_lines[size_t(td.line)].reset(uint64_t(std::max(0, td.switch_after >= 0 ? td.old_delay : td.delay)));
    topo_generation = generation;
    topo_plan_generation = plan_generation.load(std::memory_order_acquire);
    topo_pending.store(1, std::memory_order_release);
    return kTopologyPrepared;
}

// Makes the prepared plan live and hands over the delay lines. `nodes` and `edges` still hold the
// old lists afterwards, until finish_prepared_topology swaps them. A stale preparation is
// discarded and has to be made again.
bool AudioGraph::apply_prepared_topology() {
    if (!topo_pending.load(std::memory_order_acquire)) return false;
    if (!back_plan.prepared || is_dirty() || generation != topo_generation ||
        plan_generation.load(std::memory_order_acquire) != topo_plan_generation) {
        back_plan.prepared = false;
        back_chain.valid = false;
        topo_pending.store(0, std::memory_order_release);
        return false;
    }
    take_back_plan(*this);
    // Carries the history over for unchanged delays and for those that switch later, which go on
    // reading at the old delay. This has to come before the vectors are swapped, while `old_line`
    // still indexes `delay_lines`.
    for (const TopologyDelay& td : topo_delays)
        if (td.old_delay > 0 && (td.switch_after >= 0 || td.old_delay == td.delay) && td.line >= 0 &&
            td.old_line >= 0 && size_t(td.line) < topo_lines.size() && size_t(td.old_line) < delay_lines.size())
            std::swap(topo_lines[size_t(td.line)], delay_lines[size_t(td.old_line)]);
    std::swap(topo_lines, delay_lines);
    int64_t longest = -1;
    for (const TopologyDelay& td : topo_delays) {
        if (td.switch_after < 0 || td.line < 0 || size_t(td.line) >= delay_lines.size()) continue;
        DelayLine& line = delay_lines[size_t(td.line)];
        line.target_delay = std::min<uint64_t>(line.capacity_frames, uint64_t(std::max(0, td.delay)));
        line.switch_countdown = uint64_t(td.switch_after);
        line.switching = 1;
        longest = std::max(longest, td.switch_after);
    }
    // The longest wait plus one frame for the switch itself: waits of 0 and 480 give 481. With no
    // switching line, `longest` is still -1 and the result is 0.
    transition_frames_left = longest + 1;
    for (const NodeLatency& nl : topo_latencies) nl.node->accumulated_latency = nl.accumulated;
    for (const TopologyDelay& td : topo_delays) {
        td.edge->comp_delay = td.delay;
        td.input->comp_delay = td.delay;
        td.input->delay_line = td.line;
    }
    adopt_key_duty();
    // Raising both counters also invalidates a compensation prepared against the old plan, whose
    // record pointers no longer match.
    generation += 1;
    refresh_shape_copies();
    plan_generation.fetch_add(1, std::memory_order_acq_rel);
    topo_pending.store(0, std::memory_order_release);
    topo_applied.store(1, std::memory_order_release);
    return true;
}

bool AudioGraph::finish_prepared_topology() {
    const bool applied = topo_applied.load(std::memory_order_acquire) != 0;
    if (applied) {
        // After the swap the topo lists hold the old nodes and edges, which are cleared below.
        // Pins are set only in this branch, so an edit that was never applied leaves the nodes'
        // limits alone.
        std::swap(nodes, topo_nodes);
        std::swap(edges, topo_edges);
        last_sort_had_cycle = false;
        for (const LatencyPin& p : topo_pins) {
            p.node->latency_floor = p.floor;
            p.node->latency_ceiling = p.ceiling;
        }
    } else if (topo_pending.load(std::memory_order_acquire)) {
        back_plan.prepared = false;
        back_chain.valid = false;
    }
    topo_pending.store(0, std::memory_order_release);
    topo_applied.store(0, std::memory_order_release);
    topo_nodes.clear();
    topo_edges.clear();
    topo_latencies.clear();
    topo_delays.clear();
    topo_pins.clear();
    return applied;
}

// Jumps each switching line straight to its target delay instead of waiting out the countdown.
void AudioGraph::finish_transitions() {
    for (DelayLine& line : delay_lines)
        if (line.switching) {
            line.delay_frames = std::min(line.target_delay, line.capacity_frames);
            line.switching = 0;
            line.switch_countdown = 0;
        }
    transition_frames_left = 0;
}

void AudioGraph::clear_delay_history() {
    for (DelayLine& line : delay_lines) {
        // Only the samples are zeroed; lines keep their number and size, so the plan's records
        // still fit.
        std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
        // A switch in progress would still read frames of the old delay.
        if (line.switching) {
            line.delay_frames = std::min(line.target_delay, line.capacity_frames);
            line.switching = 0;
            line.switch_countdown = 0;
        }
    }
}

}  // namespace zendri
