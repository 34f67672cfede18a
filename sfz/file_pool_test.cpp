#include "sfz/file_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "sfz/test_support.h"

namespace zendri::sfz {
namespace {

using namespace zendri::sfz::test;

// Files written by sox (WAV, AIFF), flac and ffmpeg (Ogg Vorbis).
class SfzFilePool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = make_temp_dir("pool");
        const std::string d = dir_.string();
        const std::string cmd = "cd " + d +
                                " && sox -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 440 sine 660 vol 0.5"
                                " && sox a.wav a.aiff && flac -s -f a.wav -o a.flac"
                                " && ffmpeg -loglevel error -y -i a.wav -c:a libvorbis a.ogg"
                                " && sox -n -r 48000 -c 1 -b 16 short.wav synth 0.01 sine 100";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_TRUE(read_sample_info(dir_ / "a.wav", wav_info_));
        wav_.resize(size_t(wav_info_.frames) * 2);
        ASSERT_TRUE(read_sample_frames(dir_ / "a.wav", wav_info_, false, 0, wav_info_.frames, wav_.data()));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static const float* stream(FilePool& pool, SampleFile* f) {
        pool.voice_started(f);
        EXPECT_EQ(pool.full_data(f), nullptr);  // first call queues the stream
        pool.wait_for_background_loading();
        const float* full = pool.full_data(f);
        EXPECT_EQ(f->available.load(), f->info.frames);
        return full;
    }

    static inline std::filesystem::path dir_;
    static inline SampleInfo wav_info_;
    static inline std::vector<float> wav_;
};

TEST_F(SfzFilePool, FormatsPreloadAndStreamTheSameAudio) {
    struct Case {
        const char* name;
        double tolerance;
    };
    for (auto [name, tolerance] : {Case{"a.wav", 0.0}, Case{"a.aiff", 0.0}, Case{"a.flac", 0.0}, Case{"a.ogg", 0.05}}) {
        FilePool pool;
        SampleFile* f = pool.preload(dir_ / name, name, false, 1000);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->info.frames, 48000) << name;
        EXPECT_EQ(f->info.channels, 2) << name;
        EXPECT_EQ(f->info.sample_rate, 48000.0) << name;
        EXPECT_EQ(f->preload_frames, 9192) << name;  // preload size + furthest offset
        const float* full = stream(pool, f);
        ASSERT_NE(full, nullptr) << name;
        double worst = 0;
        for (size_t i = 0; i < wav_.size(); ++i) worst = std::max(worst, double(std::fabs(full[i] - wav_[i])));
        EXPECT_LE(worst, tolerance) << name;
        for (size_t i = 0; i < size_t(f->preload_frames) * 2; ++i) ASSERT_EQ(f->preload[i], full[i]) << name;
        pool.voice_ended(f);
    }
}

TEST_F(SfzFilePool, PreloadSizesReverseAndMissingFiles) {
    FilePool pool;
    EXPECT_EQ(pool.preload(dir_ / "nope.wav", "nope.wav", false, 0), nullptr);
    EXPECT_EQ(pool.preload(dir_, "folder", false, 0), nullptr);
    SampleFile* shorter = pool.preload(dir_ / "short.wav", "short.wav", false, 0);
    ASSERT_NE(shorter, nullptr);
    EXPECT_EQ(shorter->preload_frames, 480);
    EXPECT_FALSE(shorter->needs_streaming());
    SampleFile* rev = pool.preload(dir_ / "a.wav", "a.wav", true, 0);
    ASSERT_NE(rev, nullptr);
    EXPECT_EQ(rev->preload_frames, 8192);
    for (int64_t j : {int64_t(0), int64_t(5000)})
        EXPECT_EQ(rev->preload[size_t(j) * 2 + 1], wav_[size_t(47999 - j) * 2 + 1]);
    // A larger offset extends the preload; a new preload size re-reads it.
    EXPECT_EQ(pool.preload(dir_ / "a.wav", "a.wav", true, 20000), rev);
    EXPECT_EQ(rev->preload_frames, 28192);
    pool.set_preload_size(100);
    EXPECT_EQ(rev->preload_frames, 20100);
    EXPECT_EQ(rev->preload[20099 * 2], wav_[(47999 - 20099) * 2]);
    // Reversed streaming delivers the whole file in play order.
    const float* full = stream(pool, rev);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full[0], wav_[47999 * 2]);
    EXPECT_EQ(full[47999 * 2 + 1], wav_[1]);
    pool.voice_ended(rev);
}

TEST_F(SfzFilePool, UnusedStreamsAreCollectedAndStreamAgain) {
    FilePool pool;
    SampleFile* f = pool.preload(dir_ / "a.flac", "a.flac", false, 0);
    ASSERT_NE(stream(pool, f), nullptr);
    pool.collect_garbage(0);  // a reader holds it
    EXPECT_EQ(f->status.load(), int(StreamStatus::Done));
    pool.voice_ended(f);
    pool.collect_garbage(int64_t(60) * 1'000'000'000);  // not idle long enough
    EXPECT_EQ(f->status.load(), int(StreamStatus::Done));
    pool.collect_garbage(0);
    EXPECT_EQ(f->status.load(), int(StreamStatus::Preloaded));
    EXPECT_EQ(f->full.load(), nullptr);
    EXPECT_NE(stream(pool, f), nullptr);
    pool.voice_ended(f);
}

// Voices start, read and end on one thread while the collector runs on
// another: a voice never reads a collected buffer.
TEST_F(SfzFilePool, CollectorNeverFreesABufferInUse) {
    FilePool pool;
    SampleFile* f = pool.preload(dir_ / "a.wav", "a.wav", false, 0);
    std::atomic<bool> stop{false};
    std::thread collector([&] {
        while (!stop.load()) pool.collect_garbage(0);
    });
    double checksum_error = 0;
    int streamed = 0;
    for (int round = 0; round < 2000; ++round) {
        pool.voice_started(f);
        const float* full = pool.full_data(f);
        // Once a reader holds the file, a requested stream arrives and stays.
        // (A collection in progress when the voice started may first have to
        // finish, hence the retries.)
        for (int tries = 0; !full && round % 10 == 0 && tries < 10000; ++tries) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            pool.wait_for_background_loading();
            full = pool.full_data(f);
        }
        if (round % 10 == 0) {
            EXPECT_NE(full, nullptr) << "status " << f->status.load() << " round " << round;
            if (!full) break;
        }
        if (full) {
            const int64_t avail = f->available.load(std::memory_order_acquire);
            for (int64_t i = 0; i < avail; i += 997) checksum_error += std::fabs(full[i * 2] - wav_[size_t(i) * 2]);
            ++streamed;
        }
        pool.voice_ended(f);
    }
    stop.store(true);
    collector.join();
    EXPECT_EQ(checksum_error, 0.0);
    EXPECT_GT(streamed, 0);
}

}  // namespace
}  // namespace zendri::sfz
