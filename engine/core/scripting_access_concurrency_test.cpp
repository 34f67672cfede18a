// What the scripting layer reads and sets from its own thread while the
// device callback runs: the latency figures (pipeline latency, largest
// compensation delay, edges over budget) the callback publishes at a block
// boundary, the test tone's settings and phase, and the engine members that
// rewrite what a block reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/device_sidechains.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(LatencyFigures, ReadWhileTheCallbackPublishesThem) {
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {});
    auto node = std::make_unique<PluginNode>();
    node->id = 7200;
    auto owned = std::make_unique<test::TestPluginBackend>();
    test::TestPluginBackend* plugin = owned.get();
    node->attach_backend(std::move(owned));
    EngineTestSeam::adopt_plugin_node(e, std::move(node));
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Master, 0, {{7200, false}});
    e.solve_and_apply_pdc();
    plugin->report_latency(256);  // makes the quarantine room; later changes fit it
    ASSERT_TRUE(e.poll_plugin_latency_changes());
    ASSERT_EQ(e.max_pipeline_latency_samples(), 256);

    test::CallbackThread device(e);
    std::atomic<bool> done{false};
    std::atomic<int> out_of_range{0};
    zendri::test::ScopedThreads reader([&] { done.store(true); });
    reader.start([&] {
        while (!done.load()) {
            const std::int32_t latency = e.max_pipeline_latency_samples();
            if (latency < 1 || latency > 256) out_of_range.fetch_add(1);
            if (e.pdc_max_comp_delay_samples() < 0 || e.pdc_over_budget_edge_count() != 0) out_of_range.fetch_add(1);
        }
    });
    for (std::int32_t latency = 200; latency >= 1; latency -= 7) {
        plugin->report_latency(latency);
        ASSERT_TRUE(e.poll_plugin_latency_changes()) << latency;
        EXPECT_EQ(e.max_pipeline_latency_samples(), latency);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(out_of_range.load(), 0);
}

// The scripting layer's side goes through relaxed atomic views of the tone's
// fields, as the module's accessors do.
TEST(TestTone, SetAndResetWhileTheCallbackPlaysIt) {
    AudioEngine e;
    e.initialize();
    e.set_test_tone_enabled(true);
    std::atomic<float> loudest{0.0f};
    test::CallbackPace pace;
    pace.each_block = [&](const std::vector<float>& out) {
        for (float v : out)
            if (!std::isfinite(v) || std::fabs(v) > loudest.load()) loudest.store(std::isfinite(v) ? std::fabs(v) : 1e9f);
    };
    {
        test::CallbackThread device(e, pace);
        SineGenerator& tone = e.test_tone();
        for (int i = 0; i < 2000; ++i) {
            std::atomic_ref<float>(tone.frequency).store(100.0f + static_cast<float>(i % 50) * 20.0f, std::memory_order_relaxed);
            std::atomic_ref<float>(tone.amplitude).store(i % 2 ? 0.25f : 0.5f, std::memory_order_relaxed);
            std::atomic_ref<double>(tone.phase).store(0.0, std::memory_order_relaxed);
        }
        while (device.blocks() < 4) std::this_thread::yield();
    }
    EXPECT_GT(loudest.load(), 0.0f);
    EXPECT_LE(loudest.load(), 0.5f);
}

// Every local-latency computation puts the key taps where the keyed devices
// now sit, rewriting the taps and the graph records the callback reads: it
// waits for the callback to leave its block, so that the thread checker sees
// no block reading what it writes.
TEST(EngineMembers, KeyRoutesMeetTheCallbackBetweenBlocks) {
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(2);
    e.setup_track_nodes(2, {0, 0}, {});
    auto node = std::make_unique<PluginNode>();
    node->id = 7300;
    node->inline_insert = 1;
    auto owned = std::make_unique<test::TestPluginBackend>();
    owned->aux_input = true;
    node->attach_backend(std::move(owned));
    EngineTestSeam::adopt_plugin_node(e, std::move(node));
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 0, {{7300, false}});
    e.solve_and_apply_pdc();
    DeviceSidechainRoute route;
    route.source = 2501;  // track 1's effect input keys the insert on track 0
    route.target = 7300;
    route.post_fader = true;  // the tap reads track 1's strip
    DeviceSidechains::replace(e, {route});
    const auto routes = DeviceSidechains::read(e);
    ASSERT_EQ(routes.size(), 1u);
    ASSERT_EQ(routes[0].owner, 2500u);

    test::CallbackThread device(e);
    device.wait_blocks(2);
    for (int i = 0; i < 100; ++i) {
        e.compute_local_latencies();
        device.wait_blocks(1);
    }
    device.stop();
    const auto after = DeviceSidechains::read(e);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].owner, 2500u);
    EXPECT_EQ(after[0].proxy, routes[0].proxy);
}

// Each block fills the host's transport block the plug-ins read; a snapshot
// set from another thread lands between blocks, never inside one.
TEST(EngineMembers, TransportSnapshotMeetsTheCallbackBetweenBlocks) {
    AudioEngine e;
    e.initialize();
    test::CallbackThread device(e);
    device.wait_blocks(2);
    for (int i = 0; i < 100; ++i) {
        e.set_host_transport_snapshot_for_child(true, i % 2 == 0, 48000.0, 512 * i, 0.25 * i, 90.0, 7, 8, true, 1.0,
                                                9.0);
        device.wait_blocks(1);
    }
    EXPECT_GE(device.blocks(), 102u);
}

}  // namespace
}  // namespace zendri
