// The lag hand-off with a callback running on its own thread: every refresh
// ends with its list installed exactly once, by the callback or under the
// graph lock, and a stale list is never installed.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/automation_lags.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/hosting/plugin_node_test_seam.h"

namespace zendri {
namespace {

TEST(AutomationLagsConcurrency, RefreshesMeetARunningCallback) {
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {});
    for (std::uint32_t id : {7001u, 7002u}) {
        auto node = std::make_unique<PluginNode>();
        node->id = id;
        node->inline_insert = 1;
        EngineTestSeam::adopt_plugin_node(e, std::move(node));
    }
    PluginNode* upstream = e.plugin_node(7001);
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 0, {{7001, false}, {7002, false}});
    ScheduledEvent ev;
    ev.type = EventType::PluginParameter;
    ev.sample_position = 100;
    ev.plugin_node_id = 7002;
    ev.plugin_param_id = 1;
    e.cmd_set_scheduled_events({ev});

    test::CallbackThread device(e);  // the only thread that calls back
    for (int i = 1; i <= 50; ++i) {
        PluginNodeTestSeam::set_latency(*upstream, 10 * i);
        EngineTestSeam::automation_lags(e).refresh(e);
        ASSERT_FALSE(EngineTestSeam::automation_lags(e).pending()) << i;
        ASSERT_EQ(EngineTestSeam::scheduler(e).parameter_history.target_lags, std::vector<std::int32_t>{10 * i}) << i;
    }
}

}  // namespace
}  // namespace zendri
