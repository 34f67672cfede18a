/*
 * Turns a sorted plan and its edges into the tables that the parallel executor schedules from.
 * Building counts the edges per slot, lays the successors out in one flat array, weighs each node
 * from its profile and derives bottom levels, which then order sources and successors. A refresh
 * repeats just the weighing and the levels. Both rest on slots being in dependency order, and an
 * edge that breaks this is counted as a topology error, which makes the executor run serially.
 */
#include "engine/graph/graph_chain.h"

#include <algorithm>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/graph_plan.h"
#include "engine/graph/profile.h"

namespace zendri {

namespace {

// Zeroes first, so a node with no current profile window weighs nothing. The block count, not the
// weight, marks a node as measured, since a measured mean can itself be 0.
void weigh(ChainNode& c, const GraphPlan& plan, const ProfileControl* control, double tick_ns) {
    c.weight_us = 0;
    c.weight_blocks = 0;
    const AudioNode* node = plan.nodes[c.slot].node;
    if (!node || !control) return;
    const ProfileStat st = profile_stat(node->profile, control->epoch.load(std::memory_order_acquire), tick_ns);
    if (st.window_current && st.blocks >= 1) {
        c.weight_us = st.mean_us;
        c.weight_blocks = st.blocks;
    }
}

void bottom_levels(GraphChain& chain) {
    chain.weighted_nodes = 0;
    chain.total_weight_us = 0;
    chain.critical_path_us = 0;
    chain.critical_slot = 0;
    const size_t n = chain.nodes.size();
    // Walks from the last slot back, so a forward edge's successor already has its level. With
    // 0->1 weighing 2 and 3, slot 1 gets 3, then slot 0 gets 5.
    for (size_t i = n; i-- > 0;) {
        ChainNode& c = chain.nodes[i];
        double m = 0;
        for (uint32_t k = 0; k < c.successor_count; ++k) {
            const uint32_t succ = chain.successors[c.first_successor + k];
            if (succ < n) m = std::max(m, chain.nodes[succ].bottom_level_us);
        }
        c.bottom_level_us = m + c.weight_us;
        if (c.weight_blocks != 0) chain.weighted_nodes += 1;
        // Strictly greater: on a tie the higher slot, met first, stays critical, and with no
        // weights it stays 0.
        if (c.bottom_level_us > chain.critical_path_us) {
            chain.critical_path_us = c.bottom_level_us;
            chain.critical_slot = c.slot;
        }
        chain.total_weight_us += c.weight_us;
    }
}

}  // namespace

void GraphChain::clear() {
    nodes.clear();
    successors.clear();
    terminals.clear();
    sources.clear();
    ordered_successors.clear();
    build_number = 0;
    topology_generation = 0;
    excluded_edges = 0;
    topology_errors = 0;
    weighted_nodes = 0;
    source_cycle = false;
    valid = false;
    total_weight_us = 0;
    critical_path_us = 0;
    critical_slot = 0;
}

void build_graph_chain(GraphChain& chain, GraphChainScratch& scratch, const GraphPlan& plan,
                       const std::vector<Connection>& edges, const ProfileControl* control, double tick_ns,
                       uint64_t build_number) {
    chain.clear();
    chain.build_number = build_number;
    chain.topology_generation = plan.generation;
    chain.source_cycle = plan.has_cycle;
    const uint32_t n = uint32_t(plan.nodes.size());
    if (n > 0) {
        for (uint32_t slot = 0; slot < n; ++slot) {
            ChainNode c;
            c.slot = slot;
            c.id = plan.nodes[slot].id;
            chain.nodes.push_back(c);
            weigh(chain.nodes.back(), plan, control, tick_ns);
        }
        for (const Connection& e : edges) {
            const int32_t s = plan.slot_of(e.source_id), d = plan.slot_of(e.dest_id);
            // Such an edge must not count as a dependency: no task would ever release it.
            if (s < 0 || d < 0) {
                chain.excluded_edges += 1;
                continue;
            }
            chain.nodes[s].successor_count += 1;
            chain.nodes[d].dependencies += 1;
        }
        // Running sum of the counts: 2, 0, 1 give starts 0, 2, 2 and a total of 3.
        uint32_t total = 0;
        for (ChainNode& c : chain.nodes) {
            c.first_successor = total;
            total += c.successor_count;
            c.terminal = c.successor_count == 0;
        }
        chain.successors.assign(total, 0);
        scratch.fill.assign(n, 0);
        for (const Connection& e : edges) {
            const int32_t s = plan.slot_of(e.source_id), d = plan.slot_of(e.dest_id);
            // Must skip the same edges as the counting pass, or the runs would overflow their
            // ranges.
            if (s < 0 || d < 0) continue;
            chain.successors[chain.nodes[s].first_successor + scratch.fill[s]++] = uint32_t(d);
            // Catches self-edges too. The edge stays in the table and the chain still becomes
            // valid.
            if (d <= s) chain.topology_errors += 1;
        }
        for (const ChainNode& c : chain.nodes)
            if (c.terminal) chain.terminals.push_back(c.slot);
        bottom_levels(chain);
        auto before = [&](uint32_t a, uint32_t b) {
            const double la = a < n ? chain.nodes[a].bottom_level_us : 0.0;
            const double lb = b < n ? chain.nodes[b].bottom_level_us : 0.0;
            // The slot breaks ties, so equal levels give a repeatable order.
            return la > lb || (la == lb && a < b);
        };
        for (const ChainNode& c : chain.nodes)
            if (c.dependencies == 0) chain.sources.push_back(c.slot);
        std::sort(chain.sources.begin(), chain.sources.end(), before);
        chain.ordered_successors = chain.successors;
        for (const ChainNode& c : chain.nodes) {
            auto first = chain.ordered_successors.begin() + c.first_successor;
            // Sorts inside each node's own range, so first_successor and successor_count serve
            // both tables.
            std::sort(first, first + c.successor_count, before);
        }
    }
    chain.valid = true;
}

uint64_t refresh_chain_weights(GraphChain& chain, const GraphPlan& plan, const ProfileControl* control,
                               double tick_ns) {
    if (!chain.valid) return 0;
    bool same = chain.nodes.size() == plan.nodes.size();
    for (size_t i = 0; same && i < chain.nodes.size(); ++i) same = chain.nodes[i].id == plan.nodes[i].id;
    // The error count stays until the next build or clear, and the old weights are kept.
    if (!same) {
        chain.topology_errors += 1;
        return 0;
    }
    for (ChainNode& c : chain.nodes) weigh(c, plan, control, tick_ns);
    bottom_levels(chain);
    return chain.weighted_nodes;
}

}  // namespace zendri
