// MIDI input through the engine's block: monitoring into a track's sampler,
// capture gates, long takes, the controller snapshot and the offset rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/sine_tracks_test_fixture.h"
#include "engine/sampler/sfizz_node.h"
#include "platform/midi/midi_client.h"
#include "sfz/test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

using namespace zendri::sfz::test;

class EngineMidi : public test::SineTracksTest {
protected:
    std::vector<float> block() {
        midi::settle();
        return engine.render_test_block(256, {}, 0);
    }
};

TEST_F(EngineMidi, ANotePlayedInSoundsThroughTheMonitoredTracksSampler) {
    engine.cmd_set_track_armed(0, true);
    engine.cmd_set_track_monitor(0, 1);  // auto: armed and stopped
    EXPECT_EQ(level(block()), 0.0);
    EXPECT_TRUE(engine.should_monitor_track(0));
    EXPECT_FALSE(engine.should_monitor_track(1));

    engine.midi_in().send_test_event(0x90, 69, 127);
    midi::settle();
    {
        test::AllocTrap trap;
        engine.process_midi_input(256);
        EXPECT_EQ(trap.count(), 0u);
    }
    EXPECT_EQ(engine.midi_events_seen_count(), 1);
    EXPECT_GT(level(block()), 1.0);

    // A channel filter change silences the monitored instrument.
    engine.midi_in().channel_filter.store(3);
    block();
    std::vector<float> out;
    for (int i = 0; i < 8; ++i) out = block();
    EXPECT_LT(level(out), 1e-3);
    // Another channel is filtered out.
    engine.midi_in().send_test_event(0x90, 69, 127);
    for (int i = 0; i < 2; ++i) out = block();
    EXPECT_LT(level(out), 1e-3);
    EXPECT_EQ(engine.midi_events_seen_count(), 2);
}

TEST_F(EngineMidi, LostInputSilencesTheMonitors) {
    engine.cmd_set_track_armed(0, true);
    engine.cmd_set_track_monitor(0, 2);
    engine.midi_in().send_test_event(0x90, 69, 127);
    EXPECT_GT(level(block()), 1.0);
    for (int i = 0; i < 600; ++i) engine.midi_in().send_test_raw(source, {0xB0, 7, 100});  // the queue overflows
    std::vector<float> out;
    for (int i = 0; i < 10; ++i) out = block();
    EXPECT_EQ(engine.midi_input_failures(), 600u - 511u);  // each event past a full queue
    EXPECT_LT(level(out), 1e-3);
}

// Events a track's sampler had no room for in one block reach the caller in
// the engine's node diagnostics, each loss once.
TEST_F(EngineMidi, SamplerQueueLossesAreReportedOnce) {
    SfizzNode* sampler = engine.track_sampler(1);
    ASSERT_NE(sampler, nullptr);
    EXPECT_TRUE(engine.consume_plugin_diagnostics().empty());
    ScheduledEvent cc;
    cc.type = EventType::CC;
    cc.data1 = 7;
    cc.data2 = 90;
    const auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) sampler->handle_event(cc, 0, false);
    };
    flood(600);
    const std::vector<std::string> first = engine.consume_plugin_diagnostics();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "track 1 sampler: SfizzNode 'track 1 sampler': dropped 88 event(s) past the 512 its queue "
                        "holds for one block");
    EXPECT_TRUE(engine.consume_plugin_diagnostics().empty()) << "reported once";
    block();  // the queue drains
    flood(513);
    const std::vector<std::string> second = engine.consume_plugin_diagnostics();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].find("dropped 1 event(s)"), std::string::npos) << second[0];
}

TEST_F(EngineMidi, InputLostByTheSourcesSystemReleasesHeldNotes) {
    engine.cmd_set_track_armed(0, true);
    engine.cmd_set_track_monitor(0, 2);
    engine.midi_in().send_test_raw(source, {0x90, 69, 127});
    midi::settle();
    EXPECT_GT(level(block()), 1.0);
    engine.midi_in().send_test_loss(source);  // the note-off may have been in what was lost
    midi::settle();
    std::vector<float> out;
    for (int i = 0; i < 10; ++i) out = block();
    EXPECT_EQ(engine.midi_input_failures(), 1u);
    EXPECT_LT(level(out), 1e-3);
}

TEST_F(EngineMidi, CaptureGateProgramChangesAndTheControllerSnapshot) {
    engine.cmd_set_track_armed(1, true);
    engine.midi_in().send_test_raw(source, {0xB0, 74, 33});  // remembered before capture starts
    block();
    EngineTestSeam::place_transport(engine, 800);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    engine.start_midi_capture(1000);
    EXPECT_TRUE(engine.midi_capturing());
    engine.midi_in().send_test_raw(source, {0x90, 60, 100});  // at 800: played, not captured
    block();
    engine.midi_in().send_test_raw(source, {0xC0, 5, 0xD0, 40, 0x80, 60, 0});  // at 1056
    block();
    engine.stop_midi_capture();
    EXPECT_EQ(engine.captured_event_count(1), 3u);
    const auto take = engine.drain_captured_midi(1);
    ASSERT_EQ(take.size(), 3u);
    // The snapshot first, placed at the gate; the program change is not captured.
    EXPECT_EQ(take[0].status, 0xB0);
    EXPECT_EQ(take[0].data1, 74);
    EXPECT_EQ(take[0].sample_pos, 1000);
    EXPECT_EQ(take[1].status, 0xD0);
    EXPECT_EQ(take[1].sample_pos, 1056);
    EXPECT_EQ(take[2].status, 0x80);
    EXPECT_EQ(take[2].source_id, source);
    EXPECT_EQ(engine.captured_event_count(1), 0u);
    EXPECT_TRUE(engine.drain_captured_midi(1).empty());
    EXPECT_TRUE(engine.drain_captured_midi(100000).empty());
    const auto live = engine.drain_live_midi_events(1000);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].track_index, 1u);
    EXPECT_EQ(live[1].status, 0x80);
}

// A capture start on a running stream waits for two blocks with the engine's
// mutex free: a frozen device delivers none, and every other caller would
// queue behind the start. Here the stream is a stand-in the test plays itself.
class CaptureStartWait : public EngineMidi {
protected:
    void SetUp() override {
        EngineMidi::SetUp();
        EngineTestSeam::fake_running_stream(engine, true);
    }
    void TearDown() override {
        EngineTestSeam::hold_capture_wait(engine, {});
        EngineTestSeam::fake_running_stream(engine, false);
    }
    void play_blocks(int n) {
        std::vector<float> out(512);
        for (int i = 0; i < n; ++i) engine.device_callback(nullptr, out.data(), 256, nullptr, 0);
    }
    // Runs `call` on a thread of its own and waits for it to return (a
    // deadline only bounds a hang: false then).
    static bool returns(test::ScopedThreads& threads, std::function<void()> call) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads.start([call = std::move(call), done] {
            call();
            done->store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return done->load();
    }
};

TEST_F(CaptureStartWait, OtherCallersRunWhileTheStartWaitsForItsBlocks) {
    test::ScopedThreads threads;
    std::atomic<int> waits{0};
    std::atomic<bool> other_returned{false};
    EngineTestSeam::hold_capture_wait(engine, [&] {
        if (waits++ > 0) return;
        other_returned = returns(threads, [&] { (void)engine.drain_live_midi_events(8); });
        play_blocks(2);
    });
    engine.start_midi_capture(0);
    EXPECT_TRUE(engine.midi_capturing());
    EXPECT_GE(waits.load(), 1) << "the start never waited with the engine free";
    EXPECT_TRUE(other_returned.load()) << "another caller stayed blocked while the start waited";
}

// Two starts at once against a device that keeps delivering blocks: each
// waits with the engine free, the later one closes the gate the earlier one
// opened and waits for its own blocks; neither is refused.
TEST_F(CaptureStartWait, TwoStartsAtOnceBothGoOn) {
    std::atomic<int> failures{0};
    {
        test::ScopedThreads threads;
        threads.start([&](const test::ScopedThreads& t) {
            while (!t.stopping()) {
                play_blocks(1);
                std::this_thread::yield();
            }
        });
        test::ScopedThreads starts;
        for (int i = 0; i < 2; ++i)
            starts.start([&] {
                for (int round = 0; round < 20; ++round) {
                    try {
                        engine.start_midi_capture(0);
                    } catch (const std::runtime_error&) {
                        ++failures;
                    }
                }
            });
        starts.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(engine.midi_capturing());
}

// A start whose blocks come round each time, but that finds other callers'
// commands still queued after each wait for longer than it would wait for a
// stuck callback, is no stuck callback: it goes on once the queue is applied.
// However long it goes on, it holds the engine only between its waits: a
// member that holds the engine returns in each of them.
TEST_F(CaptureStartWait, AStartWhoseBlocksCameRoundOutlastsOtherCallersCommands) {
    test::ScopedThreads threads;
    const auto past_the_callback_wait = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::atomic<int> queued{0};
    EngineTestSeam::hold_capture_wait(engine, [&] {
        play_blocks(2);
        if (std::chrono::steady_clock::now() >= past_the_callback_wait) return;
        EXPECT_TRUE(returns(threads, [&] { engine.cmd_set_track_armed(0, queued++ % 2 == 0); }));
        EXPECT_TRUE(returns(threads, [&] { (void)engine.drain_live_midi_events(8); }))
            << "a locked member waited for the start";
    });
    try {
        engine.start_midi_capture(0);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(engine.midi_capturing());
    EXPECT_GE(queued.load(), 1) << "no command was queued while the start waited";
}

// The outcomes of a start whose blocks never come, or whose stream stops
// while it waits: a failure is reported and leaves the gate as the start
// found it unless another caller turned it meanwhile; a stop lets it go on.
TEST_F(CaptureStartWait, AStartWithoutBlocksFailsAndAStoppedStreamLetsItGoOn) {
    struct Case {
        const char* name;
        bool capturing_before;
        enum { Nothing, StopCapture, StopStream } in_wait;
        bool throws;
        bool capturing_after;
    };
    const Case cases[] = {
        {"no blocks, gate was closed", false, Case::Nothing, true, false},
        {"no blocks, gate was open", true, Case::Nothing, true, true},
        {"no blocks, capture stopped meanwhile", true, Case::StopCapture, true, false},
        {"stream stopped meanwhile", false, Case::StopStream, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineTestSeam::hold_capture_wait(engine, {});
        EngineTestSeam::fake_running_stream(engine, false);
        if (c.capturing_before) engine.start_midi_capture(0);
        engine.stop_midi_capture();
        if (c.capturing_before) engine.start_midi_capture(0);
        ASSERT_EQ(engine.midi_capturing(), c.capturing_before);
        EngineTestSeam::fake_running_stream(engine, true);
        test::ScopedThreads threads;
        std::atomic<int> waits{0};
        EngineTestSeam::hold_capture_wait(engine, [&] {
            if (waits++ > 0) return;
            if (c.in_wait == Case::StopCapture) {
                EXPECT_TRUE(returns(threads, [&] { engine.stop_midi_capture(); }));
            }
            if (c.in_wait == Case::StopStream) EngineTestSeam::mark_stream_running(engine, false);
        });
        bool threw = false;
        try {
            engine.start_midi_capture(0);
        } catch (const std::runtime_error& e) {
            threw = true;
            EXPECT_STREQ(e.what(), "Audio callback did not quiesce; MIDI capture unchanged");
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(engine.midi_capturing(), c.capturing_after);
        if (c.in_wait != Case::Nothing) { EXPECT_GE(waits.load(), 1) << "the start never waited with the engine free"; }
    }
}

TEST_F(EngineMidi, ALongTakeIsNotCapped) {
    engine.cmd_set_track_armed(0, true);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    engine.start_midi_capture(0);
    std::vector<std::uint8_t> packet;
    for (int i = 0; i < 80; ++i) packet.insert(packet.end(), {0x90, static_cast<std::uint8_t>(i), 1});
    int sent = 0;
    for (int round = 0; round < 70; ++round) {
        engine.midi_in().send_test_raw(source, packet);
        sent += 80;
        for (int b = 0; b < 2; ++b) block();
    }
    engine.stop_midi_capture();
    EXPECT_EQ(engine.capture_events_dropped_count(), 0);
    EXPECT_EQ(engine.midi_input_failures(), 0u);
    const auto take = engine.drain_captured_midi(0);
    ASSERT_EQ(take.size(), static_cast<std::size_t>(sent));
    for (std::size_t i = 1; i < take.size(); ++i) ASSERT_LE(take[i - 1].sample_pos, take[i].sample_pos);
}

// A block the count-in splits: an event that falls after the count-in's part
// waits for the second part and keeps its place in it.
TEST_F(EngineMidi, TheCountInHoldsBackEventsOfTheSecondPart) {
    engine.reconfigure_processing(48000.0, 256);
    engine.cmd_set_track_armed(0, true);
    block();
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    engine.start_midi_capture(0);
    EngineTestSeam::enter_count_in_part(engine, false, 256, 100, 1000000000);
    engine.process_midi_input(100);
    MidiInEvent e;
    e.status = 0x90;
    e.data1 = 64;
    e.data2 = 90;
    e.host_time = 1000000000 + 150 * 1000000000ull / 48000;  // frame 150 of the whole block
    engine.handle_midi_in_event(e, -1);
    EXPECT_EQ(EngineTestSeam::midi_held_back_count(engine), 1u);
    EXPECT_EQ(EngineTestSeam::midi_held_back_offset(engine, 0), 50);
    EXPECT_EQ(engine.midi_events_seen_count(), 0);
    EngineTestSeam::enter_count_in_part(engine, true, 256, 100, 1000000000);
    EngineTestSeam::place_transport(engine, 5000);
    engine.process_midi_input(156);
    EngineTestSeam::leave_count_in(engine);
    EXPECT_EQ(EngineTestSeam::midi_held_back_count(engine), 0u);
    EXPECT_EQ(engine.midi_events_seen_count(), 1);
    engine.stop_midi_capture();
    const auto take = engine.drain_captured_midi(0);
    ASSERT_EQ(take.size(), 1u);
    EXPECT_EQ(take[0].sample_pos, 5050);
}

TEST_F(EngineMidi, HostTimeToOffset) {
    engine.reconfigure_processing(48000.0, 256);
    EXPECT_EQ(engine.midi_host_time_to_offset(1000, 2000, 256), 0u);          // before the block
    EXPECT_EQ(engine.midi_host_time_to_offset(1000000000, 1, 256), 255u);     // beyond it: last frame
    EXPECT_EQ(engine.midi_host_time_to_offset(1010417, 1000000, 256), 1u);    // 10417 ns = 0.5 frame: rounds up
    EXPECT_EQ(engine.midi_host_time_to_offset(0, 1000000, 256), 0u);
    EXPECT_EQ(engine.midi_host_time_to_offset(5, 1, 0), 0u);
}

}  // namespace
}  // namespace zendri
