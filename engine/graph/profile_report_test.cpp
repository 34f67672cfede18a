/*
 * Exercises the profiling and sleep statistics with hand-fed cells and small graphs. Durations and
 * decisions are recorded directly where exact figures matter, and one real block is run where the
 * report's rows matter. Moving an epoch by hand stands for opening a new window, after which the
 * old figures must no longer count as current. The environment tests set variables for the whole
 * process and unset them before going on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/graph/audio_graph.h"
#include "engine/graph/profile_report.h"
#include "engine/graph/sleep_report.h"
#include "engine/graph/test_nodes.h"

namespace zendri {
namespace {

TEST(ProfileStat, FiguresDeviationAndSaturation) {
    ProfileCell one;
    // 100 ticks of 1 ns are 0.1 us; a single block has no deviation to report.
    one.record(100, 1);
    ProfileStat s = profile_stat(one, 1, 1.0);
    EXPECT_EQ(s.blocks, 1u);
    EXPECT_DOUBLE_EQ(s.total_us, 0.1);
    EXPECT_DOUBLE_EQ(s.min_us, 0.1);
    EXPECT_DOUBLE_EQ(s.max_us, 0.1);
    EXPECT_FALSE(s.sd_valid);
    EXPECT_FALSE(profile_stat(one, 2, 1.0).window_current);

    ProfileCell two;
    two.record(2, 1);
    two.record(4, 1);
    // Ticks 2 and 4 have mean 3 and deviation 1, so 0.003 us and 0.001 us.
    s = profile_stat(two, 1, 1.0);
    EXPECT_DOUBLE_EQ(s.mean_us, 0.003);
    EXPECT_DOUBLE_EQ(s.sd_us, 0.001);
    EXPECT_TRUE(s.sd_valid);

    // The squares already sum to 20, so adding a square pinned to the 64-bit maximum overflows and
    // marks the cell.
    two.record(uint64_t{1} << 32, 1);
    EXPECT_EQ(two.saturated.load(), 1);
    // A later short duration does not clear the mark, so the deviation stays invalid for the rest
    // of this window.
    two.record(3, 1);
    EXPECT_FALSE(profile_stat(two, 1, 1.0).sd_valid);
    two.record(3, 2);  // a new window starts afresh
    EXPECT_EQ(two.saturated.load(), 0);
    EXPECT_EQ(profile_stat(two, 2, 1.0).blocks, 1u);
}

TEST(ProfileReport, RowsFollowTheirScopesAndWindows) {
    AudioGraph g;
    test::ConstNode a(1, 1.0f), b(2, 1.0f);
    b.inline_insert = 1;  // listed only as a plug-in row
    g.add_node(&a);
    g.add_node(&b);
    g.reserve_block(32);
    g.sort();
    set_profiling(g.profile_control, true);
    test::run_block(g, 16);

    ProfileSources src;
    src.control = &g.profile_control;
    src.graph_sum = &g.graph_sum;
    src.nodes = &g.nodes;
    src.identities = {{1, "master", -1, -1}};
    // No plugin_hosts are given, which is why the plug-in row's host reads "none" and its index
    // stays -1.
    src.plugins = {{2, "Comp", true, false, &b.profile}};
    NodeProfileReport r = build_node_profile_report(src);
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.consistent);
    // Node b adds no node row, leaving node a, the graph sum and the plug-in, in that order.
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].scope, "node");
    EXPECT_EQ(r.rows[0].kind, "master");
    EXPECT_EQ(r.rows[0].stat.blocks, 1u);
    EXPECT_EQ(r.rows[1].scope, "graph_sum");
    EXPECT_EQ(r.rows[1].stat.blocks, 1u);
    EXPECT_EQ(r.rows[2].scope, "plugin");
    EXPECT_EQ(r.rows[2].host, "none");
    EXPECT_EQ(r.rows[2].index, -1);
    EXPECT_TRUE(r.rows[2].inline_insert);

    g.profile_control.epoch.fetch_add(1);  // a reset opens a new window
    r = build_node_profile_report(src);
    EXPECT_FALSE(r.rows[0].stat.window_current);
    // The epoch starts at 0; arming made it 1 and the increment above made it 2.
    EXPECT_EQ(r.epoch, 2u);
}

// The sequence stays odd, so the reader yields and retries until its time limit, then builds once
// anyway and reports the result as inconsistent.
TEST(ProfileReport, ReaderGivesUpAfterFiftyMillisecondsOfWriting) {
    ProfileControl c;
    c.block_seq.store(1);  // a block that never ends
    ProfileSources src;
    src.control = &c;
    const NodeProfileReport r = build_node_profile_report(src);
    EXPECT_FALSE(r.consistent);
    EXPECT_GT(r.read_attempts, 1u);
}

TEST(ProfileReport, EnvironmentArmsOnlyWithALeadingOne) {
    // Only the first character counts, so "10" arms; a null value stands for an unset variable.
    for (auto [value, armed] : {std::pair<const char*, bool>{"10", true}, {"0", false}, {nullptr, false}}) {
        if (value)
            setenv("ZENDRI_NODE_PROFILER", value, 1);
        else
            unsetenv("ZENDRI_NODE_PROFILER");
        EXPECT_EQ(profiler_default_armed(), armed);
    }
    unsetenv("ZENDRI_NODE_PROFILER");
    // Timings vary by machine, so the check is only that the result is not negative.
    EXPECT_GE(profile_clock_benchmark(1000).clock_ns_per_read, 0.0);
}

// A pass-through node that exposes a sleep cell, which is what gets a node into the sleep report.
struct Sleeper : test::PassNode {
    explicit Sleeper(uint32_t id) : test::PassNode(id) {}
    SleepCell* sleep_cell() override { return &cell; }
    SleepCell cell;
};

TEST(SleepReport, DecisionsHoldsAndWindows) {
    EXPECT_STREQ(sleep_hold_name(13), "declined");
    EXPECT_STREQ(sleep_hold_name(8), "transport");
    EXPECT_STREQ(sleep_hold_name(14), "unknown");
    EXPECT_STREQ(sleep_hold_name(-1), "unknown");
    // Only the exact text "0" disarms; "00", an empty value and an unset variable all leave the
    // gate armed.
    for (auto [value, armed] : {std::pair<const char*, bool>{"0", false}, {"00", true}, {"", true}, {nullptr, true}}) {
        if (value)
            setenv("ZENDRI_IDLE_GATING", value, 1);
        else
            unsetenv("ZENDRI_IDLE_GATING");
        EXPECT_EQ(sleep_policy_default_armed(), armed) << (value ? value : "unset");
    }
    unsetenv("ZENDRI_IDLE_GATING");

    AudioGraph g;
    Sleeper s(2000);
    test::PassNode plain(1);
    g.add_node(&plain);
    g.add_node(&s);
    set_idle_gate(g.sleep_control, true);
    // Read after arming, which moved the epoch; decisions recorded under the earlier value would
    // belong to another window.
    const uint32_t e = g.sleep_control.epoch.load();
    // Asleep without a scan, asleep with holds 0 and 8 and a refused scan, then awake with a scan
    // not refused: 3 evaluated, 2 slept, 1 wake, 2 scans, 1 refusal.
    record_sleep_decision(s.cell, e, 2, 0, 0);
    record_sleep_decision(s.cell, e, 2, (1u << 0) | (1u << 8), 1);
    record_sleep_decision(s.cell, e, 0, 0, 2);
    SleepSources src;
    src.control = &g.sleep_control;
    src.nodes = &g.nodes;
    src.identities = {{2000, "track_sfizz", 0, -1}};
    SleepReport r = build_sleep_report(src);
    EXPECT_TRUE(r.consistent);
    ASSERT_EQ(r.rows.size(), 1u);
    const SleepStat& st = r.rows[0].stat;
    EXPECT_EQ(r.rows[0].kind, "track_sfizz");
    EXPECT_EQ(st.evaluated, 3u);
    EXPECT_EQ(st.slept, 2u);
    EXPECT_EQ(st.wakes, 1u);
    EXPECT_EQ(st.state, 0);
    EXPECT_EQ(st.holds[0], 1u);
    EXPECT_EQ(st.holds[8], 1u);
    EXPECT_EQ(st.scans, 2u);
    EXPECT_EQ(st.scan_refusals, 1u);

    g.sleep_control.epoch.fetch_add(1);
    r = build_sleep_report(src);
    EXPECT_EQ(r.epoch, e + 1);
    EXPECT_FALSE(r.rows[0].stat.window_current);
    EXPECT_EQ(r.rows[0].stat.evaluated, 0u);

    // A graph whose one node has no sleep cell gives a consistent report with no rows.
    AudioGraph none;
    none.add_node(&plain);
    src.nodes = &none.nodes;
    src.control = &none.sleep_control;
    r = build_sleep_report(src);
    EXPECT_TRUE(r.consistent);
    EXPECT_TRUE(r.rows.empty());
}

}  // namespace
}  // namespace zendri
