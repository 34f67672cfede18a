// Plug-in nodes published, inserted, driven, bypassed, run offline and
// destroyed from the control thread while a device thread runs blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"

namespace zendri {
namespace {

// Publishes a node over `backend` and puts it first on the master chain; 0
// when that fails.
std::uint32_t publish_on_master(AudioEngine& e, std::unique_ptr<test::TestPluginBackend> backend) {
    AudioEngine::PreparedPluginNode p;
    p.node = std::make_unique<PluginNode>();
    p.node->attach_backend(std::move(backend));
    if (!p.node->activate(512, e.sample_rate())) return 0;
    p.block_frames = 512;
    p.label = "create_plugin_node";
    const std::uint32_t id = e.publish_prepared_plugin_node(p);
    if (id == 0) return 0;
    e.cmd_insert_plugin(PluginTarget::Master, 0, 0, id);
    e.lock_audio_graph(GraphLockReason::PluginInsert, "test");
    const bool flushed = e.flush_command_queue_locked();
    e.unlock_audio_graph();
    return flushed ? id : 0;
}

TEST(PluginNodesConcurrency, NodesComeAndGoWhileBlocksRun) {
    AudioEngine e;
    e.initialize();
    auto device = std::make_unique<test::CallbackThread>(e);  // the only thread that calls back

    for (int round = 0; round < 20; ++round) {
        const std::uint32_t id = publish_on_master(e, std::make_unique<test::TestPluginBackend>("Racer"));
        ASSERT_NE(id, 0u);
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
    EXPECT_TRUE(e.master_chain().empty());
}

// A state restored into a published node while the device thread runs its
// blocks: the plug-in never takes a state in the middle of a block (its
// block reads the state whole), and the last restore is what it keeps.
TEST(PluginNodesConcurrency, StateRestoresNeverMeetARunningBlock) {
    AudioEngine e;
    e.initialize();
    e.set_idle_gating(false);  // the silent master input must not put the node to sleep
    auto owned = std::make_unique<test::TestPluginBackend>("Restorer");
    test::TestPluginBackend* backend = owned.get();
    std::atomic<int> blocks{0}, torn{0};
    // The block reads the whole state, as a plug-in reads its own settings.
    backend->on_process = [&](float** in, float** out, std::int32_t frames) {
        const std::vector<std::uint8_t>& st = backend->state;
        for (std::size_t i = 1; i < st.size(); ++i)
            if (st[i] != st[0]) ++torn;
        for (int c = 0; c < 2; ++c)
            for (std::int32_t i = 0; i < frames; ++i) out[c][i] = in[c][i];
        blocks.fetch_add(1);
        return true;
    };
    const std::uint32_t id = publish_on_master(e, std::move(owned));
    ASSERT_NE(id, 0u);
    PluginNode* node = e.plugin_node(id);
    ASSERT_NE(node, nullptr);

    auto device = std::make_unique<test::CallbackThread>(e);
    int accepted = 0;
    std::vector<std::uint8_t> last;
    for (int round = 0; round < 200; ++round) {
        // Sizes that make the vector reallocate, so a block in flight would
        // read freed memory, not only a mix of two states.
        last.assign(static_cast<std::size_t>(16 + (round % 7) * 97), static_cast<std::uint8_t>(round));
        if (node->set_component_state(last)) ++accepted;
        // Let the device thread run at least one block between restores.
        const int seen = blocks.load();
        for (int i = 0; i < 2000 && blocks.load() == seen; ++i) std::this_thread::yield();
    }
    device.reset();
    EXPECT_EQ(accepted, 200);
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(node->get_component_state(), last);
    EXPECT_EQ(node->last_good_component_state, last);
    e.destroy_plugin_node(id);
}

// Priming runs the plug-in's own blocks beside the ones the device thread
// runs: refused while the stream plays the node, taken once it stopped.
TEST(PluginNodesConcurrency, PrimingIsRefusedWhileTheStreamPlaysTheNode) {
    AudioEngine e;
    e.initialize();
    e.set_idle_gating(false);  // the node must run every block, not sleep
    auto owned = std::make_unique<test::TestPluginBackend>("Primer");
    test::TestPluginBackend* backend = owned.get();
    const std::uint32_t id = publish_on_master(e, std::move(owned));
    ASSERT_NE(id, 0u);
    PluginNode* node = e.plugin_node(id);
    ASSERT_NE(node, nullptr);

    auto device = std::make_unique<test::CallbackThread>(e);
    device->wait_blocks(2);
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        try {
            node->prime(2);
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "PluginNode::prime rejected: the running stream plays it (stop the stream first)");
            ++refused;
        }
    }
    device.reset();
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(backend->primed, 0);
    node->prime(2);
    EXPECT_EQ(backend->primed, 2);
    e.destroy_plugin_node(id);
}

}  // namespace
}  // namespace zendri
