/*
 * Tests paged decoding of audio files and the reader that loads and retires those pages. The first
 * tests load single pages by hand and compare them with a whole-file decode, then cover page
 * edges, unreadable sources and a file cut short. The reader tests register a cursor, store frame
 * positions in its atomics, run a pass and look at which pages are resident and what the counters
 * say. Most of them pause the reader's own thread and drive passes with fill_now, so results don't
 * depend on timing; ThreadFollowsAMovingCursor lets the thread run and polls instead.
 */
#include "engine/media/audio_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/media/audio_stream_test_support.h"
#include "engine/media/media_test_fixtures.h"

namespace zendri {
namespace {

// 32768 frames, as the 100000-frame files show: 3 * 32768 = 98304, which leaves 1696 for the
// fourth page.
constexpr int64_t P = StreamedAudioFile::kPageFrames;

// Indices come out in ascending order, so tests can compare the result with a sorted list
// directly.
std::vector<int64_t> resident(const StreamedAudioFile& f) {
    std::vector<int64_t> out;
    for (int64_t j = 0; j < f.page_count; ++j)
        if (f.page_at(j)) out.push_back(j);
    return out;
}

// A reader whose thread stays out of the way, so that fill_now alone acts.
std::unique_ptr<AudioStreamReader> paused_reader(double lead_seconds) {
    // The thread may already run between construction and the pause. That does no harm because no
    // cursor is registered yet, so callers add cursors only after this returns.
    auto r = std::make_unique<AudioStreamReader>(lead_seconds);
    r->set_paused(true);
    return r;
}

// Polls until pred holds, for at most five seconds.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, so a condition met during those last 10 ms still
    // counts.
    return pred();
}

struct FormatCase {
    const char* name;
    const char* args;
};

// 100000 frames: three full pages and a last one of 1696 frames.
const FormatCase kFormats[] = {
    {"s16_stereo.wav", "-r 44100 -c 2 -e signed -b 16"},
    {"s24_mono.wav", "-r 48000 -c 1 -t wavpcm -e signed -b 24"},
    {"f32_stereo.wav", "-r 44100 -c 2 -t wavpcm -e floating-point -b 32"},
    {"s16_stereo.aiff", "-r 44100 -c 2 -e signed -b 16"},
    {"s24_mono.aif", "-r 48000 -c 1 -e signed -b 24"},
};

TEST(StreamedAudioFile, PagesEqualTheWholeFileDecode) {
    auto reader = paused_reader(1.0);
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        // The generated file is cached by name for the life of the process. Tests that reuse a
        // name must pass the same arguments and frame count, or they get the earlier file.
        const std::string path = test::sox_file(c.name, c.args, 100000);
        const std::vector<float> whole = test::whole_decode(path);
        auto file = test::open_streamed(path);
        const int64_t ch = file->channels;
        ASSERT_EQ(int64_t(whole.size()), 100000 * ch);
        ASSERT_EQ(file->page_count, 4);
        // Out of order, so that each page needs a real seek.
        for (int64_t p : {2, 0, 3, 1}) {
            const float* page = reader->load_page_now(*file, p);
            ASSERT_NE(page, nullptr) << p;
            // Pages 0 to 2 hold P frames; page 3 holds 100000 - 98304 = 1696.
            const int64_t n = std::min<int64_t>(P, 100000 - p * P);
            // Compares bits rather than values: paged and whole-file decoding must agree exactly,
            // with no tolerance. Samples are interleaved, so page p starts at p * P * ch.
            EXPECT_EQ(std::memcmp(page, whole.data() + p * P * ch, size_t(n * ch) * sizeof(float)), 0) << p;
            // The unused end of a short last page must be zero, since a page buffer has its full
            // length whatever the file holds.
            for (int64_t i = n * ch; i < P * ch; ++i) ASSERT_EQ(page[i], 0.0f) << "page " << p << " sample " << i;
        }
        EXPECT_EQ(file->total_frames.load(), 100000);
        // Valid pages are 0 to 3, so 4 and -1 lie just outside on either side. Neither refusal may
        // raise the blocking_loads count checked below.
        EXPECT_FALSE(reader->load_page_now(*file, 4));
        EXPECT_FALSE(reader->load_page_now(*file, -1));
    }
    EXPECT_EQ(reader->blocking_loads.load(), 4 * int64_t(std::size(kFormats)));
}

// Exactly P frames must give one page, not one plus an empty one, and a single frame more must
// open a second page.
TEST(StreamedAudioFile, PageCountAtPageEdges) {
    auto reader = paused_reader(1.0);
    auto one = test::open_streamed(test::sox_file("one_page.wav", "-r 44100 -c 1 -e signed -b 16", P));
    EXPECT_EQ(one->page_count, 1);
    const std::string two_path = test::sox_file("two_pages.wav", "-r 44100 -c 1 -e signed -b 16", P + 1);
    auto two = test::open_streamed(two_path);
    ASSERT_EQ(two->page_count, 2);
    const float* last = reader->load_page_now(*two, 1);
    ASSERT_NE(last, nullptr);
    // In a mono file frame P is also sample P: the only real sample of the second page, with zeros
    // after it.
    EXPECT_EQ(last[0], test::whole_decode(two_path).at(size_t(P)));
    for (int64_t i = 1; i < P; ++i) ASSERT_EQ(last[i], 0.0f) << i;

    // No frame count is set here. The file is expected to have no pages, and both lookups must
    // return null for page 0 rather than touch a page table without entries.
    AudioFileInfo empty_info;
    empty_info.format = AudioFileFormat::WAV;
    empty_info.channels = 2;
    empty_info.sample_rate = 44100;
    StreamedAudioFile empty("/nonexistent.wav", "k", empty_info);
    EXPECT_EQ(empty.page_count, 0);
    EXPECT_EQ(empty.page_at(0), nullptr);
    EXPECT_EQ(reader->load_page_now(empty, 0), nullptr);
}

TEST(StreamedAudioFile, UnreadableSourcesLoadNothing) {
    auto reader = paused_reader(1.0);
    const std::string wav = test::sox_file("s16_stereo.wav", kFormats[0].args, 100000);
    AudioFileInfo info;
    // The info comes from the real WAV file, so each case below claims 100000 frames and four
    // pages. Pages 0 and 1 are thus in range, and a null result has to come from the source
    // itself.
    ASSERT_TRUE(AudioFileReader::info(wav, info));

    struct Case {
        const char* what;
        std::string path;
        AudioFileFormat format;
        int32_t channels;
    };
    const Case cases[] = {
        {"missing wav", wav + ".gone", AudioFileFormat::WAV, 2},
        {"missing aiff", wav + ".gone.aiff", AudioFileFormat::AIFF, 2},
        {"not paged format", wav, AudioFileFormat::FLAC, 2},
        {"wav read as aiff", wav, AudioFileFormat::AIFF, 2},
        // A file rewritten with another layout would overrun the page.
        {"channel count changed", wav, AudioFileFormat::WAV, 1},
        {"no channels", wav, AudioFileFormat::WAV, 0},
    };
    for (const Case& c : cases) {
        AudioFileInfo i = info;
        i.format = c.format;
        i.channels = c.channels;
        StreamedAudioFile f(c.path, c.path, i);
        EXPECT_EQ(reader->load_page_now(f, 0), nullptr) << c.what;
        EXPECT_EQ(reader->load_page_now(f, 1), nullptr) << c.what;
        // A source that can't be read leaves the length alone. Only a read that starts and then
        // runs short lowers it, as the shrunk file below shows.
        EXPECT_EQ(f.total_frames.load(), 100000) << c.what;
    }
    EXPECT_EQ(reader->pages_loaded.load(), 0);
    EXPECT_EQ(reader->blocking_loads.load(), 0);
}

TEST(StreamedAudioFile, ShrunkWavEndsWhereReadingStopped) {
    auto reader = paused_reader(1.0);
    const std::string src = test::sox_file("shrink_src.wav", "-r 44100 -c 2 -t wavpcm -e signed -b 16", 100000);
    const std::string path = test::stream_scratch_dir() + "/shrunk.wav";
    // Works on a copy because the generated source is cached for the process, and truncating it
    // would change it for later users. The source also stays whole for the reference decode.
    std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing);
    const std::vector<float> whole = test::whole_decode(src);
    // Must be opened before the truncation, so that the page table is sized for the full 100000
    // frames.
    auto file = test::open_streamed(path);
    ASSERT_EQ(file->page_count, 4);
    // The data now stops 7232 frames into the second page; the header still
    // claims all 100000 frames.
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    const auto data = std::search(bytes.begin(), bytes.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, bytes.end());
    const int64_t kept = P + 7232;
    // Skips the 4-byte chunk id and its 4-byte size, then keeps 4 bytes per frame (two 16-bit
    // channels): 40000 frames, or 160000 bytes of samples.
    ASSERT_EQ(::truncate(path.c_str(), off_t((data - bytes.begin()) + 8 + kept * 4)), 0);

    ASSERT_NE(reader->load_page_now(*file, 0), nullptr);
    const float* second = reader->load_page_now(*file, 1);
    ASSERT_NE(second, nullptr);
    // The short read on page 1 pulls the length down to 32768 + 7232 = 40000. The page is still
    // returned, with its valid part filled and zeros behind it.
    EXPECT_EQ(file->total_frames.load(), kept);
    EXPECT_EQ(std::memcmp(second, whole.data() + P * 2, size_t(7232 * 2) * sizeof(float)), 0);
    EXPECT_EQ(second[7232 * 2], 0.0f);
    // Page 2 would start at frame 65536, beyond the new end at 40000, so this page and the next
    // load nothing.
    EXPECT_EQ(reader->load_page_now(*file, 2), nullptr);
    EXPECT_EQ(reader->load_page_now(*file, 3), nullptr);
    EXPECT_EQ(file->total_frames.load(), kept);  // never raised again
    EXPECT_EQ(reader->pages_loaded.load(), 2);
}

// Ten pages at 44100 Hz; a one-second lead covers 44100 frames.
std::shared_ptr<StreamedAudioFile> ten_pages() {
    return test::open_streamed(test::sox_file("ten_pages.wav", "-r 44100 -c 1 -e signed -b 16", 10 * P));
}

TEST(AudioStreamReader, ReadWindowLoadsAheadAndRetiresBehind) {
    auto reader = paused_reader(1.0);
    auto file = ten_pages();
    auto cursor = std::make_shared<AudioStreamCursor>(file);
    reader->add_cursor(cursor);

    // The steps share one reader and file: each starts from the pages the step before left
    // resident, and freed is a running total. Reordering them changes the expected values.
    struct Step {
        int64_t read_frame;
        std::vector<int64_t> resident;  // after the pass
        int64_t freed;                  // pages_freed after the pass
    };
    const Step steps[] = {
        {-1, {}, 0},
        {0, {0, 1}, 0},
        {5 * P, {5, 6}, 2},
        // Page 6 lies one past the wanted 4..5 and stays; 3 was never loaded.
        {4 * P + 100, {4, 5, 6}, 2},
        // Wanted 2..3: 4 is adjacent and stays, 5 and 6 are two or more away.
        {2 * P, {2, 3, 4}, 4},
        // The window stops at the last page.
        {9 * P + 5, {9}, 7},
        {10 * P, {}, 8},  // at the end: nothing wanted
    };
    for (const Step& s : steps) {
        cursor->read_frame.store(s.read_frame);
        // One pass loads and retires, and with no reader in flight it also frees what it retired.
        // That is why the freed count is already up to date here.
        reader->fill_now();
        EXPECT_EQ(resident(*file), s.resident) << "read frame " << s.read_frame;
        EXPECT_EQ(reader->pages_freed.load(), s.freed) << "read frame " << s.read_frame;
    }
    // Loaded in turn: 0 and 1, 5 and 6, 4, 2 and 3, then 9. Pages that stayed resident between
    // steps aren't loaded again.
    EXPECT_EQ(reader->pages_loaded.load(), 8);
    EXPECT_FALSE(reader->fill_now());  // nothing left to do
}

TEST(AudioStreamReader, PrefillAndLoopWindows) {
    auto reader = paused_reader(1.0);
    auto file = ten_pages();
    auto cursor = std::make_shared<AudioStreamCursor>(file);
    reader->add_cursor(cursor);

    // A prefill of 1000 frames from the end of page 3 reaches into page 4.
    cursor->prefill_frame.store(4 * P - 10);
    // From frame 4 * P - 10 this takes the last 10 frames of page 3 and the first 990 of page 4.
    cursor->prefill_frames.store(1000);
    cursor->prefill_until_ms.store(audio_stream_now_ms() + 2000);
    EXPECT_TRUE(reader->fill_now());
    EXPECT_EQ(resident(*file), (std::vector<int64_t>{3, 4}));

    // Once its deadline has passed the prefill asks for nothing.
    cursor->prefill_until_ms.store(audio_stream_now_ms() - 1);
    // Nothing is loaded in this pass, yet it returns true because it retired pages 3 and 4.
    EXPECT_TRUE(reader->fill_now());
    EXPECT_EQ(resident(*file), std::vector<int64_t>{});

    // The loop frame keeps two seconds (88200 frames) after the restart.
    cursor->loop_frame.store(P);
    reader->fill_now();
    // P + 88200 = 120968, which falls in page 3 (98304 to 131071), hence pages 1 to 3.
    EXPECT_EQ(resident(*file), (std::vector<int64_t>{1, 2, 3}));

    // All three windows together; zero-length and out-of-file ones add nothing.
    cursor->loop_frame.store(10 * P);
    cursor->read_frame.store(8 * P);
    cursor->prefill_frame.store(0);
    cursor->prefill_frames.store(0);
    // The deadline is moved into the future again, so that only the zero length can rule the
    // prefill out.
    cursor->prefill_until_ms.store(audio_stream_now_ms() + 2000);
    reader->fill_now();
    EXPECT_EQ(resident(*file), (std::vector<int64_t>{8, 9}));
}

TEST(AudioStreamReader, RetiredPagesWaitForReadersInFlight) {
    auto reader = paused_reader(1.0);
    auto file = ten_pages();
    auto cursor = std::make_shared<AudioStreamCursor>(file);
    reader->add_cursor(cursor);
    cursor->read_frame.store(0);
    reader->fill_now();

    // Raised by hand before the page pointer is fetched, the order a reader needs: a page looked
    // up before the count goes up could be freed in between.
    reader->readers_in_flight.fetch_add(1);  // an audio-path reader holds pages
    const float* held = file->page_at(0);
    ASSERT_NE(held, nullptr);
    // Wants pages 6 and 7, so 0 and 1 are retired. They vanish from page_at at once, but their
    // memory has to outlive the reader that is still counted.
    cursor->read_frame.store(6 * P);
    reader->fill_now();
    EXPECT_EQ(file->page_at(0), nullptr);
    AudioStreamStats s = reader->stats();
    EXPECT_EQ(s.retired_pages, 2u);
    EXPECT_EQ(s.pages_freed, 0u);
    EXPECT_EQ(held[0], held[0]);  // still readable (checked by the sanitizer build)

    reader->readers_in_flight.fetch_sub(1);
    // The window hasn't moved since the last pass, so all that happens here is the release of the
    // two retired pages.
    EXPECT_FALSE(reader->fill_now());  // freeing alone is no work for the pacing
    s = reader->stats();
    EXPECT_EQ(s.retired_pages, 0u);
    EXPECT_EQ(s.pages_freed, 2u);
}

TEST(AudioStreamReader, PausedThreadLoadsNothingButFillNowLoadsAllFilesAtOnce) {
    auto reader = paused_reader(1.0);
    std::vector<std::shared_ptr<AudioStreamCursor>> cursors;
    for (const FormatCase& c : kFormats) {
        auto cursor = std::make_shared<AudioStreamCursor>(test::open_streamed(test::sox_file(c.name, c.args, 100000)));
        // From frame 65536 a lead of one second (44100 or 48000 frames) runs past the end at
        // 100000, so each file wants pages 2 and 3.
        cursor->read_frame.store(2 * P);
        reader->add_cursor(cursor);
        cursors.push_back(cursor);
    }
    // Long enough for a running thread to have loaded something; the count of zero then shows that
    // the pause holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(reader->pages_loaded.load(), 0);
    EXPECT_TRUE(reader->stats().paused);

    EXPECT_TRUE(reader->fill_now());
    for (const auto& c : cursors) EXPECT_EQ(resident(*c->file), (std::vector<int64_t>{2, 3})) << c->file->path;
    EXPECT_EQ(reader->pages_loaded.load(), 2 * int64_t(std::size(kFormats)));
}

TEST(AudioStreamReader, ThreadFollowsAMovingCursor) {
    // Not paused: here the reader's own thread does the passes, so the test polls for their
    // effects.
    AudioStreamReader reader(1.0);
    auto file = ten_pages();
    auto cursor = std::make_shared<AudioStreamCursor>(file);
    reader.add_cursor(cursor);

    for (int64_t at : {0, 3, 7}) {
        cursor->read_frame.store(at * P);
        const std::vector<int64_t> want = {at, at + 1};
        EXPECT_TRUE(eventually([&] { return resident(*file) == want; })) << "read frame at page " << at;
    }
    // Pages 0, 1, 3 and 4 are the four left behind. This is polled separately, since a page can
    // leave the table before its memory is freed.
    EXPECT_TRUE(eventually([&] { return reader.pages_freed.load() == 4; }));

    bool named = false;
    // Linux lists the threads of the process here, each with its name in comm. A name holds at
    // most 15 characters, which is exactly the length of the one expected.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "zendri-audio-st";
    }
    EXPECT_TRUE(named);  // set before its first pass

    // Paused, the thread leaves a moved cursor alone; resumed, it catches up.
    reader.set_paused(true);
    int64_t passes;  // wait out a pass that began before the pause
    // Repeats until the pass count stands still for 60 ms. The settled value in passes is the
    // baseline for the check after the cursor has moved.
    do {
        passes = reader.passes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    } while (reader.passes.load() != passes);
    cursor->read_frame.store(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(reader.passes.load(), passes);
    EXPECT_EQ(resident(*file), (std::vector<int64_t>{7, 8}));
    reader.set_paused(false);
    EXPECT_TRUE(eventually([&] { return resident(*file) == std::vector<int64_t>{0, 1}; }));
}

TEST(AudioStreamReader, SharedFileIsFreedWithItsLastCursor) {
    auto reader = paused_reader(1.0);
    auto file = ten_pages();
    std::weak_ptr<StreamedAudioFile> weak = file;
    auto a = std::make_shared<AudioStreamCursor>(file);
    auto b = std::make_shared<AudioStreamCursor>(file);
    // Drops the test's own reference, so that only the two cursors keep the file alive and weak
    // can show when it goes.
    file.reset();
    reader->add_cursor(a);
    reader->add_cursor(b);
    a->read_frame.store(0);
    b->read_frame.store(5 * P);
    reader->fill_now();
    reader->misses.fetch_add(3);  // as the audio path counts them

    AudioStreamStats s = reader->stats();
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(s.cursors, 2u);
    EXPECT_EQ(s.resident_pages, 4u);
    // One mono page is 32768 floats of 4 bytes, or 131072 bytes.
    EXPECT_EQ(s.resident_bytes, 4u * 131072u);
    EXPECT_EQ(s.pages_loaded, 4u);
    EXPECT_EQ(s.misses, 3u);
    EXPECT_TRUE(s.paused);

    // The reader doesn't keep a cursor alive: once its owner lets go, its window no longer counts
    // in the next pass.
    a.reset();
    reader->fill_now();  // b alone now: its pages stay, a's go
    EXPECT_FALSE(weak.expired());
    s = reader->stats();
    EXPECT_EQ(s.cursors, 1u);
    EXPECT_EQ(s.resident_pages, 2u);
    EXPECT_EQ(s.pages_freed, 2u);

    b.reset();
    // Holds before any further pass, so the reader itself can't be owning the file.
    EXPECT_TRUE(weak.expired());  // the last cursor took the file and its pages
    s = reader->stats();
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.cursors, 0u);
    EXPECT_EQ(s.resident_pages, 0u);
    EXPECT_FALSE(reader->fill_now());
    // The pass just above has dropped the entries of both dead cursors from the list.
    EXPECT_TRUE(reader->cursors.empty());
}

TEST(AudioStreamReader, StereoPagesCountTwiceTheBytes) {
    auto reader = paused_reader(1.0);
    auto cursor = std::make_shared<AudioStreamCursor>(
        test::open_streamed(test::sox_file(kFormats[0].name, kFormats[0].args, 100000)));
    cursor->read_frame.store(0);
    reader->add_cursor(cursor);
    reader->fill_now();
    const AudioStreamStats s = reader->stats();
    EXPECT_EQ(s.resident_pages, 2u);
    // Two pages of two channels: 2 * 2 * 131072 = 524288 bytes.
    EXPECT_EQ(s.resident_bytes, 2u * 2u * 131072u);
}

}  // namespace
}  // namespace zendri
