#pragma once
#include <cstdint>
#include <vector>

namespace zendri {

struct GraphPlan;

// Counters of one slice assignment. A consistent assignment ends with nothing
// live and every fault counter (mismatches, underflows, failed_acquires,
// overlaps, live_at_end) at zero.
struct BufferArenaStats {
    uint64_t slots = 0;
    uint64_t slices = 0;
    uint64_t peak_live = 0;
    uint64_t holds = 0;
    uint64_t readers = 0;
    uint64_t acquires = 0;
    uint64_t releases = 0;
    uint64_t ref_releases = 0;
    uint64_t reuse_events = 0;
    uint64_t live_at_end = 0;
    uint64_t mismatches = 0;
    uint64_t underflows = 0;
    uint64_t failed_acquires = 0;
    uint64_t overlaps = 0;
};

// The assignment walk's working vectors, kept between assignments so that
// reassigning an unchanged plan allocates nothing.
struct BufferArenaScratch {
    std::vector<uint32_t> refs;
    std::vector<uint32_t> holds;
    std::vector<uint32_t> last_reader;
    std::vector<uint32_t> free_slices;
    std::vector<uint32_t> slice_end;
};

// Gives every planned slot an output slice of the plan's arena, reusing slices
// whose last reader has run when `arena_reuse` is on; sets every node's
// `buffer` and every input's `source_buffer`.
void assign_buffer_slices(GraphPlan& plan, BufferArenaScratch& scratch, bool arena_reuse);

}  // namespace zendri
