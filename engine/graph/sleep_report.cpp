/*
 * Keeps and reports the account of idle decisions made for nodes that have a sleep cell. Each
 * decision adds to counters that belong to one window, and the first decision under a new epoch
 * clears them. The report picks one epoch, then copies the cells inside the block-sequence reader,
 * retrying if a block ran meanwhile. Counter updates are separate loads and stores, so a cell must
 * have one writer at a time.
 */
#include "engine/graph/sleep_report.h"

#include <cstdlib>
#include <cstring>

#include "engine/graph/audio_node.h"
#include "engine/graph/seqlock_read.h"

namespace zendri {

const char* sleep_hold_name(int reason) {
    // The position is the hold's bit number in hold_bits and its index in SleepCell::holds, so the
    // order must match both; bit 8 is "transport".
    static const char* const names[kSleepHoldReasons] = {"voices",    "events",    "unflushed", "retiring", "bank",
                                                         "space_tail", "ramp",     "pending",   "transport", "input",
                                                         "quiet",     "poke",      "editor",    "declined"};
    return reason >= 0 && reason < kSleepHoldReasons ? names[reason] : "unknown";
}

bool sleep_policy_default_armed() {
    const char* s = std::getenv("ZENDRI_IDLE_GATING");
    // Armed unless the value is exactly "0"; an unset variable counts as armed.
    return !(s && std::strcmp(s, "0") == 0);
}

void set_idle_gate(SleepControl& control, bool on) {
    if (on) {
        // Advanced before arming, so whoever acquires this armed value also sees the new window.
        control.epoch.fetch_add(1);
        control.armed.store(1, std::memory_order_release);
    } else {
        control.armed.store(0, std::memory_order_release);
    }
}

void record_sleep_decision(SleepCell& c, uint32_t epoch, uint8_t state, uint32_t hold_bits, int scan_code) {
    constexpr auto relaxed = std::memory_order_relaxed;
    auto bump = [](std::atomic<uint64_t>& v) { v.store(v.load(relaxed) + 1, relaxed); };
    if (c.epoch.load(relaxed) != epoch) {
        // The state is left out of the reset, so a node that slept in the last window and wakes in
        // this one still counts as a wake.
        for (auto* v : {&c.evaluated, &c.render_skipped, &c.slept, &c.scans, &c.scan_refusals, &c.wakes})
            v->store(0, relaxed);
        for (auto& h : c.holds) h.store(0, relaxed);
        c.epoch.store(epoch, std::memory_order_release);
    }
    bump(c.evaluated);
    if (state == 1) bump(c.render_skipped);
    if (state == 2) bump(c.slept);
    // Several holds may be set at once and each is counted; bits from 14 up are ignored.
    for (int i = 0; i < kSleepHoldReasons; ++i)
        if (hold_bits & (1u << i)) bump(c.holds[i]);
    // Zero means no scan, 1 a refused scan, and any other value a scan that was not refused.
    if (scan_code != 0) {
        bump(c.scans);
        if (scan_code == 1) bump(c.scan_refusals);
    }
    // Must run before the new state is stored, as it compares with the previous one: states 2, 2,
    // 0 give one wake.
    if (state == 0 && c.state.load(relaxed) != 0) bump(c.wakes);
    c.state.store(state, relaxed);
}

SleepStat sleep_stat(const SleepCell& c, uint32_t epoch) {
    SleepStat s;
    // A cell last written in another window yields a stat without its old counts, not stale ones.
    if (c.epoch.load(std::memory_order_acquire) != epoch) return s;
    constexpr auto relaxed = std::memory_order_relaxed;
    s.window_current = true;
    s.evaluated = c.evaluated.load(relaxed);
    s.render_skipped = c.render_skipped.load(relaxed);
    s.slept = c.slept.load(relaxed);
    for (int i = 0; i < kSleepHoldReasons; ++i) s.holds[i] = c.holds[i].load(relaxed);
    s.scans = c.scans.load(relaxed);
    s.scan_refusals = c.scan_refusals.load(relaxed);
    s.wakes = c.wakes.load(relaxed);
    s.state = c.state.load(relaxed);
    return s;
}

SleepReport build_sleep_report(const SleepSources& src) {
    SleepReport rep;
    if (!src.control) return rep;
    rep.enabled = (src.control->armed.load(std::memory_order_acquire) & 1) != 0;
    rep.epoch = src.control->epoch.load(std::memory_order_acquire);
    auto build = [&] {
        // The builder can run more than once, so each attempt drops the rows of the one before.
        rep.rows.clear();
        if (!src.nodes) return;
        for (AudioNode* n : *src.nodes) {
            if (!n) continue;
            const SleepCell* cell = n->sleep_cell();
            // Nodes without a sleep cell get no row at all.
            if (!cell) continue;
            SleepRow r;
            r.node_id = n->id;
            r.kind = "node";
            for (const ProfileIdentity& id : src.identities)
                if (id.node_id == n->id) {
                    r.kind = id.kind;
                    r.index = id.index;
                    break;
                }
            r.stat = sleep_stat(*cell, rep.epoch);
            rep.rows.push_back(std::move(r));
        }
    };
    read_under_block_seq(src.control->block_seq, build, rep.consistent, rep.read_attempts, rep.block_seq);
    return rep;
}

}  // namespace zendri
