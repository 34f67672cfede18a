// The clip warp and clip gate hand-offs: synchronous paths with the stream
// stopped, the callback's block-boundary rule for pre-primed warps, and the
// gates' ramps while playing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/warp_spare.h"

namespace zendri {
namespace {

using test::error_of;

using Anchors = std::vector<std::pair<double, double>>;

class ClipHandoffs : public ::testing::Test {
protected:
    // Runs before the engine member is destroyed, so the engine is torn down with its stream
    // marked stopped again.
    void TearDown() override { EngineTestSeam::fake_running_stream(engine, false); }
    // One second of constant stereo: 96000 interleaved floats are 48000 frames at 48000 Hz, placed
    // at beat 0 for 8 beats. The default track of -1 routes the clip to the master strip, and the
    // empty media key keeps its samples out of the shared cache.
    std::uint32_t clip(int track = -1) {
        return engine.create_audio_file_node(std::vector<float>(96000, 0.25f), 2, 48000, 0.0, 8.0, 0.0, 1.0f, track,
                                             true, "");
    }
    void fake_running_stream() { EngineTestSeam::fake_running_stream(engine, true); }
    AudioEngine engine;
};

TEST_F(ClipHandoffs, WarpIsInstalledClearedOrRefusedWithTheStreamStopped) {
    const std::uint32_t id = clip();
    AudioFileNode& node = *engine.audio_file_node(id);
    // An unknown clip id is refused before anything is published, so the generation count stays at
    // 0.
    EXPECT_FALSE(engine.cmd_set_clip_warp(999, {{0.0, 0.0}, {4.0, 2.0}}, false, 0.0));
    EXPECT_EQ(engine.clip_warp_generation_count(), 0u);

    EXPECT_TRUE(engine.cmd_set_clip_warp(id, {{0.0, 0.0}, {4.0, 2.0}}, false, 0.0));
    EXPECT_EQ(node.warp.anchors(), (Anchors{{0.0, 0.0}, {4.0, 2.0}}));
    EXPECT_EQ(engine.clip_warp_generation_count(), 1u);
    // With no stream there is no callback to wait for: the hand-over is complete, and its flag
    // back at 0, when the command returns.
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load(), 0);

    // A degenerate list still publishes: the clip falls back to its natural rate.
    EXPECT_FALSE(engine.cmd_set_clip_warp(id, {{1.0, 0.5}}, false, 0.0));
    EXPECT_FALSE(node.warp.is_valid());
    EXPECT_EQ(engine.clip_warp_generation_count(), 2u);
    // An empty list is a valid request to clear the warp, so it returns true where the single
    // anchor above returned false. Both count as a publication.
    EXPECT_TRUE(engine.cmd_set_clip_warp(id, {}, false, 0.0));
    EXPECT_EQ(engine.clip_warp_generation_count(), 3u);

    // Setting the flag by hand imitates a warp that no callback has taken yet. The command must
    // throw instead of replacing what is staged.
    EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).store(1);
    EXPECT_EQ(error_of([&] { engine.cmd_set_clip_warp(id, {}, false, 0.0); }),
              "AudioEngine clip-warp publication already pending");
    // Nothing will ever claim the flag set by hand, so the test takes it back itself.
    EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).store(0);
}

TEST_F(ClipHandoffs, PrimedWarpWaitsForItsBlockAndAJumpAppliesItUnprimed) {
    const std::uint32_t id = clip();
    AudioFileNode* node = engine.audio_file_node(id);
    Transport& t = EngineTestSeam::transport(engine);
    t.is_playing = true;
    // Stages a warp by hand as if it had been primed for the block starting at target. The seek
    // and loop counts are those at the time of priming, so a later change to either shows that the
    // transport has jumped. The flag is set last, once the node is fully prepared and staged.
    const auto publish = [&](std::int64_t target) {
        ASSERT_TRUE(node->prepare_warp({{0.0, 0.0}, {4.0, 2.0}}, false, 0.0));
        node->preprimed = true;
        node->preprime_frame = target;
        node->preprime_seek_count = static_cast<std::int64_t>(t.discontinuity.load());
        node->preprime_loop_count = static_cast<std::int64_t>(t.loop_iteration.load());
        EngineTestSeam::stage_clip_warp(engine, node);
        EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).store(1);
    };

    t.position_samples = 1000;
    // The target lies 512 frames past the transport's 1000, so the first call must leave the warp
    // pending and the call at exactly 1512 must take it.
    publish(1512);
    engine.apply_pending_clip_warp_at_block();
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load(), 1)
        << "the primed block has not come yet";
    t.position_samples = 1512;
    engine.apply_pending_clip_warp_at_block();
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load(), 0);
    // Counts only warps that took over with their prime. It stays at 1 for the rest of the test,
    // while the generation count goes up with each warp applied.
    EXPECT_EQ(node->warp_publication_primes_used.load(), 1u);
    EXPECT_EQ(engine.clip_warp_generation_count(), 1u);

    // A seek in between: applied at once, without the prime.
    t.position_samples = 0;
    publish(512);
    // The count recorded by publish is now one behind. Without this step the warp would wait for
    // frame 512, as in the first case.
    t.discontinuity.fetch_add(1);
    engine.apply_pending_clip_warp_at_block();
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load(), 0);
    EXPECT_EQ(node->warp_publication_primes_used.load(), 1u);

    // Past its block (a late callback): applied unprimed too.
    t.position_samples = 2000;
    publish(1512);
    engine.apply_pending_clip_warp_at_block();
    EXPECT_EQ(node->warp_publication_primes_used.load(), 1u);

    // Stopped transport: nothing to wait for.
    t.is_playing = false;
    // Frame 5000 is 3000 frames ahead of the transport, which would mean waiting if it were
    // playing.
    publish(5000);
    engine.apply_pending_clip_warp_at_block();
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load(), 0);
    // Four warps were published and all took over, one with its prime and three without.
    EXPECT_EQ(engine.clip_warp_generation_count(), 4u);
}

TEST_F(ClipHandoffs, PlayingClipGetsItsWarpPrePrimedForABlockAhead) {
    const std::uint32_t id = clip();
    AudioFileNode& node = *engine.audio_file_node(id);
    EngineTestSeam::fake_running_stream(engine, true);
    // At 48000 Hz a block of 256 frames lasts 5.33 ms, the length the prime's lead is measured
    // against.
    EngineTestSeam::set_block_frames(engine, 256);
    Transport& t = EngineTestSeam::transport(engine);
    t.is_playing = true;
    t.position_samples = 4800;
    // The command runs on a thread of its own so that this thread can play the callback's part
    // while the hand-over is under way.
    std::thread control([&] { EXPECT_TRUE(engine.cmd_set_clip_warp(id, {{0.0, 0.0}, {8.0, 3.0}}, true, 0.0)); });
    // The node's prime fields are written by the control thread, so they are read only once the
    // flag shows that the warp is staged.
    while (EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load() != 1)
        std::this_thread::yield();
    // With the first cost estimate (3 ms, under one 5.33 ms block) the prime
    // aims two blocks ahead.
    EXPECT_TRUE(node.preprimed);
    EXPECT_EQ(node.preprime_frame, 4800 + 2 * 256);
    // The measured time has gone into the estimate. A slower prime replaces the initial 3000 and a
    // faster one pulls it down, so it would stay the same only for a prime of exactly 3000
    // microseconds.
    EXPECT_NE(EngineTestSeam::warp_prime_cost_us(engine), 3000.0);
    // The transport still stands at 4800, 512 frames short of the target, so this call must leave
    // the warp pending.
    engine.apply_pending_clip_warp_at_block();
    EXPECT_EQ(EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipWarp).load(), 1);
    t.position_samples = 4800 + 2 * 256;
    engine.apply_pending_clip_warp_at_block();
    control.join();
    EXPECT_EQ(node.warp_publication_primes_used.load(), 1u);
    EXPECT_TRUE(node.warp.is_valid());
    ASSERT_NE(node.spare, nullptr);
    // The clip's spares follow the device stream's own realtime-block flag, so the two must be the
    // same object and not merely equal in value.
    EXPECT_EQ(node.spares_enabled, EngineTestSeam::device_stream(engine).realtime_block_flag());
    EXPECT_EQ(EngineTestSeam::warp_primer_watched(engine), 1u);
}

TEST_F(ClipHandoffs, GatesSetStoppedClipsAtOnceAndRampPlayingOnes) {
    const std::uint32_t a = clip(), b = clip();
    AudioFileNode& na = *engine.audio_file_node(a);
    AudioFileNode& nb = *engine.audio_file_node(b);
    // One unknown id refuses the whole set. Had the valid part been applied, b would have been
    // silenced, since it is not listed.
    EXPECT_FALSE(engine.cmd_publish_audio_clip_gates({a, 4242}));
    EXPECT_EQ(engine.audio_clip_gate_generation_count(), 0u);
    EXPECT_EQ(nb.audible_target, 1.0f);

    // The set names the clips to be heard, and every clip left out is gated off. With nothing
    // playing, b drops straight to 0 with no ramp frames left.
    ASSERT_TRUE(engine.cmd_publish_audio_clip_gates({a}));
    EXPECT_EQ(na.audible_gain, 1.0f);
    EXPECT_EQ(nb.audible_gain, 0.0f);
    EXPECT_EQ(nb.audible_ramp_left, 0);
    EXPECT_EQ(engine.audio_clip_gate_generation_count(), 1u);

    // Playing: the callback claims the publication and starts 64-frame ramps.
    ASSERT_TRUE(engine.cmd_play());
    // Play has to be in effect before the gates are published, or the clips would still count as
    // stopped and be set at once.
    ASSERT_TRUE(engine.flush_command_queue());
    EngineTestSeam::fake_running_stream(engine, true);
    std::thread control([&] { EXPECT_TRUE(engine.cmd_publish_audio_clip_gates({b})); });
    while (EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipGates).load() != 1)
        std::this_thread::yield();
    engine.apply_pending_audio_clip_gates();
    control.join();
    // Claiming the gates only arms the ramps. No audio is rendered here, so a keeps its gain of 1
    // with all 64 frames still to go.
    EXPECT_EQ(na.audible_target, 0.0f);
    EXPECT_EQ(na.audible_gain, 1.0f);
    EXPECT_EQ(na.audible_ramp_left, 64);
    // b rises from 0 to 1 over 64 frames, which is 0.015625 per frame.
    EXPECT_FLOAT_EQ(nb.audible_step, 1.0f / 64.0f);
    EXPECT_EQ(engine.audio_clip_gate_generation_count(), 2u);

    // As with warps, a gate set still waiting for its block makes the next publication throw.
    EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipGates).store(1);
    EXPECT_EQ(error_of([&] { engine.cmd_publish_audio_clip_gates({}); }),
              "AudioEngine audio-clip gate publication already pending");
    EngineTestSeam::hand_over_flag(engine, EngineTestSeam::HandOver::ClipGates).store(0);
}

TEST_F(ClipHandoffs, StreamedClipIsMadeResidentBeforeItIsWarped) {
    // The process id keeps test processes running side by side from sharing the file.
    const auto path =
        std::filesystem::temp_directory_path() / ("zendri_streamed_clip_" + std::to_string(::getpid()) + ".wav");
    SF_INFO sf{};
    sf.samplerate = 48000;
    sf.channels = 2;
    sf.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &sf);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(2 * 4800);
    // The ramp repeats every 97 samples, an odd length, so left and right differ and a shifted or
    // swapped read would show. The file stores floats, which allows the exact comparison further
    // down.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i % 97) / 97.0f;
    sf_writef_float(f, frames.data(), 4800);
    sf_close(f);

    AudioFileInfo info{};
    info.channels = 2;
    info.sample_rate = 48000;
    info.total_frames = 4800;
    info.format = AudioFileFormat::WAV;
    // With an empty media key the path serves as the key, which is why the media is looked up by
    // path below. The node is created directly as streamed, so the short length of 0.1 seconds
    // does not matter.
    const std::uint32_t id =
        engine.create_streamed_audio_file_node(path.string(), info, 0.0, 4.0, 0.0, 1.0f, -1, true, "");
    AudioFileNode& node = *engine.audio_file_node(id);
    ASSERT_NE(node.cursor, nullptr);
    EXPECT_TRUE(engine.cmd_set_clip_warp(id, {{0.0, 0.0}, {4.0, 0.1}}, false, 0.0));
    // Making the clip resident swaps its stream cursor for the whole decoded file.
    EXPECT_EQ(node.cursor, nullptr);
    ASSERT_NE(node.samples, nullptr);
    EXPECT_EQ(*node.samples, frames);
    EXPECT_TRUE(engine.has_audio_media_buffer(path.string()));

    // A second streamed clip of a file that has gone cannot be made resident.
    const std::uint32_t gone =
        engine.create_streamed_audio_file_node(path.string(), info, 0.0, 4.0, 0.0, 1.0f, -1, true, "other");
    std::filesystem::remove(path);
    // With the file deleted and the shared media forgotten, the samples can come from neither the
    // disk nor the cache.
    EngineTestSeam::forget_clip_media(engine);
    const std::uint64_t generation = engine.clip_warp_generation_count();
    EXPECT_FALSE(engine.cmd_set_clip_warp(gone, {{0.0, 0.0}, {4.0, 0.1}}, false, 0.0));
    EXPECT_EQ(engine.clip_warp_generation_count(), generation) << "nothing is published";
    // The refused clip keeps its cursor and so remains a streamed one.
    EXPECT_NE(engine.audio_file_node(gone)->cursor, nullptr);
}

}  // namespace
}  // namespace zendri
