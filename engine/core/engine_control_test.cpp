// The control side against a fake device callback: the command ring, the
// graph lock with a callback stuck in a block, the hand-off protocol and the
// block dispatch of timeline events.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "tests/support/wait_until.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/offline_renderer.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "engine/hosting/test_plugin_backend.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace zendri {
namespace {

using namespace std::chrono_literals;

// Holds the callback inside its block until released.
struct GateNode : AudioNode {
    GateNode() {
        id = 900;
        num_inputs = 0;
    }
    void process(AudioBuffer&, size_t) override {
        entered.store(true);
        while (!open.load()) sched_yield();
    }
    std::atomic<bool> entered{false}, open{true};
};

struct CountedNode : AudioNode {
    explicit CountedNode(int& deaths) : deaths(deaths) { num_inputs = 0; }
    ~CountedNode() override { ++deaths; }
    void process(AudioBuffer&, size_t) override {}
    int& deaths;
};

class EngineControl : public ::testing::Test {
protected:
    void TearDown() override { EngineTestSeam::fake_running_stream(engine, false); }
    // Tracks set up as the product sets them, each playing the same
    // generated instrument through its own sampler.
    void sampled_tracks(std::size_t count) {
        ASSERT_TRUE(engine.cmd_select_sfz_bank(instrument()));
        engine.set_channel_strip_count(count);
        engine.cmd_setup_track_nodes(count, {}, {});
        ASSERT_TRUE(engine.publish_graph_plan());
        ASSERT_EQ(engine.active_track_count(), static_cast<int>(count));
    }
    std::string instrument() {
        if (!std::filesystem::exists(instrument_dir / "tone.sfz"))
            test::write_text(instrument_dir / "tone.sfz", "<region> sample=*sine\n");
        return instrument_dir.file("tone.sfz");
    }
    // The stream looks open and running; only the test's thread calls back.
    void fake_running_stream() { EngineTestSeam::fake_running_stream(engine, true); }
    void block() {
        std::vector<float> out(512, 0.0f);
        engine.device_callback(nullptr, out.data(), 256, nullptr, 0);
    }
    void block_on_thread() {
        std::thread device([&] { block(); });
        device.join();
    }
    // Runs a block on a device thread of its own and returns once the block
    // is inside `gate`, which holds it there until opened.
    std::thread block_held_at(GateNode& gate) {
        engine.audio_graph().add_node(&gate);
        engine.audio_graph().connect(gate.id, AudioEngine::kMasterId);
        engine.service_graph_plan_quiesced();
        EngineTestSeam::fake_running_stream(engine, true);
        gate.open.store(false);
        std::thread device([this] { block(); });
        while (!gate.entered.load()) sched_yield();
        return device;
    }
    // Declared before the engine: the nodes the engine still owns die with
    // it and count themselves here after the test body has returned.
    int deaths = 0;
    test::TempDir instrument_dir;
    AudioEngine engine;
};

TEST_F(EngineControl, RingHolds255AndAFullRingIsReportedToTheCaller) {
    // A running callback drains the ring; none runs here to do it.
    EngineTestSeam::fake_running_stream(engine, true);
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(engine.cmd_set_master_gain(0.5f)) << i;
    EXPECT_FALSE(engine.cmd_set_master_gain(0.25f));
    EXPECT_FALSE(engine.cmd_seek(4.0));
    EXPECT_EQ(engine.commands_dropped(), 2u);
    EXPECT_EQ(engine.get_audio_stats().command_queue_depth_watermark, 255);
    EXPECT_EQ(EngineTestSeam::seek_requests(engine), 0u);  // a dropped seek records nothing
    // A bus that cannot be queued is not left behind (ASan would see a leak).
    EXPECT_FALSE(engine.cmd_create_bus(100, "drums"));
    EngineTestSeam::fake_running_stream(engine, false);
    ASSERT_TRUE(engine.flush_command_queue());
    EXPECT_TRUE(engine.command_queue_empty());
    EXPECT_FLOAT_EQ(engine.master_strip_node()->gain.load(), 0.5f);
    EXPECT_TRUE(engine.bus_count() == 0);
}

// A stopped engine has no callback to drain its ring: a session queued
// before it plays keeps every command, the last ones (its loop) included.
TEST_F(EngineControl, AStoppedEngineKeepsEveryCommandPastTheRingsSize) {
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(engine.cmd_set_master_gain(0.5f)) << i;
    ASSERT_TRUE(engine.cmd_set_loop(0.0, 32.0, true));
    ASSERT_TRUE(engine.cmd_set_master_gain(0.25f));
    ASSERT_TRUE(engine.flush_command_queue());
    EXPECT_EQ(engine.commands_dropped(), 0u);
    EXPECT_TRUE(engine.transport_state().loop_enabled);
    EXPECT_EQ(engine.transport_state().loop_end_beat, 32.0);
    EXPECT_FLOAT_EQ(engine.master_strip_node()->gain.load(), 0.25f);
}

TEST_F(EngineControl, CallbackDrainsEightPerBlockInPushOrder) {
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(engine.cmd_set_metronome_volume(static_cast<float>(i)));
    const float expected[] = {8.0f, 16.0f, 20.0f};
    for (int b = 0; b < 3; ++b) {
        block_on_thread();
        EXPECT_EQ(engine.metronome_node()->volume, expected[b]);
        EXPECT_EQ(engine.command_drain_epoch(), static_cast<std::uint64_t>(b + 1));
    }
    EXPECT_TRUE(engine.command_queue_empty());
}

TEST_F(EngineControl, TopologyWaitsAtTheHeadForTheControlSide) {
    GateNode source;
    engine.audio_graph().add_node(&source);
    ASSERT_TRUE(engine.cmd_set_master_gain(0.5f));
    ASSERT_TRUE(engine.cmd_connect(source.id, AudioEngine::kMasterId));
    ASSERT_TRUE(engine.cmd_set_master_gain(0.25f));
    for (int b = 1; b <= 3; ++b) {
        block_on_thread();
        EXPECT_FLOAT_EQ(engine.master_strip_node()->gain.load(), 0.5f);
        EXPECT_TRUE(engine.structural_commands_waiting());
        EXPECT_EQ(engine.structural_command_deferral_count(), static_cast<std::uint64_t>(b));
        EXPECT_FALSE(engine.audio_graph().has_connection(source.id, AudioEngine::kMasterId));
    }
    // The stream is stopped: the control side is the safe point.
    EXPECT_TRUE(engine.service_graph_plan());
    EXPECT_TRUE(engine.audio_graph().has_connection(source.id, AudioEngine::kMasterId));
    EXPECT_FLOAT_EQ(engine.master_strip_node()->gain.load(), 0.25f);
    EXPECT_FALSE(engine.structural_commands_waiting());
    EXPECT_FALSE(engine.service_graph_plan());  // nothing held, clean graph
    engine.audio_graph().remove_node(source.id);
}

TEST_F(EngineControl, FlushesRefuseWhileTheAudioSideOwnsTheRing) {
    ASSERT_TRUE(engine.cmd_set_master_gain(0.5f));
    EXPECT_FALSE(engine.flush_command_queue_locked());  // no graph lock
    EngineTestSeam::fake_running_stream(engine, true);
    EXPECT_FALSE(engine.flush_command_queue());  // the callback drains
    EXPECT_FALSE(engine.command_queue_empty());
}

TEST_F(EngineControl, BusIdsOnOtherNodesAreRefused) {
    for (std::uint32_t id : {0u, 1u, 3u, 5u, 1500u, 2000u, 3499u, 1048576u, 4000000000u})
        EXPECT_FALSE(engine.cmd_create_bus(id, "x")) << id;
    ASSERT_TRUE(engine.cmd_create_bus(100, "drums"));
    ASSERT_TRUE(engine.flush_command_queue());
    EXPECT_FALSE(engine.cmd_create_bus(100, "again"));
    EXPECT_TRUE(engine.cmd_create_bus(3500, "last"));
    ASSERT_TRUE(engine.flush_command_queue());
    ASSERT_EQ(engine.bus_count(), 2u);
    EXPECT_TRUE(engine.audio_graph().has_connection(100, AudioEngine::kMasterId));
    EXPECT_FALSE(engine.audio_graph().has_connection(AudioEngine::kMasterId, AudioEngine::kMasterId));
    EXPECT_EQ(engine.next_bus_id(), 3501u);
}

TEST_F(EngineControl, SendLevelRideIsDecidedWhenPushed) {
    std::unique_ptr<AudioNode> strip = std::make_unique<CountedNode>(deaths);
    ASSERT_TRUE(engine.cmd_add_node(1500, strip));
    ASSERT_TRUE(engine.cmd_create_bus(100, "fx"));
    ASSERT_TRUE(engine.flush_command_queue());

    struct Case {
        float level;
        bool pre_fader;
        bool applied_in_callback;
    };
    // A new send rewires; a level change on the wired send rides; a move to
    // pre-fader or a level of 0 rewires again.
    const Case cases[] = {{0.5f, false, false}, {0.8f, false, true}, {0.3f, true, false}, {0.0f, true, false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.cmd_set_bus_send_level(0, 100, c.level, c.pre_fader));
        block_on_thread();
        EXPECT_EQ(engine.command_queue_empty(), c.applied_in_callback) << c.level;
        ASSERT_TRUE(engine.flush_command_queue());
    }
    EXPECT_TRUE(engine.sends().empty());
    EXPECT_FALSE(engine.audio_graph().has_connection(1500, 100));
    EXPECT_FALSE(engine.audio_graph().has_connection(2500, 100));
    EXPECT_EQ(deaths, 0);
}

TEST_F(EngineControl, CallbackAppliesCommandsAndClaimsWithoutAllocating) {
    std::unique_ptr<AudioNode> strip = std::make_unique<CountedNode>(deaths);
    ASSERT_TRUE(engine.cmd_add_node(1500, strip));
    ASSERT_TRUE(engine.cmd_create_bus(100, "fx"));
    ASSERT_TRUE(engine.cmd_set_bus_send_level(0, 100, 0.5f, false));
    ASSERT_TRUE(engine.flush_command_queue());
    block_on_thread();  // warm-up

    ASSERT_TRUE(engine.cmd_set_bus_send_level(0, 100, 0.7f, false));  // a ride
    ASSERT_TRUE(engine.cmd_set_master_gain(0.5f));
    ASSERT_TRUE(engine.cmd_seek(2.0));
    ASSERT_TRUE(engine.cmd_set_loop(0.0, 8.0, true));
    ASSERT_TRUE(engine.cmd_set_time_signature(3, 4));
    ASSERT_TRUE(engine.cmd_set_bus_gain(100, 0.5f));
    ASSERT_TRUE(engine.enqueue_command(Command::make(kCmdTrackArmed, IndexFlagOperands{499, 1})));
    ASSERT_TRUE(engine.cmd_connect(1500, AudioEngine::kMasterId));  // stays for the control side
    ASSERT_TRUE(engine.cmd_play());
    TempoMap next(90.0);
    EngineTestSeam::stage_timeline(engine, next, {}, 1);

    std::vector<float> out(512);
    size_t allocations = 0;
    std::thread device([&] {
        test::AllocTrap trap;
        for (int i = 0; i < 4; ++i) engine.device_callback(nullptr, out.data(), 256, nullptr, 0);
        allocations = trap.count();
    });
    device.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(engine.timeline_generation_count(), 1u);
    EXPECT_EQ(engine.sends()[0].level, 0.7f);
    EXPECT_EQ(EngineTestSeam::armed_table_size(engine), 500u);
    EXPECT_EQ(EngineTestSeam::seek_acknowledgements(engine), 1u);
    // The hand-off was claimed before the drain: the seek already used 90 bpm.
    EXPECT_EQ(engine.transport_state().position_samples, 58800);
    EXPECT_FALSE(engine.transport_state().is_playing);  // play waits behind the connect
    EXPECT_TRUE(engine.structural_commands_waiting());
}

TEST_F(EngineControl, NodesHandedOverAreOwnedAndDieAfterRemoval) {
    std::unique_ptr<AudioNode> node = std::make_unique<CountedNode>(deaths);
    ASSERT_TRUE(engine.cmd_add_node(700, node));
    EXPECT_EQ(node, nullptr);
    ASSERT_TRUE(engine.flush_command_queue());
    ASSERT_NE(engine.audio_graph().find_node(700), nullptr);
    ASSERT_TRUE(engine.cmd_remove_node(700));
    EngineTestSeam::fake_running_stream(engine, true);
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, "test");  // no callback: returns after 500 ms
    ASSERT_TRUE(engine.flush_command_queue_locked());
    engine.unlock_audio_graph();
    EXPECT_EQ(engine.audio_graph().find_node(700), nullptr);
    EXPECT_EQ(deaths, 0);  // a block may still hold it
    block_on_thread();
    block_on_thread();
    engine.collect_retired_nodes();
    EXPECT_EQ(deaths, 1);
}

TEST_F(EngineControl, GraphLockWaitsForACallbackStuckInABlock) {
    GateNode gate;
    std::thread device = block_held_at(gate);

    std::atomic<bool> locked{false};
    std::thread control([&] {
        engine.lock_audio_graph(GraphLockReason::ControlExplicit, "stalled");
        locked.store(true);
    });
    // The stall is counted once the lock has waited past its answer time with
    // the block still running; the control thread may start late on a busy
    // machine, so the test waits for that event, not for a time.
    EXPECT_TRUE(test::wait_until([&] { return engine.graph_lock_state().stalls.load() == 1u; }));
    EXPECT_FALSE(locked.load());  // past the answer time, still waiting
    gate.open.store(true);
    device.join();
    control.join();
    EXPECT_TRUE(locked.load());
    EXPECT_FALSE(engine.get_device_events().stream_died);  // slow is not dead
    engine.unlock_audio_graph();
    engine.audio_graph().remove_node(gate.id);
}

TEST_F(EngineControl, EditFailsWhenTheCallbackNeverLeavesItsBlock) {
    GateNode gate;
    EngineTestSeam::set_graph_lock_stall_limit(engine, 700'000'000);
    std::thread device = block_held_at(gate);

    const double bpm_before = engine.tempo_map_state().bpm_at_beat(0.0);
    EXPECT_THROW(engine.cmd_set_tempo(90.0), std::runtime_error);
    EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);
    EXPECT_EQ(engine.graph_lock_state().stall_failures.load(), 1u);
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::Timeline).load(), 0);
    gate.open.store(true);
    device.join();
    EXPECT_EQ(engine.tempo_map_state().bpm_at_beat(0.0), bpm_before);  // nothing was mutated
    EXPECT_EQ(engine.timeline_generation_count(), 0u);
    engine.audio_graph().remove_node(gate.id);
}

// A stream's end is reported before its last block is over: a stop clears
// `running` before it waits for the device, and an end notice or the device
// watch clear it from their own threads. A take stopped then must still wait
// for the block that holds its writers.
TEST_F(EngineControl, GraphLockWaitsForTheLastBlockOfAStreamReportedEnded) {
    GateNode gate;
    std::thread device = block_held_at(gate);
    StreamLink link(&engine, 2);
    AudioEngine::pa_stream_finished(&link);  // the device's end notice

    std::atomic<bool> locked{false};
    std::thread control([&] {
        engine.lock_audio_graph(GraphLockReason::RecordingEdge, "stop_multitrack_recording");
        locked.store(true);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(locked.load()) << "the block in flight still runs";
    gate.open.store(true);
    device.join();
    control.join();
    EXPECT_TRUE(locked.load());
    engine.unlock_audio_graph();
    engine.audio_graph().remove_node(gate.id);
}

TEST_F(EngineControl, NestedLocksShareOneWindowWithTheirParticipants) {
    engine.lock_audio_graph(GraphLockReason::PluginInsert, "insert");
    const std::uint64_t pdc = engine.begin_graph_operation("pdc", 0);
    engine.lock_audio_graph(GraphLockReason::PdcSolve, "");
    engine.lock_audio_graph(GraphLockReason::PdcSolve, "");  // same operation and site: one participant
    engine.end_graph_operation(pdc);
    const std::uint64_t op = engine.begin_graph_operation("batch", 0);
    for (int i = 0; i < 16; ++i) engine.lock_audio_graph(GraphLockReason::RoutingEdit, "site" + std::to_string(i));
    engine.end_graph_operation(op);
    for (int i = 0; i < 19; ++i) engine.unlock_audio_graph();
    EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);

    const auto windows = engine.get_graph_lock_windows(0);
    ASSERT_EQ(windows.size(), 1u);
    const GraphLockWindow& w = windows[0];
    EXPECT_EQ(w.seq, 1u);
    EXPECT_EQ(w.reason, static_cast<std::uint8_t>(GraphLockReason::PluginInsert));
    EXPECT_EQ(w.nested_reason_mask, (1u << 6) | (1u << 12) | (1u << 16));
    EXPECT_EQ(w.acquisition_count, 19u);
    ASSERT_EQ(w.participant_lock_sites.size(), 16u);  // the 17th and later are not recorded
    EXPECT_EQ(w.participant_lock_sites[0], "insert");
    EXPECT_EQ(w.participant_lock_sites[1], "pdc_solve");  // an empty site names the reason
    EXPECT_EQ(w.participant_operation_names[1], "pdc");
    EXPECT_EQ(w.participant_operation_names[2], "batch");
    EXPECT_EQ(w.participant_operation_ids[2], op);
    EXPECT_EQ(w.silence_callbacks, 0u);  // stopped stream: nothing was silenced
    const auto totals = engine.get_graph_lock_reason_totals();
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].reason, 6);
    EXPECT_EQ(totals[0].windows, 1u);
}

TEST_F(EngineControl, LockHistoryKeepsTheLast64WindowsAndOperationIdsNest) {
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, std::string(200, 'x'));
    engine.unlock_audio_graph();
    EXPECT_EQ(engine.get_graph_lock_windows(0)[0].lock_site.size(), 160u);
    for (int i = 1; i < 70; ++i) {
        engine.lock_audio_graph(static_cast<GraphLockReason>(25), "");
        engine.unlock_audio_graph();
    }
    const auto windows = engine.get_graph_lock_windows(0);
    ASSERT_EQ(windows.size(), 64u);
    EXPECT_EQ(windows.front().seq, 7u);
    EXPECT_EQ(windows.back().seq, 70u);
    EXPECT_EQ(windows.back().reason, 0);  // out-of-range reasons count as 0
    EXPECT_TRUE(engine.get_graph_lock_windows(70).empty());

    EXPECT_EQ(engine.begin_graph_operation("outer", 500), 500u);
    EXPECT_EQ(engine.begin_graph_operation("inner", 9), 500u);
    engine.end_graph_operation(500);
    engine.end_graph_operation(500);
    EXPECT_EQ(engine.begin_graph_operation("", 0), 501u);
    engine.end_graph_operation(501);
}

TEST_F(EngineControl, OfflineRenderRejectsOrDefersOtherThreads) {
    ASSERT_TRUE(engine.begin_offline_render());
    EXPECT_FALSE(engine.begin_offline_render());
    ASSERT_TRUE(engine.cmd_set_master_gain(0.5f));
    std::thread other([&] {
        try {
            engine.cmd_set_tempo(90.0);
            ADD_FAILURE() << "not rejected";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "AudioEngine::cmd_set_tempo rejected: offline render in progress (cancel or wait "
                                   "for the render, then retry)");
        }
        EXPECT_FALSE(engine.flush_command_queue());
        EXPECT_FALSE(engine.publish_graph_plan());
    });
    other.join();
    EXPECT_EQ(engine.structural_ops_rejected_count(), 3u);
    // The master move is held for the render's end as one pending value,
    // not queued: it lands after the render has put its own gain back.
    EXPECT_TRUE(engine.command_queue_empty());
    EXPECT_TRUE(engine.flush_command_queue());  // the render's own thread runs normally
    engine.end_offline_render();
    EXPECT_FLOAT_EQ(engine.master_strip_node()->gain.load(), 0.5f);

    OfflineRenderer first, second;
    engine.register_renderer(&first);
    engine.register_renderer(nullptr);
    engine.register_renderer(&second);
    engine.unregister_renderer(&second);
    engine.cancel_active_renders();
    EXPECT_TRUE(first.cancelled());
    EXPECT_FALSE(second.cancelled());
}

TEST_F(EngineControl, TimelineSwapEndsRemovedNotesAndLanes) {
    sampled_tracks(1);
    ScheduledEvent on;
    on.track_index = 0;
    on.data1 = 60;
    on.data2 = 100;
    ScheduledEvent off = on;
    off.type = EventType::NoteOff;
    off.sample_position = 44100;
    ScheduledEvent cc = on;
    cc.type = EventType::CC;
    cc.data1 = 7;
    cc.data2 = 100;
    cc.controller_lane_default = 64;
    engine.cmd_set_scheduled_events({on, cc, off});
    ASSERT_TRUE(engine.cmd_play());
    block();
    SfizzNode& sampler = *engine.track_sampler(0);
    ASSERT_EQ(sampler.events_received.load(), 2u) << "the note and the controller were played";
    sampler.events.drain([](const auto&) {});

    engine.cmd_set_scheduled_events({});
    std::vector<ScheduledEvent> sent;
    sampler.events.drain([&](const auto& entry) { sent.push_back(entry.event); });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, EventType::NoteOff);
    EXPECT_EQ(sent[0].data1, 60);
    EXPECT_EQ(sent[1].type, EventType::CC);
    EXPECT_EQ(sent[1].data1, 7);
    EXPECT_EQ(sent[1].data2, 64);
    EXPECT_EQ(engine.timeline_generation_count(), 2u);
}

TEST_F(EngineControl, HandOffIsClaimedByTheRunningCallback) {
    test::CallbackPace pace;
    pace.pause = 1ms;
    test::CallbackThread device(engine, pace);
    engine.cmd_set_tempo(90.0);
    EXPECT_EQ(engine.timeline_generation_count(), 1u);
    EXPECT_EQ(engine.graph_lock_state().acquire_count.load(), 0u);  // claimed, not forced
    // A running callback would claim the pending mark set below before the
    // publication looks at it; the refusal is checked with the device quiet.
    device.stop();
    EXPECT_THROW(
        {
            EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::Timeline).store(1);
            engine.cmd_set_tempo(100.0);
        },
        std::runtime_error);
    EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::Timeline).store(0);
    EXPECT_DOUBLE_EQ(engine.tempo_map_state().bpm_at_beat(0.0), 90.0);
    EXPECT_FALSE(engine.get_device_events().stream_died);
}

TEST_F(EngineControl, HandOffWithoutACallbackAppliesUnderTheLockAfter500ms) {
    EngineTestSeam::fake_running_stream(engine, true);
    const auto started = std::chrono::steady_clock::now();
    engine.cmd_set_tempo(90.0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(engine.get_device_events().stream_died);
    EXPECT_DOUBLE_EQ(engine.tempo_map_state().bpm_at_beat(0.0), 90.0);
    EXPECT_EQ(engine.timeline_generation_count(), 1u);
    EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);
}

TEST_F(EngineControl, StoppedStreamAppliesEveryPublicationAtOnce) {
    engine.cmd_set_tempo(75.0);
    EXPECT_EQ(engine.timeline_generation_count(), 1u);
    const auto plans = engine.audio_graph().plan_generation.load();
    EXPECT_TRUE(engine.publish_graph_plan());
    EXPECT_EQ(engine.audio_graph().plan_generation.load(), plans + 1);
    std::vector<std::pair<PluginNode*, std::int32_t>> none;
    EXPECT_FALSE(engine.publish_prepared_plugin_bypass(nullptr, false, none));
}

TEST_F(EngineControl, DispatchRoutesEventsAtTheirFrameOffsets) {
    engine.set_channel_strip_count(2);
    engine.channel_strip(1)->midi_channel = 3;
    sampled_tracks(2);
    ASSERT_TRUE(engine.cmd_set_track_effect_sfz(0, instrument()));
    auto event = [](std::int64_t at, int track, std::uint8_t channel, std::uint8_t fx = 0) {
        ScheduledEvent e;
        e.type = EventType::NoteOn;
        e.sample_position = at;
        e.track_index = track;
        e.channel = channel;
        e.data1 = 60;
        e.effect_channel = fx;
        return e;
    };
    ScheduledEvent master;
    master.type = EventType::MasterParameter;
    master.sample_position = 20;
    master.plugin_param_value = 0.5;
    ScheduledEvent unknown_target = master;
    unknown_target.plugin_param_id = 5;
    unknown_target.plugin_param_value = 0.1;
    engine.cmd_set_scheduled_events({event(10, 0, 0), event(300, -1, 3), event(40, -1, 16), event(50, -1, 5),
                                     event(60, 7, 0), event(70, 0, 0, 1), master, unknown_target});
    ASSERT_TRUE(engine.cmd_play());
    block();
    EXPECT_FLOAT_EQ(engine.master_strip_node()->gain.load(), 0.5f);
    block();

    auto offsets = [](SfizzNode& node) {
        std::vector<std::uint32_t> seen;
        node.events.drain([&](const auto& entry) { seen.push_back(entry.offset); });
        return seen;
    };
    EXPECT_EQ(offsets(*engine.track_sampler(0)), (std::vector<std::uint32_t>{10}));
    EXPECT_EQ(offsets(*engine.track_sampler(1)), (std::vector<std::uint32_t>{300 - 256}));
    EXPECT_EQ(offsets(*engine.effect_sampler(0)), (std::vector<std::uint32_t>{70}));
    EXPECT_EQ(engine.preview_sampler_node(), nullptr);

    // An instrument plug-in on the track takes its events, the effect
    // channel's too, and hands them on at their offsets.
    auto backend = std::make_unique<test::TestPluginBackend>("Instrument");
    backend->instrument = true;
    test::TestPluginBackend& played = *backend;
    auto node = std::make_unique<PluginNode>();
    node->attach_backend(std::move(backend));
    ASSERT_TRUE(node->activate(512, engine.sample_rate()));
    const std::uint32_t id = engine.publish_plugin_node(node, 512, "create_plugin_node");
    ASSERT_NE(id, 0u);
    engine.cmd_insert_plugin(PluginTarget::Channel, 0, 0, id);
    ASSERT_TRUE(engine.flush_command_queue());
    ASSERT_TRUE(engine.publish_graph_plan());
    engine.cmd_set_scheduled_events({event(512 + 33, 0, 0, 1)});
    block();
    std::vector<int> note_ons;
    for (const auto& q : played.queued)
        if (q.kind == 'n') note_ons.push_back(q.offset);
    EXPECT_EQ(note_ons, std::vector<int>{33});
    EXPECT_EQ(offsets(*engine.effect_sampler(0)), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(offsets(*engine.track_sampler(0)), (std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace zendri
