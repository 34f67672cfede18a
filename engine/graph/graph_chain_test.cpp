// The dependency chain the parallel executor schedules from: successor tables,
// weights from the profile cells, bottom levels, the critical path and the
// costliest-path-first order of sources and successors.
#include "engine/graph/graph_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/graph/audio_graph.h"
#include "engine/graph/graph_plan.h"
#include "engine/graph/profile.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

using test::PassNode;
using Slots = std::vector<uint32_t>;

// One tick is one microsecond here, so weights are whole ticks.
constexpr double kTickNs = 1000.0;
constexpr uint32_t kEpoch = 3;

struct Chained {
    AudioGraph g;
    std::vector<std::unique_ptr<PassNode>> owned;
    GraphChain chain;
    GraphChainScratch scratch;

    // Adds a node whose profile window holds blocks of `ticks` each (none
    // when `ticks` is negative).
    PassNode& add(uint32_t id, int ticks = -1) {
        owned.push_back(std::make_unique<PassNode>(id));
        PassNode& n = *owned.back();
        if (ticks >= 0)
            for (int i = 0; i < 4; ++i) n.profile.record(uint64_t(ticks), kEpoch);
        g.add_node(&n);
        return n;
    }
    void plan() {
        g.profile_control.epoch.store(kEpoch);
        g.reserve_block(64);
        g.sort();
    }
    void build(const std::vector<Connection>& extra = {}) {
        std::vector<Connection> edges = g.edges;
        edges.insert(edges.end(), extra.begin(), extra.end());
        build_graph_chain(chain, scratch, g.plan, edges, &g.profile_control, kTickNs, 7);
    }
    uint32_t slot(uint32_t id) const { return uint32_t(g.plan.slot_of(id)); }
    const ChainNode& node(uint32_t id) const { return chain.nodes[slot(id)]; }
    Slots run(uint32_t id, const std::vector<uint32_t>& table) const {
        const ChainNode& c = node(id);
        return Slots(table.begin() + c.first_successor, table.begin() + c.first_successor + c.successor_count);
    }
};

Connection edge(uint32_t from, uint32_t to) {
    Connection c;
    c.source_id = from;
    c.dest_id = to;
    return c;
}

TEST(GraphChain, WithoutProfilingEveryLevelIsZeroAndSourcesAscend) {
    Chained t;
    for (uint32_t id : {1, 2, 3, 4, 5}) t.add(id);
    t.g.connect(1, 2);
    t.g.connect(3, 4);
    t.plan();
    t.build();
    ASSERT_TRUE(t.chain.valid);
    EXPECT_EQ(t.chain.build_number, 7u);
    EXPECT_EQ(t.chain.topology_generation, t.g.plan.generation);
    EXPECT_EQ(t.chain.nodes.size(), 5u);
    for (uint32_t s = 0; s < 5; ++s) {
        EXPECT_EQ(t.chain.nodes[s].slot, s);
        EXPECT_EQ(t.chain.nodes[s].id, t.g.plan.nodes[s].id);
        EXPECT_EQ(t.chain.nodes[s].weight_us, 0.0);
        EXPECT_EQ(t.chain.nodes[s].bottom_level_us, 0.0);
    }
    Slots sources = {t.slot(1), t.slot(3), t.slot(5)};
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(t.chain.sources, sources);
    Slots terminals = {t.slot(2), t.slot(4), t.slot(5)};
    std::sort(terminals.begin(), terminals.end());
    EXPECT_EQ(t.chain.terminals, terminals);
    EXPECT_EQ(t.node(2).dependencies, 1u);
    EXPECT_EQ(t.node(1).successor_count, 1u);
    EXPECT_EQ(t.node(1).terminal, 0);
    EXPECT_EQ(t.node(5).terminal, 1);
    EXPECT_EQ(t.chain.critical_path_us, 0.0);
    EXPECT_EQ(t.chain.critical_slot, 0u);
    EXPECT_EQ(t.chain.weighted_nodes, 0u);
    EXPECT_EQ(t.chain.total_weight_us, 0.0);
    EXPECT_EQ(t.chain.excluded_edges, 0u);
    EXPECT_EQ(t.chain.topology_errors, 0u);
}

// Two independent chains A->B and C->D: the costlier path leads, whichever
// slot its source sits in.
TEST(GraphChain, CostliestPathLeadsTheSources) {
    struct Case {
        int a, b, c, d;
        double level_a, level_c;
        bool a_first;
    };
    for (const Case k : {Case{1, 5, 4, 1, 6, 5, true}, Case{1, 1, 4, 1, 2, 5, false}, Case{2, 3, 4, 1, 5, 5, true}}) {
        Chained t;
        t.add(1, k.a);
        t.add(2, k.b);
        t.add(3, k.c);
        t.add(4, k.d);
        t.g.connect(1, 2);
        t.g.connect(3, 4);
        t.plan();
        t.build();
        SCOPED_TRACE(testing::Message() << k.a << " " << k.b << " " << k.c << " " << k.d);
        EXPECT_EQ(t.node(1).bottom_level_us, k.level_a);
        EXPECT_EQ(t.node(3).bottom_level_us, k.level_c);
        EXPECT_EQ(t.node(2).bottom_level_us, double(k.b));
        EXPECT_EQ(t.node(1).weight_blocks, 4u);
        const uint32_t a = t.slot(1), c = t.slot(3);
        // Equal levels fall back to the lower slot.
        const bool a_leads = k.level_a != k.level_c ? k.a_first : a < c;
        EXPECT_EQ(t.chain.sources, a_leads ? (Slots{a, c}) : (Slots{c, a}));
        EXPECT_EQ(t.chain.critical_path_us, std::max(k.level_a, k.level_c));
        EXPECT_EQ(t.chain.critical_slot, k.level_a > k.level_c ? a : k.level_c > k.level_a ? c : std::max(a, c));
        EXPECT_EQ(t.chain.total_weight_us, double(k.a + k.b + k.c + k.d));
        EXPECT_EQ(t.chain.weighted_nodes, 4u);
    }
}

// A node with two successors: the costlier one runs first; the plain table
// keeps the edge order.
TEST(GraphChain, SuccessorsAreOrderedByTheirBottomLevels) {
    Chained t;
    t.add(1, 1);
    t.add(2, 3);  // the first edge's successor, cheaper
    t.add(3, 7);
    t.add(4, 2);  // the same level as node 5
    t.add(5, 2);
    t.g.connect(1, 2);
    t.g.connect(1, 3);
    t.g.connect(2, 5);
    t.g.connect(2, 4);
    t.plan();
    t.build();
    EXPECT_EQ(t.run(1, t.chain.successors), (Slots{t.slot(2), t.slot(3)}));
    EXPECT_EQ(t.run(1, t.chain.ordered_successors), (Slots{t.slot(3), t.slot(2)}));
    EXPECT_EQ(t.run(2, t.chain.successors), (Slots{t.slot(5), t.slot(4)}));
    const Slots tied = std::min(t.slot(4), t.slot(5)) == t.slot(4) ? Slots{t.slot(4), t.slot(5)}
                                                                   : Slots{t.slot(5), t.slot(4)};
    EXPECT_EQ(t.run(2, t.chain.ordered_successors), tied);
    // b(2) = 3 + 2, b(1) = 1 + max(5, 7).
    EXPECT_EQ(t.node(2).bottom_level_us, 5.0);
    EXPECT_EQ(t.node(1).bottom_level_us, 8.0);
    EXPECT_EQ(t.chain.critical_path_us, 8.0);
    EXPECT_EQ(t.chain.critical_slot, t.slot(1));
    EXPECT_EQ(t.chain.ordered_successors.size(), t.chain.successors.size());
}

// Edges with an end outside the plan are left out; an edge back to an
// earlier slot is kept but marks the chain unfit for a parallel run.
TEST(GraphChain, UnplannedAndBackwardEdgesAreCounted) {
    Chained t;
    t.add(1, 1);
    t.add(2, 1);
    t.g.connect(1, 2);
    t.plan();
    t.build({edge(1, 999), edge(999, 2)});
    EXPECT_EQ(t.chain.excluded_edges, 2u);
    EXPECT_EQ(t.chain.topology_errors, 0u);
    EXPECT_EQ(t.node(1).successor_count, 1u);
    EXPECT_EQ(t.node(2).dependencies, 1u);
    EXPECT_TRUE(t.chain.valid);

    t.build({edge(2, 1)});
    EXPECT_EQ(t.chain.topology_errors, 1u);
    EXPECT_EQ(t.run(2, t.chain.successors), Slots{t.slot(1)});
    EXPECT_TRUE(t.chain.sources.empty());
    EXPECT_TRUE(t.chain.valid);
}

// A refresh re-reads the weights and levels and leaves the order alone; one
// against another plan changes nothing but the error count.
TEST(GraphChain, RefreshUpdatesLevelsNotTheOrder) {
    Chained t;
    PassNode& a = t.add(1, 1);
    t.add(2, 5);
    t.add(3, 4);
    t.add(4, 1);
    t.g.connect(1, 2);
    t.g.connect(3, 4);
    t.plan();
    t.build();
    const Slots sources = t.chain.sources;
    ASSERT_EQ(sources.front(), t.slot(1));
    for (int i = 0; i < 4; ++i) a.profile.record(0, kEpoch + 1);  // a new window for one node only
    t.g.profile_control.epoch.store(kEpoch + 1);
    EXPECT_EQ(refresh_chain_weights(t.chain, t.g.plan, &t.g.profile_control, kTickNs), 1u);
    EXPECT_EQ(t.node(1).weight_us, 0.0);
    EXPECT_EQ(t.node(2).weight_us, 0.0);
    EXPECT_EQ(t.node(2).weight_blocks, 0u);
    EXPECT_EQ(t.chain.critical_path_us, 0.0);
    EXPECT_EQ(t.chain.total_weight_us, 0.0);
    EXPECT_EQ(t.chain.sources, sources);

    // Refused: another plan, then a chain that is not valid.
    Chained other;
    other.add(1, 1);
    other.plan();
    t.g.profile_control.epoch.store(kEpoch);
    EXPECT_EQ(refresh_chain_weights(t.chain, other.g.plan, &t.g.profile_control, kTickNs), 0u);
    EXPECT_EQ(t.chain.topology_errors, 1u);
    EXPECT_EQ(t.node(2).weight_us, 0.0);
    t.chain.valid = false;
    EXPECT_EQ(refresh_chain_weights(t.chain, t.g.plan, &t.g.profile_control, kTickNs), 0u);
    EXPECT_EQ(t.node(2).weight_us, 0.0);
    EXPECT_EQ(t.chain.topology_errors, 1u);

    t.chain.clear();
    EXPECT_TRUE(t.chain.nodes.empty() && t.chain.successors.empty() && t.chain.sources.empty());
    EXPECT_EQ(t.chain.topology_errors + t.chain.excluded_edges + t.chain.weighted_nodes, 0u);
    EXPECT_FALSE(t.chain.valid);
}

// The graph builds a chain with every plan and publishes the two together.
TEST(GraphChain, GraphPublishesTheChainWithItsPlan) {
    Chained t;
    t.add(1);
    t.add(2);
    t.g.connect(1, 2);
    t.plan();
    const GraphChainReport r = t.g.chain_report();
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.nodes, 2u);
    EXPECT_EQ(r.dependencies, 1u);
    EXPECT_EQ(r.terminals, 1u);
    EXPECT_EQ(r.topology_generation, t.g.plan.generation);
    EXPECT_EQ(t.g.chain.build_number, r.build_count);
    EXPECT_EQ(t.g.chain.nodes[t.slot(1)].successor_count, 1u);
    const uint64_t refreshes = r.weight_refreshes;
    t.g.refresh_chain_weights();
    EXPECT_EQ(t.g.chain_report().weight_refreshes, refreshes + 1);
}

}  // namespace
}  // namespace zendri
