/*
 * Walks the plan's slots in order and hands out arena slices by counting references: a slice stays
 * taken until the walk has passed each planned input that reads it, or to the end when its slot is
 * held. Sources have to sit before their readers. The walk deals in slice numbers alone; storage
 * is sized afterwards and the numbers become pointers last, so pointers from an earlier assignment
 * may no longer hold.
 */
#include "engine/graph/buffer_arena.h"

#include <algorithm>
#include <cstdint>

#include "engine/graph/graph_plan.h"

namespace zendri {

void assign_buffer_slices(GraphPlan& plan, BufferArenaScratch& s, bool arena_reuse) {
    const uint32_t n = uint32_t(plan.nodes.size());
    BufferArenaStats st{};
    plan.slot_slices.assign(n, 0);
    s.refs.assign(n, 0);
    s.holds.assign(n, 0);
    s.last_reader.assign(n, 0);
    s.free_slices.clear();
    s.slice_end.clear();
    constexpr uint32_t kFresh = ~uint32_t{0};

    // Slot of each input's source, resolved once; -1 when not planned.
    auto source_slot = [&](const PlanInput& r) { return plan.slot_of(r.source_id); };

    // One reference per input: a source wired to two planned inputs keeps its slice until both
    // have been passed.
    for (const PlanInput& r : plan.inputs) {
        const int32_t src = source_slot(r);
        if (src >= 0) {
            s.refs[src] += 1;
            st.readers += 1;
        }
    }
    for (uint32_t l = 0; l < n; ++l) s.last_reader[l] = l;
    for (uint32_t l = 0; l < n; ++l) {
        const PlanNode& pn = plan.nodes[l];
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            const int32_t src = source_slot(plan.inputs[pn.first_input + k]);
            if (src >= 0) s.last_reader[src] = l;
        }
    }
    // A hold is a reference that no input gives back, so the slice is not reused during the walk.
    // Its last reader is set to n, past every slot.
    auto hold = [&](uint32_t slot) {
        if (slot >= n) return;
        s.holds[slot] += 1;
        s.refs[slot] += 1;
        s.last_reader[slot] = n;
        st.holds += 1;
    };
    for (uint32_t leaf : plan.leaves) hold(leaf);
    for (uint32_t tap : plan.solo_taps) hold(tap);
    for (uint32_t out : plan.outputs)
        if (std::find(plan.leaves.begin(), plan.leaves.end(), out) == plan.leaves.end()) hold(out);

    uint64_t live = 0;
    auto release_slice = [&](uint32_t slice) {
        s.free_slices.push_back(slice);
        st.releases += 1;
        if (live == 0)
            st.mismatches += 1;
        else
            live -= 1;
    };

    // The slot takes its slice before its inputs give theirs up, so it never sums into a slice it
    // still has to read. In a chain of slots 0, 1, 2, slot 1 takes slice 1 and then frees slice 0,
    // which slot 2 takes: two slices for three slots.
    for (uint32_t l = 0; l < n; ++l) {
        uint32_t slice;
        if (arena_reuse && !s.free_slices.empty()) {
            slice = s.free_slices.back();
            s.free_slices.pop_back();
            st.reuse_events += 1;
        } else {
            if (st.slices >= n) st.failed_acquires += 1;
            slice = uint32_t(st.slices);
            s.slice_end.push_back(kFresh);
            st.slices += 1;
        }
        // A previous last reader equal to l counts as an overlap too: this slot would read the
        // slice while writing it.
        if (s.slice_end[slice] != kFresh && s.slice_end[slice] >= l) st.overlaps += 1;
        s.slice_end[slice] = s.last_reader[l];
        plan.slot_slices[l] = slice;
        live += 1;
        st.peak_live = std::max(st.peak_live, live);

        const PlanNode& pn = plan.nodes[l];
        for (uint32_t k = 0; k < pn.input_count; ++k) {
            const int32_t src = source_slot(plan.inputs[pn.first_input + k]);
            if (src < 0) continue;
            if (s.refs[src] == 0) {
                st.underflows += 1;
                continue;
            }
            s.refs[src] -= 1;
            st.ref_releases += 1;
            if (s.refs[src] == 0) release_slice(plan.slot_slices[src]);
        }
        if (s.refs[l] == 0) release_slice(slice);  // nobody reads it and it is not held
    }

    // After the walk only holds may be left; any other remaining reference is counted as a
    // mismatch.
    for (uint32_t l = 0; l < n; ++l) {
        if (s.refs[l] == 0) continue;
        if (s.refs[l] != s.holds[l]) st.mismatches += 1;
        st.ref_releases += s.refs[l];
        s.refs[l] = 0;
        release_slice(plan.slot_slices[l]);
    }

    st.acquires = n;
    st.slots = n;
    st.live_at_end = live;
    if (st.acquires != st.releases) st.mismatches += 1;
    // With reuse on, a new slice is opened only when none is free, so the slice count has to equal
    // the peak.
    if (st.slices != (arena_reuse ? st.peak_live : uint64_t(n))) st.mismatches += 1;
    plan.arena_slices = st.slices;
    plan.exclusive_slices = st.reuse_events == 0 && st.slices == n && st.overlaps == 0;
    plan.arena_stats = st;

    // 16 spare floats leave room to align the base to 64 bytes.
    const size_t w = size_t(st.slices * plan.slot_stride_floats + 16);
    // The allocation is kept while the need lies between half its capacity and all of it. Floats
    // already in a kept allocation are not cleared.
    auto& storage = plan.arena_storage;
    if (storage.capacity() < w) {
        storage.reserve(w);
        storage.resize(w, 0.0f);
    } else if (storage.capacity() > 2 * w) {
        std::vector<float>(w, 0.0f).swap(storage);
    } else if (storage.size() < w) {
        storage.resize(w, 0.0f);
    }
    const uintptr_t addr = reinterpret_cast<uintptr_t>(storage.data());
    plan.arena_base = reinterpret_cast<float*>((addr + 63) & ~uintptr_t{63});

    // Nodes come before inputs, because each input copies the pointer its source node gets here.
    for (uint32_t l = 0; l < n; ++l)
        plan.nodes[l].buffer = plan.arena_base + size_t(plan.slot_slices[l]) * plan.slot_stride_floats;
    for (PlanInput& r : plan.inputs) {
        const int32_t src = source_slot(r);
        r.source_buffer = src >= 0 ? plan.nodes[src].buffer : nullptr;
    }
}

}  // namespace zendri
