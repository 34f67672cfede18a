#pragma once
#include <cstddef>
#include <cstdint>

namespace zendri {

struct GraphChain;

// Argument record of one block run handed to the executor.
struct GraphRunArgs {
    void (*task)(void* context, uint32_t task_index) = nullptr;
    void* context = nullptr;
    void* const* set_contexts = nullptr;
    uint32_t set_count = 0;
    uint32_t task_count = 0;
    const GraphChain* chain = nullptr;
    uint8_t exclusive_slices = 0;
    uint8_t offline = 0;
    double budget_us = 0;
};

// Worker pool that runs a plan's per-node dependency graph in parallel. Until
// the pool itself exists this runs every block serially on the caller and
// offers no worker scratch, so the graph never prepares per-worker contexts.
class GraphExecutor {
public:
    virtual ~GraphExecutor() = default;
    // Room for `tasks` tasks and `scratch_floats` floats of scratch per worker set.
    virtual void reserve(uint32_t tasks, size_t scratch_floats);
    // Whether this block may run in parallel at all (the parallel setting).
    virtual bool parallel_permitted() const;
    virtual uint32_t workers() const;
    virtual size_t scratch_floats_per_set() const;
    // Scratch of set `set`, or null when it is not prepared.
    virtual float* worker_scratch(uint32_t set, size_t floats);
    // Runs the block; true when it ran in parallel.
    virtual bool run(const GraphRunArgs& args);
};

}  // namespace zendri
