// Recording control: takes from injected and device-path input, read back by
// sox (an independent WAV reader) and compared sample for sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/media/input_node.h"
#include "engine/media/recording_test_support.h"
#include "engine/timeline/transport.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;

// Each seed gives its own reproducible sequence, so a block that is dropped, shifted or swapped in
// a take shows up as a sample mismatch.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// Channels first .. first + count - 1 of an interleaved block.
std::vector<float> select(const std::vector<float>& block, int width, int first, int count) {
    std::vector<float> out;
    // The division counts whole frames. With width 3, first 2 and count 1 the picked indexes are
    // 2, 5, 8 and so on, one sample per frame.
    for (std::size_t f = 0; f < block.size() / static_cast<std::size_t>(width); ++f)
        for (int c = 0; c < count; ++c) out.push_back(block[f * static_cast<std::size_t>(width) + static_cast<std::size_t>(first + c)]);
    return out;
}

// Googletest builds a new fixture for each test, so every test starts with its own engine and an
// empty directory. The tests feed known blocks through `render` or the device callback, keep what
// they fed, stop the recording and compare the files with it.
class RecordingControl : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // directories.
        dir = fs::temp_directory_path() / ("zendri_recording_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before its TearDown may have left under the same name;
        // `StartRefusesBadRequests...` relies on the directory being empty.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Stops first, so that no writer still has a file open in the directory removed next. A
        // test may therefore end with its recording running.
        engine.stop_multitrack_recording();
        fs::remove_all(dir);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
    RecordingTargetSpec target(int track, int first, int count, const std::string& name) const {
        return RecordingTargetSpec{track, first, count, file(name)};
    }
    // Injected input, one block, through the device-free render path.
    std::vector<float> render(std::size_t frames, int channels, unsigned seed) {
        std::vector<float> input = noise(frames * static_cast<std::size_t>(channels), seed);
        engine.render_test_block(frames, input, channels);
        // The caller gets the very samples the engine was given and builds the expected take from
        // them.
        return input;
    }
    // The device path without a device: the callback as the stream calls it.
    void open_fake_input(int channels) {
        EngineTestSeam::fake_device_input(engine, channels);
        // Sized for one engine block of this width, before the first callback arrives.
        engine.device_input_node()->prepare(static_cast<std::size_t>(engine.block_frames()), channels);
    }

    AudioEngine engine;
    fs::path dir;
};

TEST_F(RecordingControl, MultitrackTakeMatchesTheInjectedInputSampleForSample) {
    render(64, 3, 1);  // makes the 3-channel test input the engine's input
    EngineTestSeam::set_pipeline_latency(engine, 100);
    EngineTestSeam::place_transport(engine, 1000);
    // The two targets split the three channels: track 2 takes channels 0 and 1, track 5 takes
    // channel 2.
    ASSERT_TRUE(engine.start_multitrack_recording({target(2, 0, 2, "a.wav"), target(5, 2, 1, "b.wav")}));
    EXPECT_TRUE(engine.is_recording());
    // The transport position less the pipeline latency: 1000 - 100 = 900.
    EXPECT_EQ(engine.recording_start_sample(), 900);
    EXPECT_EQ(engine.recording_file_path(), file("a.wav"));
    std::vector<float> all;
    // Blocks of 200, 201, 202, 203 and 204 frames, 1010 in all, so the take is put together from
    // uneven pieces.
    for (unsigned i = 0; i < 5; ++i) {
        const auto block = render(200 + i, 3, 10 + i);
        all.insert(all.end(), block.begin(), block.end());
    }
    const auto results = engine.stop_multitrack_recording();
    EXPECT_FALSE(engine.is_recording());
    ASSERT_EQ(results.size(), 2u);
    // `all` is interleaved three wide: 3030 samples make 1010 frames. Both targets report frames,
    // so their counts agree although one file has two channels and the other has one.
    const std::int64_t frames = static_cast<std::int64_t>(all.size() / 3);
    EXPECT_EQ(results[0].track_index, 2);
    EXPECT_EQ(results[0].frames_written, frames);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].error, 0);
    EXPECT_EQ(results[1].track_index, 5);
    EXPECT_EQ(results[1].input_channel, 2);
    EXPECT_EQ(results[1].channels, 1);
    EXPECT_EQ(results[1].path, file("b.wav"));
    EXPECT_EQ(engine.recording_frames_written(), frames);  // the first target's, after stop
    EXPECT_EQ(engine.recording_file_path(), file("a.wav"));
    EXPECT_EQ(engine.recording_start_sample(), 900);  // kept after stop

    // Read only after the stop, because until a writer is settled its ring may still hold frames
    // and its header is not complete.
    const test::ReadBack a = test::read_with("sox", file("a.wav")), b = test::read_with("sox", file("b.wav"));
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(b.channels, 1);
    // Exact float equality: a gain, a rounding or a shift by one frame anywhere on the way to the
    // file would fail here.
    EXPECT_EQ(a.samples, select(all, 3, 0, 2));
    EXPECT_EQ(b.samples, select(all, 3, 2, 1));
    EXPECT_EQ(a.rate, 44100);

    // A second stop finds nothing and forgets the results.
    EXPECT_TRUE(engine.stop_multitrack_recording().empty());
    EXPECT_TRUE(engine.recording_results().empty());
    EXPECT_EQ(engine.recording_frames_written(), 0);
    EXPECT_EQ(engine.recording_file_path(), "");
}

TEST_F(RecordingControl, StartRefusesBadRequestsAndChangesNothing) {
    EXPECT_FALSE(engine.start_recording(file("none.wav")));  // no input at all
    EXPECT_FALSE(fs::exists(file("none.wav")));
    // Gives the engine a two-channel input. Without it every case below would be refused for
    // having no input, and its own reason would go untested.
    render(16, 2, 1);
    struct Case {
        const char* what;
        std::vector<RecordingTargetSpec> targets;
    };
    // With two input channels, "channels past the input" asks for 1 + 2 = 3. "one file twice"
    // spells the second path with an extra "." directory, so comparing the strings alone would
    // miss that both name the same file.
    const std::vector<Case> cases = {
        {"empty list", {}},
        {"same track twice", {target(1, 0, 1, "x.wav"), target(1, 1, 1, "y.wav")}},
        {"channels past the input", {target(0, 1, 2, "x.wav")}},
        {"no channels", {target(0, 0, 0, "x.wav")}},
        {"negative track", {target(-1, 0, 1, "x.wav")}},
        {"negative channel", {target(0, -1, 1, "x.wav")}},
        {"empty path", {RecordingTargetSpec{0, 0, 1, ""}}},
        {"one file twice", {target(0, 0, 1, "x.wav"), RecordingTargetSpec{1, 1, 1, (dir / "." / "x.wav").string()}}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(engine.start_multitrack_recording(c.targets)) << c.what;
        EXPECT_FALSE(engine.is_recording()) << c.what;
        // An empty directory shows that the refusal comes before any file is created, also for
        // lists whose first target is good.
        EXPECT_TRUE(fs::is_empty(dir)) << c.what;
    }
    // The last channel needed decides: 0 + 2 fits an input of two, 1 + 2 does not.
    EXPECT_TRUE(AudioEngine::valid_recording_target(target(0, 0, 2, "x.wav"), 2));
    EXPECT_FALSE(AudioEngine::valid_recording_target(target(0, 1, 2, "x.wav"), 2));

    // A writer that cannot start: the earlier file stays, nothing records.
    EXPECT_FALSE(engine.start_multitrack_recording({target(0, 0, 1, "first.wav"), target(1, 1, 1, "no/such/dir.wav")}));
    EXPECT_FALSE(engine.is_recording());
    EXPECT_TRUE(fs::exists(file("first.wav")));

    // This recording stays open until TearDown. It was started on a two-channel input, so the
    // one-channel block below must raise an error instead of changing the interleave under the
    // writer.
    ASSERT_TRUE(engine.start_recording(file("take.wav")));
    EXPECT_FALSE(engine.start_recording(file("other.wav")));  // already recording
    EXPECT_FALSE(fs::exists(file("other.wav")));
    EXPECT_EQ(test::error_of([&] { engine.render_test_block(16, std::vector<float>(16, 0.0f), 1); }),
              "Cannot change test input channels during recording");
}

TEST_F(RecordingControl, StartRecordingOnAMonoInputRecordsOneChannel) {
    render(32, 1, 1);
    // The single-file start is given no channel count; on this input it has to settle for channel
    // 0 alone.
    ASSERT_TRUE(engine.start_recording(file("mono.wav")));
    const auto block = render(128, 1, 2);
    engine.stop_recording();
    ASSERT_EQ(engine.recording_results().size(), 1u);
    EXPECT_EQ(engine.recording_results()[0].channels, 1);
    const test::ReadBack f = test::read_with("sox", file("mono.wav"));
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samples, block);
}

TEST_F(RecordingControl, PunchRangeIsDecidedOncePerBlockAtItsStart) {
    render(16, 1, 1);
    engine.cmd_set_punch(4.0, 8.0, true);
    render(16, 1, 2);  // applies the command
    ASSERT_TRUE(engine.punch_enabled());
    ASSERT_TRUE(engine.start_recording(file("punch.wav")));
    render(256, 1, 3);  // stopped: outside the punch whatever the position
    ASSERT_TRUE(engine.cmd_seek(3.99));
    ASSERT_TRUE(engine.cmd_play());
    // The seek and play commands are queued. Flushing applies them now, so the next block starts
    // at the position just asked for.
    ASSERT_TRUE(engine.flush_command_queue());
    render(64, 1, 4);                             // before punch in
    ASSERT_TRUE(engine.cmd_seek(7.99));
    ASSERT_TRUE(engine.flush_command_queue());
    const auto inside = render(256, 1, 5);        // starts inside, ends past beat 8: written in full
    // Checks the test's own premise: the block really crossed the punch out, so the one after it
    // starts outside the range.
    ASSERT_GE(engine.transport_state().position_beats, 8.0);
    render(256, 1, 6);                            // starts past the punch out
    ASSERT_TRUE(engine.cmd_seek(8.0));
    ASSERT_TRUE(engine.flush_command_queue());
    render(64, 1, 7);                             // starts at punch out exactly
    ASSERT_TRUE(engine.cmd_seek(4.0));
    ASSERT_TRUE(engine.flush_command_queue());
    // Together with the block at beat 8 this fixes the range as half open: a start at 4.0 is in, a
    // start at 8.0 is out.
    const auto at_in = render(32, 1, 8);          // starts at punch in exactly
    engine.stop_recording();
    // The take holds 256 + 32 = 288 samples, the two accepted blocks back to back with no gap for
    // the skipped ones.
    std::vector<float> expected = inside;
    expected.insert(expected.end(), at_in.begin(), at_in.end());
    EXPECT_EQ(test::read_with("sox", file("punch.wav")).samples, expected);
}

TEST_F(RecordingControl, RecordingArmedBeforeACountInWaitsForItsEnd) {
    render(16, 2, 1);
    // Has to come before the start, because whether a recording waits for the count-in is settled
    // once, when it is installed.
    engine.prepare_record_count_in(300.0, 1, 4);  // one click, 300 samples
    ASSERT_TRUE(engine.start_recording(file("count.wav")));
    render(128, 2, 2);  // transport stopped: the recording waits for the count-in
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    const auto split = render(512, 2, 3);  // 300 frames of count-in, then the take starts
    const auto next = render(128, 2, 4);
    ASSERT_TRUE(engine.cmd_stop());
    ASSERT_TRUE(engine.flush_command_queue());
    // The wait flag is not cleared when the clicks end, so such a recording goes on taking input
    // only while the transport plays.
    render(128, 2, 5);  // stopped after the count-in: still nothing
    engine.stop_recording();
    // Skips 300 frames of two samples each. Of the 512-frame block 212 frames remain, and the next
    // block adds 128, which makes 340.
    std::vector<float> expected(split.begin() + 300 * 2, split.end());
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(test::read_with("sox", file("count.wav")).samples, expected);
    EXPECT_EQ(engine.recording_results()[0].frames_written, 212 + 128);
}

// The device callback leaves the count-in's frames in front of the input
// block; the take must still start with the frame after the last click.
TEST_F(RecordingControl, DeviceBlockSplitByTheCountInRecordsItsSecondPart) {
    open_fake_input(2);
    engine.prepare_record_count_in(100.0, 1, 4);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    // Playback was requested before this start, but no block has run yet, so the count-in still
    // has all its samples to play.
    ASSERT_TRUE(engine.start_multitrack_recording({target(0, 1, 1, "right.wav")}));
    const auto input = noise(256 * 2, 9);
    std::vector<float> out(256 * 2);
    engine.device_callback(input.data(), out.data(), 256, nullptr, 0);
    engine.stop_recording();
    const std::vector<float> right = select(input, 2, 1, 1);
    // `right` is already down to one channel, so the offset is 100 samples, not 200, and 156
    // frames remain.
    EXPECT_EQ(test::read_with("sox", file("right.wav")).samples, std::vector<float>(right.begin() + 100, right.end()));
}

TEST_F(RecordingControl, TheCallbackFeedsTheWritersWithoutAllocating) {
    open_fake_input(2);
    // The targets overlap: input channel 0 goes into both files.
    ASSERT_TRUE(engine.start_multitrack_recording({target(0, 0, 1, "l.wav"), target(1, 0, 2, "lr.wav")}));
    const auto input = noise(256 * 2, 4);
    std::vector<float> out(256 * 2);
    engine.device_callback(input.data(), out.data(), 256, nullptr, 0);  // warm-up
    std::size_t allocations = 0;
    std::thread device([&] {
        test::AllocTrap trap;
        for (int i = 0; i < 16; ++i) engine.device_callback(input.data(), out.data(), 256, nullptr, 0);
        allocations = trap.count();
    });
    // The join also makes the plain `allocations` variable readable here without an atomic.
    device.join();
    EXPECT_EQ(allocations, 0u);
    const auto results = engine.stop_multitrack_recording();
    // One warm-up block and 16 trapped ones: 17 * 256 = 4352 frames in each file.
    EXPECT_EQ(results[0].frames_written, 17 * 256);
    EXPECT_EQ(results[1].frames_written, 17 * 256);
    EXPECT_EQ(engine.recording_blocks_refused(), 0u);
}

TEST_F(RecordingControl, InputMonitoringGainAndArmingCommands) {
    EXPECT_FALSE(engine.input_monitoring());
    EXPECT_EQ(engine.input_gain(), 1.0f);
    engine.set_input_monitoring(true);
    engine.set_input_gain(0.5f);
    EXPECT_TRUE(engine.device_input_node()->monitoring.load());
    EXPECT_TRUE(engine.input_monitoring());
    EXPECT_EQ(engine.input_gain(), 0.5f);
    // Kept so that the view can be put back after the part that runs without a node.
    InputNode* node = engine.device_input_node();
    EngineTestSeam::set_input_node_view(engine, nullptr);  // an engine without its input node answers the defaults
    engine.set_input_gain(0.25f);
    EXPECT_EQ(engine.input_gain(), 1.0f);
    EXPECT_FALSE(engine.input_monitoring());
    EngineTestSeam::set_input_node_view(engine, node);
    // Still 0.5: the 0.25 set while the node was absent went nowhere.
    EXPECT_EQ(engine.input_gain(), 0.5f);

    engine.cmd_set_track_armed(3, true);
    engine.cmd_set_track_monitor(3, 2);
    // Track 500 would need a table of 501 entries; the size check at the end shows that the
    // command did not grow it that far.
    engine.cmd_set_track_armed(500, true);
    // The arm and monitor commands take effect when a block is rendered, so the checks have to
    // follow one.
    render(16, 1, 1);
    EXPECT_EQ(engine.track_armed(3), 1);
    EXPECT_EQ(engine.track_monitor_mode(3), 2);
    EXPECT_LE(EngineTestSeam::armed_table_size(engine), 500u);
}

}  // namespace
}  // namespace zendri
