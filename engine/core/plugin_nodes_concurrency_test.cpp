// Plug-in nodes published, inserted, driven, bypassed, run offline and
// destroyed from the control thread while a device thread runs blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"

namespace zendri {
namespace {

TEST(PluginNodesConcurrency, NodesComeAndGoWhileBlocksRun) {
    AudioEngine e;
    e.initialize();
    auto device = std::make_unique<test::CallbackThread>(e);  // the only thread that calls back

    for (int round = 0; round < 20; ++round) {
        AudioEngine::PreparedPluginNode p;
        p.node = std::make_unique<PluginNode>();
        p.node->attach_backend(std::make_unique<test::TestPluginBackend>("Racer"));
        ASSERT_TRUE(p.node->activate(512, e.sample_rate));
        p.block_frames = 512;
        p.label = "create_plugin_node";
        const std::uint32_t id = e.publish_prepared_plugin_node(p);
        ASSERT_NE(id, 0u);
        e.cmd_insert_plugin(PluginTarget::Master, 0, 0, id);
        e.lock_audio_graph(GraphLockReason::PluginInsert, "test");
        ASSERT_TRUE(e.flush_command_queue_locked());
        e.unlock_audio_graph();
        e.cmd_set_plugin_parameter(id, 1, 0.5f);
        e.cmd_set_plugin_bypass(id, round % 2 == 0);
        std::vector<float> block(2 * 700, 0.25f);
        EXPECT_TRUE(e.process_plugin_block(id, block.data(), 700));
        EXPECT_EQ(e.set_plugin_multi_out(id, true), 0);
        (void)e.consume_plugin_diagnostics();
        e.destroy_plugin_node(id);
        EXPECT_EQ(e.plugin_node(id), nullptr);
        e.collect_retired_nodes();
    }
    device.reset();
    EXPECT_TRUE(e.master_chain.empty());
}

}  // namespace
}  // namespace zendri
