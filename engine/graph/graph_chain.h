#pragma once
#include <cstdint>
#include <vector>

namespace zendri {

struct GraphPlan;
struct Connection;
struct ProfileControl;

struct ChainNode {
    uint32_t slot = 0;
    uint32_t id = 0;
    uint32_t dependencies = 0;
    uint32_t first_successor = 0;
    uint32_t successor_count = 0;
    uint8_t terminal = 0;
    double weight_us = 0;
    uint64_t weight_blocks = 0;
    double bottom_level_us = 0;  // weight plus the costliest path to the end of the block
};

// Per-slot dependency structure of a plan that the parallel executor schedules
// from, with sources and successors ordered costliest remaining path first.
struct GraphChain {
    std::vector<ChainNode> nodes;
    std::vector<uint32_t> successors;
    std::vector<uint32_t> terminals;
    std::vector<uint32_t> sources;
    std::vector<uint32_t> ordered_successors;
    uint64_t build_number = 0;
    uint64_t topology_generation = 0;
    uint32_t excluded_edges = 0;
    uint32_t topology_errors = 0;
    uint32_t weighted_nodes = 0;
    bool source_cycle = false;
    bool valid = false;
    double total_weight_us = 0;
    double critical_path_us = 0;
    uint32_t critical_slot = 0;

    void clear();
};

struct GraphChainScratch {
    std::vector<uint32_t> fill;
};

void build_graph_chain(GraphChain& chain, GraphChainScratch& scratch, const GraphPlan& plan,
                       const std::vector<Connection>& edges, const ProfileControl* control, double tick_ns,
                       uint64_t build_number);

// Re-reads the weights from the profile cells; returns the weighted node count,
// 0 when the chain is not valid or does not match the plan.
uint64_t refresh_chain_weights(GraphChain& chain, const GraphPlan& plan, const ProfileControl* control,
                               double tick_ns);

}  // namespace zendri
