#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/graph/audio_buffer.h"
#include "engine/graph/delay_line.h"
#include "engine/graph/graph_chain.h"
#include "engine/graph/graph_plan.h"
#include "engine/graph/mix_kernels.h"
#include "engine/graph/object_mutex.h"
#include "engine/graph/render_failures.h"
#include "engine/graph/profile.h"
#include "engine/graph/sleep.h"

namespace zendri {

class ControlMutex;

class AudioNode;
class GraphExecutor;

// One edge of the graph. At most one edge exists per (source, destination) pair.
struct Connection {
    uint32_t source_id = 0;
    uint32_t dest_id = 0;
    float gain = 1.0f;
    int32_t comp_delay = 0;
    uint8_t dest_input = 0;       // 0 main input, otherwise the destination's sidechain input
    uint8_t source_output = 0;    // 0 main output, k > 0 the source's auxiliary output k - 1
    uint32_t sidechain_target = 0;  // node that takes this signal as its key instead; 0 none
    std::vector<uint32_t> sidechain_ids;  // devices between the destination and that target
};

struct GraphPlanReport {
    uint64_t plan_generation = 0, prepare_count = 0, process_refusals = 0, capacity_refusals = 0;
    uint64_t nodes = 0, edges = 0, leaves = 0, solo_taps = 0, outputs = 0, stray_leaves = 0, idle_nodes = 0;
    uint64_t arena_bytes = 0, arena_slices = 0, unpooled_arena_bytes = 0, slot_stride_floats = 0;
    uint64_t reserved_block_floats = 0, probes_deleted_per_block = 0;
    bool dirty = false, pending = false, has_cycle = false;
};

struct BufferArenaReport {
    uint64_t slots = 0, slices = 0, peak_live = 0, holds = 0, readers = 0;
    uint64_t acquires = 0, releases = 0, ref_releases = 0, reuse_events = 0;
    uint64_t live_at_end = 0, mismatches = 0, underflows = 0, failed_acquires = 0, overlaps = 0;
    uint64_t slot_stride_floats = 0, arena_bytes = 0, unpooled_bytes = 0, storage_bytes = 0;
    uint64_t peak_slots = 0, peak_slices = 0, assignments = 0, faults = 0;
    bool reuse_enabled = false, exclusive_slices = false;
};

struct GraphChainReport {
    uint64_t chain_generation = 0, build_count = 0, topology_generation = 0, nodes = 0, dependencies = 0;
    uint64_t terminals = 0, excluded_edges = 0, topology_errors = 0, weighted_nodes = 0, weight_refreshes = 0;
    double total_weight_us = 0, critical_path_us = 0;
    uint64_t critical_slot = 0;
    bool source_cycle = false, valid = false;
};

// What the node runner needs for one block; the executor may hand each worker
// a copy with its own scratch.
struct GraphRunContext {
    PlanNode* plan_nodes = nullptr;
    PlanInput* plan_inputs = nullptr;
    std::vector<DelayLine>* delay_lines = nullptr;
    float* key_mix = nullptr;
    float* delay_scratch = nullptr;
    // Where a node's inputs or its key mix combine (sums, gains), finite
    // values may pass float range: such a sample is silenced and counted
    // before the node, which may keep state, takes it.
    SampleGuard sum_guard;
    uint64_t block_floats = 0;
    uint64_t frames = 0;
    int32_t channels = 0;
    bool profiling = false;
    bool chained_time = false;  // a node's start time is the end of the node run before it
    uint32_t epoch = 0;
    uint64_t last_time = 0;
};

// Renders slot `slot` of the live plan: sums its inputs into its slice and
// processes it. Called per slot in order, or by the executor's workers.
void run_graph_node(void* context, uint32_t slot);

// The engine's audio graph: nodes (not owned), edges, and the live and back
// plans built from them. The control thread edits; structural edits mark the
// graph dirty and a dirty graph refuses to run until a new plan is published.
// Gains and ports are also patched into the live plan so they take effect at
// the next block without a rebuild.
class AudioGraph {
public:
    AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;
    ~AudioGraph();

    // Node list.
    void add_node(AudioNode* node);
    void remove_node(uint32_t id);
    AudioNode* find_node(uint32_t id) const;
    size_t node_count() const { return nodes.size(); }

    // Edge list.
    void connect(uint32_t source, uint32_t dest);
    void disconnect(uint32_t source, uint32_t dest);
    void disconnect_all(uint32_t id);
    bool has_connection(uint32_t source, uint32_t dest) const;
    void set_edge_gain(uint32_t source, uint32_t dest, float gain);
    void set_edge_gain_smooth(uint32_t source, uint32_t dest, float gain);
    void set_edge_dest_input(uint32_t source, uint32_t dest, uint8_t input);
    void set_edge_source_output(uint32_t source, uint32_t dest, uint8_t output);
    void set_device_sidechain(uint32_t source, uint32_t dest, uint32_t target, const std::vector<uint32_t>& ids);
    const std::vector<Connection>& connections() const { return edges; }

    // Latency: solving, compensation lines and pins.
    bool solve_latency();
    void set_edge_comp_delay(uint32_t source, uint32_t dest, int delay);
    void clear_latency_pins();
    void apply_edge_compensation();
    // Control thread, while the callback runs: solves with `overrides` (key =
    // node id for local latency, id | bit 31 for effective latency) and
    // prepares new delay lines; false when the graph is dirty.
    bool prepare_edge_compensation(const std::vector<std::pair<uint32_t, int32_t>>& overrides);
    // Audio thread, between blocks: adopts the prepared compensation when still current.
    bool apply_prepared_edge_compensation();
    // Silences every compensation line, keeping its delay (an offline render
    // starting a pass; the graph locked or out of the audio thread's reach).
    void clear_delay_history();

    // Topology edits prepared next to the live graph and swapped in at a block boundary.
    struct TopologyEdit {
        std::vector<AudioNode*> add_nodes;
        std::vector<uint32_t> remove_ids;
        std::vector<Connection> add_edges;
    };
    static constexpr int kTopologyPrepared = 0, kTopologyDirty = 1, kTopologyCycle = 2;
    int prepare_topology(const TopologyEdit& edit, bool keep_latency);
    bool apply_prepared_topology();
    bool finish_prepared_topology();
    void finish_transitions();

    // Outputs and solo.
    void set_output_node_ids(const std::vector<uint32_t>& ids);
    void set_solo_node_ids(const std::vector<uint32_t>& ids);
    void clear_solo_node_ids();
    void reassign_live_arena();

    // Plan build and publication.
    void prepare_plan();
    bool publish_plan();
    void sort();
    // A sort for a path that must not throw (a lock's release): false when
    // the memory could not hold the plan, leaving the published one and the
    // dirty mark as they were for the next sort.
    bool try_sort() noexcept;
    // How a host (Python) changes this graph (edges, solo taps, a sort), when
    // its owner must first keep the audio thread and renders out: runs
    // `change` or throws, saying why, under `name`. Empty: change directly.
    std::function<void(const char* name, const std::function<void()>& change)> host_edit;
    // The control mutex of the engine that owns this graph, or the graph's
    // own for a graph the host made (take_own_mutex): a host's calls on the
    // graph hold it, and so do its calls on the graph's nodes.
    ControlMutex* host_mutex = nullptr;
    ObjectMutex own_mutex;
    // A host's graph keeps its mutex apart, shared with every node that
    // joins it: a call on a node that waits there while the graph goes away
    // finds the mutex still alive.
    std::shared_ptr<ObjectMutex> shared_mutex;
    void take_own_mutex() {
        shared_mutex = make_shared_object_mutex();
        host_mutex = &shared_mutex->mutex;
    }
    bool holds_own_mutex() const { return shared_mutex && host_mutex == &shared_mutex->mutex; }
    void adopt_key_duty();
    void refresh_key_duty();
    void reserve_block(size_t floats);
    void set_executor(GraphExecutor* ex) { executor = ex; }

    // One block: adds the graph's output into `out` (cleared by the caller).
    void process(AudioBuffer& out, size_t frames, int channels, bool offline, double budget_us);

    // Reports (control thread).
    GraphPlanReport plan_report() const;
    BufferArenaReport buffer_arena_report() const;
    GraphChainReport chain_report() const;
    uint64_t refresh_chain_weights();
    void note_arena_assignment(const BufferArenaStats& stats);
    void publish_arena_shape();
    std::vector<uint32_t> processing_order_ids() const;

    // The published plan for every reader outside the block run: null while
    // the graph is dirty, since the plan may then still name a node that has
    // left the graph (and that its owner may have freed).
    const GraphPlan* published_plan() const { return is_dirty() ? nullptr : &plan; }
    // Whether the published plan, dirty or not, still holds `node`: its owner
    // keeps such a node alive until a plan without it is published.
    bool plan_holds(const AudioNode* node) const;

    bool is_dirty() const { return dirty.load(std::memory_order_acquire) != 0; }

    // Members, in the order the rest of the engine relies on.
    std::vector<uint32_t> solo_ids;
    std::vector<uint32_t> output_ids;
    std::vector<AudioNode*> nodes;
    std::vector<Connection> edges;
    GraphPlan plan;
    GraphPlan back_plan;
    GraphPlanScratch plan_scratch;
    BufferArenaScratch arena_scratch;
    GraphChain chain, back_chain;
    GraphChainScratch chain_scratch;
    uint64_t reserved_block_floats = 0;
    GraphExecutor* executor = nullptr;
    // The count of samples its combining guard replaces (the owner's).
    SampleGuard sum_guard;
    bool arena_reuse = true;
    bool strip_solo_active = false;

    struct ShapeCopies {
        uint64_t nodes = 0, edges = 0, leaves = 0, solo_taps = 0, outputs = 0, stray_leaves = 0, idle_nodes = 0;
        uint64_t arena_bytes = 0, slot_stride_floats = 0, probes_deleted_per_block = 0;
        uint64_t slices = 0, peak_live = 0, holds = 0, readers = 0, reuse_events = 0;
        bool exclusive_slices = false;
        uint64_t unpooled_arena_bytes = 0, storage_bytes = 0;
    } shape;
    struct ArenaTotals {
        uint64_t peak_slots = 0, peak_slices = 0, assignments = 0;
        uint64_t acquires = 0, releases = 0, ref_releases = 0, mismatches = 0, underflows = 0;
        uint64_t failed_acquires = 0, overlaps = 0, live_at_end = 0;
    } arena_totals;

    std::vector<DelayLine> delay_lines;
    std::vector<float> delay_scratch;

    struct NodeLatency {
        AudioNode* node = nullptr;
        int32_t local = 0;
        int32_t accumulated = 0;
    };
    struct CompensationEdge {
        PlanInput* record = nullptr;
        Connection* edge = nullptr;
        int32_t delay = 0;
        int32_t prepared_line = -1;
        int32_t live_line = -1;
        int32_t live_delay = 0;
    };
    // Prepared compensation (control thread to audio thread).
    std::vector<NodeLatency> comp_nodes;
    std::vector<CompensationEdge> comp_edges;
    std::vector<DelayLine> comp_lines;
    uint64_t comp_generation = 0;
    uint64_t comp_plan_generation = 0;
    std::atomic<uint8_t> comp_pending{0};

    struct TopologyDelay {
        PlanInput* input = nullptr;
        Connection* edge = nullptr;
        int32_t delay = 0;
        int32_t line = -1;
        int32_t old_line = -1;
        int32_t old_delay = 0;
        int64_t switch_after = -1;
    };
    struct LatencyPin {
        AudioNode* node = nullptr;
        int32_t floor = 0;
        int32_t ceiling = 2147483647;
    };
    // Prepared topology.
    std::vector<AudioNode*> topo_nodes;
    std::vector<Connection> topo_edges;
    std::vector<NodeLatency> topo_latencies;
    std::vector<TopologyDelay> topo_delays;
    std::vector<DelayLine> topo_lines;
    std::vector<LatencyPin> topo_pins;
    uint64_t topo_generation = 0;
    uint64_t topo_plan_generation = 0;
    uint32_t max_topology_delay = 0;
    std::atomic<uint8_t> topo_pending{0};
    std::atomic<uint8_t> topo_applied{0};
    // Written by the block run, read by control-side settling.
    std::atomic<int64_t> transition_frames_left{0};
    std::vector<float> key_mix;
    std::unordered_map<uint32_t, AudioNode*> node_by_id;
    std::unordered_map<uint64_t, size_t> edge_by_pair;
    std::atomic<uint8_t> dirty{1};
    bool last_sort_had_cycle = false;
    uint64_t sort_count = 0;
    uint64_t generation = 0;
    std::atomic<uint64_t> plan_generation{0};
    std::atomic<uint64_t> process_refusals{0};
    std::atomic<uint64_t> capacity_refusals{0};
    // The record of the offline render that drives the graph, while it does:
    // a refused block is reported there.
    RenderFailureRecord* render_failures = nullptr;
    uint64_t chain_builds = 0, chain_publications = 0, weight_refreshes = 0;
    ProfileControl profile_control;
    ProfileCell graph_sum;
    SleepControl sleep_control;

private:
    Connection* find_edge(uint32_t source, uint32_t dest);
    PlanInput* live_record(uint32_t source, uint32_t dest);
    void mark_structural_edit();
    void refresh_shape_copies();
    void rebuild_edge_index();
    void reserve_executor_for(size_t node_count);
};

}  // namespace zendri
