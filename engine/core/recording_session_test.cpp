// The recording session's own rules: what a block must be for the writers to
// take it, the count-in wait, and how the last results answer once the
// writers are gone.
#include "engine/core/recording_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/temp_dir.h"

namespace zendri {
namespace {

// Returns a started writer in the list form `install` swaps in. The start is checked with EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::vector<RecordingSession::ActiveRecording> one_writer(const std::string& path, int channels) {
    std::vector<RecordingSession::ActiveRecording> list;
    RecordingSession::ActiveRecording recording;
    recording.target.path = path;
    recording.target.channels = channels;
    recording.writer = std::make_unique<RecordWriter>();
    EXPECT_TRUE(recording.writer->start(path, channels, 48000.0));
    list.push_back(std::move(recording));
    return list;
}

TEST(RecordingSession, OnlyBlocksOfTheRecordingsWidthReachTheWriters) {
    test::TempDir dir;
    RecordingSession session;
    EXPECT_FALSE(session.takes_input(true)) << "nothing installed";
    auto started = one_writer(dir.file("a.wav"), 2);
    session.install(started, 1000, 2, false);
    EXPECT_TRUE(started.empty()) << "nothing was installed before";
    // Installed without a count-in wait, so input is taken even with the transport stopped.
    ASSERT_TRUE(session.takes_input(false));
    EXPECT_EQ(session.file_path(), dir.file("a.wav"));

    const std::vector<float> stereo(64 * 2, 0.25f);
    const std::vector<float> mono(64, 0.25f);
    session.push(stereo.data(), 2, 64);
    session.push(mono.data(), 1, 64);
    session.push(nullptr, 2, 64);
    // The mono block is refused for its width and the null block although its width is right; only
    // the first push reaches the writer.
    EXPECT_EQ(session.blocks_refused(), 2u);

    session.detach();
    EXPECT_FALSE(session.active());
    EXPECT_FALSE(session.takes_input(true));
    // Must follow `detach`, since it settles only writers that have already left the active list.
    std::vector<RecordingSession::ActiveRecording> detached = session.settle_detached();
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_FALSE(detached[0].writer->is_recording()) << "settled";
    EXPECT_EQ(detached[0].writer->frames_written.load(), 64u) << "only the block of the right width";

    RecordingTargetResult result;
    result.path = dir.file("a.wav");
    result.frames_written = 64;
    // Installing cleared the results and detaching emptied the active list, so without this call
    // the frame count would be 0 and the path empty.
    session.keep_results({result});
    EXPECT_EQ(session.frames_written(), 64);
    EXPECT_EQ(session.file_path(), dir.file("a.wav"));
    // Only `install` sets the start sample, so it outlives the writers.
    EXPECT_EQ(session.start_sample(), 1000);
}

TEST(RecordingSession, AStartDuringTheCountInWaitsForTheTransport) {
    test::TempDir dir;
    RecordingSession session;
    auto started = one_writer(dir.file("b.wav"), 1);
    session.install(started, 0, 1, true);
    EXPECT_FALSE(session.takes_input(false));
    EXPECT_TRUE(session.takes_input(true));
    session.detach();
    EXPECT_EQ(session.settle_detached().size(), 1u);
}

TEST(RecordingSession, TrackTablesAnswerPastTheirEndAndGrowToAnIndex) {
    RecordingSession session;
    // Reserving adds capacity, not entries: both tables still have size 0, and track 100 is
    // answered with the defaults.
    session.reserve_tracks(8);
    EXPECT_FALSE(session.armed(100));
    EXPECT_EQ(session.monitor_mode(100), 0);
    session.set_armed(3, 1);
    session.set_monitor_mode(5, 2);
    EXPECT_TRUE(session.armed(3));
    EXPECT_FALSE(session.armed(2));
    EXPECT_EQ(session.monitor_mode(5), 2);
    // Arming track 3 grows the table to 3 + 1 entries, not to the 8 reserved. The monitor table
    // grows separately, to 6 for track 5.
    EXPECT_EQ(session.armed_table_size(), 4u);
    session.resize_tracks(2);
    EXPECT_FALSE(session.armed(3)) << "a track set up away forgets its arm";
}

}  // namespace
}  // namespace zendri
