/*
 * Exercises the stream on real WAV files whose samples are computed from their position, so a span
 * can be checked against the frame it claims to return. The cases cover refusal of mismatched
 * files, the preload budget at its exact limit, reads at page and file edges, and a file that
 * disappears between open and prepare. Pausing the reader separates what prepare loaded from what
 * the background thread loads later.
 */
#include "engine/live/live_print_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/live_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using live_test::TempDir;

// Neighbouring samples differ by 0.00001, far above the 1e-7 tolerance, so a slip of one channel
// or frame shows. Values repeat every 25000 frames, which does not divide the page size, so
// reading the neighbouring page shows too.
float print_sample(std::int64_t frame, int ch) { return static_cast<float>((frame * 4 + ch) % 100000) / 100000.0f; }

// A concert print written by sox from raw samples; `encoding` and `bits` as sox names them.
std::string write_print(const TempDir& dir, const std::string& name, std::int64_t frames, int channels = 4,
                        int rate = 48000, const std::string& encoding = "floating-point", int bits = 32) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(f * channels + c)] = print_sample(f, c);
    const std::string path = live_test::sox_wav(dir, name, samples, channels, rate, encoding, bits);
    EXPECT_FALSE(path.empty());
    return path;
}

TEST(LivePrintStream, RefusesPrintsOfAnotherShape) {
    TempDir dir;
    const std::int64_t frames = 40000;
    LivePrintStream stream;
    const std::string good = write_print(dir, "good", frames);
    // Each row breaks one condition of open: channel count, sample format, rate, length by a
    // single frame, and existence.
    const struct {
        std::string path;
        int rate;
        std::int64_t frames;
    } cases[] = {
        {write_print(dir, "stereo", frames, 2), 48000, frames},
        {write_print(dir, "pcm24", frames, 4, 48000, "signed-integer", 24), 48000, frames},
        {good, 44100, frames},
        {good, 48000, frames + 1},
        {dir.file("missing.wav"), 48000, frames},
    };
    for (const auto& c : cases) {
        try {
            stream.open(c.path, c.rate, c.frames);
            ADD_FAILURE() << c.path;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "The concert print is missing or its format or length changed.");
        }
    }
    // Refused files must leave the budget untouched, or failed attempts would use up room for
    // later songs.
    EXPECT_EQ(stream.preloaded_bytes(), 0u);
    stream.open(good, 48000, frames);
    EXPECT_EQ(stream.preloaded_bytes(), 2u * 4 * 131072);  // a two-page file: both pages
}

TEST(LivePrintStream, OpeningsAreCappedAt384MiB) {
    TempDir dir;
    const std::string song = write_print(dir, "song", 48000 * 3);
    LivePrintStream stream;
    stream.reader.set_paused(true);  // counting only: nothing is paged in
    // The song has 144000 frames, which is five pages, but its opening counts four: 4 pages * 4
    // channels * 131072 bytes = 2 MiB. So 192 songs make exactly 384 MiB, which still passes
    // because the limit itself is allowed. Opening the same path again is charged again.
    for (int i = 0; i < 192; ++i) stream.open(song, 48000, 48000 * 3);
    EXPECT_EQ(stream.preloaded_bytes(), LivePrintStream::kPreloadLimit);
    try {
        stream.open(song, 48000, 48000 * 3);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "The song openings exceed the concert player's 384 MiB preload. Split the set before preparing.");
    }
}

TEST(LivePrintStream, PreparedOpeningsAreResidentAndSpansStopAtPages) {
    TempDir dir;
    // Six pages, the last holding just 100 frames, so the file has an end well beyond its opening.
    const std::int64_t frames = 5 * 32768 + 100;
    const std::string path = write_print(dir, "show", frames);
    LivePrintStream stream;
    auto cursor = stream.open(path, 48000, frames);
    stream.prepare();

    // The reader allocates pages on its own thread; hold it while counting.
    stream.reader.set_paused(true);
    // Gives a pass already under way time to finish, so its allocations do not land in the trap's
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test::AllocTrap trap;
    EXPECT_TRUE(stream.ready(*cursor, 0));
    EXPECT_FALSE(stream.ready(*cursor, -1));
    EXPECT_FALSE(stream.ready(*cursor, frames));
    std::size_t n = 1000;
    // Frame 32767 is the last of page 0, so the run is cut to one frame.
    const float* at = stream.span(*cursor, 32767, n);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(n, 1u);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(at[c], print_sample(32767, c), 1e-7);
    n = 1000;
    at = stream.span(*cursor, 100, n);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(n, 1000u);
    // The last sample of the run: frame 100 + 999 = 1099, channel 3.
    EXPECT_NEAR(at[999 * 4 + 3], print_sample(1099, 3), 1e-7);
    n = 1000;
    EXPECT_EQ(stream.span(*cursor, frames, n), nullptr);
    EXPECT_FALSE(stream.ready(*cursor, frames - 1));  // the last page is not an opening
    stream.follow(*cursor, frames - 1, -1);
    // Page 4 starts here, and two seconds from it reach past the end, so the request covers the
    // last page as well. Both cursor calls stay inside the trap because they must not allocate.
    stream.prime(*cursor, 4 * 32768);
    EXPECT_EQ(trap.count(), 0u);
    stream.reader.set_paused(false);

    // The reader pages in what the cursor asks for.
    ASSERT_TRUE(live_test::wait_until([&] { return stream.ready(*cursor, frames - 1); }, 60.0));
    n = 1000;
    at = stream.span(*cursor, frames - 1, n);
    ASSERT_NE(at, nullptr);
    // One frame is left in the file, so the end of the song limits the run, not the page edge.
    EXPECT_EQ(n, 1u);
    EXPECT_NEAR(at[2], print_sample(frames - 1, 2), 1e-7);
    stream.retire(*cursor);
    EXPECT_EQ(cursor->read_frame.load(), -1);
}

TEST(LivePrintStream, PrepareFailsWhenAnOpeningCannotBeRead) {
    TempDir dir;
    const std::string path = write_print(dir, "vanishing", 40000);
    LivePrintStream stream;
    // Keeps the background thread from loading the opening before the file is removed, which would
    // let prepare succeed.
    stream.reader.set_paused(true);
    stream.open(path, 48000, 40000);
    // The file was valid when opened, so the failure has to surface in prepare.
    std::filesystem::remove(path);
    try {
        stream.prepare();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A concert song could not be preloaded. Check its storage.");
    }
}

}  // namespace
}  // namespace zendri
