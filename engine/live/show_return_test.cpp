#include "engine/live/show_return.h"

#include <gtest/gtest.h>

#include <cerrno>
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
#include "tests/support/scoped_threads.h"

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

// A reader stalled on its source: the device runs dry, the block is partly
// silent and the return reports the underrun without having ended.
TEST(ShowReturn, UnderrunReportsNoBuffersWhileTheReaderRuns) {
    TempDir dir;
    const std::string fifo = dir.file("stalled.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer is open, and its bytes are in the pipe, before the return
    // opens it: a FIFO without a writer reads as empty.
    const int keeper = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keeper, 0);
    std::atomic<bool> release{false}, written{false};
    zendri::test::ScopedThreads source([&] { release.store(true); });
    source.start([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        std::vector<unsigned char> bytes(kCaptureHeaderBytes + 9216 * 4, 0);
        make_capture_header(bytes.data(), 1, 48000, 0);
        for (std::size_t i = 0; i < 9216; ++i) {
            const float v = 0.25f;
            std::memcpy(bytes.data() + kCaptureHeaderBytes + i * 4, &v, 4);
        }
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        written.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(fd);
    });
    ASSERT_TRUE(live_test::wait_until([&] { return written.load(); }, 60.0));
    {
        ShowReturn ret({fifo}, {48000}, {0}, 48000);
        ::close(keeper);
        // The reader takes all the pipe holds, then stalls on it.
        ASSERT_TRUE(live_test::wait_until([&] { return ret.buffered_frames() == 9216; }, 60.0));
        std::vector<float> out(10000, 9.0f);
        ret.output(out.data(), 10000, 1);
        EXPECT_EQ(ret.played_frames.load(), 9216u);
        EXPECT_EQ(ret.error.load(), ENOBUFS);
        EXPECT_FALSE(ret.eof());
        EXPECT_EQ(out[9215], 0.25f);
        EXPECT_EQ(out[9216], 0.0f);
        release.store(true);
        // The short source then ends the reader: its EIO does not replace the first error.
        ASSERT_TRUE(live_test::wait_until([&] { return ret.finished.load(); }, 60.0));
        EXPECT_EQ(ret.error.load(), ENOBUFS);
    }
    source.join();
}

}  // namespace
}  // namespace zendri
