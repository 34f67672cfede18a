#include "sfz/file_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "sfz/test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri::sfz {
namespace {

using namespace zendri::sfz::test;

std::atomic<int64_t> g_fake_ns{0};
int64_t fake_now() { return g_fake_ns.load(); }
constexpr int64_t kSecond = 1'000'000'000;

// Waits (briefly) until the garbage thread has handed collected buffers over.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Files written by sox (WAV, AIFF), flac and ffmpeg (Ogg Vorbis); the
// reference is the WAV's 16-bit samples decoded by Python's wave module.
class SfzFilePool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once per build: every case runs in a process of its own.
        const std::string out = python_fixture(dir_, R"(
import subprocess
subprocess.run('sox -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 440 sine 660 vol 0.5'
               ' && sox a.wav a.aiff && flac -s -f a.wav -o a.flac'
               ' && ffmpeg -loglevel error -y -i a.wav -c:a libvorbis a.ogg'
               ' && sox -n -r 48000 -c 1 -b 16 short.wav synth 0.01 sine 100', shell=True, cwd=DIR, check=True)
w = wave.open(DIR + '/a.wav')
(np.frombuffer(w.readframes(w.getnframes()), '<i2') / 32768.0).astype('<f4').tofile(DIR + '/a.f32')
print('ok')
)");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
        std::ifstream in(dir_ / "a.f32", std::ios::binary);
        wav_.resize(48000 * 2);
        in.read(reinterpret_cast<char*>(wav_.data()), std::streamsize(wav_.size() * 4));
        ASSERT_EQ(in.gcount(), std::streamsize(wav_.size() * 4));
    }

    void SetUp() override { pool_.set_root_directory(dir_); }

    // Preloads a file and returns its data.
    FileData* preload(const FileId& id, int64_t max_offset = 0) {
        if (!pool_.preload_file(id, max_offset)) return nullptr;
        return pool_.find(id);
    }

    // Starts a voice on the file and lets its stream complete.
    FileDataHandle stream(const FileId& id) {
        FileDataHandle h = pool_.acquire_for_voice(id);
        pool_.wait_for_background_loading();
        return h;
    }

    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
    static inline std::vector<float> wav_;
    FilePool pool_;
};

TEST_F(SfzFilePool, FormatsPreloadAndStreamTheWholeFileExactly) {
    struct Case {
        const char* name;
        double tolerance;
    };
    for (auto [name, tolerance] : {Case{"a.wav", 0.0}, Case{"a.aiff", 0.0}, Case{"a.flac", 0.0}, Case{"a.ogg", 0.05}}) {
        const FileId id(name, false);
        FileData* f = preload(id, 1000);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->information.frames, 48000) << name;
        EXPECT_EQ(f->information.channels, 2) << name;
        EXPECT_EQ(f->information.sample_rate, 48000.0) << name;
        EXPECT_EQ(f->preloaded_frames(), 9192) << name;  // preload size + furthest offset
        EXPECT_EQ(f->status.load(), int(FileStatus::Preloaded));
        FileDataHandle h = stream(id);
        ASSERT_TRUE(h) << name;
        EXPECT_EQ(f->status.load(), int(FileStatus::Done)) << name;
        ASSERT_EQ(f->available_frames(), 48000) << name;
        const float* full = f->full_buffer.load()->samples.get();
        double worst = 0;
        for (size_t i = 0; i < wav_.size(); ++i) worst = std::max(worst, double(std::fabs(full[i] - wav_[i])));
        EXPECT_LE(worst, tolerance) << name;
        for (size_t i = 0; i < size_t(f->preloaded_frames()) * 2; ++i)
            ASSERT_EQ(f->preloaded_samples()[i], full[i]) << name;
        // The whole-file load reads the same frames.
        FileDataHandle whole = pool_.load_whole_file(id);
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->preloaded_frames(), 48000);
        EXPECT_EQ(std::memcmp(whole->preloaded_samples(), full, 48000 * 2 * 4), 0) << name;
        // Voices now play the whole-file data, with nothing to stream.
        FileDataHandle voice = pool_.acquire_for_voice(id);
        EXPECT_EQ(voice.get(), whole.get()) << name;
        EXPECT_EQ(whole->readers.load(), 2) << name;
    }
}

TEST_F(SfzFilePool, PreloadSizesReverseRamLoadingAndMissingFiles) {
    EXPECT_FALSE(pool_.preload_file(FileId("nope.wav", false), 0));
    EXPECT_FALSE(pool_.preload_file(FileId(".", false), 0));
    EXPECT_FALSE(pool_.load_whole_file(FileId("nope.wav", false)));
    FileData* shorter = preload(FileId("short.wav", false));
    ASSERT_NE(shorter, nullptr);
    EXPECT_EQ(shorter->preloaded_frames(), 480);
    FileData* rev = preload(FileId("a.wav", true));
    ASSERT_NE(rev, nullptr);
    EXPECT_NE(rev, pool_.find(FileId("a.wav", false)));
    EXPECT_EQ(rev->preloaded_frames(), 8192);
    for (int64_t j : {int64_t(0), int64_t(5000)})
        EXPECT_EQ(rev->preloaded_samples()[j * 2 + 1], wav_[size_t(47999 - j) * 2 + 1]);
    // A larger offset extends the preload, a smaller one keeps it; a new
    // preload size re-reads it.
    EXPECT_EQ(preload(FileId("a.wav", true), 20000), rev);
    EXPECT_EQ(rev->preloaded_frames(), 28192);
    EXPECT_EQ(preload(FileId("a.wav", true), 10), rev);
    EXPECT_EQ(rev->preloaded_frames(), 28192);
    EXPECT_EQ(rev->preload_calls, 3);
    pool_.set_preload_size(100);
    EXPECT_EQ(rev->preloaded_frames(), 20100);
    EXPECT_EQ(rev->preloaded_samples()[20099 * 2], wav_[(47999 - 20099) * 2]);
    // RAM loading on and off, twice, ends at preload size + offset again; a
    // voice plays the whole preload with nothing streamed.
    for (int round = 0; round < 2; ++round) {
        pool_.set_ram_loading(true);
        EXPECT_EQ(rev->preloaded_frames(), 48000);
        EXPECT_EQ(shorter->preloaded_frames(), 480);
        pool_.set_ram_loading(false);
        EXPECT_EQ(rev->preloaded_frames(), 20100);
    }
    pool_.set_ram_loading(true);
    EXPECT_TRUE(stream(FileId("a.wav", true)));
    EXPECT_EQ(rev->status.load(), int(FileStatus::Preloaded));
    pool_.set_ram_loading(false);
    // Reversed streaming delivers the whole file in play order.
    FileDataHandle h = stream(FileId("a.wav", true));
    ASSERT_EQ(rev->available_frames(), 48000);
    const float* full = rev->full_buffer.load()->samples.get();
    EXPECT_EQ(full[0], wav_[47999 * 2]);
    EXPECT_EQ(full[47999 * 2 + 1], wav_[1]);
    // Every file here was asked for: nothing is dropped, nothing said.
    testing::internal::CaptureStderr();
    pool_.drop_unreferenced_data();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pool_.find(FileId("short.wav", false)), shorter);
}

TEST_F(SfzFilePool, UnknownFilesAndAFullLoadQueueAreRefused) {
    const FileId id("a.flac", false);
    FileData* f = preload(id);
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pool_.acquire_for_voice(FileId("other.wav", false)));
    std::vector<FileDataHandle> voices;
    {
        auto hold = pool_.hold_dispatch_for_test();
        for (size_t i = 0; i < FilePool::kQueueCapacity; ++i) voices.push_back(pool_.acquire_for_voice(id));
        for (const auto& v : voices) EXPECT_TRUE(v);
        EXPECT_FALSE(pool_.acquire_for_voice(id));
        EXPECT_EQ(f->readers.load(), 256);
    }
    pool_.wait_for_background_loading();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sfizz] File not found in the preloaded files: other.wav\n"
              "[sfizz] Could not enqueue the file to load for a.flac (queue capacity 256)\n");
    // The queued loads streamed the file once; the rest found it done.
    EXPECT_EQ(f->status.load(), int(FileStatus::Done));
    EXPECT_EQ(f->available_frames(), 48000);
    voices.clear();
    EXPECT_EQ(f->readers.load(), 0);
}

TEST_F(SfzFilePool, UnusedStreamsAreCollectedAfterFiveIdleSecondsAndComeBackFromTheCache) {
    pool_.set_clock(&fake_now);
    g_fake_ns = 1000 * kSecond;
    const FileId id("a.wav", false);
    FileData* f = preload(id);
    ASSERT_NE(f, nullptr);
    FileDataHandle voice = stream(id);
    ASSERT_EQ(f->status.load(), int(FileStatus::Done));
    g_fake_ns += 100 * kSecond;
    pool_.collect_garbage();  // a voice still reads it
    EXPECT_EQ(f->status.load(), int(FileStatus::Done));
    voice.reset();
    EXPECT_EQ(f->last_reader_left.load(), g_fake_ns.load());
    g_fake_ns += 5 * kSecond - 1;
    pool_.collect_garbage();
    EXPECT_EQ(f->status.load(), int(FileStatus::Done));
    const auto cache_before = StreamBufferCache::instance().stats();
    g_fake_ns += 1;
    // A collection that finds the garbage thread freeing the last one's
    // buffers leaves the files for the next: asked again until one ran.
    ASSERT_TRUE(eventually([&] {
        pool_.collect_garbage();
        return f->status.load() != int(FileStatus::Done);
    }));
    EXPECT_EQ(f->status.load(), int(FileStatus::Preloaded));
    EXPECT_EQ(f->full_buffer.load(), nullptr);
    EXPECT_EQ(f->available_frames(), 0);
    ASSERT_TRUE(eventually([&] { return StreamBufferCache::instance().stats().releases > cache_before.releases; }));
    // Streaming it again takes the idle buffer instead of reading the file.
    voice = stream(id);
    EXPECT_EQ(f->available_frames(), 48000);
    if (StreamBufferCache::instance().mode() == 1) {
        EXPECT_EQ(StreamBufferCache::instance().stats().hits, cache_before.hits + 1);
    }
    EXPECT_EQ(f->full_buffer.load()->samples[777], wav_[777]);
}

// The render thread's part (starting and ending voices, a refused start and
// a collection that moves a buffer) allocates nothing.
TEST_F(SfzFilePool, RenderThreadCallsDoNotAllocate) {
    pool_.set_clock(&fake_now);
    g_fake_ns = 1000 * kSecond;
    const FileId id("a.wav", false), other("short.wav", false);
    ASSERT_TRUE(preload(id) && preload(other));
    stream(id).reset();
    g_fake_ns += 10 * kSecond;
    std::vector<FileDataHandle> voices;
    voices.reserve(FilePool::kQueueCapacity + 2);
    testing::internal::CaptureStderr();
    {
        auto hold = pool_.hold_dispatch_for_test();
        zendri::test::AllocTrap trap(zendri::test::AllocTrap::Scope::ThisThread);
        pool_.collect_garbage();
        EXPECT_EQ(pool_.find(id)->status.load(), int(FileStatus::Preloaded));
        for (size_t i = 0; i < FilePool::kQueueCapacity + 1; ++i)
            voices.push_back(pool_.acquire_for_voice(i % 2 ? id : other));
        EXPECT_FALSE(voices.back());
        voices.clear();
        EXPECT_EQ(trap.count(), 0u);
    }
    pool_.wait_for_background_loading();
    testing::internal::GetCapturedStderr();
}

// Two samplers' render threads start and end voices on the same file and
// collect all the time, while the shared loaders, dispatch and garbage
// threads work: a voice never reads a collected or foreign buffer.
TEST_F(SfzFilePool, ConcurrentVoicesLoadsAndCollectionsKeepDataIntact) {
    const FileId id("a.wav", false);
    FilePool other;
    other.set_root_directory(dir_);
    auto run = [&](FilePool& pool, int rounds, double& error, int& streamed) {
        ASSERT_TRUE(pool.preload_file(id, 0));
        const FileData* f = pool.find(id);
        for (int round = 0; round < rounds; ++round) {
            FileDataHandle h = pool.acquire_for_voice(id);
            if (round % 50 == 0) pool.wait_for_background_loading();
            if (const StreamBuffer* b = h ? f->full_buffer.load(std::memory_order_acquire) : nullptr) {
                const int64_t avail = b->available.load(std::memory_order_acquire);
                for (int64_t i = 0; i < avail; i += 997) error += std::fabs(b->samples[size_t(i) * 2] - wav_[size_t(i) * 2]);
                streamed += avail > 0;
            }
            h.reset();
            pool.collect_garbage();
        }
    };
    // The real clock: collections only happen 5 s after the last reader, so
    // make every reader look long gone.
    g_fake_ns = 0;
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            g_fake_ns += 10 * kSecond;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    pool_.set_clock(&fake_now);
    other.set_clock(&fake_now);
    double error_a = 0, error_b = 0;
    int streamed_a = 0, streamed_b = 0;
    std::thread b([&] { run(other, 400, error_b, streamed_b); });
    run(pool_, 400, error_a, streamed_a);
    b.join();
    stop = true;
    ticker.join();
    EXPECT_EQ(error_a + error_b, 0.0);
    EXPECT_GT(streamed_a, 0);
    EXPECT_GT(streamed_b, 0);
}

// The sampler collects streamed files on its render and skip calls, at most
// once per 6 s.
TEST_F(SfzFilePool, SamplerCollectsEverySixSeconds) {
    write_text(dir_ / "one.sfz", "<region> sample=a.wav\n");
    sfizz_synth_t* s = sfizz_create_synth();
    FilePool& pool = synth_of(s)->pool();
    g_fake_ns = FilePool::steady_now_ns() + 1000 * kSecond;
    pool.set_clock(&fake_now);
    sfizz_skip_block(s, 256);  // due long ago: the period starts now
    ASSERT_TRUE(sfizz_load_file(s, (dir_ / "one.sfz").c_str()));
    sfizz_set_preload_size(s, 1024);
    sfizz_send_note_on(s, 0, 60, 127);
    render(s, 512);
    sfizz_all_sound_off(s);
    const FileData* f = synth_of(s)->region(0).file;
    ASSERT_EQ(f->status.load(), int(FileStatus::Done));
    g_fake_ns += int64_t(5999) * 1'000'000;  // idle long enough, but not yet time to collect
    sfizz_skip_block(s, 256);
    EXPECT_EQ(f->status.load(), int(FileStatus::Done));
    g_fake_ns += 1'000'000;
    sfizz_skip_block(s, 256);
    EXPECT_EQ(f->status.load(), int(FileStatus::Preloaded));
    sfizz_free(s);
}

}  // namespace
}  // namespace zendri::sfz
