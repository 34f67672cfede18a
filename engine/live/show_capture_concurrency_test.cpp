// The capture's writer and checkpoint threads and the return's reader thread
// against a callback thread and a control thread, as in a show.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/live/live_test_support.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

// Two threads stop the same capture at once: both return, once its threads
// were joined. Run in a child with a time limit, since the fault was a hang.
TEST(ShowCaptureConcurrency, TwoThreadsStoppingAtOnceBothReturn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    live_test::TempDir dir;
    const auto rounds = [&] {
        ::alarm(60);
        for (int round = 0; round < 20; ++round) {
            const std::string folder = dir.file(std::to_string(round));
            std::filesystem::create_directory(folder);
            ShowCapture capture(folder, 48000, std::vector<int>{0, 1}, 48000, 0);
            std::vector<float> block(512 * 2, 0.25f);
            capture.host_input(block.data(), 512, 2, false);
            std::barrier meet(2);
            auto stop = [&] {
                meet.arrive_and_wait();
                capture.stop();
            };
            std::thread a(stop), b(stop);
            a.join();
            b.join();
            if (capture.state()[1] != 512) std::_Exit(2);  // both stops waited for the drain
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(rounds(), ::testing::ExitedWithCode(0), "");
}

TEST(ShowCaptureConcurrency, CallbackWriterCheckpointAndReturnRunTogether) {
    live_test::TempDir dir;
    constexpr std::size_t kBlock = 256;
    constexpr std::size_t kBlocks = 600;
    auto capture = std::make_unique<ShowCapture>(dir.path(), 48000, std::vector<int>{0, 1}, 20000, 0);
    std::atomic<bool> ending{false}, done{false};
    std::atomic<std::size_t> handed{0};
    {
        test::ScopedThreads threads;
        threads.start([&] {
            std::vector<float> block(kBlock * 2);
            const auto hand = [&](std::size_t b, bool lost) {
                std::fill(block.begin(), block.end(), static_cast<float>(b));
                capture->input(lost ? nullptr : block.data(), kBlock, 2, b % 13 == 0);
                handed.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            };
            for (std::size_t b = 0; b < kBlocks; ++b) hand(b, b % 50 == 7);
            // Frames lost at the very end are counted but never stored. The
            // stream goes on, as a device's does, until a block reaches the
            // ring again; every loss before it is then stored as silence.
            ending.store(true);
            for (std::size_t b = kBlocks;; ++b) {
                const std::int64_t lost = capture->state()[5];
                hand(b, false);
                if (capture->state()[5] == lost) break;
            }
            done.store(true);
        });
        std::int64_t last_durable = 0;
        while (!done.load() && !threads.stopping()) {
            const auto s = capture->state();
            EXPECT_GE(s[1], last_durable);  // durable frames never go back
            last_durable = s[1];
            capture->held.store(!ending.load() && (s[0] / 10000) % 2 == 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    capture->stop();
    const auto s = capture->state();
    EXPECT_EQ(s[0], static_cast<std::int64_t>(kBlock * handed.load()));
    EXPECT_EQ(s[2], 0);
    // Lost stretches are stored as silence, so the stored timeline keeps real time.
    EXPECT_GT(s[5], 0);
    ASSERT_EQ(s[1], s[0]) << "lost " << s[5] << ", parts " << s[3];
    const int parts = static_cast<int>(s[3]);
    capture.reset();

    std::vector<std::string> paths;
    std::vector<long long> frames;
    for (int p = 1; p <= parts; ++p) {
        char name[32];
        std::snprintf(name, sizeof name, "audio-%06d.wav", p);
        paths.push_back(dir.file(name));
        frames.push_back(p < parts ? 20000 : s[1] - 20000LL * (parts - 1));
    }
    ShowReturn ret(paths, frames, {1, 0}, 48000);
    {
        // The device takes a block per block's length, as a sound card does:
        // a ring that runs dry is a failed return (the reader stops at the
        // end of its file), so a device far faster than real time would
        // test only how promptly a loaded machine schedules the reader.
        test::ScopedThreads threads;
        threads.start([&](const test::ScopedThreads& t) {
            std::vector<float> out(2 * kBlock);
            while (!ret.eof() && !t.stopping()) {
                ret.output(out.data(), kBlock, 2);
                std::this_thread::sleep_for(std::chrono::microseconds(kBlock * 1000000 / 48000));
            }
        });
        threads.join();
    }
    EXPECT_EQ(static_cast<std::int64_t>(ret.played_frames.load()), s[1]) << "error " << ret.error.load();
}

// Two producers at once (the device callback and a host feed, say): the ring
// keeps one. Every block either lands whole, in one piece, or is refused and
// counted lost; none is torn or mixed with another.
TEST(ShowCaptureConcurrency, ASecondProducerIsRefusedNotInterleaved) {
    live_test::TempDir dir;
    constexpr std::size_t kBlock = 64;
    constexpr int kBlocks = 4000;
    auto capture = std::make_unique<ShowCapture>(dir.path(), 48000, std::vector<int>{0}, 1 << 22, 0);
    std::atomic<int> accepted{0}, refused{0};
    std::atomic<bool> go{false};
    const auto produce = [&](int producer) {
        std::vector<float> block(kBlock);
        while (!go.load()) std::this_thread::yield();
        for (int b = 0; b < kBlocks; ++b) {
            // Frame i of block b of this producer: unique, exact in float.
            const float base = static_cast<float>((producer * kBlocks + b) * 128);
            for (std::size_t i = 0; i < kBlock; ++i) block[i] = base + static_cast<float>(i) + 1.0f;
            (capture->input(block.data(), kBlock, 1, false) ? accepted : refused).fetch_add(1);
        }
    };
    std::thread a(produce, 0), b(produce, 1);
    go.store(true);
    a.join();
    b.join();
    capture->stop();
    const auto s = capture->state();
    EXPECT_EQ(s[2], 0);
    EXPECT_EQ(accepted.load() + refused.load(), 2 * kBlocks);
    EXPECT_EQ(s[0], static_cast<std::int64_t>(accepted.load()) * static_cast<std::int64_t>(kBlock));
    // Refused blocks count as lost, beside those the ring had no room for.
    EXPECT_GE(s[5], static_cast<std::int64_t>(refused.load()) * static_cast<std::int64_t>(kBlock));
    const std::vector<float> raw = live_test::read_floats(dir.file("audio-000001.wav"));
    ASSERT_EQ(raw.size(), 11 + static_cast<std::size_t>(s[1]));  // 44-byte header, then the frames
    ASSERT_EQ(s[1] % static_cast<std::int64_t>(kBlock), 0);
    int whole = 0;
    for (std::size_t at = 11; at < raw.size(); at += kBlock) {
        if (raw[at] == 0.0f) {  // a stretch lost for want of ring room: silence
            for (std::size_t i = 0; i < kBlock; ++i) ASSERT_EQ(raw[at + i], 0.0f) << at;
            continue;
        }
        for (std::size_t i = 0; i < kBlock; ++i) ASSERT_EQ(raw[at + i], raw[at] + static_cast<float>(i)) << at;
        ++whole;
    }
    EXPECT_GT(whole, 0);
}

// The sync's event ring, cue flags and host-set atomics between the render
// and the control thread: every event is drained once or counted dropped.
TEST(StageSyncConcurrency, RenderAndControlShareEventsAndCues) {
    StageSync sync(48000, 1, 0, -1, -1, false, true, true, true);
    sync.add_song(48000 * 20, [] {
        std::vector<std::int64_t> grid;
        for (std::int64_t t = 0; t < 48000 * 20; t += 1000) grid.push_back(t);
        return grid;
    }());
    for (int cue = 0; cue < 64; ++cue) sync.add_cue(0, 10000LL * cue + 5, cue);
    sync.seal();
    std::atomic<bool> done{false};
    std::thread render([&] {
        for (std::int64_t at = 0; at < 48000 * 20; at += 256) {
            const StageSync::Locate l = sync.begin(256, nullptr, 0, 0, at);
            if (l.song == StageSync::kStop) sync.stop(0);
            sync.span(0, at, nullptr, 256, 0, 0, false);
            if (at % 25600 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done.store(true);
    });
    std::uint64_t drained = 0;
    int round = 0;
    while (!done.load()) {
        drained += sync.drain().size();
        sync.authority.store(round % 2 == 0);
        sync.rearm(round % 64);
        sync.follow_spent(sync.spent());
        (void)sync.position.load();
        ++round;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    render.join();
    drained += sync.drain().size();
    // Start, 960 clocks, 25 fps quarter frames for 20 s (2000), one full frame, and the cues that fired.
    EXPECT_GE(drained + sync.drops.load(), 1u + 960u + 2000u + 1u);
}

}  // namespace
}  // namespace zendri
