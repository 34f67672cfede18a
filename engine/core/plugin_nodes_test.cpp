// The engine's ownership of plug-in nodes, over placeholders and hand-driven
// backends: block sizes, refused and deferred publications, placeholder
// swaps, destruction with an open editor and the nodes kept until the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "engine/core/audio_engine.h"
#include "tests/support/error_text.h"
#include "engine/core/engine_test_seam.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/hosting/plugin_node_test_seam.h"

namespace zendri {
namespace {

using Prepared = AudioEngine::PreparedPluginNode;

struct Rig {
    explicit Rig(int block = 256) {
        EngineTestSeam::set_block_frames(e, block);
        e.initialize();
        e.set_channel_strip_count(2);
        e.setup_track_nodes(2, {0, 0}, {});
    }
    Prepared placeholder(const std::string& path = "/gone/Effect.vst3", bool instrument = false) {
        auto p = e.prepare_offline_plugin_placeholder_node(path, "ABCD", "VST3", "Effect", "missing", false,
                                                           instrument);
        EXPECT_TRUE(p.has_value());
        return std::move(*p);
    }
    // A prepared node over a backend the test steers.
    Prepared steered(test::TestPluginBackend*& backend) {
        auto owned = std::make_unique<test::TestPluginBackend>("Steered");
        backend = owned.get();
        Prepared p;
        p.node = std::make_unique<PluginNode>();
        p.node->attach_backend(std::move(owned));
        EXPECT_TRUE(p.node->activate(512, e.sample_rate()));
        p.block_frames = 512;
        p.label = "create_plugin_node";
        return p;
    }
    bool in_graph(std::uint32_t id) const { return e.audio_graph().find_node(id) != nullptr; }
    AudioEngine e;
};

TEST(PluginNodes, PreparedBlockIsTheEngineBlockAtLeast512) {
    for (auto [block, prepared] : {std::pair{256, 512u}, {1024, 1024u}}) {
        Rig r(block);
        Prepared p = r.placeholder();
        EXPECT_EQ(p.block_frames, prepared) << block;
        EXPECT_EQ(p.node->prepared_max_frames, prepared) << block;
        EXPECT_EQ(p.label, "create_offline_plugin_placeholder_node");
    }
}

// A sandboxed node runs its plug-in in a worker started with the given
// interpreter (here our own worker program); a bundle that is not there or a
// worker that cannot start fails the preparation.
TEST(PluginNodes, SandboxedNodeRunsInItsWorker) {
    Rig r;
    const auto dir = std::filesystem::temp_directory_path() / ("zendri-sandboxed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Worker.vst3");
    const std::string bundle = (dir / "Worker.vst3").string();
    auto p = r.e.prepare_sandboxed_plugin_node(bundle, "plain", ZENDRI_SANDBOX_WORKER, "/nowhere");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->label, "create_sandboxed_plugin_node");
    EXPECT_EQ(p->block_frames, 512u);
    EXPECT_TRUE(p->node->is_sandboxed);
    EXPECT_TRUE(p->node->is_loaded());
    EXPECT_FALSE(r.e.prepare_sandboxed_plugin_node((dir / "Gone.vst3").string(), "plain", ZENDRI_SANDBOX_WORKER,
                                                   "/nowhere"));
    EXPECT_FALSE(r.e.prepare_sandboxed_plugin_node(bundle, "plain", (dir / "no-interpreter").string(), "/nowhere"));
    p.reset();
    std::filesystem::remove_all(dir);
}

TEST(PluginNodes, UnpreparedAndDeferredPublicationsSpendNothingButTheId) {
    Rig r;
    auto node = std::make_unique<PluginNode>();  // never activated
    EXPECT_EQ(r.e.publish_plugin_node(node, 256, "create_plugin_node"), 0u);
    ASSERT_TRUE(node) << "a refused node stays with the caller";
    EXPECT_EQ(r.e.publish_plugin_node(node, 0, "create_plugin_node"), 0u);

    // An offline render on another thread refuses a prepared record before
    // its node leaves it: the record publishes once the render is over.
    std::thread([&] { ASSERT_TRUE(r.e.begin_offline_render()); }).join();
    Prepared p = r.placeholder();
    const PluginNode* kept = p.node.get();
    const auto rejected = r.e.structural_ops_rejected_count();
    try {
        r.e.publish_prepared_plugin_node(p);
        ADD_FAILURE() << "publication during a render was not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("publish_prepared_plugin_node rejected"), std::string::npos) << e.what();
    }
    EXPECT_EQ(r.e.structural_ops_rejected_count(), rejected + 1);
    EXPECT_EQ(p.node.get(), kept);
    EXPECT_TRUE(r.e.plugin_node_count() == 0);
    // A create call's own record defers: 0, nothing of the caller's lost.
    EXPECT_EQ(r.e.create_offline_plugin_placeholder_node("/gone/G.vst3", "gone", "VST3", "G", "gone", false, false),
              0u);
    r.e.end_offline_render();
    EXPECT_EQ(r.e.publish_prepared_plugin_node(p), 1048577u);
    EXPECT_FALSE(p.node);
}

TEST(PluginNodes, RestoreAppliesParametersOnlyWhenTheStateIsRefused) {
    Rig r;
    test::TestPluginBackend* backend = nullptr;
    Prepared p = r.steered(backend);
    backend->refusals_left = 10;
    EXPECT_TRUE(r.e.restore_prepared_plugin_state(p, {1, 2, 3}, {}, {{5, 0.5}}, true));
    EXPECT_TRUE(p.component_state_refused);
    EXPECT_FALSE(p.component_state_applied);
    EXPECT_EQ(p.state_restore_attempts, 4);
    EXPECT_TRUE(p.node->is_bypassed.load());
    EXPECT_EQ(p.node->bypass_mix.load(), 1.0f);

    backend->refusals_left = 0;
    const int activations = backend->activations;
    EXPECT_TRUE(r.e.restore_prepared_plugin_state(p, {4, 5}, {}, {}, false));
    EXPECT_TRUE(p.component_state_applied);
    EXPECT_EQ(p.state_restore_attempts, 1);
    EXPECT_EQ(backend->state, (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(backend->activations, activations + 1) << "reactivated after the state";

    Prepared empty;
    EXPECT_FALSE(r.e.restore_prepared_plugin_state(empty, {}, {}, {}, false));
}

TEST(PluginNodes, SwapReplacesOnlyTheMatchingPlaceholder) {
    Rig r;
    Prepared ph = r.placeholder();
    const std::uint32_t placeholder = r.e.publish_prepared_plugin_node(ph);
    r.e.cmd_insert_plugin(PluginTarget::Channel, 1, 7, placeholder);
    ASSERT_TRUE(r.e.flush_command_queue());
    ASSERT_EQ(r.e.channel_plugin_chain(1).size(), 1u);

    test::TestPluginBackend* backend = nullptr;
    Prepared fresh = r.steered(backend);
    EXPECT_EQ(r.e.swap_prepared_plugin_node(PluginTarget::Channel, 1, 1, placeholder, fresh), 0u);
    EXPECT_EQ(r.e.swap_prepared_plugin_node(PluginTarget::Bus, 1, 0, placeholder, fresh), 0u);
    backend->instrument = true;
    PluginNodeTestSeam::set_kind(*fresh.node, true, false);
    EXPECT_EQ(r.e.swap_prepared_plugin_node(PluginTarget::Channel, 1, 0, placeholder, fresh), 0u);
    PluginNodeTestSeam::set_kind(*fresh.node, false, false);
    ASSERT_TRUE(fresh.node) << "a refused swap leaves the record usable";

    const std::uint32_t id = r.e.swap_prepared_plugin_node(PluginTarget::Channel, 1, 0, placeholder, fresh);
    EXPECT_GT(id, placeholder);
    EXPECT_EQ(r.e.channel_plugin_chain(1)[0].node_id, id);
    EXPECT_EQ(r.e.plugin_node(placeholder), nullptr);
    EXPECT_FALSE(r.in_graph(placeholder));
    EXPECT_TRUE(r.in_graph(id));
    // A real node is not a placeholder: swapping "it" does nothing.
    Prepared other = r.placeholder();
    EXPECT_EQ(r.e.swap_prepared_plugin_node(PluginTarget::Channel, 1, 0, id, other), 0u);
}

// A node runs at the rate and block size it was activated for: one prepared
// by another engine, or before this engine moved to another rate or a larger
// block, would play at the wrong speed or skip every block in silence. Every
// way in refuses it by what differs, and the record keeps its node.
TEST(PluginNodes, ARecordPreparedForOtherRatesBlocksOrEnginesIsRefusedByName) {
    struct Row {
        const char* what;
        std::function<Prepared(Rig&, Rig&)> stale;  // (this engine's rig, another engine's rig)
    };
    const Row rows[] = {
        {"another engine", [](Rig&, Rig& other) { return other.placeholder(); }},
        {"48000 Hz", [](Rig& r, Rig&) {
             Prepared p = r.placeholder();
             EngineTestSeam::set_sample_rate(r.e, r.e.sample_rate() == 48000.0 ? 44100.0 : 48000.0);
             return p;
         }},
        {"2048 frames", [](Rig& r, Rig&) {
             Prepared p = r.placeholder();
             EngineTestSeam::set_block_frames(r.e, 2048);
             return p;
         }},
    };
    using Way = std::function<std::uint32_t(Rig&, Prepared&, std::uint32_t placeholder)>;
    const std::pair<const char*, Way> ways[] = {
        {"publish", [](Rig& r, Prepared& p, std::uint32_t) { return r.e.publish_prepared_plugin_node(p); }},
        {"swap", [](Rig& r, Prepared& p, std::uint32_t ph) {
             return r.e.swap_prepared_plugin_node(PluginTarget::Channel, 1, 0, ph, p);
         }},
        {"restore", [](Rig& r, Prepared& p, std::uint32_t) {
             return static_cast<std::uint32_t>(r.e.restore_prepared_plugin_state(p, {}, {}, {}, true));
         }},
    };
    for (const Row& row : rows)
        for (const auto& [way_name, way_call] : ways) {
            const char* way = way_name;
            const Way& call = way_call;
            Rig r, other;
            Prepared stale = row.stale(r, other);
            // The placeholder to swap is the engine's own, prepared as it runs now.
            Prepared own = r.placeholder();
            const std::uint32_t ph = r.e.publish_prepared_plugin_node(own);
            ASSERT_NE(ph, 0u) << row.what;
            r.e.cmd_insert_plugin(PluginTarget::Channel, 1, 0, ph);
            ASSERT_TRUE(r.e.flush_command_queue());
            const std::size_t count = r.e.plugin_node_count();
            const std::string error = test::error_of([&] { call(r, stale, ph); });
            EXPECT_NE(error.find(row.what), std::string::npos) << way << ": " << row.what << " -> \"" << error << "\"";
            EXPECT_TRUE(stale.node) << way << ": the refused record keeps its node";
            EXPECT_FALSE(stale.node && stale.node->is_bypassed.load()) << way << ": nothing was restored";
            EXPECT_EQ(r.e.plugin_node_count(), count) << way;
            EXPECT_EQ(r.e.channel_plugin_chain(1)[0].node_id, ph) << way;
        }
    // Room for larger blocks than the engine now runs plays every block.
    Rig r(2048);
    Prepared roomy = r.placeholder();
    EngineTestSeam::set_block_frames(r.e, 256);
    EXPECT_NE(r.e.publish_prepared_plugin_node(roomy), 0u);
}

// Whichever editor is open (the node's own flag, a VST3 view, or one the
// backend holds: a created CLAP editor or an attached native editor channel),
// the node is not destroyed under it, and nothing changes.
TEST(PluginNodes, AnEditorHeldByTheBackendAlsoBlocksDestruction) {
    Rig r;
    test::TestPluginBackend* backend = nullptr;
    Prepared p = r.steered(backend);
    const std::uint32_t id = r.e.publish_prepared_plugin_node(p);
    ASSERT_NE(id, 0u);
    r.e.cmd_insert_plugin(PluginTarget::Master, 0, 0, id);
    ASSERT_TRUE(r.e.flush_command_queue());
    PluginNode* node = r.e.plugin_node(id);
    EXPECT_FALSE(node->editor_in_use());
    backend->editor = true;
    EXPECT_TRUE(node->editor_in_use());
    EXPECT_THROW(r.e.destroy_plugin_node(id), std::runtime_error);
    EXPECT_THROW(r.e.destroy_all_plugin_chains(), std::runtime_error);
    EXPECT_EQ(r.e.plugin_node(id), node);
    EXPECT_EQ(r.e.master_chain().size(), 1u);
    EXPECT_TRUE(r.in_graph(id));
    backend->editor = false;
    r.e.destroy_plugin_node(id);
    EXPECT_EQ(r.e.plugin_node(id), nullptr);
}

// Command 36 on a track's chain rebuilds that chain: the node it removes is
// no longer run inline by the track, and the graph gets a plan that knows it.
TEST(PluginNodes, RemovingFromATrackChainRewiresTheTrack) {
    Rig r;
    Prepared a = r.placeholder(), b = r.placeholder();
    const std::uint32_t first = r.e.publish_prepared_plugin_node(a);
    const std::uint32_t second = r.e.publish_prepared_plugin_node(b);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // As the control thread applies them: under the graph lock, which
    // publishes a new plan when the commands changed the graph.
    const auto apply = [&] {
        r.e.lock_audio_graph(GraphLockReason::PluginRouting, "test");
        const bool flushed = r.e.flush_command_queue_locked();
        r.e.unlock_audio_graph();
        return flushed;
    };
    r.e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, first);
    r.e.cmd_insert_plugin(PluginTarget::Channel, 0, 1, second);
    ASSERT_TRUE(apply());
    PluginNode* removed = r.e.plugin_node(first);
    PluginNode* kept = r.e.plugin_node(second);
    EXPECT_EQ(removed->inline_insert & 1u, 1u);
    const std::uint64_t plan = r.e.audio_graph().plan.generation;
    r.e.cmd_remove_plugin(PluginTarget::Channel, 0, 0);
    ASSERT_TRUE(apply());
    ASSERT_EQ(r.e.channel_plugin_chain(0).size(), 1u);
    EXPECT_EQ(r.e.channel_plugin_chain(0)[0].node_id, second);
    EXPECT_EQ(removed->inline_insert & 1u, 0u);
    EXPECT_EQ(kept->inline_insert & 1u, 1u);
    EXPECT_GT(r.e.audio_graph().plan.generation, plan) << "the track's chain was not rebuilt";
    EXPECT_FALSE(r.e.audio_graph().is_dirty());
}

TEST(PluginNodes, OpenEditorBlocksDestructionAndSomeNodesAreKeptUntilTheEnd) {
    Rig r;
    Prepared a = r.placeholder(), b = r.placeholder("/plugins/Polarity Flip.vst3");
    const std::uint32_t first = r.e.publish_prepared_plugin_node(a);
    const std::uint32_t kept = r.e.publish_prepared_plugin_node(b);
    r.e.cmd_insert_plugin(PluginTarget::Master, 0, 0, first);
    ASSERT_TRUE(r.e.flush_command_queue());

    PluginNodeTestSeam::set_editor_open(*r.e.plugin_node(first), true);
    EXPECT_THROW(
        {
            try {
                r.e.destroy_plugin_node(first);
            } catch (const std::runtime_error& err) {
                EXPECT_STREQ(err.what(), "Close the native editor on the GUI thread before destroying its plugin");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(r.e.destroy_all_plugin_chains(), std::runtime_error);
    EXPECT_EQ(r.e.master_chain().size(), 1u);
    EXPECT_EQ(r.e.plugin_node_count(), 2u);
    EXPECT_TRUE(r.in_graph(first));
    PluginNodeTestSeam::set_editor_open(*r.e.plugin_node(first), false);

    PluginNode* polarity = r.e.plugin_node(kept);
    r.e.destroy_plugin_node(kept);
    EXPECT_EQ(r.e.plugin_node(kept), nullptr);
    EXPECT_FALSE(r.in_graph(kept));
    const auto& parked = EngineTestSeam::parked_nodes(r.e);
    EXPECT_NE(std::find_if(parked.begin(), parked.end(),
                           [&](const auto& n) { return n.get() == polarity; }),
              parked.end());

    r.e.destroy_all_plugin_chains();
    EXPECT_TRUE(r.e.master_chain().empty());
    EXPECT_TRUE(r.e.plugin_node_count() == 0);
    EXPECT_FALSE(r.in_graph(first));
}

}  // namespace
}  // namespace zendri
