// Clip nodes and latency-test nodes as the engine creates, shares, wires and
// removes them.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/media_pins.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using test::error_of;

// The id a fresh engine gives its first clip. Tests add 1 or 2 to it, so one more clip created
// ahead of these calls would shift every id they expect.
constexpr std::uint32_t kFirstClip = 1048576;

// Interleaved stereo at one constant level: 1000 frames give 2000 floats. Because every sample is
// the same, a test can read any one of them and compare it with the level it asked for.
std::vector<float> dc(std::size_t frames, float value) { return std::vector<float>(frames * 2, value); }

// A clip at beat 0, 8 beats long. With frames at 0 it passes an empty sample payload, so creation
// succeeds only if the engine can find media under the key.
std::uint32_t clip(AudioEngine& e, int track, float value = 0.25f, bool audible = true, const std::string& key = "",
                   std::size_t frames = 48000) {
    return e.create_audio_file_node(frames ? dc(frames, value) : std::vector<float>{}, 2, 48000, 0.0, 8.0, 0.0,
                                    1.0f, track, audible, key);
}

// Sets the strip count and builds the track nodes for the same count. Tests call it again with
// another count to grow or shrink a running setup.
void tracks(AudioEngine& e, std::size_t n) {
    e.set_channel_strip_count(n);
    e.setup_track_nodes(n, std::vector<std::uint8_t>(n, 0), {});
}

// Direction matters: this asks for the edge from s to d and says nothing about one from d to s.
bool edge(AudioEngine& e, std::uint32_t s, std::uint32_t d) { return e.audio_graph().has_connection(s, d); }

TEST(ClipNodes, IdsCountUpAndClipsFeedTheirTrackOrTheMaster) {
    AudioEngine e;
    e.initialize();
    tracks(e, 2);
    EXPECT_EQ(clip(e, 0), kFirstClip);
    EXPECT_EQ(clip(e, 3), kFirstClip + 1);  // only tracks 0 and 1 exist
    EXPECT_EQ(clip(e, -1), kFirstClip + 2);
    // A clip on an existing track feeds node 2500 plus the track index, so track 0 is 2500 here
    // and track 1 is 2501 in the next test.
    EXPECT_TRUE(edge(e, kFirstClip, 2500));
    EXPECT_FALSE(edge(e, kFirstClip, AudioEngine::kMasterId));
    EXPECT_TRUE(edge(e, kFirstClip + 1, AudioEngine::kMasterId));
    EXPECT_TRUE(edge(e, kFirstClip + 2, AudioEngine::kMasterId));
    AudioFileNode* node = e.audio_file_node(kFirstClip + 1);
    ASSERT_NE(node, nullptr);
    // The clip falls back to the master but remembers the track it was made for. That index is
    // what lets a later track setup move it over.
    EXPECT_EQ(node->track_index, 3);
    // Counts frames and not floats: the payload held 96000 floats for these 48000 stereo frames.
    EXPECT_EQ(node->total_frames(), 48000);
    EXPECT_EQ(e.audio_file_node(7), nullptr);

    const auto ids = e.profile_identities();
    const auto found = std::find_if(ids.begin(), ids.end(), [](const auto& i) { return i.node_id == kFirstClip + 2; });
    ASSERT_NE(found, ids.end());
    EXPECT_STREQ(found->kind, "audio_file");
    // The profile index is the clip's distance from the first clip id: kFirstClip + 2 reports 2.
    EXPECT_EQ(found->index, 2);
}

TEST(ClipNodes, TrackSetupMovesClipsOntoTheirTracksAndBack) {
    AudioEngine e;
    e.initialize();
    // Track 1 does not exist yet, so the clip starts on the master and has to be moved by the
    // setup below.
    const std::uint32_t id = clip(e, 1);
    EXPECT_TRUE(edge(e, id, AudioEngine::kMasterId));
    tracks(e, 2);
    EXPECT_TRUE(edge(e, id, 2501));
    EXPECT_FALSE(edge(e, id, AudioEngine::kMasterId)) << "a clip must not play twice";
    tracks(e, 2);  // a rebuild keeps it on its track
    EXPECT_TRUE(edge(e, id, 2501));
    // Shrinking to one track leaves only track 0, so the clip on track 1 loses its input node and
    // needs a new destination.
    tracks(e, 1);
    EXPECT_FALSE(edge(e, id, 2501));
    EXPECT_TRUE(edge(e, id, AudioEngine::kMasterId)) << "a clip whose track went away still plays";
}

TEST(ClipNodes, MediaIsSharedByKeyUntilEveryClipIsGone) {
    AudioEngine e;
    e.initialize();
    const std::uint32_t a = clip(e, -1, 0.25f, true, "take-1");
    const std::uint32_t b = clip(e, -1, 0.0f, true, "take-1", 0);  // empty payload: the key's media
    // The second clip brought no samples, so equal media can only have come from what the first
    // clip stored under the key.
    EXPECT_EQ(e.audio_file_node(a)->samples, e.audio_file_node(b)->samples);
    EXPECT_TRUE(e.has_audio_media_buffer("take-1"));
    EXPECT_FALSE(e.has_audio_media_buffer(""));
    EXPECT_EQ(e.audio_media_buffer_count(), 1u);

    // Removing both clips drops the last users of the media. The buffer goes with them, which is
    // why the same key fails to resolve below.
    e.destroy_all_audio_file_nodes();
    EXPECT_EQ(e.audio_file_node(a), nullptr);
    EXPECT_FALSE(edge(e, a, AudioEngine::kMasterId));
    EXPECT_EQ(e.audio_media_buffer_count(), 0u);
    // Read before the failing call, so the check after it can show that exactly one id was used
    // up.
    const std::uint32_t next = EngineTestSeam::next_node_id(e);
    EXPECT_EQ(error_of([&] { clip(e, -1, 0.0f, true, "take-1", 0); }),
              "create_audio_file_node: media key is not resident and sample payload is empty");
    EXPECT_EQ(EngineTestSeam::next_node_id(e), next + 1) << "the id is spent even when creation fails";

    // A pinned file serves an empty payload.
    const auto path = std::filesystem::temp_directory_path() / ("zendri_clip_pin_" + std::to_string(::getpid()) + ".wav");
    // The file is written as 32-bit float, so the level survives unrounded, and at the engine's
    // 48000 Hz, so 1000 frames in the file stay 1000 frames in the clip.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const std::vector<float> frames = dc(1000, 0.5f);
    // The count is in frames: 1000 here consumes all 2000 floats of the vector.
    sf_writef_float(f, frames.data(), 1000);
    // The file must be closed before it is pinned, since libsndfile completes the header and
    // flushes the data on close.
    sf_close(f);
    e.media_pins().pin(path.string(), "take-1");
    // The same call threw above. The difference is the pin, which ties the key to a file the
    // engine can load.
    const std::uint32_t c = clip(e, -1, 0.0f, true, "take-1", 0);
    // 1000 is the file's length; the earlier media under this key had 48000 frames, so this also
    // shows that the old buffer was not revived.
    EXPECT_EQ(e.audio_file_node(c)->total_frames(), 1000);
    EXPECT_TRUE(e.has_audio_media_buffer("take-1"));
    std::filesystem::remove(path);
}

TEST(ClipNodes, ClipsSoundThroughTheirTrackAndStopWhenRemoved) {
    AudioEngine e;
    e.initialize();
    tracks(e, 1);
    const std::uint32_t loud = clip(e, 0, 0.25f, true);
    const std::uint32_t muted = clip(e, 0, 0.5f, false);
    // Play is only queued here. The flush applies it and the graph plan is serviced before the
    // first block is rendered.
    ASSERT_TRUE(e.cmd_play());
    e.flush_command_queue();
    e.service_graph_plan();
    std::vector<float> out;
    // Each pass overwrites out, so only the eighth block is judged, after 2048 frames. That is
    // past the start and still well inside the clip's 48000 frames.
    for (int i = 0; i < 8; ++i) out = e.render_test_block(256, {}, 0);
    ASSERT_FALSE(out.empty());
    // The second to last float is the first channel of the last stereo frame.
    const float level = out[out.size() - 2];
    // The bounds leave room for gain lost on the way through the strip. The audible clip alone
    // brings 0.25; with the other clip's 0.5 added the sum would be 0.75 before the strip, far
    // above the upper bound.
    EXPECT_GT(level, 0.1f);
    EXPECT_LT(level, 0.3f) << "the silent clip must not be heard";

    e.destroy_audio_file_node(loud);
    e.destroy_audio_file_node(muted);
    e.destroy_audio_file_node(12345);  // unknown ids change nothing
    e.destroy_audio_file_node(AudioEngine::kMasterId);  // nor do ids of other nodes
    EXPECT_NE(e.audio_graph().find_node(AudioEngine::kMasterId), nullptr);
    e.service_graph_plan();
    for (int i = 0; i < 8; ++i) out = e.render_test_block(256, {}, 0);
    // Both clips hold positive samples, so the maximum is enough to reveal either one still
    // sounding.
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    EXPECT_EQ(e.audio_file_node(loud), nullptr);
}

// A song of 16 tracks, each with a 4-beat clip in every 4 beats of a 32-beat
// loop: 128 placements. Crossing the loop's end and seeking are the moments
// every placement changes at once; the device thread must still allocate and
// free nothing, and the clips at the loop's start must sound right after it.
TEST(ClipNodes, ManyPlacementsCrossTheLoopEndAndASeekWithoutHeapCalls) {
    constexpr std::size_t kBlock = 128;
    constexpr double kFramesPerBeat = 24000.0;  // 120 bpm at 48 kHz
    AudioEngine e;
    e.initialize();
    // The engine's block size has to match the frame count handed to device_callback below.
    e.reconfigure_processing(48000.0, int(kBlock));
    tracks(e, 16);
    // Only track 0's first placement carries samples: 96000 frames, which is 4 beats at 24000
    // frames each. The other 127 find them through the shared key, hence a single media buffer.
    for (int track = 0; track < 16; ++track)
        for (int k = 0; k < 8; ++k)
            e.create_audio_file_node(track + k == 0 ? dc(96000, 0.01f) : std::vector<float>{}, 2, 48000, 4.0 * k,
                                     4.0, 0.0, 1.0f, track, true, "riff");
    ASSERT_EQ(e.audio_media_buffer_count(), 1u);
    ASSERT_TRUE(e.cmd_set_loop(0.0, 32.0, true));
    // From 31.9 the loop's end is 0.1 beat away: 2400 frames, or 18.75 blocks of 128, so the wrap
    // falls inside a block and not on its edge.
    ASSERT_TRUE(e.cmd_seek(31.9));
    ASSERT_TRUE(e.cmd_play());
    e.flush_command_queue();
    e.service_graph_plan();

    struct Pass {
        std::size_t allocations = 0, releases = 0;
        // Starts at the largest value so that the first position read always replaces it.
        std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
        float last_level = 0;
    };
    // Blocks on a thread of their own, as a device runs them.
    auto play = [&](int blocks) {
        Pass pass;
        std::thread device([&] {
            std::vector<float> out(kBlock * 2);
            e.device_callback(nullptr, out.data(), kBlock, nullptr, 0);  // first block of the thread
            // Armed after the output buffer exists and one block has run, so allocations made once
            // per thread are not counted against the blocks that follow.
            test::AllocTrap trap;
            for (int b = 0; b < blocks; ++b) {
                e.device_callback(nullptr, out.data(), kBlock, nullptr, 0);
                // After a wrap the lowest position is near the loop's start, whatever the last
                // position is. This read happens under the trap, so it may not touch the heap
                // either.
                pass.lowest = std::min(pass.lowest, e.transport_state().position_samples);
            }
            pass.allocations = trap.count();
            pass.releases = trap.releases();
            pass.last_level = out[out.size() - 2];
        });
        // The thread writes into pass by reference, so it must have ended before pass is read or
        // returned.
        device.join();
        return pass;
    };

    // With the untrapped first block this makes 41 blocks, or 5248 frames: 2400 to the loop's end
    // and 2848 beyond its start.
    const Pass wrap = play(40);  // 0.1 beat to the loop's end, then on from its start
    EXPECT_EQ(wrap.allocations, 0u);
    EXPECT_EQ(wrap.releases, 0u);
    // Before the wrap positions are around 765600, so a value below 24000 can only come from the
    // loop's first beat.
    EXPECT_LT(wrap.lowest, std::int64_t(kFramesPerBeat)) << "the loop did not wrap";
    EXPECT_GT(std::abs(wrap.last_level), 0.0f) << "the clips at the loop's start are silent";

    // No flush follows this seek: the blocks played next have to take it up themselves. Beat 16,
    // where the next clip of each track begins, is 240 frames away and is crossed early in the
    // run.
    ASSERT_TRUE(e.cmd_seek(15.99));
    const Pass seek = play(20);
    EXPECT_EQ(seek.allocations, 0u);
    EXPECT_EQ(seek.releases, 0u);
    // The window is 360000 to 408000 and the target is 383760. A transport that ignored the seek
    // would still be near the loop's start and fail the lower bound.
    EXPECT_GT(seek.lowest, std::int64_t(15 * kFramesPerBeat));
    EXPECT_LT(seek.lowest, std::int64_t(17 * kFramesPerBeat)) << "the seek was not taken";
    EXPECT_GT(std::abs(seek.last_level), 0.0f);
}

TEST(ClipNodes, LatencyTestNodesJoinTheGraphWithoutEdges) {
    AudioEngine e;
    e.initialize();
    EXPECT_EQ(e.create_latency_test_node(900, -5), 900u);
    EXPECT_EQ(e.create_latency_test_node(901, 300), 901u);
    ASSERT_NE(e.latency_test_node(900), nullptr);
    // A negative delay is clamped: -5 became 0.
    EXPECT_EQ(e.latency_test_node(900)->delay_frames(), 0u);
    EXPECT_EQ(e.latency_test_node(901)->latency(), 300);
    EXPECT_EQ(e.audio_graph().find_node(901), e.latency_test_node(901));
    for (const auto& c : e.audio_graph().connections()) EXPECT_TRUE(c.source_id != 901 && c.dest_id != 901);
    EXPECT_EQ(error_of([&] { e.create_latency_test_node(900, 5); }),
              "create_latency_test_node: node id 900 is already in the graph");
    // The master exists but is no latency-test node, so the call must leave it in the graph.
    e.destroy_latency_test_node(AudioEngine::kMasterId);
    EXPECT_NE(e.audio_graph().find_node(AudioEngine::kMasterId), nullptr);
    // An engine-owned id still free (track 0's strip before the tracks exist)
    // is refused: the track set up later keeps its strip.
    EXPECT_EQ(error_of([&] { e.create_latency_test_node(1500, 0); }),
              "create_latency_test_node: node id 1500 belongs to the engine's own nodes");
    EXPECT_EQ(e.latency_test_node(1500), nullptr);
    // Now the track really needs id 1500. Had the refused call left anything under that id, the
    // strip could not take it.
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {});
    ASSERT_NE(e.audio_graph().find_node(1500), nullptr);
    e.destroy_latency_test_node(1500);
    EXPECT_NE(e.audio_graph().find_node(1500), nullptr);
    e.destroy_latency_test_node(901);
    EXPECT_EQ(e.latency_test_node(901), nullptr);
    EXPECT_EQ(e.audio_graph().find_node(901), nullptr);
    // Removing 901 must not disturb its sibling.
    EXPECT_NE(e.latency_test_node(900), nullptr);
}

TEST(ClipNodes, RemovedNodesTheHostHoldsAreKeptUntilTheEngineGoes) {
    AudioEngine e;
    e.initialize();
    const std::uint32_t held = clip(e, -1), plain = clip(e, -1);
    // This flag marks a node whose pointer the host was given. It decides below between keeping
    // the node and freeing it.
    e.audio_file_node(held)->host_held.store(true);
    e.create_latency_test_node(900, 10);
    e.latency_test_node(900)->host_held.store(true);
    // The addresses are taken before removal because lookups return null afterwards. They serve
    // only for comparison.
    const AudioNode* held_clip = e.audio_file_node(held);
    const AudioNode* held_probe = e.latency_test_node(900);
    e.destroy_audio_file_node(held);
    e.destroy_audio_file_node(plain);
    e.destroy_latency_test_node(900);
    EXPECT_EQ(e.audio_file_node(held), nullptr);
    EXPECT_EQ(e.audio_graph().find_node(held), nullptr);
    EXPECT_EQ(EngineTestSeam::retired_node_count(e), 0u);
    // Parked nodes stay in order of removal, so the held clip comes first and the latency-test
    // node second.
    ASSERT_EQ(EngineTestSeam::parked_nodes(e).size(), 2u) << "only the nodes the host was handed are kept";
    EXPECT_EQ(EngineTestSeam::parked_nodes(e)[0].get(), held_clip);
    EXPECT_EQ(EngineTestSeam::parked_nodes(e)[1].get(), held_probe);
}

// A clip removed while the published plan still holds it: the removal left
// the graph dirty (no stream, so nothing sorted it), or the release that
// should have published a plan without it ran out of memory. Until a plan
// without it is out, the plan's readers refuse and the clip is kept alive.
TEST(ClipNodes, AClipThePublishedPlanHoldsOutlivesItsRemovalUntilAPlanWithoutItIsOut) {
    struct Case {
        const char* name;
        bool failed_release;
    };
    for (const Case& c : {Case{"removed with no stream", false}, Case{"release could not publish", true}}) {
        SCOPED_TRACE(c.name);
        AudioEngine e;
        e.initialize();
        const std::uint32_t kept = clip(e, -1), gone = clip(e, -1);
        // Locking and unlocking sorts the graph and publishes a plan that contains both clips, the
        // state each case starts from.
        e.lock_audio_graph(GraphLockReason::ControlExplicit, "test");
        e.unlock_audio_graph();
        AudioGraph& g = e.audio_graph();
        ASSERT_FALSE(g.is_dirty());
        if (c.failed_release) {
            e.lock_audio_graph(GraphLockReason::ControlExplicit, "test");
            e.destroy_audio_file_node(gone);
            // Declared after the removal, so only the unlock runs out of memory: every allocation
            // fails from the first one on. The object dies with this block, and later steps can
            // allocate again.
            test::AllocFailure failing(0, test::AllocFailure::Lasting::FromThenOn);
            e.unlock_audio_graph();
        } else {
            e.destroy_audio_file_node(gone);
        }
        ASSERT_TRUE(g.is_dirty());
        EXPECT_EQ(e.audio_file_node(gone), nullptr);
        EXPECT_EQ(EngineTestSeam::retired_node_count(e), 1u) << "freed while the published plan holds it";
        // The plan still refers to a removed clip, so its readers return nothing instead of
        // walking it.
        EXPECT_TRUE(g.processing_order_ids().empty());
        EXPECT_EQ(g.refresh_chain_weights(), 0u);
        e.flush_command_queue();  // collects what may go: still not the clip
        EXPECT_EQ(EngineTestSeam::retired_node_count(e), 1u);

        // With memory available, this second pass publishes a plan without the clip.
        e.lock_audio_graph(GraphLockReason::ControlExplicit, "test");
        e.unlock_audio_graph();
        ASSERT_FALSE(g.is_dirty());
        // Publishing alone does not free the clip; the flush that follows collects it.
        e.flush_command_queue();
        EXPECT_EQ(EngineTestSeam::retired_node_count(e), 0u);
        const std::vector<std::uint32_t> order = g.processing_order_ids();
        EXPECT_NE(std::find(order.begin(), order.end(), kept), order.end());
        EXPECT_EQ(std::find(order.begin(), order.end(), gone), order.end());
    }
}

TEST(ClipNodes, StreamingIsOffByDefaultAndReportsNothing) {
    AudioEngine e;
    e.initialize();
    AudioFileInfo info{};
    EXPECT_FALSE(e.audio_file_streams("/nonexistent.wav", &info, "k"));
    const AudioStreamStats stats = e.audio_stream_stats();
    EXPECT_EQ(stats.files, 0u);
    EXPECT_EQ(stats.pages_loaded, 0u);
    e.prefill_audio_streams(0, 1.0);  // no reader: nothing to do
}

TEST(ClipNodes, GuardedOperationsAreRejectedDuringAnotherThreadsRender) {
    AudioEngine e;
    e.initialize();
    // The render is begun on another thread and never ended, so it still counts as in progress
    // after the join. This thread is then not its owner, and its guarded calls are refused.
    std::thread owner([&] { EXPECT_TRUE(e.begin_offline_render()); });
    owner.join();
    EXPECT_EQ(error_of([&] { clip(e, -1); }),
              "AudioEngine::create_audio_file_node rejected: offline render in progress (cancel or wait for the "
              "render, then retry)");
    EXPECT_EQ(error_of([&] { e.create_latency_test_node(5, 0); }),
              "AudioEngine::create_latency_test_node rejected: offline render in progress (cancel or wait for the "
              "render, then retry)");
}

}  // namespace
}  // namespace zendri
