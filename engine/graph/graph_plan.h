#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/graph/buffer_arena.h"

namespace zendri {

class AudioNode;
struct Connection;

struct PlanNode {
    AudioNode* node = nullptr;
    float* buffer = nullptr;  // the node's output slice
    uint32_t first_input = 0;
    uint32_t input_count = 0;
    uint32_t id = 0;
};

// One input of a planned node, resolved so that the block run never looks up by id.
struct PlanInput {
    float* source_buffer = nullptr;  // null when the source is not planned
    AudioNode* source = nullptr;     // null when no node has the edge's source id
    uint32_t source_id = 0;
    float gain = 1.0f;
    float target_gain = 1.0f;
    uint32_t gain_ramp = 0;
    int32_t comp_delay = 0;
    int32_t delay_line = -1;
    uint8_t dest_input = 0;
    AudioNode* sidechain_target = nullptr;
    std::vector<AudioNode*> sidechain_nodes;
    uint8_t source_output = 0;
    AudioNode* key_root = nullptr;
};

// A bus whose output serves as a sidechain key; its feeders are a range of
// `key_feeders`: strips and channel effect inputs first, then buses.
struct KeyRoot {
    int32_t slot = 0;
    uint32_t first_feeder = 0;
    uint32_t strip_feeders = 0;
    uint32_t bus_feeders = 0;
};

// The flattened graph the audio thread walks every block. A node's index in
// `nodes` is its slot.
struct GraphPlan {
    std::vector<PlanNode> nodes;
    std::vector<PlanInput> inputs;
    std::vector<uint32_t> leaves;
    std::vector<uint32_t> outputs;
    bool outputs_given = false;
    uint32_t stray_leaves = 0;
    uint32_t idle_nodes = 0;
    // The nodes the idle gate left out: each block passes them by (AudioNode::passed_by).
    std::vector<AudioNode*> idle;
    std::vector<uint32_t> solo_taps;
    bool solo_active = false;
    std::vector<AudioNode*> order;
    std::vector<std::pair<uint32_t, uint32_t>> slot_index;  // (id, slot), sorted
    std::vector<float> arena_storage;
    float* arena_base = nullptr;
    uint64_t slot_stride_floats = 0;
    std::vector<uint32_t> slot_slices;
    uint64_t arena_slices = 0;
    BufferArenaStats arena_stats;
    bool exclusive_slices = false;
    uint64_t generation = 0;
    bool has_cycle = false;
    bool prepared = false;
    std::vector<KeyRoot> key_roots;
    std::vector<uint32_t> key_feeders;
    std::vector<uint8_t> key_duty;
    std::vector<AudioNode*> key_partner;
    std::vector<int32_t> key_root_of;
    std::vector<uint8_t> key_root_audible;

    // Slot of a planned node id, -1 when not planned (logarithmic search).
    int32_t slot_of(uint32_t id) const;
    void resolve_solo(const std::vector<uint32_t>& ids);
    void resolve_outputs(const std::vector<uint32_t>& ids);
    uint64_t probes_deleted_per_block() const;
    // Empties every container and zeroes every field, keeping capacities and the arena storage.
    void clear();
};

// The builder's working containers, kept between builds so that rebuilding a
// graph that did not grow allocates nothing.
struct GraphPlanScratch {
    struct IdEntry {
        AudioNode* node = nullptr;
        std::vector<uint32_t> destinations;
        uint32_t incoming = 0;
        bool is_source = false;
        bool present = false;
    };
    std::vector<std::pair<uint32_t, uint32_t>> id_map;  // (id, entry index), sorted
    std::vector<IdEntry> entries;
    std::vector<uint32_t> ready;
    std::vector<uint32_t> order_ids;
    std::vector<uint32_t> fill;
    std::vector<uint8_t> sidechain_feeder;
    std::vector<uint8_t> visited;
    std::vector<std::pair<uint32_t, uint32_t>> walk;  // (slot, root number)
    struct KeyEntry {
        uint32_t root;
        uint32_t slot;
        bool is_bus;
    };
    std::vector<KeyEntry> key_entries;
    std::vector<uint32_t> roots;       // root slots in registration order
    std::vector<uint32_t> root_index;  // registration number -> compact index
};

// Rebuilds `plan` from the node and edge lists (control thread).
void build_graph_plan(GraphPlan& plan, GraphPlanScratch& scratch, BufferArenaScratch& arena_scratch,
                      const std::vector<AudioNode*>& nodes, const std::vector<Connection>& edges,
                      const std::vector<uint32_t>& solo_ids, uint64_t block_floats, uint64_t generation,
                      bool arena_reuse, const std::vector<uint32_t>& output_ids);

}  // namespace zendri
