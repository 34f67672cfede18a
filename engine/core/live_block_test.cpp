// The live objects in the engine's block: installing and replacing them, the
// locked path that keeps a show playing, the rig's MIDI routing into sine
// instrument tracks, the foot switch from a virtual MIDI source, and the
// hand-overs against a device thread whose blocks stall.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/sine_tracks_test_fixture.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/live_test_support.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"
#include "engine/sampler/sfizz_node.h"
#include "platform/midi/midi_client.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

// Builds players, captures, stage syncs and rigs, hands them to the engine through its setters,
// and runs device callbacks to see what they do. Most tests run the callback on their own thread
// with `block()`, so a command or a MIDI event takes effect at a known block; the hand-over test
// has a real device thread. Show samples come from `feed()`, so an output sample reveals which
// frame is playing. A sync needs the player installed first, and a replaced or removed object must
// lose the engine's reference by the time the setter returns.
constexpr std::int64_t kSongFrames = 44100;

// Dividing by a power of two keeps the value exact in a float, since the numerators stay far below
// 2^24. The tests can therefore compare samples for equality: song 0, frame 256, channel 0 is 1024
// / 1048576.
float feed(int song, std::int64_t frame, int c) {
    return static_cast<float>(song * 100000 + frame * 4 + c) / 1048576.0f;
}

std::shared_ptr<LivePlayer> stereo_show(int songs = 2, int rate = 44100) {
    auto player = std::make_shared<LivePlayer>(rate);
    for (int s = 0; s < songs; ++s) {
        // Four interleaved channels per frame, one second in total at 44,100 Hz.
        std::vector<float> samples(static_cast<std::size_t>(kSongFrames) * 4);
        for (std::int64_t f = 0; f < kSongFrames; ++f)
            for (int c = 0; c < 4; ++c) samples[static_cast<std::size_t>(f * 4 + c)] = feed(s, f, c);
        player->add(samples.data(), static_cast<std::size_t>(kSongFrames), {0, 1000, kSongFrames},
                    {0, 22050, kSongFrames});
    }
    // Feeds 0 and 1 become the stereo output. The other two must stay out of it, because the tests
    // expect feed 0 or 1 unmixed.
    player->patch({0, 1, -1, -1});
    return player;
}

using live_test::expect_error;

class LiveBlock : public test::SineTracksTest {
protected:
    // One device block on this thread, as the callback runs it.
    std::vector<float> block(std::size_t frames = 256) {
        midi::settle();
        std::vector<float> out(frames * 2, 0.0f);
        // No input buffer and no input channels: the callback has to cope with an output-only
        // device.
        engine.device_callback(nullptr, out.data(), frames, nullptr, 0);
        return out;
    }
};

TEST_F(LiveBlock, APlayerIsInstalledOnceAndNotReplacedWhilePlaying) {
    expect_error<std::invalid_argument>("Prepare a fresh set at the current device sample rate.",
                                        [&] { engine.set_live_player(stereo_show(1, 48000)); });
    // The rate is right this time, but the player holds no songs.
    expect_error<std::invalid_argument>("Prepare a fresh set at the current device sample rate.",
                                        [&] { engine.set_live_player(std::make_shared<LivePlayer>(44100)); });
    auto player = stereo_show();
    engine.set_live_player(player);
    EXPECT_TRUE(player->in_use.load());
    // A player that is already installed is refused even by the same engine, unlike a capture, a
    // sync or a rig, which may be set again.
    expect_error<std::invalid_argument>("Prepare a fresh set at the current device sample rate.",
                                        [&] { engine.set_live_player(player); });
    player->command(LivePlayer::CueSong, 0);
    player->command(LivePlayer::Go, 0);
    // Commands are picked up by the callback, so `playing()` can be relied on after a block has
    // run.
    block();
    ASSERT_TRUE(player->playing());
    expect_error<std::runtime_error>("Stop the playing show before replacing it.",
                                     [&] { engine.set_live_player(stereo_show()); });
    auto ret = std::make_shared<ShowReturn>(std::vector<std::string>{""}, std::vector<long long>{44100},
                                            std::vector<int>{0}, 44100);
    expect_error<std::invalid_argument>("Stop stage playback before returning the take.",
                                        [&] { engine.set_show_return(ret); });
    player->command(LivePlayer::Cut, 0);
    // The cut has to be processed by a block before the engine sees the show as stopped and
    // accepts the return.
    block();
    engine.set_show_return(ret);
    EXPECT_TRUE(player->return_active.load());
    engine.set_show_return(nullptr);
    EXPECT_FALSE(player->return_active.load());

    std::weak_ptr<LivePlayer> old = player;
    // Drops the test's own reference, which leaves the engine as the last owner and lets the weak
    // pointer show when it lets go.
    player.reset();
    engine.set_live_player(stereo_show());
    EXPECT_TRUE(old.expired());  // released by the setter, on this thread
}

TEST_F(LiveBlock, AShowKeepsPlayingWhileTheGraphIsLocked) {
    auto player = stereo_show();
    engine.set_live_player(player);
    expect_error<std::runtime_error>("Lock the audio graph before printing a locked block.",
                                     [&] { engine.render_locked_device_block(16, {}, 0, 0); });
    player->command(LivePlayer::CueSong, 0);
    player->command(LivePlayer::Go, 0);
    // Plays frames 0 to 255 with the graph unlocked, so the locked block must go on at 256 without
    // a gap.
    block();
    engine.lock_audio_graph(GraphLockReason::ControlExplicit, "live test");
    const auto locked = block();
    for (std::size_t f = 0; f < 256; ++f) ASSERT_EQ(locked[2 * f], feed(0, 256 + static_cast<std::int64_t>(f), 0)) << f;
    const auto printed = engine.render_locked_device_block(0, {}, 0, 0);
    ASSERT_EQ(printed.size(), 2u);  // zero frames print one
    // Two blocks of 256 are behind, so the single printed frame is 512; index 1 is the right
    // channel.
    EXPECT_EQ(printed[1], feed(0, 512, 1));
    // A count past the engine block is refused before anything is sized
    // from it; the show does not move.
    const std::size_t limit = static_cast<std::size_t>(std::max(engine.block_frames(), 512));
    // Just past the limit, then counts whose size arithmetic would wrap: 2^62 frames of two 4-byte
    // samples come to 0 bytes in 64 bits.
    for (std::size_t frames : {limit + 1, std::size_t{1} << 62, ~std::size_t{0}})
        EXPECT_THROW(engine.render_locked_device_block(frames, {}, 0, 0), std::invalid_argument) << frames;
    EXPECT_EQ(engine.render_locked_device_block(limit, {}, 0, 0).size(), 2 * limit);
    engine.unlock_audio_graph();
    const auto after = block();
    // The position is 256 + 256 + 1 + `limit`, which also shows that the refused calls moved
    // nothing.
    EXPECT_EQ(after[0], feed(0, 513 + limit, 0));
    // One device callback ran while the graph was locked; the blocks printed by hand are not
    // counted.
    EXPECT_EQ(engine.silence_callback_total(), 1u);
}

// An installed capture takes its blocks from the device callback alone: the
// host's own feed is refused until the capture is removed again.
TEST_F(LiveBlock, AnInstalledCaptureRefusesTheHostsFeed) {
    live_test::TempDir dir;
    auto capture = std::make_shared<ShowCapture>(dir.path(), 44100, std::vector<int>{0}, 44100, 0);
    const std::vector<float> pcm(64, 0.5f);
    // Before installation the host may feed the capture itself, which gives the first 64 frames.
    capture->host_input(pcm.data(), 64, 1, false);
    engine.set_show_capture(capture);
    engine.set_show_capture(capture);  // installed again: still installed
    expect_error<std::runtime_error>("This capture records the engine's input; remove it from the engine first.",
                                     [&] { capture->host_input(pcm.data(), 64, 1, false); });
    block();
    // 64 frames from the host plus one device block of 256; the refused feed left no trace.
    EXPECT_EQ(capture->state()[0], 64 + 256);
    engine.set_show_capture(nullptr);
    capture->host_input(pcm.data(), 64, 1, false);
    EXPECT_EQ(capture->state()[0], 64 + 256 + 64);
}

TEST_F(LiveBlock, StageSyncJoinsTheInstalledPlayer) {
    auto sync = std::make_shared<StageSync>(44100, 1, 0, -1, -1, false, true, false, false);
    sync->add_song(kSongFrames, {0, 1000, 2000});
    expect_error<std::invalid_argument>("Prepare the backing set before enabling show sync.",
                                        [&] { engine.set_stage_sync(sync); });
    // Removing a sync when none is installed is allowed, even without a player.
    engine.set_stage_sync(nullptr);
    auto player = stereo_show(2);
    engine.set_live_player(player);
    expect_error<std::invalid_argument>("The sync grid or timecode output does not match the prepared show.",
                                        [&] { engine.set_stage_sync(sync); });
    // The show has two songs and the sync had one. The refusal left the sync open, so the missing
    // song can still be added and the same object installed.
    sync->add_song(kSongFrames, {0});
    engine.set_stage_sync(sync);
    EXPECT_EQ(player->stage_sync(), sync);
    player->command(LivePlayer::CueSong, 0);
    player->command(LivePlayer::Go, 0);
    block();
    const auto events = sync->drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].value, 0xFA);  // MIDI start at the song's first frame
    engine.set_stage_sync(nullptr);
    EXPECT_EQ(player->stage_sync(), nullptr);
    // Removed, it can be installed again, as a rig can.
    engine.set_stage_sync(sync);
    engine.set_stage_sync(sync);  // installed already: still installed
    EXPECT_EQ(player->stage_sync(), sync);
    // Installed, it is one engine's: another takes it once it is removed
    // there, or once the player it joined leaves that engine.
    const char* const in_use = "This show sync is in use by another engine (remove it there first).";
    AudioEngine other;
    auto other_player = stereo_show(2);
    other.set_live_player(other_player);
    expect_error<std::runtime_error>(in_use, [&] { other.set_stage_sync(sync); });
    engine.set_stage_sync(nullptr);
    other.set_stage_sync(sync);
    EXPECT_EQ(other_player->stage_sync(), sync);
    expect_error<std::runtime_error>(in_use, [&] { engine.set_stage_sync(sync); });
    // Replacing the player it had joined frees the sync in that engine, without a call to remove
    // it there.
    other.set_live_player(stereo_show(2));
    engine.set_stage_sync(sync);
    EXPECT_EQ(player->stage_sync(), sync);
    engine.set_stage_sync(nullptr);
    other_player.reset();
    // Only the test's own reference is left, so neither engine nor a player still holds the sync.
    EXPECT_EQ(sync.use_count(), 1);
}

TEST_F(LiveBlock, TheRigSendsLiveNotesToItsTracksAndReleasesThemWhenReplaced) {
    auto missing = std::make_shared<LiveRig>();
    // Track 5 does not exist in this fixture, so the rig must be refused when it is installed, not
    // when the patch is added.
    missing->add_patch({{5, 0, 127, -1}}, {});
    expect_error<std::invalid_argument>("Prepare all referenced Studio tracks before using this rig.",
                                        [&] { engine.set_live_rig(missing); });
    EXPECT_FALSE(missing->sealed()) << "a refused rig still takes cues";
    // Would throw if the refused installation had sealed the rig.
    missing->add_cue(0, 0, 0);
    auto inputs = std::make_shared<LiveRig>();
    inputs->add_patch({}, {{1, 0, 2}});
    // The patch asks for input channels, and the device reports none until the later call gives it
    // two.
    EngineTestSeam::fake_device_input(engine, 0);
    expect_error<std::invalid_argument>("Open an interface with the inputs this patch requires.",
                                        [&] { engine.set_live_rig(inputs); });

    auto rig = std::make_shared<LiveRig>();
    rig->add_patch({{1, 0, 127, -1}}, {});
    engine.set_input_monitoring(true);  // what the rigs give back at the end
    engine.set_live_rig(rig);
    EXPECT_EQ(level(block()), 0.0);
    engine.midi_in().send_test_event(0x90, 69, 127);
    std::vector<float> out;
    for (int i = 0; i < 2; ++i) out = block();
    EXPECT_GT(level(out), 1.0);
    EXPECT_EQ(rig->attacks()[1], 1);
    EXPECT_EQ(rig->attacks()[0], 0);

    // Muted by the host: the next block releases the note and the output is silent.
    rig->muted = true;
    rig->release_request = true;
    out = block();
    EXPECT_EQ(level(out), 0.0);
    EXPECT_EQ(rig->releases()[1], 1);

    // A rig with input routes takes the input monitoring and gives it back.
    engine.midi_in().send_test_event(0x90, 70, 127);
    block();
    EXPECT_FALSE(rig->muted.load());  // a new note unmutes
    EngineTestSeam::fake_device_input(engine, 2);
    // A rig that was sealed beforehand can still be installed.
    inputs->seal();
    engine.set_live_rig(inputs);
    ASSERT_EQ(inputs->taps().size(), 1u);
    const std::uint32_t tap = inputs->taps()[0]->id;
    engine.set_live_rig(inputs);  // installed already: nothing changes
    EXPECT_EQ(inputs->taps()[0]->id, tap);
    // The first release came from muting, the second from the replacement, so no note hangs on the
    // track.
    EXPECT_EQ(rig->releases()[1], 2);  // the old rig's held note went
    EXPECT_FALSE(engine.input_monitoring());
    EXPECT_TRUE(engine.audio_graph().has_connection(tap, 2501));
    engine.set_live_rig(nullptr);
    // Monitoring returns to what it was before the rig took it, which is why the test switched it
    // on at the start.
    EXPECT_TRUE(engine.input_monitoring());
    EXPECT_EQ(engine.audio_graph().find_node(tap), nullptr);
    EXPECT_EQ(rig.use_count(), 1);
}

TEST_F(LiveBlock, AFootSwitchOnAVirtualSourceLearnsItsTriggerAndStartsTheShow) {
    expect_error<std::runtime_error>("Prepare the show first.", [&] { engine.set_live_midi(source, -1, 0); });
    auto player = stereo_show();
    engine.set_live_player(player);
    // 0x80 is the MIDI note-off status, which is neither a note nor a controller to trigger on.
    expect_error<std::invalid_argument>("Choose a MIDI note or switch CC.",
                                        [&] { engine.set_live_midi(source, 0x80, 1); });
    expect_error<std::invalid_argument>("The selected MIDI controller is disconnected.",
                                        [&] { engine.set_live_midi(source + 1000, 0xB0, 64); });
    const std::uint64_t pedal = engine.midi_in().create_test_source("pedal");
    // A status of -1 selects no trigger and makes the pedal's next press teach one.
    engine.set_live_midi(pedal, -1, 0);
    player->command(LivePlayer::CueSong, 1);
    engine.midi_in().send_test_raw(pedal, {0xB0, 64, 127});
    block();
    auto state = player->state();
    EXPECT_EQ(state[9], 0xB0);  // learnt
    EXPECT_EQ(state[10], 64);
    EXPECT_EQ(state[0], -1);  // the teaching press does nothing else
    // The switch is let go before it is pressed again, so the next 127 is a new press and not the
    // teaching one held down.
    engine.midi_in().send_test_raw(pedal, {0xB0, 64, 0});
    engine.midi_in().send_test_raw(pedal, {0xB0, 64, 127});
    block();
    // Song 1 was cued before the teaching press, and it starts with the second press.
    EXPECT_EQ(player->state()[0], 1);

    // Paired, a press only counts a request for the host.
    player->pair_mode(true);
    engine.midi_in().send_test_raw(pedal, {0xB0, 64, 0});
    engine.midi_in().send_test_raw(pedal, {0xB0, 64, 127});
    block();
    EXPECT_EQ(player->pedal_requests.load(), 1u);
}

// A node that holds the device thread inside the graph now and then, as a
// slow plug-in would.
struct StallNode : AudioNode {
    StallNode() {
        id = 950;
        num_inputs = 0;
    }
    void process(AudioBuffer&, size_t) override {
        // 5 ms is longer than a 128-frame block lasts at 44,100 Hz (about 2.9 ms), so each fourth
        // block overruns its time and a hand-over can meet a callback still in progress.
        if (++blocks % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::uint64_t blocks = 0;
};

TEST_F(LiveBlock, HandOversWaitForAStalledDeviceThread) {
    StallNode stall;
    engine.audio_graph().add_node(&stall);
    engine.audio_graph().connect(stall.id, AudioEngine::kMasterId);
    // The plan is brought up to date while no device thread exists yet.
    engine.service_graph_plan_quiesced();
    test::CallbackPace pace;
    pace.frames = 128;
    auto device = std::make_unique<test::CallbackThread>(engine, pace);

    for (int round = 0; round < 6; ++round) {
        auto player = stereo_show();
        std::weak_ptr<LivePlayer> watch = player;
        engine.set_live_player(player);
        auto sync = std::make_shared<StageSync>(44100, 1, 0, -1, -1, false, true, false, false);
        for (int s = 0; s < 2; ++s) sync->add_song(kSongFrames, {0});
        engine.set_stage_sync(sync);
        player->command(LivePlayer::CueSong, round % 2);
        player->command(LivePlayer::Go, 0);
        auto rig = std::make_shared<LiveRig>();
        rig->add_patch({{0, 0, 127, -1}}, {});
        // The limit is generous because it only bounds a hang; the wait ends once the device
        // thread has handled the commands.
        ASSERT_TRUE(live_test::wait_until([&] { return player->playing(); }, 60.0));
        engine.set_live_midi(0, -1, 0);
        player->command(LivePlayer::Cut, 0);
        // The setter below refuses or must not drop a show in mid-play, so the cut has to have
        // reached the device thread first.
        ASSERT_TRUE(live_test::wait_until([&] { return !player->playing(); }, 60.0));
        engine.set_live_rig(rig);
        engine.set_stage_sync(nullptr);
        player.reset();
        engine.set_live_player(nullptr);
        // Expired right after the setter returns, so the setter waited until the stalled block was
        // done with the player and then let go of it.
        EXPECT_TRUE(watch.expired());
        std::weak_ptr<LiveRig> rig_watch = rig;
        rig.reset();
        engine.set_live_rig(nullptr);
        EXPECT_TRUE(rig_watch.expired());
    }
    // The device thread stops before the node leaves the graph, and `stall` lives on this stack
    // frame, so both have to happen before the test returns.
    device.reset();
    engine.audio_graph().remove_node(stall.id);
}

// A host thread adds cues while another installs the rig, each holding what
// its binding holds: every cue lands before the seal (and the audio side finds
// it) or is refused.
TEST_F(LiveBlock, CuesAddedWhileTheRigIsInstalledLandBeforeTheSealOrAreRefused) {
    constexpr int kCues = 2000;
    // Trial n waits for n * 10 accepted cues before installing (0 for the first, 990 for the
    // last), so the seal falls at a different point of the adder's work.
    for (int trial = 0; trial < 100; ++trial) {
        auto rig = std::make_shared<LiveRig>();
        rig->add_patch({}, {});
        std::atomic<int> accepted{0};
        std::vector<int> songs;
        std::thread adder([&] {
            // Descending: a late cue is out of order for the audio side's search.
            for (int song = kCues; song > 0; --song) {
                // The adder holds the rig's mutex while the installing thread holds the engine's,
                // so the two can meet in the middle of an installation.
                std::lock_guard<ControlMutex> hold(rig->control_mutex());
                try {
                    rig->add_cue(song, 0, 0);
                } catch (const std::invalid_argument&) {
                    // The first refusal means the rig is sealed, so later cues would be refused
                    // too and the adder stops.
                    return;
                }
                songs.push_back(song);
                accepted.fetch_add(1, std::memory_order_release);
            }
        });
        while (accepted.load(std::memory_order_acquire) < trial * kCues / 100 / 2) std::this_thread::yield();
        {
            std::lock_guard<ControlMutex> hold(engine.control_mutex());
            engine.set_live_rig(rig);
        }
        adder.join();
        // `songs` is read after the join, so it needs no lock. A cue that was accepted but missing
        // from the sealed order would not give patch 0 here.
        for (int song : songs) ASSERT_EQ(rig->cue_patch(song, 0), 0) << "trial " << trial << ", song " << song;
        engine.set_live_rig(nullptr);
    }
}

// The same for a stage sync's cues against `set_stage_sync`: each accepted
// cue fires when the show passes it.
TEST_F(LiveBlock, SyncCuesAddedWhileTheSyncIsInstalledLandBeforeTheSealOrAreRefused) {
    auto player = stereo_show(1);
    engine.set_live_player(player);
    for (int trial = 0; trial < 8; ++trial) {
        auto sync = std::make_shared<StageSync>(44100, 1, 0, -1, -1, false, false, false, false);
        sync->add_song(kSongFrames, {0});
        std::atomic<int> accepted{0};
        std::vector<int> cues;
        std::thread adder([&] {
            for (int cue = 0; cue < StageSync::kMaxCues; ++cue) {
                try {
                    // Cues lie 40 frames apart from frame 256 on, and the value is the cue's own
                    // number, so an event names the cue that fired.
                    sync->add_cue(0, 256 + cue * 40, cue);
                } catch (const std::invalid_argument&) {
                    return;
                }
                cues.push_back(cue);
                accepted.fetch_add(1, std::memory_order_release);
            }
        });
        while (accepted.load(std::memory_order_acquire) < trial * 60) std::this_thread::yield();
        {
            std::lock_guard<ControlMutex> hold(engine.control_mutex());
            engine.set_stage_sync(sync);
        }
        adder.join();
        player->command(LivePlayer::CueSong, 0);
        player->command(LivePlayer::Go, 0);
        std::vector<int> fired;
        // Runs 4,096 frames past the end of the song, so late cues have had their chance; draining
        // after each block keeps events from piling up.
        for (std::int64_t played = 0; played < kSongFrames + 4096; played += 256) {
            block();
            for (const StageSync::Event& e : sync->drain())
                if (e.kind == 2) fired.push_back(e.value);
        }
        // Stops the show, so the next trial can install its own sync and start from the beginning.
        player->command(LivePlayer::Cut, 0);
        block();
        // Compares order as well as content, so a lost, doubled or swapped cue fails.
        EXPECT_EQ(fired, cues) << "trial " << trial;
        engine.set_stage_sync(nullptr);
    }
    engine.set_live_player(nullptr);
}

}  // namespace
}  // namespace zendri
