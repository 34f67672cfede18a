// Audio-path readers against the reader thread: pages are read lock-free
// while passes load and retire them, and a page taken out of its slot must
// stay valid until no reader is in flight. Every sample read must equal the
// whole-file decode; the sanitizer builds catch a page freed under a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/media/audio_stream.h"
#include "engine/media/audio_stream_test_support.h"

namespace zendri {
namespace {

constexpr int64_t P = StreamedAudioFile::kPageFrames;
constexpr int64_t kBlock = 2048;

struct PlayResult {
    int64_t mismatches = 0;
    int64_t missed_blocks = 0;
    int64_t frames_checked = 0;
};

// Plays the file for `laps` file lengths of blocks from `start` as the clip
// node's streamed path does: publish the next read frame, raise the in-flight count, look a page
// up once per page change (loading it when blocking loads are allowed),
// lower the count, count a block with a missing page once.
PlayResult play(AudioStreamReader& reader, AudioStreamCursor& cursor, const std::vector<float>& ref, int64_t start,
                int laps) {
    PlayResult r;
    StreamedAudioFile& f = *cursor.file;
    const int64_t total = f.total_frames.load(std::memory_order_acquire);
    const int64_t ch = f.channels;
    cursor.loop_frame.store(0, std::memory_order_release);
    int64_t pos = start;
    for (int64_t block = 0; block < laps * (total / kBlock); ++block) {
        // Every eighth block jumps half the file ahead, as a seek does: the
        // new position is published while this block still reads the old
        // pages, which a pass may retire meanwhile.
        const int64_t next = (pos + kBlock + (block % 8 == 7 ? total / 2 : 0)) % total;
        cursor.read_frame.store(next, std::memory_order_release);
        reader.readers_in_flight.fetch_add(1);
        bool missed = false;
        int64_t page_index = -1;
        const float* page = nullptr;
        for (int64_t i = 0; i < kBlock; ++i) {
            const int64_t frame = (pos + i) % total;
            if (frame / P != page_index) {
                page_index = frame / P;
                page = f.page_at(page_index);
                if (!page && reader.blocking_loads_allowed.load(std::memory_order_relaxed))
                    page = reader.load_page_now(f, page_index);
                missed = missed || !page;
            }
            // A slow block keeps the old pages in use while passes run.
            if (i == kBlock / 2 && next != (pos + kBlock) % total)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!page) continue;
            for (int64_t c = 0; c < ch; ++c)
                r.mismatches += page[(frame % P) * ch + c] != ref[size_t(frame * ch + c)];
            r.frames_checked += 1;
        }
        reader.readers_in_flight.fetch_sub(1);
        if (missed) {
            reader.misses.fetch_add(1);
            r.missed_blocks += 1;
        }
        pos = next;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return r;
}

TEST(AudioStreamConcurrency, ReadersRaceLoadingAndRetirement) {
    const std::string path =
        test::sox_file("race.wav", "-r 44100 -c 2 -t wavpcm -e floating-point -b 32", 10 * P + 1234);
    const std::vector<float> ref = test::whole_decode(path);
    auto file = test::open_streamed(path);
    ASSERT_EQ(file->page_count, 11);

    // A short lead keeps the window below a page, so pages retire all the time.
    AudioStreamReader reader(0.3);
    auto a = std::make_shared<AudioStreamCursor>(file);
    auto b = std::make_shared<AudioStreamCursor>(file);
    reader.add_cursor(a);
    reader.add_cursor(b);

    std::atomic<bool> done{false};
    // The control thread: prefills, statistics, pauses and short-lived cursors.
    std::thread control([&] {
        for (int64_t i = 0; !done.load(); ++i) {
            auto extra = std::make_shared<AudioStreamCursor>(file);
            extra->prefill_frame.store((i * 7919 * 13) % (10 * P));
            extra->prefill_frames.store(40000);
            extra->prefill_until_ms.store(audio_stream_now_ms() + 2000);
            reader.add_cursor(extra);
            reader.fill_now();
            const AudioStreamStats s = reader.stats();
            EXPECT_LE(s.files, 1u);
            EXPECT_LE(s.resident_pages, uint64_t(file->page_count));
            reader.set_paused(i % 5 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        reader.set_paused(false);
    });

    PlayResult first_a, first_b;
    std::thread audio_b([&] { first_b = play(reader, *b, ref, 6 * P, 3); });
    first_a = play(reader, *a, ref, 0, 3);
    audio_b.join();
    EXPECT_EQ(first_a.mismatches, 0);
    EXPECT_EQ(first_b.mismatches, 0);
    EXPECT_GT(first_a.frames_checked + first_b.frames_checked, 0);

    // With blocking loads every block finds its pages, while passes go on
    // retiring behind the readers.
    reader.blocking_loads_allowed.store(true);
    PlayResult second_a, second_b;
    std::thread audio_b2([&] { second_b = play(reader, *b, ref, 3 * P, 2); });
    second_a = play(reader, *a, ref, 8 * P, 2);
    audio_b2.join();
    done.store(true);
    control.join();
    EXPECT_EQ(second_a.mismatches + second_b.mismatches, 0);
    EXPECT_EQ(second_a.missed_blocks + second_b.missed_blocks, 0);
    EXPECT_EQ(second_a.frames_checked, 2 * (file->total_frames.load() / kBlock) * kBlock);

    const AudioStreamStats s = reader.stats();
    EXPECT_EQ(s.misses, uint64_t(first_a.missed_blocks + first_b.missed_blocks));
    EXPECT_GT(s.pages_freed, 0u);

    // Nothing wanted any more: one quiet pass retires and frees every page,
    // so every page ever loaded has been freed exactly once.
    reader.set_paused(true);
    a->read_frame.store(-1);
    a->loop_frame.store(-1);
    b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    reader.fill_now();
    const AudioStreamStats end = reader.stats();
    EXPECT_EQ(end.resident_pages, 0u);
    EXPECT_EQ(end.retired_pages, 0u);
    EXPECT_EQ(end.pages_loaded, end.pages_freed);

    // Whether the readers above met a page not yet loaded depends on how the
    // passes kept up; here none is resident: one is loaded on the spot, and
    // counted so.
    const float* page = reader.load_page_now(*file, 5);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reader.stats().blocking_loads, end.blocking_loads + 1);
    EXPECT_EQ(page[0], ref[size_t(5 * P * file->channels)]);
}

}  // namespace
}  // namespace zendri
