/*
 * Checks how preloaded sample data and stream buffers are shared: which requests count as equal,
 * how long a shared object lives, and what the counters say afterwards. The tests read the same
 * two generated WAV files. Where counters are expected as absolute numbers, the test builds its
 * own registry or cache; the test with two FilePool objects goes through the process-wide
 * instances and mostly compares against earlier readings. References are moved or reset with care,
 * because whether somebody still holds a pointer decides what the registry and the cache do next.
 */
#include "sfz/shared_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "sfz/file_pool.h"
#include "sfz/test_support.h"

namespace zendri::sfz {
namespace {

using namespace zendri::sfz::test;

class SfzSharedCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Needs the sox program. a.wav is stereo with 48000 frames (1 s at 48 kHz), b.wav is mono
        // with 24000 frames (0.5 s); the later tests use these frame counts in their keys.
        const std::string cmd = "cd " + dir_.string() +
                                " && sox -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 440 sine 660 vol 0.5"
                                " && sox -n -r 48000 -c 1 -b 16 b.wav synth 0.5 sine 100";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string path(const char* n) { return (dir_ / n).string(); }
    // Must stay above dir_, which is initialised from its path.
    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
};

// Takes the place of decoding a file and counts how often it is called. n counts samples, not
// frames, so 100 stereo frames ask for 200.
std::shared_ptr<const PreloadData> fake_read(size_t n, int* reads) {
    ++*reads;
    return std::make_shared<PreloadData>(n, 0.5f);
}

TEST_F(SfzSharedCache, ModesFromTheEnvironmentWords) {
    struct Case {
        const char* value;
        int preload, stream;
    } cases[] = {{nullptr, 2, 1}, {"", 2, 1},     {"0", 0, 0},      {"off", 0, 0},  {"no", 0, 0},
                 {"false", 0, 0}, {"observe", 1, 1}, {"measure", 1, 1}, {"on", 2, 1}, {"yes", 2, 1},
                 {"1", 2, 1},     {"maybe", 2, 1}};
    for (const auto& c : cases) {
        // Captures both parsers together, so the expected text also fixes their order: the preload
        // message first, then the stream message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(SharedPreloadRegistry::parse_mode(c.value), c.preload) << (c.value ? c.value : "unset");
        EXPECT_EQ(StreamBufferCache::parse_mode(c.value), c.stream) << (c.value ? c.value : "unset");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string v = c.value ? c.value : "";
        if (v == "maybe") {
            EXPECT_EQ(err,
                      "[sfizz] ignoring invalid ZENDRI_SFIZZ_SHARED_PRELOAD=maybe (want on|observe|off)\n"
                      "[sfizz] ignoring invalid ZENDRI_SFIZZ_STREAM_BUFFER_CACHE=maybe (want on|off)\n");
        } else if (v != "observe" && v != "measure") {
            // The two observe words are left out of this check: only the preload registry has an
            // observe mode, and what gets printed for those words is left open here.
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(SfzSharedCache, RegistrySharesEqualReadsOnlyWhileSomeoneHoldsThem) {
    SharedPreloadRegistry reg(SharedPreloadRegistry::On);
    int reads = 0;
    auto rd = [&] { return fake_read(200, &reads); };
    // The arguments after the path are the direction flag, the frame count and the channel count;
    // together with the file they form the key. The reader runs only when nothing live matches.
    auto a = reg.read(path("a.wav"), false, 100, 2, rd);
    auto b = reg.read(path("a.wav"), false, 100, 2, rd);
    EXPECT_EQ(a, b);
    EXPECT_EQ(reads, 1);
    // Another length, direction or file is another key.
    auto c = reg.read(path("a.wav"), false, 101, 2, rd);
    auto d = reg.read(path("a.wav"), true, 100, 2, rd);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(reads, 3);
    auto s = reg.stats();
    // Four reads so far: a, c and d missed and b hit, which leaves three entries with three live
    // objects.
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 3u);
    EXPECT_EQ(s.entries, 3u);
    EXPECT_EQ(s.live_entries, 3u);
    const uint64_t est = preload_bytes_estimate(100, 2);
    // a and b hold one 100-frame stereo preload between them, so one copy of that size is spared.
    EXPECT_EQ(s.shared_bytes, est);
    EXPECT_EQ(s.duplicate_bytes, est);
    // Released by the last user: nothing kept alive, the next read reads.
    a.reset();
    b.reset();
    // c and d are still held; only the object shared by a and b has gone.
    EXPECT_EQ(reg.stats().live_entries, 2u);
    a = reg.read(path("a.wav"), false, 100, 2, rd);
    EXPECT_EQ(reads, 4);
    // A touched file is a new version.
    std::filesystem::last_write_time(dir_ / "a.wav",
                                     std::filesystem::last_write_time(dir_ / "a.wav") + std::chrono::seconds(5));
    // a still holds the preload made before the time stamp moved. Getting a different pointer
    // shows that the modification time is part of the key.
    auto e = reg.read(path("a.wav"), false, 100, 2, rd);
    EXPECT_NE(a, e);
    EXPECT_EQ(reads, 5);
    // Unreadable files are read without sharing and counted.
    EXPECT_TRUE(reg.read(path("missing.wav"), false, 100, 2, rd));
    // The fake reader never opens the path, so the read of a missing file still returns data; only
    // the key could not be made.
    EXPECT_EQ(reg.stats().unkeyed, 1u);
    // A failed read publishes nothing.
    EXPECT_FALSE(reg.read(path("b.wav"), false, 10, 1, [] { return std::shared_ptr<const PreloadData>(); }));
    // Same key as the failed read just before. Had the null result been stored, this call would
    // return it instead of running its own reader.
    EXPECT_TRUE(reg.read(path("b.wav"), false, 10, 1, rd));
}

TEST_F(SfzSharedCache, RegistryObserveAndOffModesNeverShare) {
    SharedPreloadRegistry observe(SharedPreloadRegistry::Observe);
    int reads = 0;
    const size_t n = 262144;  // a 1 MB sample, mono
    auto rd = [&] { return fake_read(n, &reads); };
    auto a = observe.read(path("b.wav"), false, n, 1, rd);
    // Observe mode reads again although a is still alive, and reports the second copy as
    // duplicate_bytes: what sharing would have spared.
    auto b = observe.read(path("b.wav"), false, n, 1, rd);
    EXPECT_NE(a, b);
    auto s = observe.stats();
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.misses, 2u);
    EXPECT_EQ(s.hits, 0u);
    EXPECT_EQ(s.duplicate_bytes, preload_bytes_estimate(n, 1));
    EXPECT_EQ(s.shared_bytes, 0u);

    SharedPreloadRegistry off(SharedPreloadRegistry::Off);
    a = off.read(path("b.wav"), false, n, 1, rd);
    EXPECT_EQ(off.stats().entries, 0u);
    // Two reads in observe mode and one in off mode; off mode also leaves no entry behind.
    EXPECT_EQ(reads, 3);

    // The second argument limits the table to one entry. Since a keeps the first entry alive, b
    // finds the table full: it is still read and returned, and counted as an overflow.
    SharedPreloadRegistry tiny(SharedPreloadRegistry::On, 1);
    a = tiny.read(path("a.wav"), false, 1, 2, rd);
    b = tiny.read(path("b.wav"), false, 1, 1, rd);
    EXPECT_EQ(tiny.stats().overflows, 1u);
    EXPECT_TRUE(b);
}

// Marks the frames of the key as loaded and moves the reference out, so that give_back receives
// the sole owner. A second reference left in t would make the buffer look in use.
std::shared_ptr<StreamBuffer> complete(StreamBufferCache::Taken t) {
    t.buffer->available.store(int64_t(t.buffer->key.frames));
    return std::move(t.buffer);
}

TEST_F(SfzSharedCache, StreamCacheKeepsCompleteBuffersWithinItsCapacity) {
    StreamBufferCache cache(1);
    // Frame counts that make buffers of 6, 4 and 9 MiB (mono, 128 spare frames).
    const uint64_t mib = 1048576 / 4;
    auto k6 = make_stream_key(path("a.wav"), false, 6 * mib - 128, 1);
    auto k4 = make_stream_key(path("b.wav"), false, 4 * mib - 128, 1);
    auto k9 = make_stream_key(path("b.wav"), true, 9 * mib - 128, 1);
    ASSERT_TRUE(k6.valid());

    // 9 MiB is more than the whole capacity of 8 MiB, so the buffer is counted as oversize and
    // never becomes idle.
    auto t = cache.take(k9);
    EXPECT_TRUE(t.fresh);
    cache.give_back(complete(std::move(t)));
    auto s = cache.stats();
    EXPECT_EQ(s.oversize, 1u);
    EXPECT_EQ(s.entries, 0u);

    cache.give_back(complete(cache.take(k6)));
    EXPECT_EQ(cache.stats().bytes, 6u * 1048576);
    // Taken again: no stream needed, and it leaves the idle list.
    t = cache.take(k6);
    EXPECT_FALSE(t.fresh);
    EXPECT_EQ(cache.stats().entries, 0u);
    cache.give_back(std::move(t.buffer));
    // 6 MiB idle plus these 4 MiB would exceed 8 MiB, so the older buffer is evicted and 4 MiB
    // remain. The high-water mark stays at 6 MiB because the eviction keeps the sum from ever
    // reaching 10.
    cache.give_back(complete(cache.take(k4)));
    s = cache.stats();
    EXPECT_EQ(s.evictions, 1u);
    EXPECT_EQ(s.entries, 1u);
    EXPECT_EQ(s.bytes, 4u * 1048576);
    EXPECT_EQ(s.high_water_bytes, 6u * 1048576);
    EXPECT_EQ(s.hits, 1u);
    // Takes of k9, k6 and k4 missed and the second take of k6 hit. Each of the four was given
    // back, and the oversize one counts as a release too.
    EXPECT_EQ(s.misses, 3u);
    EXPECT_EQ(s.releases, 4u);
    EXPECT_EQ(s.capacity_bytes, 8388608u);
}

TEST_F(SfzSharedCache, StreamCacheSharesLiveBuffersAndDropsIncompleteOnes) {
    StreamBufferCache cache(1);
    auto key = make_stream_key(path("b.wav"), false, 24000, 1);
    auto first = cache.take(key);
    auto second = cache.take(key);
    // The cache also finds buffers that are in use, not just idle ones, so a second voice joins
    // the stream already running.
    EXPECT_EQ(first.buffer, second.buffer);
    EXPECT_FALSE(second.fresh);
    // Given back while another voice reads it: not idle.
    cache.give_back(std::move(second.buffer));
    EXPECT_EQ(cache.stats().entries, 0u);
    // Incomplete data is never cached.
    cache.forget(first.buffer);
    // The returned buffer dies at the end of this statement, which leaves the key with an expired
    // entry for the next step.
    EXPECT_TRUE(cache.take(key).fresh);
    // The forgotten buffer comes back after its key got a new (now expired)
    // buffer: a duplicate, dropped.
    first.buffer->available.store(100);
    cache.give_back(std::move(first.buffer));
    EXPECT_EQ(cache.stats().entries, 0u);
    EXPECT_EQ(cache.stats().duplicate_drops, 1u);
    // Incomplete, with its own entry: dropped, not idle.
    auto partial = cache.take(key);
    partial.buffer->available.store(100);
    cache.give_back(std::move(partial.buffer));
    EXPECT_EQ(cache.stats().entries, 0u);
    // Still one: dropping an incomplete buffer is not counted as a duplicate.
    EXPECT_EQ(cache.stats().duplicate_drops, 1u);
    // A stale duplicate of a key that has a newer live buffer is dropped.
    auto live = cache.take(key);
    auto stale = std::make_shared<StreamBuffer>(key);
    stale->available.store(24000);
    cache.give_back(std::move(stale));
    EXPECT_EQ(cache.stats().duplicate_drops, 2u);
    // Off, and invalid keys: always fresh, never tracked.
    StreamBufferCache off(0);
    EXPECT_TRUE(off.take(key).fresh);
    EXPECT_TRUE(off.take(key).fresh);
    EXPECT_EQ(off.stats().hits, 0u);
    EXPECT_FALSE(make_stream_key(path("missing.wav"), false, 10, 1).valid());
    EXPECT_FALSE(make_stream_key(path("b.wav"), false, 0, 1).valid());
    EXPECT_TRUE(cache.take(StreamBufferKey{}).fresh);
    EXPECT_EQ(cache.stats().unkeyed, 1u);
}

// Two sampler pools loading the same sample hold one preload, and a sample
// streamed by one is not read again by the other.
TEST_F(SfzSharedCache, PoolsShareOnePreloadAndOneStream) {
    if (SharedPreloadRegistry::instance().mode() != SharedPreloadRegistry::On ||
        StreamBufferCache::instance().mode() != 1)
        GTEST_SKIP() << "sharing switched off in the environment";
    // The process-wide instances keep counts from whatever ran before, so the checks below use
    // differences.
    const auto before = SharedPreloadRegistry::instance().stats();
    const auto cache_before = StreamBufferCache::instance().stats();
    FilePool p1, p2;
    p1.set_root_directory(dir_);
    p2.set_root_directory(dir_);
    const FileId id("a.wav", false);
    ASSERT_TRUE(p1.preload_file(id, 0) && p2.preload_file(id, 0));
    FileData* f1 = p1.find(id);
    FileData* f2 = p2.find(id);
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->preloaded_samples(), f2->preloaded_samples());
    auto s = SharedPreloadRegistry::instance().stats();
    EXPECT_EQ(s.hits - before.hits, 1u);
    // A lower bound, because shared_bytes is a current total and not a difference.
    EXPECT_GE(s.shared_bytes, preload_bytes_estimate(8192, 2));

    FileDataHandle h1 = p1.acquire_for_voice(id);
    // The first stream must be finished before the second pool asks, so that p2 meets a complete
    // buffer.
    p1.wait_for_background_loading();
    FileDataHandle h2 = p2.acquire_for_voice(id);
    p2.wait_for_background_loading();
    EXPECT_EQ(f1->full_buffer.load(), f2->full_buffer.load());
    EXPECT_EQ(f2->available_frames(), f2->information.frames);
    EXPECT_EQ(StreamBufferCache::instance().stats().hits - cache_before.hits, 1u);

    // Released by both, the buffer waits idle and the next stream reuses it.
    static std::atomic<int64_t> later{0};
    later = FilePool::steady_now_ns() + int64_t(3600) * 1'000'000'000;
    for (FilePool* p : {&p1, &p2}) p->set_clock([] { return later.load(); });
    h1.reset();
    h2.reset();
    later += int64_t(10) * 1'000'000'000;
    p1.collect_garbage();
    p2.collect_garbage();
    // Both references reach the cache through the pools' garbage threads.
    for (int i = 0; i < 2000 && StreamBufferCache::instance().stats().releases < cache_before.releases + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(StreamBufferCache::instance().stats().releases, cache_before.releases + 2);
    // The second hit since the start of the test: the first was p2 joining p1, this one revives
    // the idle buffer.
    h1 = p1.acquire_for_voice(id);
    p1.wait_for_background_loading();
    EXPECT_EQ(StreamBufferCache::instance().stats().hits - cache_before.hits, 2u);
    h1.reset();

    // Last user gone: the preload is no longer alive anywhere.
    const auto live = SharedPreloadRegistry::instance().stats().live_entries;
    // The two pools share one entry, so clearing both lowers the live count by one, not two.
    p1.clear();
    p2.clear();
    EXPECT_EQ(SharedPreloadRegistry::instance().stats().live_entries, live - 1);
}

// Two owners giving the same buffer back at the same moment: the one that
// comes second is the last owner and the buffer stays idle in the cache.
TEST_F(SfzSharedCache, SimultaneousGiveBacksKeepTheBuffer) {
    StreamBufferCache cache(1);
    const auto key = make_stream_key(path("a.wav"), false, 48000, 2);
    for (int round = 0; round < 50; ++round) {
        auto taken = cache.take(key);
        taken.buffer->available.store(48000);
        // The elements of a braced list are evaluated from left to right, so the copy is made
        // before the move empties taken.buffer. The array then holds exactly two references.
        std::shared_ptr<StreamBuffer> refs[2] = {taken.buffer, std::move(taken.buffer)};
        std::atomic<int> ready{0};
        std::vector<std::thread> owners;
        for (auto& ref : refs)
            owners.emplace_back([&] {
                ready.fetch_add(1);
                // Spins until both threads have arrived, to bring the two give_back calls as close
                // together as possible.
                while (ready.load() < 2) {
                }
                cache.give_back(std::move(ref));
            });
        for (auto& t : owners) t.join();
        ASSERT_EQ(cache.stats().entries, 1u) << "round " << round;
        ASSERT_FALSE(cache.take(key).fresh);  // back in use: out of the idle list
    }
}

TEST_F(SfzSharedCache, ConcurrentPoolsReadAFileOnce) {
    SharedPreloadRegistry reg(SharedPreloadRegistry::On);
    StreamBufferCache cache(1);
    std::atomic<int> reads{0};
    auto key = make_stream_key(path("a.wav"), false, 48000, 2);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own slot without a lock. The slots
    // also keep the preload alive until the end; otherwise a late thread could find it expired and
    // read again.
    std::vector<std::shared_ptr<const PreloadData>> held(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            held[size_t(i)] = reg.read(path("a.wav"), false, 64, 2, [&] {
                reads.fetch_add(1);
                return std::make_shared<PreloadData>(128, 0.f);
            });
            for (int j = 0; j < 50; ++j) {
                auto t = cache.take(key);
                // Only a fresh buffer has to be marked complete; one taken from the cache was
                // marked by an earlier holder or is being marked by its current one.
                if (t.fresh) t.buffer->available.store(48000);
                cache.give_back(std::move(t.buffer));
                (void)reg.stats();
                (void)cache.stats();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reads.load(), 1);
    for (auto& h : held) EXPECT_EQ(h, held[0]);
    auto s = cache.stats();
    // 8 threads times 50 takes, each of them either a hit or a miss.
    EXPECT_EQ(s.hits + s.misses, 400u);
    EXPECT_LE(s.entries, 1u);
}

}  // namespace
}  // namespace zendri::sfz
