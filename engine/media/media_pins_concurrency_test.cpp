/*
 * Runs the media pins and the file-test caches from eight threads at once and checks that the
 * results stay consistent. Worker threads only record results or count mismatches in atomics; most
 * checks follow the joins in run_threads, when nothing else touches the shared state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/media/media_pins.h"
#include "engine/media/media_pins_test_files.h"

namespace zendri {
namespace {

constexpr int kThreads = 8;

template <class Body>
void run_threads(Body body) {
    // Every thread is joined before this returns, so bodies may capture the caller's locals by
    // reference.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

TEST(AudioMediaPinsConcurrency, ThreadsPinningOneKeyAllShareTheFirstInsertion) {
    const std::string path = test::sox_tone("race.wav", 8000, 2, 0.2, "-e signed -b 16");
    AudioMediaPins pins;
    std::vector<AudioMediaPins::Samples> seen(kThreads);
    std::vector<AudioFileInfo> infos(kThreads);
    std::atomic<int> ready{0};
    run_threads([&](int t) {
        // Start together so the decodes overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Several threads may decode, but try_emplace keeps the first entry inserted and the
        // others return its info.
        infos[size_t(t)] = pins.pin(path, "shared");
        seen[size_t(t)] = pins.find("shared");
    });
    const AudioMediaPins::Samples kept = pins.find("shared");
    ASSERT_TRUE(kept);
    EXPECT_EQ(pins.count(), 1u);
    for (int t = 0; t < kThreads; ++t) {
        // This compares pointers, not samples: each thread must have found the one kept buffer.
        EXPECT_EQ(seen[size_t(t)], kept);
        EXPECT_EQ(infos[size_t(t)].total_frames, 1600u);
    }
}

TEST(AudioMediaPinsConcurrency, PinFindAndUnpinFromManyThreads) {
    const std::string path = test::sox_tone("churn.wav", 8000, 1, 0.05, "-e signed -b 16");
    AudioMediaPins pins;
    std::atomic<int> held_frames_wrong{0};
    run_threads([&](int t) {
        for (int i = 0; i < 40; ++i) {
            // Eight threads share five keys, so pins and unpins of one key collide. A find may
            // return null here; a buffer that is found must hold 0.05 s × 8000 = 400 mono samples.
            const std::string key = "k" + std::to_string((t + i) % 5);
            pins.pin(path, key);
            // A buffer once found stays whole whatever other threads unpin.
            if (const AudioMediaPins::Samples s = pins.find(key); s && s->size() != 400) ++held_frames_wrong;
            if (i % 3 == 0) pins.unpin(key);
            if (t == 0 && i % 10 == 9) pins.unpin_all();
            (void)pins.count();
        }
    });
    EXPECT_EQ(held_frames_wrong.load(), 0);
    EXPECT_LE(pins.count(), 5u);
    pins.unpin_all();
    EXPECT_EQ(pins.count(), 0u);
}

TEST(MediaFileTestsConcurrency, CachesGiveOneVerdictToEveryThread) {
    const std::string streams = test::sox_tone("cc_stream.wav", 8000, 1, 0.1, "-e signed -b 16");
    const std::string refused = test::sox_tone("cc_alaw.wav", 8000, 1, 0.1, "-e a-law");
    // Asked once before the threads start, this answer is what they must all repeat, whatever disk
    // the machine has.
    const bool solid = audio_file_on_solid_state(streams);
    std::atomic<int> wrong{0};
    run_threads([&](int) {
        for (int i = 0; i < 50; ++i) {
            AudioFileInfo info;
            if (!audio_file_can_stream_cached(streams, info) || info.total_frames != 800) ++wrong;
            if (audio_file_can_stream_cached(refused, info)) ++wrong;
            if (audio_file_on_solid_state(streams) != solid) ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zendri
