// The clip node's two cross-thread hand-offs: its warp spare with the primer
// thread, and its streamed pages with the reader thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine/media/audio_file_node.h"
#include "engine/media/audio_file_node_test_support.h"
#include "engine/media/audio_stream.h"
#include "engine/media/audio_stream_test_support.h"
#include "engine/media/warp_spare.h"

namespace zendri {
namespace {

using test::ClipRig;
using test::sine_frames;

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The audio thread predicts restarts while stopped and takes the spare the
// primer thread filled when playback reaches the predicted frame.
TEST(AudioFileNodeConcurrency, PrimerFillsTheSpareTheAudioThreadTakes) {
    ClipRig rig;
    AudioFileNode& n = *rig.node;
    n.load(sine_frames(5 * 48000, 2, 500.0, 48000.0), 2, 48000);
    n.set_clip_info(1.0, 4.0, 0.0, 1.0f);
    ASSERT_TRUE(n.prepare_warp({{0.0, 0.0}, {4.0, 2.0}}, true, 2.0));
    n.apply_prepared_warp(false);
    bool spares_on = true;
    n.spares_enabled = &spares_on;
    WarpPrimer primer;
    primer.watch(n.spare);

    std::thread audio([&] {
        for (const int64_t restart : {int64_t(24000), int64_t(40000), int64_t(64000)}) {
            rig.transport.stop();
            // Stopped blocks at the restart position keep asking for its spare.
            const bool ready = wait_until([&] {
                rig.block(restart, 256);
                return n.spare->state.load(std::memory_order_acquire) == 3;
            });
            ASSERT_TRUE(ready);
            rig.transport.play();
            rig.block(restart, 256);
            rig.block(restart + 256, 256);
        }
    });
    audio.join();
    EXPECT_EQ(n.warp_spare_primes_used.load(), 3u);
    EXPECT_EQ(n.warp_inline_primes.load(), 0u);
    EXPECT_GE(primer.primes_run(), 3u);
}

// Playing a streamed clip while the reader loads ahead and retires behind:
// every frame is either the file's own or silence (a miss), never stale.
TEST(AudioFileNodeConcurrency, StreamedPlaybackAgainstTheReaderThread) {
    constexpr int64_t kFrames = 6 * StreamedAudioFile::kPageFrames;
    const std::string path = test::sox_file("clip_node_concurrent.wav", "-r 48000 -c 1 -b 16", kFrames);
    const std::vector<float> decoded = test::whole_decode(path);
    auto cursor = std::make_shared<AudioStreamCursor>(test::open_streamed(path));
    AudioStreamReader reader(0.5);
    reader.add_cursor(cursor);

    ClipRig rig;
    rig.node->load_stream(cursor, &reader, 1, 48000);
    rig.node->set_clip_info(0.0, 16.0, 0.0, 1.0f);
    reader.fill_now();

    const int64_t lead_frames = int64_t(reader.lead_seconds * 48000);
    std::thread audio([&] {
        int64_t awaited = 0;
        for (int64_t pos = 0; pos + 1024 <= kFrames; pos += 1024) {
            const auto out = rig.block(pos, 1024, 1);
            for (size_t i = 0; i < 1024; ++i) {
                const float v = out[i];
                ASSERT_TRUE(v == 0.0f || v == decoded[size_t(pos) + i]) << pos + int64_t(i);
            }
            // When the published window first reaches a page, the reader
            // thread itself must load it: playback goes on only once it has,
            // so the reader provably works beside the blocks, however slowly
            // a loaded machine schedules it.
            const int64_t ahead = std::min(cursor->read_frame.load() + lead_frames, kFrames - 1) /
                                  StreamedAudioFile::kPageFrames;
            if (ahead > awaited) {
                ASSERT_TRUE(wait_until([&] { return cursor->file->page_at(ahead) != nullptr; })) << ahead;
                awaited = ahead;
            }
        }
    });
    audio.join();
    EXPECT_EQ(reader.readers_in_flight.load(), 0);
    EXPECT_GE(reader.pages_loaded.load(), 5);
}

}  // namespace
}  // namespace zendri
