/*
 * Builds the profiler's report from cells that a running graph may still be writing, and switches
 * the profiling window. Switching on advances the epoch, which makes older cell figures stale
 * without touching them. The report takes that epoch once, then builds its rows inside the
 * block-sequence reader, which may run the builder several times. Names and positions come from
 * identity lists supplied by the caller, matched by node id. A small benchmark measures what the
 * clock and one recording cost.
 */
#include "engine/graph/profile_report.h"

#include <cstdlib>

#include "engine/graph/audio_node.h"
#include "engine/graph/seqlock_read.h"

namespace zendri {

namespace {

// Linear search where the first match wins; the pointer refers into the list and lasts no longer
// than its elements.
const ProfileIdentity* identity_of(const std::vector<ProfileIdentity>& list, uint32_t id) {
    for (const ProfileIdentity& i : list)
        if (i.node_id == id) return &i;
    return nullptr;
}

NodeProfileRow scope_row(const char* scope, const ProfileCell& cell, uint32_t epoch, double tick_ns) {
    NodeProfileRow r;
    r.scope = r.kind = scope;
    r.stat = profile_stat(cell, epoch, tick_ns);
    return r;
}

}  // namespace

void set_profiling(ProfileControl& control, bool on) {
    if (on) {
        // The epoch moves before the release store, so a thread that acquires this armed value
        // also sees the new window. Disarming leaves the epoch alone, and the last window's
        // figures stay readable.
        control.epoch.fetch_add(1);
        control.armed.store(1, std::memory_order_release);
    } else {
        control.armed.store(0, std::memory_order_release);
    }
}

bool profiler_default_armed() {
    const char* s = std::getenv("ZENDRI_NODE_PROFILER");
    return s && s[0] == '1';
}

NodeProfileReport build_node_profile_report(const ProfileSources& src) {
    NodeProfileReport rep;
    if (!src.control) return rep;
    const double tick = profile_tick_ns();
    rep.tick_ns = tick;
    rep.enabled = (src.control->armed.load(std::memory_order_acquire) & 1) != 0;
    rep.epoch = src.control->epoch.load(std::memory_order_acquire);
    // Fixed before the retries, so all rows of one report are judged against the same window.
    const uint32_t e = rep.epoch;
    auto build = [&] {
        // A retry starts over; without this the rows of an abandoned attempt would remain.
        rep.rows.clear();
        if (src.callback) rep.rows.push_back(scope_row("callback", *src.callback, e, tick));
        if (src.graph) rep.rows.push_back(scope_row("graph", *src.graph, e, tick));
        if (src.nodes)
            for (const AudioNode* n : *src.nodes) {
                if (!n || (n->inline_insert & 1)) continue;
                NodeProfileRow r;
                r.scope = "node";
                r.node_id = n->id;
                if (const ProfileIdentity* id = identity_of(src.identities, n->id)) {
                    r.kind = id->kind;
                    r.index = id->index;
                } else {
                    r.kind = "node";
                }
                r.stat = profile_stat(n->profile, e, tick);
                rep.rows.push_back(std::move(r));
            }
        if (src.graph_sum) rep.rows.push_back(scope_row("graph_sum", *src.graph_sum, e, tick));
        for (const ProfilePlugin& p : src.plugins) {
            NodeProfileRow r;
            r.scope = r.kind = "plugin";
            r.node_id = p.node_id;
            r.name = p.name;
            r.inline_insert = p.inline_insert;
            r.sandboxed = p.sandboxed;
            if (const ProfileIdentity* h = identity_of(src.plugin_hosts, p.node_id)) {
                r.host = h->kind;
                r.index = h->index;
                r.slot = h->slot;
            } else {
                r.host = "none";
            }
            // Without a cell the row keeps its default figures, with window_current false.
            if (p.cell) r.stat = profile_stat(*p.cell, e, tick);
            rep.rows.push_back(std::move(r));
        }
    };
    read_under_block_seq(src.control->block_seq, build, rep.consistent, rep.read_attempts, rep.block_seq);
    return rep;
}

ProfileClockBenchmark profile_clock_benchmark(uint64_t iterations) {
    ProfileClockBenchmark b;
    // At least one iteration, since the count divides the elapsed time below.
    b.iterations = iterations < 1 ? 1 : iterations;
    b.tick_ns = profile_tick_ns();
    // Volatile keeps the compiler from dropping the stores in the timing loop.
    volatile uint64_t sink = 0;
    uint64_t t0 = profile_now_ticks();
    for (uint64_t i = 0; i < b.iterations; ++i) sink = profile_now_ticks();
    b.clock_ns_per_read = b.tick_ns * double(profile_now_ticks() - t0) / double(b.iterations);
    // The recording step: one clock read and one cell record, as a recorder does.
    ProfileCell cell;
    t0 = profile_now_ticks();
    for (uint64_t i = 0; i < b.iterations; ++i) cell.record(profile_now_ticks() - sink, 1);
    b.record_ns_per_call = b.tick_ns * double(profile_now_ticks() - t0) / double(b.iterations);
    return b;
}

}  // namespace zendri
