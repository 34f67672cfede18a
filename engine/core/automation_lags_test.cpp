// Automation lags: a device that hears its input late through compensated
// upstream latency receives its automation equally late.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/automation_lags.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/audio_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/event_scheduler.h"
#include "tests/support/alloc_trap.h"
#include "engine/hosting/plugin_node_test_seam.h"

namespace zendri {
namespace {

// The engine takes ownership of the node; the returned pointer is only a way to reach it.
PluginNode* add_plugin(AudioEngine& e, std::uint32_t id, std::int32_t latency, bool bypass = false,
                       bool native = false) {
    auto node = std::make_unique<PluginNode>();
    node->id = id;
    PluginNodeTestSeam::set_latency(*node, latency);
    node->switch_bypass(bypass, false);
    PluginNodeTestSeam::set_kind(*node, false, native);
    node->inline_insert = 1;  // runs inside the track's effect input
    return &EngineTestSeam::adopt_plugin_node(e, std::move(node));
}

// The parameter id is fixed, so events for the same node address the same parameter and differ in
// position and value alone.
ScheduledEvent parameter(std::uint32_t node, std::int64_t at, double value) {
    ScheduledEvent ev;
    ev.type = EventType::PluginParameter;
    ev.sample_position = at;
    ev.plugin_node_id = node;
    ev.plugin_param_id = 1;
    ev.plugin_param_value = value;
    return ev;
}

// One channel with four devices in a row. In front of 7004 lie 100 + 0 + 70 = 170 samples, and in
// front of 7001 none, which gives the tests one lagged and one unlagged target.
struct LagEngine : ::testing::Test {
    void SetUp() override {
        e.initialize();
        e.set_channel_strip_count(1);
        e.setup_track_nodes(1, {0}, {});
        add_plugin(e, 7001, 100);             // in-process, active
        add_plugin(e, 7002, 40, true);        // in-process, bypassed: adds nothing
        add_plugin(e, 7003, 70, true, true);  // native runtime, bypassed: keeps its latency
        add_plugin(e, 7004, 0);               // the automated device
        // The order is what the tests rest on: a device's lag counts just those listed before it.
        EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 0,
                                         {{7001, false}, {7002, false}, {7003, false}, {7004, false}});
    }
    AudioEngine e;
};

TEST_F(LagEngine, ChainPredecessorsGiveTheLagAndTheLiveTimelineFollowsIt) {
    ScheduledEvent master;
    master.type = EventType::MasterParameter;
    master.sample_position = 10;
    e.cmd_set_scheduled_events({parameter(7004, 1000, 0.25), parameter(7001, 1000, 0.5), master});
    const ParameterHistory& h = e.event_scheduler().parameter_history;
    // Three events on three different targets: two plug-in parameters and the master's.
    ASSERT_EQ(h.target_keys.size(), 3u);

    std::vector<std::int32_t> lags;
    EngineTestSeam::automation_lags(e).compute(e, h, lags);
    ASSERT_EQ(lags.size(), 3u);
    // Targets are found by key, so the test does not depend on the order in which the history
    // lists them.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& key = h.target_keys[i];
        if (key.plugin_node_id == 7004) {
            EXPECT_EQ(lags[i], 170) << "100 + 70, the bypassed in-process device adds 0";
        }
        if (key.plugin_node_id == 7001) {
            EXPECT_EQ(lags[i], 0) << "first in its chain";
        }
    }

    // With the stream stopped a refresh applies at once; the lagged event is
    // dispatched 170 samples late.
    EngineTestSeam::automation_lags(e).refresh(e);
    // No block may run here, so refresh installs the list itself and leaves the slot empty.
    EXPECT_FALSE(EngineTestSeam::automation_lags(e).pending());
    EXPECT_EQ(h.target_lags, lags);
    EXPECT_TRUE(h.any_lag);
    std::vector<std::pair<std::uint32_t, std::int64_t>> seen;
    const EventCallback record = [&](const ScheduledEvent& ev, std::size_t offset) {
        if (ev.type == EventType::PluginParameter) seen.emplace_back(ev.plugin_node_id, 0 + std::int64_t(offset));
    };
    // The callback receives an offset within the block, and the block's start is added after each
    // dispatch. Position 1000 falls in the block from 768 at offset 232; the lagged 1170 falls in
    // the one from 1024 at offset 146.
    for (std::int64_t start = 0; start < 2048; start += 256) {
        const std::size_t before = seen.size();
        EngineTestSeam::scheduler(e).dispatch(start, start + 256, record);
        for (std::size_t k = before; k < seen.size(); ++k) seen[k].second += start;
    }
    ASSERT_EQ(seen.size(), 2u);
    // The event for 7004 was handed in first but arrives second, since its lag moves it behind the
    // other.
    EXPECT_EQ(seen[0], (std::pair<std::uint32_t, std::int64_t>{7001, 1000}));
    EXPECT_EQ(seen[1], (std::pair<std::uint32_t, std::int64_t>{7004, 1170}));
}

TEST_F(LagEngine, StoreRefusesAListOfAnotherLengthAndPendingListsAreNotReplaced) {
    e.cmd_set_scheduled_events({parameter(7004, 1000, 0.25)});
    ParameterHistory& h = EngineTestSeam::scheduler(e).parameter_history;
    ASSERT_EQ(h.target_lags, std::vector<std::int32_t>{170}) << "published timelines are prepared";
    // Two entries for a single target: the list is refused whole, not cut to fit.
    EXPECT_FALSE(AutomationLags::store(h, {5, 6}));
    EXPECT_EQ(h.target_lags, std::vector<std::int32_t>{170});
    // This also leaves the live lag at 0 while the chain still calls for 170, so the refresh
    // further down has a real difference to hand over and is stopped by the full slot alone.
    EXPECT_TRUE(AutomationLags::store(h, {-4}));
    EXPECT_EQ(h.target_lags, std::vector<std::int32_t>{0});
    EXPECT_FALSE(h.any_lag);

    // A list still pending keeps the slot: the refresh and a second stage add nothing.
    ASSERT_TRUE(EngineTestSeam::automation_lags(e).stage({1}, e.timeline_generation_count()));
    EngineTestSeam::automation_lags(e).refresh(e);
    EXPECT_FALSE(EngineTestSeam::automation_lags(e).stage({2}, e.timeline_generation_count()));
    // The callback installs the first list without allocating.
    {
        // The trap opens after staging, so just the installation is measured.
        test::AllocTrap trap;
        EngineTestSeam::automation_lags(e).apply_pending();
        EXPECT_EQ(trap.count(), 0u);
    }
    // The 1 staged first wins over both the refused 2 and the 170 that the refresh computed.
    EXPECT_EQ(h.target_lags, std::vector<std::int32_t>{1});
    EXPECT_FALSE(EngineTestSeam::automation_lags(e).pending());

    // A list computed for a replaced timeline frees the slot and changes nothing.
    ASSERT_TRUE(EngineTestSeam::automation_lags(e).stage({9}, e.timeline_generation_count() + 7));
    EngineTestSeam::automation_lags(e).apply_pending();
    EXPECT_EQ(h.target_lags, std::vector<std::int32_t>{1});
    EXPECT_FALSE(EngineTestSeam::automation_lags(e).pending());
}

}  // namespace
}  // namespace zendri
