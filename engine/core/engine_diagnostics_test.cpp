/*
 * Switches the diagnostics of a fresh AudioEngine on and off and checks the effect through its
 * reports and graph fields. The profiler and idle gate tests count epochs from a value read
 * beforehand, since arming and resetting each move the epoch by one. The last test follows the
 * link between parallel execution and arena reuse, then opens a small worker pool to see the
 * cluster probe turn valid.
 */
#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"

namespace zendri {
namespace {

TEST(EngineDiagnostics, ProfilerWindowsAndReportRows) {
    AudioEngine engine;
    const uint32_t e0 = engine.audio_graph().profile_control.epoch.load();
    engine.set_node_profiling(true);
    EXPECT_TRUE(engine.node_profiling_enabled());
    EXPECT_EQ(engine.audio_graph().profile_control.epoch.load(), e0 + 1);
    engine.render_test_block(256, {}, 0);
    NodeProfileReport r = engine.node_profile_report();
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.consistent);
    bool master = false, graph_scope = false;
    for (const NodeProfileRow& row : r.rows) {
        // Exactly one block was rendered since arming, so the master row must be in the current
        // window and hold a count of 1.
        if (row.scope == "node" && row.kind == "master") master = row.stat.window_current && row.stat.blocks == 1;
        if (row.scope == "graph") graph_scope = row.stat.blocks == 1;
    }
    EXPECT_TRUE(master);
    EXPECT_TRUE(graph_scope);
    engine.reset_node_profile();
    EXPECT_TRUE(engine.node_profiling_enabled());
    r = engine.node_profile_report();
    EXPECT_EQ(r.epoch, e0 + 2);
    // No block has run since the reset, so no node row may claim to belong to the new window.
    for (const NodeProfileRow& row : r.rows)
        if (row.scope == "node") {
            EXPECT_FALSE(row.stat.window_current) << row.kind;
        }
    engine.set_node_profiling(false);
    EXPECT_FALSE(engine.node_profiling_enabled());
    EXPECT_EQ(engine.audio_graph().profile_control.epoch.load(), e0 + 2);  // the last window stays readable

    const auto ids = engine.profile_identities();
    // A lower bound, because strips, buses and other nodes may follow; only the order of the four
    // single nodes at the front is fixed.
    ASSERT_GE(ids.size(), 4u);
    EXPECT_STREQ(ids[0].kind, "master");
    EXPECT_STREQ(ids[1].kind, "metronome");
    EXPECT_STREQ(ids[2].kind, "input");
    EXPECT_STREQ(ids[3].kind, "preview_sfizz");
    EXPECT_TRUE(engine.profile_plugin_hosts().empty());
}

TEST(EngineDiagnostics, IdleGateAndPluginSleepSwitches) {
    AudioEngine engine;
    // Switched off first so that the later switch-on is a real change, whatever the default is.
    engine.set_idle_gating(false);
    EXPECT_FALSE(engine.idle_gating_enabled());
    const uint32_t e = engine.audio_graph().sleep_control.epoch.load();
    engine.set_idle_gating(true);
    EXPECT_TRUE(engine.idle_gating_enabled());
    engine.reset_idle_report();
    const SleepReport r = engine.idle_report();
    // One step for arming and one for the reset.
    EXPECT_EQ(r.epoch, e + 2);
    EXPECT_TRUE(r.consistent);
    // The setting found is put back at the end, so the test leaves plug-in sleep as it was.
    const bool before = engine.plugin_sleep_enabled();
    engine.set_plugin_sleep(!before);
    EXPECT_EQ(engine.plugin_sleep_enabled(), !before);
    engine.set_plugin_sleep(before);
}

TEST(EngineDiagnostics, ParallelPreferenceKeepsTheArenaRule) {
    AudioEngine engine;
    // An override of -1 means none is set. With one in force, the preference alone would no longer
    // decide the mode and the checks below would not hold.
    if (engine.graph_executor().parallel_env_override() != -1) GTEST_SKIP() << "ZENDRI_PARALLEL_GRAPH is set";
    EXPECT_TRUE(engine.parallel_graph_enabled());
    EXPECT_FALSE(engine.audio_graph().arena_reuse);  // parallel in effect: every node has its own slice
    engine.set_parallel_graph(false);
    EXPECT_FALSE(engine.parallel_graph_effective());
    EXPECT_TRUE(engine.audio_graph().arena_reuse);
    // The new arena rule is already worked into the graph when the setter returns, with no rebuild
    // left pending.
    EXPECT_FALSE(engine.audio_graph().is_dirty());
    engine.set_parallel_graph(true);
    EXPECT_FALSE(engine.audio_graph().arena_reuse);
    engine.set_graph_arena_reuse(true);  // without touching the preference
    EXPECT_TRUE(engine.audio_graph().arena_reuse);
    EXPECT_TRUE(engine.parallel_graph_enabled());
    engine.set_graph_executor_reserved_tasks(10);
    EXPECT_EQ(engine.graph_executor_report().reserved_tasks, 10u);
    EXPECT_FALSE(engine.graph_executor_cluster_probe(4, 100).valid);  // the pool is closed
    // With two workers open, the same probe that just failed must now succeed.
    ASSERT_TRUE(engine.open_graph_executor_unjoined(2));
    EXPECT_TRUE(engine.graph_executor_cluster_probe(4, 100).valid);
    engine.close_graph_executor();
}

}  // namespace
}  // namespace zendri
