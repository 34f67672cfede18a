// The block sequence on the direct-call path: the device callback is called
// from a second thread, as the device would, one block at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/media/input_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/metronome.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/temp_dir.h"

namespace zendri {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Records, from inside the graph run, what the rest of the block had done by then.
struct SequenceProbe : AudioNode {
    // process() fills this by position, so a field added or moved here must be added or moved in
    // the same place there.
    struct Seen {
        std::int64_t snapshot_position;
        double snapshot_tempo;
        std::int64_t transport_position;
        std::uint64_t events_delivered;
        bool in_block, realtime;
        std::uint8_t timeline_pending;
    };
    explicit SequenceProbe(AudioEngine& e) : engine(e) {
        id = 900;
        num_inputs = 0;
        // Room for 16 blocks keeps push_back from allocating inside the graph run.
        // CallbackAllocatesNothing depends on this: its one warm-up and eight trapped blocks make
        // nine records.
        seen.reserve(16);
    }
    void process(AudioBuffer&, size_t) override {
        seen.push_back({engine.block_host_transport().position_samples, engine.block_host_transport().tempo_bpm,
                        engine.transport_state().position_samples,
                        engine.preview_sampler_node()->events_received.load(),
                        EngineTestSeam::callback_in_block(engine),
                        EngineTestSeam::device_stream(engine).realtime_block(),
                        EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::Timeline).load()});
    }
    AudioEngine& engine;
    std::vector<Seen> seen;
};

// gtest builds a fresh fixture for each test, so epoch, silence and probe counts start from zero
// and the tests compare them as absolute values.
class BlockSequence : public ::testing::Test {
protected:
    void SetUp() override {
        engine.audio_graph().add_node(&probe);
        engine.audio_graph().connect(probe.id, AudioEngine::kMasterId);
        // No callback thread exists yet, so the graph edit can be serviced directly on the test
        // thread.
        engine.service_graph_plan_quiesced();
    }
    // The graph holds a plain pointer to the probe, and the probe is destroyed before the engine,
    // so it has to leave the graph first.
    void TearDown() override { engine.audio_graph().remove_node(probe.id); }

    // One device block on a thread of its own.
    void callback(std::vector<float>& out, std::uint64_t status = 0, const float* in = nullptr) {
        // The buffer is interleaved, so 512 floats on a stereo device make a block of 256 frames.
        // Tests that change the channel count must do so before they call this.
        const size_t frames = out.size() / static_cast<size_t>(engine.output_channels());
        std::thread device([&] { engine.device_callback(in, out.data(), frames, nullptr, status); });
        // Joining before returning orders the whole block before the test's next read, so the
        // plain vectors in the probe and the output need no locking.
        device.join();
    }

    AudioEngine engine;
    // Declared after the engine because it stores a reference to it; members are built in this
    // order and destroyed in reverse.
    SequenceProbe probe{engine};
};

TEST_F(BlockSequence, HandOffsSnapshotDispatchGraphAndAdvanceRunInOrder) {
    // A timeline published for the next block: a 90 bpm map with one note.
    ScheduledEvent note;
    note.type = EventType::NoteOn;
    // Frame 10 lies inside the first block of 256 frames, so the note is due in the single
    // callback this test makes.
    note.sample_position = 10;
    note.data1 = 60;
    note.data2 = 100;
    TempoMap map(90.0);
    EngineTestSeam::stage_timeline(engine, map, {note}, 3);
    // A list for no timeline the engine has: the callback claims and drops it.
    ASSERT_TRUE(EngineTestSeam::automation_lags(engine).stage({}, ~std::uint64_t{0}));
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());

    // Filled with ones so that the zeros checked at the end can only have been written by the
    // callback.
    std::vector<float> out(512, 1.0f);
    callback(out);

    // Fatal on purpose: the next line indexes the first record.
    ASSERT_EQ(probe.seen.size(), 1u);
    const auto& seen = probe.seen[0];
    EXPECT_EQ(seen.timeline_pending, 0);         // claimed before the graph ran
    EXPECT_DOUBLE_EQ(seen.snapshot_tempo, 90.0);  // ... and before the snapshot
    EXPECT_EQ(seen.snapshot_position, 0);
    EXPECT_EQ(seen.events_delivered, 1u);    // dispatched before the graph
    EXPECT_EQ(seen.transport_position, 0);   // advanced only after it
    EXPECT_TRUE(seen.in_block);
    EXPECT_TRUE(seen.realtime);
    EXPECT_EQ(engine.transport_state().position_samples, 256);
    EXPECT_FALSE(EngineTestSeam::automation_lags(engine).pending());  // claimed and freed (stale generation)
    // Both flags were up while the graph ran, so finding them down here shows the callback lowers
    // them before it returns.
    EXPECT_FALSE(EngineTestSeam::callback_in_block(engine));
    EXPECT_FALSE(EngineTestSeam::device_stream(engine).realtime_block());
    EXPECT_EQ(engine.callback_epoch_count(), 1u);
    EXPECT_EQ(engine.get_audio_stats().callback_count, 1u);
    for (float v : out) ASSERT_EQ(v, 0.0f);  // nothing audible: the block was cleared
}

TEST_F(BlockSequence, HeldGraphLockSilencesAndAcknowledges) {
    // The tone and the running transport give the lock something to suppress; without them,
    // silence and a position of 0 would prove nothing.
    engine.set_test_tone_enabled(true);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, "test");
    std::vector<float> out(512, 1.0f);
    callback(out);
    callback(out);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(probe.seen.empty());
    EXPECT_EQ(engine.transport_state().position_samples, 0);
    EXPECT_EQ(engine.silence_callback_total(), 2u);
    // Two callbacks of 256 frames each.
    EXPECT_EQ(engine.silence_frame_total(), 512u);
    EXPECT_EQ(engine.graph_lock_state().ack_generation.load(), engine.graph_lock_state().generation.load());
    EXPECT_EQ(engine.callback_epoch_count(), 2u);
    EXPECT_EQ(engine.get_audio_stats().callback_count, 0u);  // silent blocks are not timed
    const auto telemetry = engine.get_callback_telemetry(0);
    ASSERT_EQ(telemetry.size(), 2u);
    EXPECT_TRUE(telemetry[1].graph_locked);

    engine.unlock_audio_graph();
    callback(out);
    EXPECT_EQ(probe.seen.size(), 1u);
    // Index 2 is the left sample of frame 1, where a tone starting from zero is already about
    // 0.019.
    EXPECT_NE(out[2], 0.0f);  // the tone is back (frame 0 is sin 0)
}

TEST_F(BlockSequence, OnlyTheFourUnderflowAndOverflowBitsCountAsXruns) {
    // Pairs of device status and expected count. 0x10 and 0x20 alone count nothing, and 0x1F, with
    // all four counted bits set, still adds one: the count goes up per callback, not per bit.
    const std::pair<std::uint64_t, std::int64_t> cases[] = {
        {0x0, 0}, {0x10, 0}, {0x20, 0}, {0x1, 1}, {0x2, 1}, {0x4, 1}, {0x8, 1}, {0x1F, 1}};
    for (const auto& [status, counted] : cases) {
        // The reset makes each expected count stand for its own case rather than a running total.
        engine.reset_audio_stats();
        std::vector<float> out(128);
        callback(out, status);
        EXPECT_EQ(engine.get_audio_stats().xrun_count, counted) << status;
    }
}

TEST_F(BlockSequence, TestToneContinuesAcrossBlocksOnEveryChannel) {
    engine.set_test_tone_enabled(true);
    std::vector<float> a(2 * 256), b(2 * 256);
    callback(a);
    callback(b);
    // n runs through both blocks, so frame 0 of the second is compared with sample 256 of one
    // unbroken sine. A phase restarted at the block boundary would fail there.
    for (size_t n = 0; n < 512; ++n) {
        const auto expected = static_cast<float>(0.3 * std::sin(kTwoPi * 440.0 * static_cast<double>(n) / 44100.0));
        const std::vector<float>& block = n < 256 ? a : b;
        const size_t f = n % 256;
        ASSERT_NEAR(block[2 * f], expected, 2e-6f) << n;
        ASSERT_EQ(block[2 * f], block[2 * f + 1]) << n;
    }
}

TEST_F(BlockSequence, FourChannelDeviceRendersThroughTheScratchBuffer) {
    engine.set_test_tone_enabled(true);
    engine.set_test_output_channels(4);
    engine.refresh_output_mapping();
    // 1024 floats over four channels are again 256 frames. The 9.0 filler shows that channels 2
    // and 3 are actively zeroed rather than left alone.
    std::vector<float> out(4 * 256, 9.0f);
    callback(out);
    // The tone's period is about 100 frames, so 256 frames hold two full cycles and some sample
    // falls very near the 0.3 peak.
    float loudest = 0.0f;
    for (size_t f = 0; f < 256; ++f) {
        ASSERT_EQ(out[4 * f], out[4 * f + 1]);
        ASSERT_EQ(out[4 * f + 2], 0.0f);
        ASSERT_EQ(out[4 * f + 3], 0.0f);
        loudest = std::max(loudest, std::fabs(out[4 * f]));
    }
    EXPECT_NEAR(loudest, 0.3f, 1e-3f);

    // Too small a scratch buffer for the block: silence, still counted.
    EngineTestSeam::resize_output_scratch(engine, 100);
    std::fill(out.begin(), out.end(), 9.0f);
    callback(out);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(engine.callback_epoch_count(), 2u);
}

TEST_F(BlockSequence, LiveObjectsAndCallbackSlotsTakePartInTheBlock) {
    // A one-second song of a constant main pair, cued and started.
    auto player = std::make_shared<LivePlayer>(static_cast<int>(engine.sample_rate()));
    const std::int64_t frames = static_cast<std::int64_t>(engine.sample_rate());
    // Four floats per frame, all at the same level, so each output sample can be compared exactly
    // whatever the playback position.
    std::vector<float> song(static_cast<std::size_t>(frames) * 4, 0.25f);
    player->add(song.data(), static_cast<std::size_t>(frames), {0, frames}, {0, frames});
    auto rig = std::make_shared<LiveRig>();
    rig->add_patch({}, {});
    player->patch({0, 1, -1, -1});  // a stereo device: no private feeds
    engine.set_live_player(player);
    engine.set_live_rig(rig);
    player->command(LivePlayer::CueSong, 0);
    player->command(LivePlayer::Go, 0);
    // Raised here so that finding it lowered after the block proves the rig was serviced.
    rig->release_request.store(true);
    const zendri::test::TempDir folder;
    auto capture = std::make_shared<ShowCapture>(folder.path().string(), 48000, std::vector<int>{0}, 48000, 0);
    engine.set_show_capture(capture);
    std::vector<float> out(512);
    // Flagged status and no input pointer in the same block: the capture must count the flag once
    // and all 256 frames as lost.
    callback(out, 0x1);
    EXPECT_EQ(player->state()[0], 0);    // the player rendered the block: song 0 plays
    EXPECT_EQ(player->state()[1], 256);  // at the block's end
    EXPECT_FALSE(rig->release_request.load());  // the rig's MIDI step ran
    for (size_t f = 0; f < 256; ++f) ASSERT_EQ(out[2 * f], 0.25f) << f;
    const auto captured = capture->state();
    EXPECT_EQ(captured[0], 256);  // offered
    EXPECT_EQ(captured[4], 1);    // the device flagged the input
    EXPECT_EQ(captured[5], 256);  // no input block: lost
    // The engine gives up the capture first, so the reset below runs with no callback able to
    // reach it and while the temporary folder still exists.
    engine.set_show_capture(nullptr);
    capture.reset();

    // One second of returned silence on the first output: it owns the device output.
    player->command(LivePlayer::Cut, 0);
    callback(out);
    auto show_return = std::make_shared<ShowReturn>(std::vector<std::string>{""}, std::vector<long long>{48000},
                                                    std::vector<int>{0}, 48000);
    engine.set_show_return(show_return);
    // With the tone on, an all-zero block shows that the return replaces the output instead of
    // being mixed into it.
    engine.set_test_tone_enabled(true);
    callback(out);
    EXPECT_EQ(show_return->played_frames.load(), 256u);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    engine.set_live_player(nullptr);
    engine.set_live_rig(nullptr);
    // A count of one leaves just the test's own pointer. The value is exact because no callback
    // thread is running.
    EXPECT_EQ(player.use_count(), 1);  // released by the engine
    EXPECT_EQ(rig.use_count(), 1);
    engine.set_show_return(nullptr);
    callback(out);
    // The counter-check: once the return is gone, the same tone is heard again.
    EXPECT_NE(out[2], 0.0f);
}

TEST_F(BlockSequence, MonoDeviceGetsTheMasterFoldedDown) {
    engine.set_test_tone_enabled(true);
    EngineTestSeam::set_output_channels(engine, 1);
    engine.refresh_output_mapping();
    std::vector<float> out(256, 9.0f);
    callback(out);
    for (size_t f = 0; f < 256; ++f) {
        // Both master channels carry the same tone, so their mean is the tone itself; a plain sum
        // would come out at twice this value.
        const auto expected = static_cast<float>(0.3 * std::sin(kTwoPi * 440.0 * static_cast<double>(f) / 44100.0));
        ASSERT_NEAR(out[f], expected, 2e-6f) << f;
    }
    EXPECT_EQ(engine.device_outputs().drops.load(), 0u);
}

// Full-scale finite program folds onto a mono device as its mean, never a
// sum past float range that the device's guard would silence.
TEST_F(BlockSequence, MonoDeviceFoldOfFullScaleProgramStaysFinite) {
    struct FullScale : AudioNode {
        FullScale() {
            id = 901;
            num_inputs = 0;
        }
        void process(AudioBuffer& b, size_t frames) override {
            // Two channels at 3.0e38 add up to 6.0e38, beyond the float maximum of about 3.4e38,
            // while halving each first gives 1.5e38 + 1.5e38 = 3.0e38.
            for (size_t i = 0; i < frames * static_cast<size_t>(b.channels); ++i) b.data[i] = 3.0e38f;
        }
    } loud;
    engine.audio_graph().add_node(&loud);
    engine.audio_graph().connect(loud.id, AudioEngine::kMasterId);
    engine.service_graph_plan_quiesced();
    EngineTestSeam::set_output_channels(engine, 1);
    engine.refresh_output_mapping();
    std::vector<float> out(256, 9.0f);
    callback(out);
    // The node is a local, and a failed ASSERT returns from the test at once, so it is taken out
    // of the graph before the checks.
    engine.audio_graph().remove_node(loud.id);
    engine.service_graph_plan_quiesced();
    // Exact comparison is fair: halving and re-adding these values loses no bits.
    for (size_t f = 0; f < 256; ++f) ASSERT_EQ(out[f], 3.0e38f) << f;
}

TEST_F(BlockSequence, LoopEndInsideTheBlockCutsDispatchAndWraps) {
    // 120 bpm at 44100 Hz: a beat is 22050 samples; the loop ends at frame 100.
    ASSERT_TRUE(engine.cmd_set_loop(0.0, 100.0 / 22050.0, true));
    // Both notes fall inside the 256-frame block, but just the one at 50 comes before the loop end
    // at 100.
    for (std::int64_t at : {50, 150}) {
        ScheduledEvent note;
        note.sample_position = at;
        EngineTestSeam::scheduler(engine).add_event(note);
    }
    EngineTestSeam::scheduler(engine).sort();
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    std::vector<float> out(512);
    callback(out);
    EXPECT_EQ(engine.preview_sampler_node()->events_received.load(), 1u);  // only the one before the loop end
    // The position is exactly the loop start: the 156 frames of the block after the loop end are
    // not carried into the next pass.
    EXPECT_EQ(engine.transport_state().position_samples, 0);               // wrapped to the loop start
    EXPECT_EQ(engine.preview_sampler_node()->end_song_notes_requested.load(), 1);

    // The next block plays the loop again from its start.
    callback(out);
    // One more, not two: the note at 50 is dispatched again, and the one at 150 stays out of reach
    // beyond the loop end.
    EXPECT_EQ(engine.preview_sampler_node()->events_received.load(), 2u);
}

TEST_F(BlockSequence, ContinuityProbeReplacesTheOutput) {
    engine.set_test_tone_enabled(true);  // replaced, not mixed
    engine.set_continuity_probe_enabled(true);
    std::vector<double> signal;
    // 20 blocks give 5120 samples, enough to reach the second click at 4093. That click starts at
    // frame 253 of block 15 and runs on into block 16, so it also tests continuity across a
    // boundary.
    for (int block = 0; block < 20; ++block) {
        std::vector<float> out(2 * 256);
        callback(out);
        for (size_t f = 0; f < 256; ++f) {
            ASSERT_EQ(out[2 * f], out[2 * f + 1]);
            signal.push_back(out[2 * f]);
        }
    }
    for (size_t n = 0; n < signal.size(); ++n) {
        const size_t x = n % 4093;
        double click = 0.0;
        // The click alternates in sign while fading linearly over 16 samples: 0.45 at x = 0, about
        // -0.422 at x = 1, and nothing from x = 16 on.
        if (x < 16) click = (1.0 - static_cast<double>(x) / 16.0) * 0.45 * (x % 2 ? -1.0 : 1.0);
        const double expected = 0.18 * std::sin(kTwoPi * 997.0 * static_cast<double>(n) / 44100.0) + click;
        ASSERT_NEAR(signal[n], expected, 1e-4) << n;
    }
}

TEST_F(BlockSequence, TestBlocksRenderOneFrameAtLeastAndNoMoreThanPrepared) {
    // A request for zero frames is raised to one stereo frame, hence two floats.
    EXPECT_EQ(engine.render_test_block(0, {}, 0).size(), 2u);
    EXPECT_EQ(engine.render_test_block(512, {}, 0).size(), 1024u);
    try {
        engine.render_test_block(513, {}, 0);
        // Reached only if the call above did not throw.
        ADD_FAILURE() << "accepted 513 frames";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "render_test_block: 513 frames exceeds the prepared engine block of 512 (use "
                     "reconfigure_processing with a larger frames_per_buffer)");
    }
    // Two records for three calls: the rejected 513-frame request never got as far as the graph.
    EXPECT_EQ(probe.seen.size(), 2u);
    EXPECT_FALSE(probe.seen[0].in_block);  // device-free blocks are not device blocks
    EXPECT_FALSE(probe.seen[0].realtime);
    EXPECT_EQ(engine.callback_epoch_count(), 0u);
}

TEST_F(BlockSequence, InjectedInputMonitoredThroughTheGraphReachesTheOutput) {
    engine.device_input_node()->monitoring.store(true);
    std::vector<float> in(2 * 64);
    for (size_t f = 0; f < 64; ++f) {
        // The channels ramp in opposite directions at different slopes, so swapped, summed or
        // delayed channels would all show up in the comparison.
        in[2 * f] = 0.01f * static_cast<float>(f);
        in[2 * f + 1] = -0.005f * static_cast<float>(f);
    }
    const std::vector<float> out = engine.render_test_block(64, in, 2);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
    // 64 frames of two channels need 128 floats; an input of 10 is refused.
    EXPECT_THROW(engine.render_test_block(64, std::vector<float>(10), 2), std::invalid_argument);
}

TEST_F(BlockSequence, CallbackAllocatesNothing) {
    engine.set_test_tone_enabled(true);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    ScheduledEvent click;
    click.type = EventType::MetronomeClick;
    click.data1 = 1;
    for (int i = 0; i < 8; ++i) {
        // Clicks at 0, 300, ... 2100. The warm-up block takes the first, and the eight trapped
        // blocks cover samples 256 to 2303, which hold the other seven, so click handling is
        // measured as well.
        click.sample_position = 300 * i;
        EngineTestSeam::scheduler(engine).add_event(click);
    }
    EngineTestSeam::scheduler(engine).sort();
    std::vector<float> out(512);
    callback(out);  // warm-up
    size_t allocations = 0;
    std::thread device([&] {
        // Set inside the thread so that starting the thread stays out of the count. The blocks
        // call the device callback directly because the fixture's helper would start a thread for
        // each one.
        test::AllocTrap trap;
        for (int i = 0; i < 8; ++i) engine.device_callback(nullptr, out.data(), 256, nullptr, 0);
        allocations = trap.count();
    });
    device.join();
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace zendri
