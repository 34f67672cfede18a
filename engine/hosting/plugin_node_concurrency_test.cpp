// What the audio thread shares with other threads in a plug-in node: events
// and note requests queued while blocks run, parameter edits through the
// instance's edit ring, bypass switches and diagnostics read meanwhile.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/graph/audio_graph.h"
#include "engine/graph/test_nodes.h"
#include "engine/hosting/editor_run_loop.h"
#include "engine/hosting/graph_hold_link.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

// A host's GUI thread pumping the editor run loop until the holder stops it.
void pump_editor_loop(test::ScopedThreads& threads) {
    threads.start([](const test::ScopedThreads& self) {
        while (!self.stopping()) {
            EditorRunLoop::main().run_due();
            std::this_thread::yield();
        }
    });
}

// What an engine tells the nodes its running stream plays: a block may run
// at any time, so the control side leaves what waits for a block to the
// blocks instead of taking it itself. Without it a node is one no stream
// plays, and the blocks these tests run beside the control side would meet
// it inside the plug-in. The tests that install it never take the graph lock
// (a state restore or a save that gave up waiting would), so it is free here.
class BlocksMayRun final : public GraphHoldLink {
public:
    void hold(const char*) override {}
    void release() override {}
    bool blocks_may_run() const override { return true; }
    bool track_chain_silenced(std::int32_t) override { return false; }
};

// Runs `blocks` blocks of 128 frames on an audio thread and `edit` on this
// thread until they are done; the number of edits made. The blocks start only
// once this thread is editing, so a loaded machine cannot let them all pass
// before the first edit.
template <typename Edit>
int edit_while_blocks_run(PluginNode& node, int blocks, Edit&& edit) {
    static BlocksMayRun stream;
    node.graph_hold = &stream;
    std::atomic<bool> done{false}, editing{false};
    std::thread audio([&] {
        while (!editing) std::this_thread::yield();
        std::vector<float> block(2 * 128, 0.5f);
        AudioBuffer buffer{block.data(), 128, 2};
        for (int i = 0; i < blocks; ++i) node.process(buffer, 128);
        done = true;
    });
    int edits = 0;
    do {
        edit(edits++);
        editing = true;
    } while (!done);
    audio.join();
    return edits;
}

// Our pass-through VST3 plug-in, loaded from a bundle laid out in `root` and activated for 128 frames.
void load_pass_through(PluginNode& node, const test::TempDir& root) {
    const std::string bundle = test::make_bundle(root.path(), "Pass", test::fixture("zendri_test_pass_through"));
    ASSERT_TRUE(node.load_plugin(bundle, "5A454E445249505450524F4300000001")) << node.last_error;
    ASSERT_TRUE(node.activate(128, 48000.0));
}

TEST(PluginNodeConcurrency, EventsEditsAndSwitchesWhileBlocksRun) {
    test::TempDir root;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_pass_through(node, root));

    ScheduledEvent on;
    on.type = EventType::NoteOn;
    on.data1 = 60;
    ScheduledEvent cc = on;
    cc.type = EventType::CC;
    const int edits = edit_while_blocks_run(node, 3000, [&](int e) {
        node.handle_event(on, e % 128, false);
        node.handle_event(cc, 3, true);
        node.end_sounding_notes(0, e % 2 ? PluginNode::EndNotes::SongNotes : PluginNode::EndNotes::AllNotes);
        node.set_parameter(0, (e % 100) / 100.0, false, 0, false);
        if (e % 64 == 0) node.switch_bypass(e % 128 == 0, true);
        node.consume_diagnostics();
    });
    EXPECT_GT(edits, 0);
    EXPECT_EQ(node.consume_diagnostics(), "");
    EXPECT_LE(node.controller_misses(), static_cast<std::uint64_t>(edits));
}

// A CLAP plug-in: parameter values from the control thread reach the audio
// thread through the instance's ring while blocks run, bypassed or not.
TEST(PluginNodeConcurrency, ClapParameterValuesWhileBlocksRun) {
    PluginNode node;
    const std::string file = std::string(ZENDRI_TEST_PLUGIN_DIR) + "/zendri_test_clap_recorder.clap";
    ASSERT_TRUE(node.load_plugin(file, "test.recorder")) << node.last_error;
    ASSERT_TRUE(node.activate(128, 48000.0));

    const int edits = edit_while_blocks_run(node, 3000, [&](int e) {
        node.set_parameter(3, (e % 100) / 100.0, false, 0, false);
        if (e % 64 == 0) node.switch_bypass(e % 128 == 0, true);
    });
    EXPECT_GT(edits, 0);
}

// Sound resets restart the plug-in while blocks keep running: the fade and
// the hold-off hand-off keep the audio thread out of the backend meanwhile.
TEST(PluginNodeConcurrency, SoundResetsWhileBlocksRun) {
    test::TempDir root;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_pass_through(node, root));
    int resets = 0;
    edit_while_blocks_run(node, 3000, [&](int) { resets += node.reset_sound(); });
    EXPECT_GT(resets, 0);
    EXPECT_EQ(node.fade_state.load(), 0);
    EXPECT_FALSE(node.hold_off.load());
    EXPECT_TRUE(node.vst3_instance()->active);
}

// Lifting the auto-bypass while blocks run grants the budget watchdog 64
// quiet blocks: a plug-in that overruns every block is bypassed again on
// exactly its third overrun after them, however the lift meets the blocks.
TEST(PluginNodeConcurrency, LiftedAutoBypassGetsItsGraceWhileBlocksRun) {
    PluginNode node;
    auto owned = std::make_unique<test::TestPluginBackend>();
    std::atomic<int> processed{0};
    owned->on_process = [&](float**, float**, std::int32_t) {
        processed.fetch_add(1, std::memory_order_relaxed);
        return true;
    };
    node.attach_backend(std::move(owned));
    set_plugin_sleep_armed(false);
    ASSERT_TRUE(node.activate(128, 48000.0));
    node.set_callback_budget(1e-9, nullptr);  // every block overruns
    node.restore_auto_bypass();

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> block(2 * 128, 0.5f);
        AudioBuffer buffer{block.data(), 128, 2};
        while (!stop.load(std::memory_order_acquire)) node.process(buffer, 128);
    });
    for (int round = 0; round < 20; ++round) {
        const int before = processed.load(std::memory_order_relaxed);
        node.clear_auto_bypass();
        while (!node.is_auto_bypassed.load(std::memory_order_acquire)) std::this_thread::yield();
        EXPECT_EQ(processed.load(std::memory_order_relaxed) - before, 64 + 3) << "round " << round;
        node.consume_diagnostics();
    }
    stop.store(true, std::memory_order_release);
    audio.join();
}

// A bypassed plug-in whose full edit ring the control side takes, holding
// its block off, and that throws taking it: the edit's caller gets no
// exception, the plug-in is switched off as a fault, and its block is not
// held off for good.
TEST(PluginNodeConcurrency, ABypassedPluginThrowingAsTheControlSideTakesItsRingIsSwitchedOff) {
    static BlocksMayRun stream;
    PluginNode node;
    auto owned = std::make_unique<test::TestPluginBackend>();
    test::TestPluginBackend* plugin = owned.get();
    node.attach_backend(std::move(owned));
    set_plugin_sleep_armed(false);
    ASSERT_TRUE(node.activate(128, 48000.0));
    node.graph_hold = &stream;
    node.switch_bypass(true, false);
    plugin->edits_full = true;
    plugin->throws_in = "flush_parameters";
    EXPECT_NO_THROW(node.set_parameter(0, 0.5, false, 0, false));
    EXPECT_TRUE(node.is_auto_bypassed.load());
    EXPECT_NE(node.consume_diagnostics().find("auto-bypassed after an exception"), std::string::npos);
    plugin->edits_full = false;
    plugin->throws_in.clear();
    node.switch_bypass(false, false);
    node.clear_auto_bypass();
    std::vector<float> block(2 * 128, 0.5f);
    AudioBuffer buffer{block.data(), 128, 2};
    const int before = plugin->blocks;
    node.process(buffer, 128);
    EXPECT_EQ(plugin->blocks, before + 1) << "the block was held off";
    node.graph_hold = nullptr;
}

// A host restore while blocks run: edits made before it never reach the
// processor after it, those made after it do, and the ring's reader, moved on
// by the restore from the control side, is left where it can go on.
// The misbehaving plug-in whose latency is 1000 times its parameter 1, taken
// in blocks, loaded into `node` and activated for 128 frames.
void load_latency_change(PluginNode& node, const test::TempDir& root) {
    const std::string bundle = test::make_bundle(root.path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
    ASSERT_TRUE(node.load_plugin(bundle, "5A454E444D4953424548415600000007")) << node.last_error;
    ASSERT_TRUE(node.activate(128, 48000.0));
}

TEST(PluginNodeConcurrency, RestoresDropOlderEditsWhileBlocksRun) {
    test::TempDir root;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_latency_change(node, root));
    VST3PluginInstance& v = *node.vst3_instance();
    std::vector<std::uint8_t> state;
    ASSERT_TRUE(v.save_component_state(state));
    edit_while_blocks_run(node, 2000, [&](int e) {
        v.set_param_normalized(1, 0.001 * (e % 500 + 1), false, 0);
        if (e % 3 == 0) v.set_component_state(state);
        std::this_thread::yield();
    });
    std::vector<float> block(2 * 128, 0.0f);
    AudioBuffer buffer{block.data(), 128, 2};
    node.process(buffer, 128);
    ASSERT_TRUE(v.set_param_normalized(1, 0.9, false, 0));
    ASSERT_TRUE(v.set_component_state(state));
    node.process(buffer, 128);
    EXPECT_EQ(v.processor->getLatencySamples(), 100u) << "the state's latency, not the edit's made before it";
    ASSERT_TRUE(v.set_param_normalized(1, 0.3, false, 0));
    node.process(buffer, 128);
    EXPECT_EQ(v.processor->getLatencySamples(), 300u);
    EXPECT_FALSE(v.edits_pending());
}

// An audio thread running blocks until `stop`, each moving parameter 0 to a
// value below 0.5 in the block: values the pump hands the controller.
std::thread level_moved_in_blocks(PluginNode& node, const std::atomic<bool>& stop) {
    static BlocksMayRun stream;
    node.graph_hold = &stream;
    return std::thread([&node, &stop] {
        std::vector<float> block(2 * 128, 0.0f);
        AudioBuffer buffer{block.data(), 128, 2};
        for (int b = 0; !stop; ++b) {
            node.set_parameter(0, 0.001 * (b % 500), true, 0, true);
            node.process(buffer, 128);
        }
    });
}

// The host's pump hands the controller what blocks changed on the GUI thread
// while another host thread reads and edits values on the same controller:
// the two take the controller in turn, and the last edit is what it holds.
TEST(PluginNodeConcurrency, ThePumpAndControlEditsTakeTheControllerInTurn) {
    test::TempDir root;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_latency_change(node, root));
    VST3PluginInstance& v = *node.vst3_instance();
    std::atomic<bool> stop{false};
    std::thread audio = level_moved_in_blocks(node, stop);
    std::thread gui([&] {
        while (!stop) v.deliver_controller_changes();
    });
    int strange = 0;
    for (int e = 0; e < 3000; ++e) {
        // A full edit ring may refuse an edit; the controller still takes it in turn.
        node.set_parameter(1, 0.0001 * (e % 100), false, 0, false);
        const double level = node.get_parameter(0);
        // Its default, or one of the values the blocks set.
        if (level != 1.0 && (level < 0.0 || level >= 0.5)) ++strange;
    }
    stop = true;
    audio.join();
    gui.join();
    std::vector<float> block(2 * 128, 0.0f);
    AudioBuffer buffer{block.data(), 128, 2};
    node.process(buffer, 128);  // takes the edits that waited
    ASSERT_TRUE(node.set_parameter(1, 0.25, false, 0, false));
    EXPECT_EQ(node.get_parameter(1), 0.25);
    EXPECT_EQ(strange, 0);
}

// The same through the node's own members, against a controller that counts
// every entry made while another thread was inside it: the GUI thread's pump
// (values blocks took), a host thread's edits and reads, never two at once.
TEST(PluginNodeConcurrency, TheControllerIsNeverEnteredFromTwoThreadsAtOnce) {
    test::TempDir root;
    PluginNode node;
    const std::string bundle = test::make_bundle(root.path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
    ASSERT_TRUE(node.load_plugin(bundle, "5A454E444D4953424548415600000011")) << node.last_error;
    ASSERT_TRUE(node.activate(128, 48000.0));
    std::atomic<bool> stop{false};
    std::atomic<int> delivered_rounds{0};
    std::thread audio = level_moved_in_blocks(node, stop);
    std::thread gui([&] {
        while (!stop) {
            node.service_editor_events();
            delivered_rounds.fetch_add(1);
        }
    });
    for (int e = 0; e < 5000 || delivered_rounds.load() < 5000; ++e) {
        node.set_parameter(1, 0.0001 * (e % 100), false, 0, false);
        node.get_parameter(0);
    }
    stop = true;
    audio.join();
    gui.join();
    EXPECT_EQ(node.vst3_instance()->get_param_normalized(2), 0.0) << "entries that overlapped another thread's";
}

// Blocks move ids the controller never listed while the GUI thread pumps the
// editors and a host thread saves the state: the moves are refused and
// counted on the audio side, and nothing hands the controller a state behind
// the save's back (under ThreadSanitizer a second reader of the component's
// state outside the controller's turn would be a race).
TEST(PluginNodeConcurrency, UnlistedIdsMovedInBlocksBesideThePumpAndASaveAreRefusedAndCounted) {
    test::TempDir root;
    PluginNode node;
    const std::string bundle = test::make_bundle(root.path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
    ASSERT_TRUE(node.load_plugin(bundle, "5A454E444D495342454841560000000D")) << node.last_error;  // many parameters
    ASSERT_TRUE(node.activate(128, 48000.0));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> moves{0}, accepted{0};
    std::thread audio([&] {
        std::vector<float> block(2 * 128, 0.0f);
        AudioBuffer buffer{block.data(), 128, 2};
        for (int b = 0; !stop; ++b) {
            for (std::uint32_t i = 0; i < 80; ++i) {
                accepted += node.set_parameter(1000000 + i, 0.001 * (b % 500), true, 0, true) ? 1 : 0;
                ++moves;
            }
            node.process(buffer, 128);
        }
    });
    std::thread gui([&] {
        while (!stop) node.service_editor_events();
    });
    for (int s = 0; s < 200 || moves.load() < 8000; ++s) EXPECT_FALSE(node.get_component_state().empty());
    stop = true;
    audio.join();
    gui.join();
    EXPECT_EQ(accepted.load(), 0u);
    EXPECT_EQ(node.controller_misses(), moves.load());
}

// A host thread edits a node's parameters while the thread that holds the
// engine builds plans that move the node in and out of the idle gate and in
// and out of an insert chain: whether a block reaches the node is only asked
// as a hint there, and every edit the node accepted reaches the plug-in.
// (Under ThreadSanitizer the hint read beside the plan's write would be a race.)
TEST(PluginNodeConcurrency, EditsWhilePlansMoveTheNodeInAndOutOfTheIdleGate) {
    test::TempDir root;
    PluginNode node;
    ASSERT_NO_FATAL_FAILURE(load_latency_change(node, root));
    BlocksMayRun stream;
    node.graph_hold = &stream;
    node.id = 50;
    test::PassNode master(3);
    AudioGraph graph;
    graph.add_node(&master);
    graph.add_node(&node);
    graph.set_output_node_ids({3});
    graph.reserve_block(2 * 128);
    std::atomic<int> plans{0};
    double last_accepted = -1.0;
    {
        test::ScopedThreads threads;
        threads.start([&](const test::ScopedThreads& self) {
            for (int p = 0; !self.stopping(); ++p) {
                if (p % 2) graph.connect(50, 3);
                else graph.disconnect(50, 3);
                if (p % 3 == 0) node.inline_insert |= 1u;
                else node.inline_insert &= static_cast<std::uint8_t>(~1u);
                graph.sort();
                plans.fetch_add(1);
            }
        });
        for (int e = 0; e < 3000 || plans.load() < 300; ++e) {
            const double value = 0.001 * (e % 500 + 1);
            if (node.set_parameter(1, value, false, 0, false)) last_accepted = value;
        }
    }
    node.graph_hold = nullptr;
    ASSERT_GE(last_accepted, 0.0);
    ASSERT_TRUE(node.flush_parameters());
    EXPECT_EQ(node.vst3_instance()->processor->getLatencySamples(),
              static_cast<std::uint32_t>(last_accepted * 1000.0));
    EXPECT_EQ(node.get_parameter(1), last_accepted);
}

// A block skips the pending-slot lock when nothing waits: every event another
// thread queues meanwhile still reaches the plug-in, once and in order, and
// one queued before a block starts (the block's thread has seen the queueing
// thread's word that it was queued) reaches that block.
TEST(PluginNodeConcurrency, EventsQueuedWhileBlocksSkipAnEmptyQueueAllArrive) {
    PluginNode node;
    test::TestPluginBackend* plugin = test::attach_active_backend(node, 128);
    ASSERT_TRUE(plugin);
    constexpr int kEvents = 3000;
    std::atomic<int> queued{-1}, run_after{-1};
    std::atomic<std::size_t> delivered{0};
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> block(2 * 64, 0.5f);
        AudioBuffer buffer{block.data(), 64, 2};
        while (!stop.load()) {
            const int seen = queued.load(std::memory_order_acquire);
            node.process(buffer, 64);
            delivered.store(plugin->queued.size());
            run_after.store(seen);
        }
    });
    ScheduledEvent cc;
    cc.type = EventType::CC;
    int late = -1;
    for (int e = 0; e < kEvents && late < 0; ++e) {
        cc.data1 = static_cast<std::uint8_t>(e & 127);
        cc.data2 = static_cast<std::uint8_t>(e >> 7);
        node.handle_event(cc, 0, true);
        queued.store(e, std::memory_order_release);
        // Paced below the 512 slots, so none is dropped for room. Every few
        // events, a block that started after the word has run: everything
        // queued so far has arrived, a lone event after an emptied queue too.
        if (e % 100 == 99 || e % 7 == 3) {
            while (run_after.load() < e) std::this_thread::yield();
            if (delivered.load() != static_cast<std::size_t>(e + 1)) late = e;
        }
    }
    stop = true;
    audio.join();
    EXPECT_EQ(late, -1) << "an event missed a block that started after it was queued";
    ASSERT_EQ(plugin->queued.size(), static_cast<std::size_t>(late < 0 ? kEvents : late + 1));
    for (std::size_t e = 0; e < plugin->queued.size(); ++e) {
        const auto& q = plugin->queued[e];
        ASSERT_EQ(q.kind, 'c') << e;
        ASSERT_EQ(static_cast<std::size_t>(q.data1 + 128 * q.data2), e) << "in order";
    }
}

// A plug-in's timer running on the GUI thread while another thread removes
// it and destroys what the handler points into (a node unloaded meanwhile):
// the removal waits for the handler, so the handler never outlives its
// object. Under AddressSanitizer a late handler would be a use after free.
TEST(EditorRunLoopConcurrency, ATimerNeverRunsAfterItsRemovalReturned) {
    EditorRunLoop& loop = EditorRunLoop::main();
    for (int round = 0; round < 20; ++round) {
        struct Plugin {
            std::atomic<int> ticks{0};
        };
        auto plugin = std::make_unique<Plugin>();
        std::atomic<bool> entered{false}, finished{false};
        Plugin* raw = plugin.get();
        const EditorRunLoop::Id id = loop.add_timer(1, [raw, &entered, &finished] {
            entered = true;
            // Long enough that a removal which does not wait returns first.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            raw->ticks.fetch_add(1);
            finished = true;
        });
        ASSERT_NE(id, 0u);
        std::atomic<bool> stop{false};
        zendri::test::ScopedThreads gui([&] { stop = true; });
        gui.start([&] {
            while (!stop) loop.run_due();
        });
        for (int i = 0; i < 600000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(entered.load());
        EXPECT_TRUE(loop.remove(id));
        EXPECT_TRUE(finished.load()) << "removal returned while the handler ran";
        const int ticks = plugin->ticks.load();
        plugin.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        stop = true;
        gui.join();
        EXPECT_GE(ticks, 1);
    }
    // A handler that removes itself returns from the removal at once.
    std::atomic<int> runs{0};
    EditorRunLoop::Id self = 0;
    self = loop.add_timer(1, [&] {
        ++runs;
        loop.remove(self);
    });
    for (int i = 0; i < 20000 && runs == 0; ++i) {
        loop.run_due();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(loop.remove(self));
}

// Two threads pump the loop (two engines serviced on two threads). A plug-in's
// timer and descriptor watch each cancel both entries from inside a handler:
// neither removal may wait for the other handler, and the descriptor's handler
// never runs on both threads at once. Run in a child with a time limit, since
// the fault was a hang: 2 when a handler overlapped itself, 3 when an entry
// was left.
TEST(EditorRunLoopConcurrency, TwoPumpsWhoseHandlersRemoveEachOtherNeitherWaitNorOverlap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            EditorRunLoop& loop = EditorRunLoop::main();
            int p[2];
            if (::pipe(p) != 0) std::_Exit(4);
            if (::write(p[1], "x", 1) != 1) std::_Exit(4);  // readable for good
            std::atomic<bool> overlapped{false};
            for (int round = 0; round < 20; ++round) {
                std::atomic<EditorRunLoop::Id> timer{0};
                std::atomic<EditorRunLoop::Id> watch{0};
                std::atomic<bool> ticked{false};
                std::atomic<int> inside{0};
                timer = loop.add_timer(1, [&] {
                    ticked = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    loop.remove(watch.load());
                    loop.remove(timer.load());
                });
                watch = loop.add_fd(p[0], [&] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    inside.fetch_sub(1);
                    if (!ticked) return;
                    loop.remove(timer.load());
                    loop.remove(watch.load());
                });
                {
                    test::ScopedThreads pumps;
                    pump_editor_loop(pumps);
                    pump_editor_loop(pumps);
                    while (loop.size() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            std::_Exit(overlapped ? 2 : loop.size() == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// A CLAP plug-in that keeps a timer with no editor open: the GUI thread pumps the
// run loop while another thread destroys the node. Destroying waits for a tick
// in flight, so no tick begins or runs on after the destroy returned; under
// AddressSanitizer a late tick would read the freed plug-in.
TEST(EditorRunLoopConcurrency, AClapTimerWithoutAnEditorNeverRunsAfterItsNodeWasDestroyed) {
    const std::string file = std::string(ZENDRI_TEST_PLUGIN_DIR) + "/zendri_test_clap_recorder.clap";
    test::ScopedThreads gui;
    pump_editor_loop(gui);
    using Count = std::uint64_t();
    Count* ticks = nullptr;
    Count* late = nullptr;
    for (int round = 0; round < 20; ++round) {
        auto node = std::make_unique<PluginNode>();
        ASSERT_TRUE(node->load_plugin(file, "test.timer")) << node->last_error;
        if (!ticks) {
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(handle, nullptr);
            ticks = reinterpret_cast<Count*>(dlsym(handle, "fixture_timer_ticks"));
            late = reinterpret_cast<Count*>(dlsym(handle, "fixture_timer_late"));
            ASSERT_TRUE(ticks && late);
        }
        // Destroy while ticks keep coming: wait for one, then one more to be likely in flight.
        const std::uint64_t before = ticks();
        for (int i = 0; i < 1200000 && ticks() == before; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_GT(ticks(), before) << "the timer never ran";
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(300 + 37 * round));
        node.reset();
        const std::uint64_t after = ticks();
        // Give the pump a few more rounds: nothing of the destroyed plug-in may run.
        for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(ticks(), after) << "a tick ran after its node was destroyed (round " << round << ")";
        EXPECT_EQ(late(), 0u) << "round " << round;
    }
}

// A CLAP tick that takes a while and then re-arms its timer, while another
// thread destroys the node: the destroy waits for the tick, and the tick's
// timer calls must not wait for the destroy. Run in a child with a time
// limit, since the fault was a hang.
TEST(EditorRunLoopConcurrency, AClapTimerReArmedInsideItsTickDoesNotStopItsNodesDestroy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = std::string(ZENDRI_TEST_PLUGIN_DIR) + "/zendri_test_clap_recorder.clap";
    EXPECT_EXIT(
        {
            ::alarm(120);
            test::ScopedThreads gui;
            pump_editor_loop(gui);
            using Count = std::uint64_t();
            Count* ticks = nullptr;
            for (int round = 0; round < 5; ++round) {
                auto node = std::make_unique<PluginNode>();
                if (!node->load_plugin(file, "test.rearm")) std::_Exit(3);
                if (!ticks) ticks = reinterpret_cast<Count*>(dlsym(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD),
                                                                   "fixture_rearm_ticks"));
                if (!ticks) std::_Exit(5);
                // Destroyed while a tick is inside its 20 ms of work.
                const std::uint64_t before = ticks();
                while (ticks() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                node.reset();
            }
            gui.stop_and_join();
            std::_Exit(EditorRunLoop::main().size() == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zendri
