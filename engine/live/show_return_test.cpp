#include "engine/live/show_return.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/live/capture_files.h"
#include "engine/live/live_test_support.h"
#include "engine/live/show_capture.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using live_test::TempDir;

// A segment file as the capture writes it, with sample value f * channels + k + 1.
std::string write_segment(const TempDir& dir, const std::string& name, int channels, int rate, std::size_t frames) {
    std::vector<unsigned char> bytes(kCaptureHeaderBytes + frames * channels * 4);
    make_capture_header(bytes.data(), channels, rate, frames);
    for (std::size_t i = 0; i < frames * channels; ++i) {
        const float v = static_cast<float>(i + 1);
        std::memcpy(bytes.data() + kCaptureHeaderBytes + i * 4, &v, 4);
    }
    live_test::write_bytes(dir.file(name), bytes);
    return dir.file(name);
}

void expect_refused(std::vector<std::string> paths, std::vector<long long> frames, std::vector<int> returns, int rate,
                    const char* message) {
    try {
        ShowReturn r(std::move(paths), std::move(frames), std::move(returns), rate);
        ADD_FAILURE() << "accepted: " << message;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(ShowReturn, RefusesBadListsRatesAndJacks) {
    expect_refused({""}, {1}, {0}, 7999, "Choose 1 to 128 inputs and a valid sample rate.");
    expect_refused({""}, {1}, {}, 48000, "Choose 1 to 128 inputs and a valid sample rate.");
    expect_refused({""}, {1}, std::vector<int>(129, -1), 48000, "Choose 1 to 128 inputs and a valid sample rate.");
    expect_refused({}, {}, {0}, 48000, "Choose a recovered recording.");
    expect_refused({"", ""}, {1}, {0}, 48000, "Choose a recovered recording.");
    expect_refused({""}, {1}, std::vector<int>(128, -1), 48000, "Assign at least one return.");
    expect_refused({""}, {1}, {3, 3}, 48000, "Each return needs its own desk jack.");
    expect_refused({""}, {1}, {64}, 48000, "Each return needs its own desk jack.");
    expect_refused({""}, {1}, {-2}, 48000, "Each return needs its own desk jack.");
    TempDir dir;
    const std::string stereo = write_segment(dir, "s.wav", 2, 48000, 10);
    expect_refused({stereo}, {10}, {0, 1, 2}, 48000, "The recording could not be read.");
    expect_refused({stereo}, {10}, {0, 1}, 44100, "The recording could not be read.");
    expect_refused({dir.file("missing.wav")}, {10}, {0, 1}, 48000, "The recording could not be read.");
}

TEST(ShowReturn, PlaysSegmentsAndSilenceIntoTheirJacks) {
    TempDir dir;
    const std::string a = write_segment(dir, "a.wav", 2, 48000, 3000);
    const std::string b = write_segment(dir, "b.wav", 2, 48000, 500);
    // Recorded channel 0 to jack 3, channel 1 to jack 0; 200 frames of silence
    // between, an empty entry skipped, b's tail never played.
    ShowReturn ret({a, "", b, ""}, {3000, 200, 400, 0}, {3, 0}, 48000);
    std::vector<float> out(4 * 512);
    std::vector<float> played;
    test::AllocTrap trap;
    for (int block = 0; block < 8 && !ret.eof(); ++block) {
        std::fill(out.begin(), out.end(), 9.0f);
        const std::size_t before = trap.count();
        ret.output(out.data(), 512, 4);
        ASSERT_EQ(trap.count(), before);
        played.insert(played.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(ret.eof());
    EXPECT_EQ(ret.played_frames.load(), 3600u);
    EXPECT_EQ(ret.error.load(), 0);
    ASSERT_GE(played.size(), 4u * 3600);
    for (std::size_t f = 0; f < played.size() / 4; ++f) {
        float left = 0.0f;
        float right = 0.0f;
        if (f < 3000) {
            left = static_cast<float>(f * 2 + 1);
            right = static_cast<float>(f * 2 + 2);
        } else if (f >= 3200 && f < 3600) {
            left = static_cast<float>((f - 3200) * 2 + 1);
            right = static_cast<float>((f - 3200) * 2 + 2);
        }
        ASSERT_EQ(played[f * 4 + 3], left) << f;
        ASSERT_EQ(played[f * 4 + 0], right) << f;
        ASSERT_EQ(played[f * 4 + 1], 0.0f) << f;
        ASSERT_EQ(played[f * 4 + 2], 0.0f) << f;
    }
    // A device with fewer outputs than a jack drops that channel.
    ShowReturn narrow({a}, {10}, {3, 0}, 48000);
    std::vector<float> two(2 * 10, 9.0f);
    narrow.output(two.data(), 10, 2);
    EXPECT_EQ(two[0], 2.0f);
    EXPECT_EQ(two[1], 0.0f);
}

TEST(ShowReturn, PlaysWhatACaptureRecorded) {
    TempDir dir;
    {
        ShowCapture capture(dir.path(), 48000, {1}, 700, 0);
        std::vector<float> block(2 * 1000);
        for (std::size_t f = 0; f < 1000; ++f) block[f * 2 + 1] = static_cast<float>(f) / 1000.0f;
        capture.input(block.data(), 1000, 2, false);
        capture.stop();
    }
    ShowReturn ret({dir.file("audio-000001.wav"), dir.file("audio-000002.wav")}, {700, 300}, {1}, 48000);
    std::vector<float> out(2 * 1000);
    ret.output(out.data(), 1000, 2);
    for (std::size_t f = 0; f < 1000; ++f) ASSERT_EQ(out[f * 2 + 1], static_cast<float>(f) / 1000.0f) << f;
    EXPECT_TRUE(ret.eof());
}

TEST(ShowReturn, LaterBadOrShortFilesEndTheReturnWithTheirError) {
    TempDir dir;
    // The first file outlasts the ring, so the return is ready long before the reader meets the second.
    const std::string first = write_segment(dir, "first.wav", 1, 48000, 100000);
    const std::string wrong_rate = write_segment(dir, "rate.wav", 1, 44100, 100);
    const std::string short_file = write_segment(dir, "short.wav", 1, 48000, 100);
    std::vector<float> out(1024);
    for (const auto& [path, code] : {std::pair{wrong_rate, EINVAL}, std::pair{short_file, EIO}}) {
        ShowReturn ret({first, path}, {100000, 200}, {0}, 48000);
        EXPECT_EQ(ret.error.load(), 0);
        while (!ret.eof()) {
            // Each block waits until the reader has it or has ended: a device that outran the
            // reader would report an underrun first, and the first error is the one kept.
            ASSERT_TRUE(live_test::wait_until(
                [&] { return ret.buffered_frames() >= 1024 || ret.finished.load(); }, 60.0));
            ret.output(out.data(), 1024, 1);
        }
        EXPECT_EQ(ret.error.load(), code);
    }
}

// The device outruns the reader: the ring runs dry, the block is partly
// silent and the return reports the underrun without having ended. A block
// longer than the ring drains it faster than the reader refills it, most
// rounds; the rounds go on until one does.
TEST(ShowReturn, UnderrunReportsNoBuffersWhileTheReaderRuns) {
    TempDir dir;
    // Longer than the ring, shorter than the block plus the ring: the reader is still at work when the
    // block drains the ring, and once the block is over the rest of the file fits.
    const std::size_t file_frames = 48000 * 2;
    const std::string file = write_segment(dir, "long.wav", 1, 48000, file_frames);
    const std::size_t block = 48000 * 3;
    std::vector<float> out(block);
    bool underrun = false;
    int round = 0;
    for (; round < 200 && !underrun; ++round) {
        // More frames than the file holds: the read past its end fails later.
        ShowReturn ret({file}, {static_cast<long long>(file_frames) + 1024}, {0}, 48000);
        std::fill(out.begin(), out.end(), 9.0f);
        ret.output(out.data(), block, 1);
        // A reader that finished first leaves a short block with no underrun: another round.
        underrun = ret.error.load() == ENOBUFS;
        if (!underrun) continue;
        const std::uint64_t played = ret.played_frames.load();
        ASSERT_GT(played, 0u);
        ASSERT_LT(played, block);
        EXPECT_FALSE(ret.eof());
        EXPECT_EQ(out[played - 1], static_cast<float>(played)) << "frame " << played - 1;
        EXPECT_EQ(out[played], 0.0f);
        // The short file then ends the reader: its EIO does not replace the first error.
        ASSERT_TRUE(live_test::wait_until([&] { return ret.finished.load(); }, 60.0));
        EXPECT_EQ(ret.error.load(), ENOBUFS);
    }
    EXPECT_TRUE(underrun) << "no underrun in " << round << " rounds";
}

// Sources whose read would wait for a writer are refused as not regular files;
// a file that stopped growing and a read that fails end the reader. Each row
// runs in a child with a time limit, since the fault was a constructor or a
// destructor waiting for good on a stalled writer.
TEST(ShowReturn, SourcesThatCouldStallAreRefusedAndFailuresEndTheWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.wav");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The header promises a minute; the file stopped growing after 100 frames.
    std::vector<unsigned char> stopped(kCaptureHeaderBytes + 100 * 4, 0);
    make_capture_header(stopped.data(), 1, 48000, 48000 * 60);
    live_test::write_bytes(dir.file("stopped.wav"), stopped);
    struct Row {
        const char* name;
        std::string path;
        std::size_t fifo_frames;  // written by a writer that then stalls, the FIFO kept open
        std::string message;
    };
    const Row rows[] = {
        {"FIFO, writer stalls before the header", fifo, 0, "The recording could not be read."},
        // Past the ready fill: before, the constructor returned and the destructor waited.
        {"FIFO, writer stalls mid-file", fifo, 9000, "The recording could not be read."},
        {"device", "/dev/zero", 0, "The recording could not be read."},
        {"folder", folder, 0, "The recording could not be read."},
        {"file that stopped growing", dir.file("stopped.wav"), 0, "The recording could not be read."},
        {"read that fails", "/proc/self/mem", 0, "The recording could not be read."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                ::alarm(30);
                if (row.path == fifo) {
                    // Read-write: a writer that never closes, so reads wait rather than end.
                    const int writer = ::open(fifo.c_str(), O_RDWR);
                    std::vector<unsigned char> bytes(kCaptureHeaderBytes + row.fifo_frames * 4, 0);
                    make_capture_header(bytes.data(), 1, 48000, 48000);
                    if (writer < 0 || (row.fifo_frames > 0 && ::write(writer, bytes.data(), bytes.size()) !=
                                                                  static_cast<ssize_t>(bytes.size())))
                        std::_Exit(4);
                }
                std::string seen = "made";
                try {
                    ShowReturn ret({row.path}, {48000}, {0}, 48000);
                } catch (const std::exception& e) {
                    seen = e.what();
                }
                std::fprintf(stderr, "seen: %s\n", seen.c_str());
                std::_Exit(seen == row.message ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace zendri
