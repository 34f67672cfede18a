/*
 * Drives real ShowCapture objects in temporary directories and judges them by the files they leave
 * as well as by their counters. device_sample gives every device frame and channel a value that
 * can be computed again later, device_block lays those values out as callback input, and read_back
 * runs a separate Python reader, so recovered audio can be compared sample by sample with what was
 * offered. Tests that depend on the writer thread's progress wait on the segment sizes through
 * writer_reaches. The durable count in state is compared after stop, which drains the ring first.
 */
#include "engine/live/show_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/live/capture_files.h"
#include "engine/live/live_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using live_test::TempDir;

// Sample of device channel `ch` at device frame `frame`: exact in float, distinct per channel.
float device_sample(std::uint64_t frame, int ch) {
    // Both factors are odd, so channels differ at any one frame and a channel runs through all
    // 65536 steps before it repeats. Frame 1 of channel 1 gives 7 + 3001 = 3008, stored as 3008 /
    // 65536 - 0.5 = -0.4541015625. A shift by a multiple of 65536 frames would go unnoticed.
    return static_cast<float>((frame * 7 + static_cast<std::uint64_t>(ch) * 3001) % 65536) / 65536.0f - 0.5f;
}

// `first` is a position on the device's timeline, not in the captured data: after a loss the
// caller skips ahead by the lost frames, so that the expected value at stored frame f stays
// device_sample(f, ch).
std::vector<float> device_block(std::uint64_t first, std::size_t frames, int channels) {
    std::vector<float> block(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) block[f * channels + c] = device_sample(first + f, c);
    return block;
}

// Frames the writer has put into the segments so far (a lost stretch extends
// a segment too): waiting on it is waiting for the writer to catch up, however
// busy the machine is.
std::int64_t stored_frames(const TempDir& dir, int inputs) {
    // Signed on purpose: a segment seen before its header has reached the file lowers the sum a
    // little instead of wrapping to a huge count that would end a wait at once.
    std::int64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".wav" && entry.path().filename().string().rfind("audio-", 0) == 0)
            bytes += static_cast<std::int64_t>(entry.file_size()) - static_cast<std::int64_t>(kCaptureHeaderBytes);
    // Four bytes per float sample, so 8000 bytes with two inputs are 1000 frames. The division
    // drops a frame that is only partly written.
    return bytes / (4 * inputs);
}

// Returns false when the time limit passes first, so callers assert on it. The sizes show what was
// written to the segments, not what a checkpoint has made durable.
bool writer_reaches(const TempDir& dir, int inputs, std::int64_t frames) {
    return live_test::wait_until([&] { return stored_frames(dir, inputs) >= frames; }, 120.0);
}

// The capture directory as the independent reader sees it: summary and recovered samples.
// The silent stretches of a recovery as the listener hears them. The journal
// records a loss piece by piece when a checkpoint lands between the pieces (a
// loss spanning two segments is stored in two steps), so touching records are
// joined here: where the silence is, not how many checkpoints saw it.
nlohmann::json joined_holes(const nlohmann::json& holes) {
    // Each record is a start and an end, the end not included: 7500 to 8000 followed by 8000 to
    // 12500 becomes 7500 to 12500. Only the last joined record is looked at, so the records must
    // come in timeline order, and a single captured frame between two of them keeps them apart.
    nlohmann::json joined = nlohmann::json::array();
    for (const auto& hole : holes) {
        if (!joined.empty() && joined.back()[1] == hole[0])
            joined.back()[1] = hole[1];
        else
            joined.push_back(hole);
    }
    return joined;
}

// The raw output goes into the capture directory itself and is removed once loaded. The script's
// whole output has to be JSON, since the parser throws on anything else and that ends the test
// too.
nlohmann::json read_back(const TempDir& dir, std::vector<float>& recovered) {
    std::string out;
    const std::string raw = dir.file("recovered.raw");
    const int rc = live_test::run_command(live_test::source_path("tools/read_show_capture.py") + " " + dir.path().string() + " " + raw, out);
    EXPECT_EQ(rc, 0) << out;
    recovered = live_test::read_floats(raw);
    std::filesystem::remove(raw);
    return nlohmann::json::parse(out);
}

TEST(ShowCapture, ConstructionAcceptsTheLimitsAndRefusesTheRest) {
    struct Case {
        int rate;
        std::vector<int> inputs;
        long long segment;
        long long budget;
        const char* error;  // null: accepted
    };
    // All 128 inputs in falling order: the accepted case below also shows that a selection need
    // not be sorted.
    std::vector<int> all(128);
    for (int i = 0; i < 128; ++i) all[i] = 127 - i;
    // The largest segment for 128 inputs: 4294963200 bytes / 512 bytes per frame = 8388600 frames.
    // That leaves room for the header below the 32-bit size fields of a WAV file, and one frame
    // more must be refused.
    const long long limit_128 = 0xFFFFF000LL / (4 * 128);
    // The message tells which check refused the case. The 129 inputs are also duplicates of each
    // other, yet the first message is expected, so the count has to be checked before the list's
    // contents.
    const Case cases[] = {
        {8000, {0}, 1, 0, nullptr},
        {384000, all, limit_128, 0, nullptr},
        {7999, {0}, 100, 0, "Choose 1 to 128 inputs and a valid sample rate."},
        {384001, {0}, 100, 0, "Choose 1 to 128 inputs and a valid sample rate."},
        {48000, {}, 100, 0, "Choose 1 to 128 inputs and a valid sample rate."},
        {48000, std::vector<int>(129, 0), 100, 0, "Choose 1 to 128 inputs and a valid sample rate."},
        {48000, {1, 2, 1}, 100, 0, "Invalid capture inputs or segment size."},
        {48000, {128}, 100, 0, "Invalid capture inputs or segment size."},
        {48000, {-1}, 100, 0, "Invalid capture inputs or segment size."},
        {48000, {0}, 0, 0, "Invalid capture inputs or segment size."},
        {48000, all, limit_128 + 1, 0, "Invalid capture inputs or segment size."},
        {48000, {0}, 100, -1, "Invalid capture inputs or segment size."},
    };
    for (const Case& c : cases) {
        // A new directory for every case: an accepted capture leaves files that would make the
        // next construction fail, and the emptiness check below must see this case alone.
        TempDir dir;
        if (!c.error) {
            ShowCapture capture(dir.path(), c.rate, c.inputs, c.segment, c.budget);
            EXPECT_EQ(capture.state()[2], 0);
            continue;
        }
        try {
            ShowCapture capture(dir.path(), c.rate, c.inputs, c.segment, c.budget);
            ADD_FAILURE() << "accepted " << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused capture leaves no files";
    }
}

TEST(ShowCapture, FreshCaptureHasAFirstCheckpointAndAnEmptySegment) {
    TempDir dir;
    ShowCapture capture(dir.path(), 48000, {0, 1}, 48000, 0);
    // Read without waiting and without a stop: the constructor itself must have written the first
    // checkpoint and opened the first segment by the time it returns.
    const auto journal = live_test::read_bytes(dir.file("durable.bin"));
    ASSERT_EQ(journal.size(), kCaptureJournalHead);
    for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(journal[i], 0);
    CaptureCheckpoint first;
    ASSERT_TRUE(decode_capture_checkpoint(journal.data() + 48, first));
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.durable, 0u);
    const auto segment = live_test::read_bytes(dir.file("audio-000001.wav"));
    ASSERT_EQ(segment.size(), kCaptureHeaderBytes);
    EXPECT_TRUE(capture_header_matches(segment.data(), 2, 48000));
    // Bytes 40 to 43 hold the data chunk's size in the 44-byte WAV header. The OR is zero only
    // when all four are, as an empty segment requires.
    EXPECT_EQ(segment[40] | segment[41] | segment[42] | segment[43], 0);
    EXPECT_EQ(capture.state()[3], 1);

    std::string out;
    EXPECT_EQ(live_test::run_command("f=" + dir.file("audio-000001.wav") + "; sox --i -c $f && sox --i -r $f 2>/dev/null", out), 0) << out;
    EXPECT_EQ(out, "2\n48000\n");
}

TEST(ShowCapture, SelectedInputsAcrossSegmentsReadBackBySoxAndPython) {
    TempDir dir;
    // Deliberately not in device order: the first stored channel is device channel 3 and the
    // second is channel 1, so a capture that sorted its inputs would fail the comparison below.
    const std::vector<int> inputs = {3, 1};
    {
        ShowCapture capture(dir.path(), 44100, inputs, 1000, 0);
        std::vector<float> block;
        test::AllocTrap trap;
        for (std::uint64_t at = 0; at < 2500; at += 125) {
            block = device_block(at, 125, 4);
            // Counted after device_block, which allocates its vector, so that the difference
            // covers the call to input and not the test's own preparation.
            const std::size_t before = trap.count();
            capture.input(block.data(), 125, 4, at == 250);
            ASSERT_EQ(trap.count(), before) << "input allocated";
        }
        capture.stop();
        const auto s = capture.state();
        EXPECT_EQ(s[0], 2500);
        EXPECT_EQ(s[1], 2500);
        EXPECT_EQ(s[2], 0);
        EXPECT_EQ(s[3], 3);
        EXPECT_EQ(s[4], 1);  // one block flagged by the device, still recorded
        EXPECT_EQ(s[5], 0);
    }
    std::vector<float> recovered;
    const nlohmann::json summary = read_back(dir, recovered);
    EXPECT_TRUE(summary["checkpoint"]["final"].get<bool>());
    EXPECT_EQ(summary["checkpoint"]["durable"], 2500);
    ASSERT_EQ(summary["parts"].size(), 3u);
    EXPECT_EQ(summary["parts"][0]["frames"], 1000);
    EXPECT_EQ(summary["parts"][1]["frames"], 1000);
    EXPECT_EQ(summary["parts"][2]["frames"], 500);
    ASSERT_EQ(recovered.size(), 5000u);
    for (std::size_t f = 0; f < 2500; ++f)
        for (std::size_t k = 0; k < 2; ++k)
            ASSERT_EQ(recovered[f * 2 + k], device_sample(f, inputs[k])) << f << " " << k;

    // sox as a second reader of the middle segment.
    std::string out;
    const std::string raw = dir.file("sox.raw");
    ASSERT_EQ(live_test::run_command("sox " + dir.file("audio-000002.wav") + " -t f32 " + raw + " 2>&1", out), 0) << out;
    const std::vector<float> by_sox = live_test::read_floats(raw);
    ASSERT_EQ(by_sox.size(), 2000u);
    // The second segment begins at stored frame 1000, which is sample 2000 of the two-channel
    // recovery.
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(by_sox[i], recovered[2000 + i]);
}

TEST(ShowCapture, LostInputBecomesJournalledSilenceOfTheSameLength) {
    TempDir dir;
    {
        ShowCapture capture(dir.path(), 8000, {0}, 4000, 0);
        std::vector<float> block = device_block(0, 1000, 2);
        capture.input(block.data(), 1000, 2, false);
        capture.input(block.data(), 300, 0, false);  // too few channels
        EXPECT_EQ(capture.state()[6], ENODEV);
        capture.input(nullptr, 200, 2, false);
        // 300 frames refused for their channel count plus 200 without data. Both belong to one
        // stretch, because no block reached the ring between them.
        EXPECT_EQ(capture.state()[5], 500);
        block = device_block(1500, 1000, 2);
        capture.input(block.data(), 1000, 2, false);
        // The reason is cleared once a block lands again, while the lost count stays as it is.
        EXPECT_EQ(capture.state()[6], 0);

        // Hold the writer: the ring (8191 samples) fills; once a block is lost
        // for lack of room, input stays lost until half the ring is free.
        ASSERT_TRUE(writer_reaches(dir, 1, 2500));  // the writer empties the ring
        capture.held.store(true);
        block = device_block(2500, 5000, 2);
        capture.input(block.data(), 5000, 2, false);
        capture.input(block.data(), 4000, 2, false);
        EXPECT_EQ(capture.state()[6], ENOBUFS);
        capture.input(block.data(), 1000, 2, false);  // 3191 free: fits, yet below the resume room
        EXPECT_EQ(capture.state()[6], ENOBUFS);
        capture.held.store(false);
        // Only 7500, though 5000 more frames are lost by now: a lost stretch is stored once a
        // later block reaches the ring. Reaching 7500 therefore means the ring is drained and has
        // room to resume.
        ASSERT_TRUE(writer_reaches(dir, 1, 7500));
        block = device_block(12500, 1000, 2);
        capture.input(block.data(), 1000, 2, false);
        EXPECT_EQ(capture.state()[6], 0);
        capture.stop();
        // 300 + 200 + 4000 + 1000 frames lost. The stored timeline below holds these and the 8000
        // captured ones, 13500 in all.
        EXPECT_EQ(capture.state()[5], 5500);
        EXPECT_EQ(capture.state()[1], 13500);
    }
    std::vector<float> recovered;
    const nlohmann::json summary = read_back(dir, recovered);
    ASSERT_EQ(recovered.size(), 13500u);
    // The second hole crosses the segment ends at 8000 and 12000, so the journal may hold it in
    // several pieces. Hence the comparison of joined records.
    const nlohmann::json holes = nlohmann::json::array({{1000, 1500}, {7500, 12500}});
    EXPECT_EQ(joined_holes(summary["holes"]), holes) << summary["holes"];
    auto expected = [](std::size_t f) {
        if (f < 1000 || (f >= 1500 && f < 7500) || f >= 12500) return device_sample(f, 0);
        return 0.0f;
    };
    for (std::size_t f = 0; f < recovered.size(); ++f) ASSERT_EQ(recovered[f], expected(f)) << f;
}

TEST(ShowCapture, ByteBudgetEndingMidBlockStoresUpToItThenReportsNoSpace) {
    TempDir dir;
    // Room for 1500 one-channel frames of four bytes. The test expects all 1500 to be stored, so
    // the segment header is not charged to the budget.
    ShowCapture capture(dir.path(), 48000, {0}, 100000, 4 * 1500);
    std::vector<float> block = device_block(0, 1000, 1);
    capture.input(block.data(), 1000, 1, false);
    capture.input(block.data(), 1000, 1, false);
    // The writer thread meets the budget some time after input has returned. Without this wait the
    // third block could arrive before the failure and the test would not cover input to a failed
    // capture.
    ASSERT_TRUE(live_test::wait_until([&] { return capture.state()[2] != 0; }, 60.0));
    capture.input(block.data(), 1000, 1, false);  // counted, not captured
    capture.stop();
    const auto s = capture.state();
    EXPECT_EQ(s[2], ENOSPC);
    EXPECT_EQ(s[0], 3000);
    EXPECT_EQ(s[1], 1500);
    // The 1500 frames beyond the budget show only as the difference between offered and durable
    // frames; they are not counted as lost input.
    EXPECT_EQ(s[5], 0);
    std::vector<float> recovered;
    const nlohmann::json summary = read_back(dir, recovered);
    EXPECT_EQ(summary["checkpoint"]["status"], ENOSPC);
    EXPECT_TRUE(summary["checkpoint"]["final"].get<bool>());
    EXPECT_EQ(recovered.size(), 1500u);
}

TEST(ShowCapture, HolesPastTheLastSlotWidenIt) {
    TempDir dir;
    constexpr int kHoles = 4100;
    {
        // The whole run is about 12300 frames, far below this segment length, so no hole is split
        // by a segment end and each lost frame makes a hole of its own.
        ShowCapture capture(dir.path(), 8000, {0}, 1 << 20, 0);
        const std::vector<float> block = device_block(0, 2, 1);
        for (int i = 0; i < kHoles; ++i) {
            capture.input(block.data(), 2, 1, false);
            capture.input(nullptr, 1, 1, false);
            // Keep well inside the 255 queued gaps: each block after a lost
            // frame queues one, which the writer takes when it stores the frame.
            if (i % 100 == 99) {
                // Block i is preceded by i + 1 blocks' worth of nothing but 2-frame blocks and
                // 1-frame losses, so it ends at 3i + 2: for i = 99 that is 200 captured and 99
                // lost frames, 299. The loss just made is not stored yet and must not be waited
                // for.
                ASSERT_TRUE(writer_reaches(dir, 1, 3 * i + 2));
            }
        }
        // Without a block after it, the last lost frame would never be stored and the final hole
        // would be missing.
        capture.input(block.data(), 2, 1, false);
        capture.stop();
        ASSERT_EQ(capture.state()[2], 0);
    }
    const auto journal = live_test::read_bytes(dir.file("durable.bin"));
    EXPECT_EQ(journal.size(), kCaptureJournalMaxBytes);
    const CaptureJournal read = read_capture_journal(journal.data(), journal.size());
    ASSERT_EQ(read.holes.size(), kCaptureMaxHoles);
    EXPECT_EQ(read.holes[0].start, 2u);
    EXPECT_EQ(read.holes[4094].end, 3u * 4094 + 3);
    EXPECT_EQ(read.holes[4095].start, 3u * 4095 + 2);
    // Hole i covers frame 3i + 2 alone. The last slot starts with hole 4095 at 12287 and is
    // stretched to the end of hole 4099 at 12300, so it also spans the captured frames between
    // those holes.
    EXPECT_EQ(read.holes[4095].end, 3u * (kHoles - 1) + 3);
}

TEST(ShowCapture, ExistingFilesAndLinksAreNeverOpened) {
    {
        TempDir dir;
        live_test::write_bytes(dir.file("durable.bin"), {1, 2, 3});
        try {
            ShowCapture capture(dir.path(), 48000, {0}, 100, 0);
            ADD_FAILURE();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST);
            // Only the start is compared, because std::system_error appends the system's own text
            // for the error code.
            EXPECT_EQ(std::string(e.what()).rfind("Open recording journal: ", 0), 0u) << e.what();
        }
        EXPECT_EQ(live_test::read_bytes(dir.file("durable.bin")).size(), 3u);
    }
    {
        // A link planted where the first segment goes is refused, its target untouched.
        TempDir dir;
        TempDir elsewhere;
        // The target does not exist, so an open that followed the link and created the file would
        // leave a visible "victim" behind.
        std::filesystem::create_symlink(elsewhere.file("victim"), dir.file("audio-000001.wav"));
        try {
            ShowCapture capture(dir.path(), 48000, {0}, 100, 0);
            ADD_FAILURE();
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Prepare recording files: ", 0), 0u) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(elsewhere.file("victim")));
    }
    try {
        ShowCapture capture("/nonexistent/zendri-capture", 48000, {0}, 100, 0);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

// A child process records a known signal until it is killed without warning;
// every frame its last checkpoint covered comes back from the files.
TEST(ShowCapture, KilledMidShowLeavesARecoverableJournal) {
    TempDir dir;
    // The capture is built in the child, after the fork, because threads started before a fork do
    // not exist in the new process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            ShowCapture capture(dir.path(), 48000, {0, 2}, 30000, 0);
            std::vector<float> block;
            // Each 480-frame block is 10 ms of audio sent after a sleep of about 2 ms, so the
            // input runs faster than real time. All 6000 blocks take at least 12 seconds, long
            // past the 100000 frames the parent waits for.
            for (std::uint64_t at = 0; at < 48000 * 60; at += 480) {
                block = device_block(at, 480, 3);
                capture.input(block.data(), 480, 3, false);
                ::usleep(2000);
            }
        } catch (...) {
        }
        ::_exit(3);
    }
    std::uint64_t seen = 0;
    const bool progressed = live_test::wait_until(
        [&] {
            // Read while the child may be writing it, with no lock between the processes. A read
            // that finds no checkpoint counts as 0 and the wait simply tries again.
            const auto bytes = live_test::read_bytes(dir.file("durable.bin"));
            const CaptureJournal j = read_capture_journal(bytes.data(), bytes.size());
            seen = j.found ? j.checkpoint.durable : 0;
            return seen >= 100000;
        },
        30.0);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child has been killed and reaped, so a failed assertion leaves no
    // process running behind the test.
    ASSERT_TRUE(progressed);
    // A child that threw or ran out of blocks would have exited with 3 and proved nothing about a
    // sudden death.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<float> recovered;
    const nlohmann::json summary = read_back(dir, recovered);
    const std::uint64_t durable = summary["checkpoint"]["durable"];
    EXPECT_FALSE(summary["checkpoint"]["final"].get<bool>());
    // The child kept recording between the parent's last look and the kill, so `seen` is a lower
    // bound.
    EXPECT_GE(durable, seen);
    EXPECT_GE(summary["declared_frames"].get<std::uint64_t>(), durable);
    // The recovery has to stop exactly at the checkpoint, two samples per frame, even when the
    // segments already hold later audio.
    ASSERT_EQ(recovered.size(), durable * 2);
    for (std::uint64_t f = 0; f < durable; ++f) {
        ASSERT_EQ(recovered[f * 2], device_sample(f, 0)) << f;
        ASSERT_EQ(recovered[f * 2 + 1], device_sample(f, 2)) << f;
    }
}

}  // namespace
}  // namespace zendri
