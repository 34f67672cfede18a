// The device input node, the sample ring and the record writer. Recordings are
// read back by sox, scipy and libsndfile (through python3-soundfile).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "engine/media/audio_ring_buffer.h"
#include "engine/media/input_node.h"
#include "engine/media/record_writer.h"
#include "engine/media/recording_test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"

namespace zendri {
namespace {

using test::read_bytes;
using test::read_with;
using test::ReadBack;
using test::file_samples;
using test::le16;
using test::le32;
using test::recording_scratch;
using test::signal;

// ---------------------------------------------------------------- ring

TEST(AudioRingBuffer, CapacityIsAPowerOfTwoOfAtLeast1024) {
    // Requests round up to the next power of two with a floor of 1024, so 1025 already doubles to
    // 2048 and 5000 becomes 8192.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 1024},    {1, 1024},    {1000, 1024},
                                                         {1024, 1024}, {1025, 2048}, {5000, 8192}};
    for (auto [asked, capacity] : cases) {
        AudioRingBuffer ring(asked);
        EXPECT_EQ(ring.capacity(), capacity) << asked;
        // An empty ring offers one sample less than its capacity. The exact counts in the tests
        // below rest on that: 1024 slots hold 1023 samples.
        EXPECT_EQ(ring.available_write(), capacity - 1) << asked;
        EXPECT_EQ(ring.available_read(), 0u) << asked;
    }
}

// A write larger than the free room is cut short and returns the count it took, while a write to a
// full ring returns 0 and leaves the waiting samples as they were. Here 1000 rounds up to 1024
// slots, so 1023 of the 1500 samples go in.
TEST(AudioRingBuffer, OverrunTakesWhatFitsAndKeepsWhatWaits) {
    AudioRingBuffer ring(1000);
    const auto data = signal(0, 1500);
    EXPECT_EQ(ring.write(data.data(), 1500), 1023u);
    EXPECT_EQ(ring.write(data.data(), 1), 0u);
    std::vector<float> out(2000);
    // Asking for more than is waiting returns just what is there, so `out` must shrink to 1023
    // before it can be compared with the data.
    EXPECT_EQ(ring.read(out.data(), 2000), 1023u);
    out.resize(1023);
    EXPECT_EQ(out, std::vector<float>(data.begin(), data.begin() + 1023));
    EXPECT_EQ(ring.read(out.data(), 10), 0u);
}

TEST(AudioRingBuffer, WrapsAroundManyTimesInOddChunks) {
    AudioRingBuffer ring(1024);
    std::uint64_t written = 0, read = 0;
    std::vector<float> out(700);
    for (int round = 0; round < 400; ++round) {
        // Both sizes run over 1..700 with different steps (writes of 1, 332, 663, 294, reads of 1,
        // 198, 395, 592), so the two positions cross the end of the ring at changing offsets and
        // the ring is sometimes nearly full, sometimes nearly empty.
        const std::size_t want = 1 + (round * 331) % 700;
        const auto chunk = signal(written, want);
        // A write may be partial. Advancing by the accepted count makes the next chunk start at
        // the first refused sample, which keeps the stream continuous for the check against `read
        // + i`.
        written += ring.write(chunk.data(), want);
        const std::size_t got = ring.read(out.data(), 1 + (round * 197) % 700);
        for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], test::signal_sample(read + i)) << round;
        read += got;
        // Waiting and free samples must add up to 1023 after each round, wherever the two
        // positions stand.
        ASSERT_EQ(ring.available_read(), written - read);
        ASSERT_EQ(ring.available_write(), 1023 - (written - read));
    }
    EXPECT_GT(written, 50u * 1024u);
}

// The return value counts samples, not frames. With 1023 free, three channels fit exactly (341 * 3
// = 1023), but two channels stop at 511 * 2 = 1022, leaving one slot empty rather than splitting a
// frame. A split would swap the channels of everything read afterwards.
TEST(AudioRingBuffer, SelectedChannelsWriteWholeFramesOrNothing) {
    const auto block = signal(0, 4 * 600);  // 600 frames of 4 channels
    struct Case {
        const float* data;
        int stride, first, count;
        std::size_t expect;
    } cases[] = {
        {block.data(), 2, 1, 2, 0},  // stride < first + count
        {nullptr, 4, 0, 2, 0},       {block.data(), 0, 0, 1, 0},   {block.data(), 4, -1, 2, 0},
        {block.data(), 4, 0, 0, 0},  {block.data(), 4, 1, 3, 1023},  // 341 whole frames of 3
        {block.data(), 4, 1, 2, 1022},                                // 511 whole frames of 2
    };
    for (const Case& c : cases) {
        // A new ring for each case, since the expected counts assume that all 1023 samples are
        // free.
        AudioRingBuffer ring(1024);
        EXPECT_EQ(ring.write_selected_channels(c.data, 600, c.stride, c.first, c.count), c.expect)
            << c.stride << " " << c.first << " " << c.count;
    }
    AudioRingBuffer ring(1024);
    ASSERT_EQ(ring.write_selected_channels(block.data(), 10, 4, 1, 2), 20u);
    std::vector<float> out(20);
    ring.read(out.data(), 20);
    // Frame f of the output must hold channels 1 and 2 of device frame f: for f = 3, out[6] and
    // out[7] come from block[13] and block[14].
    for (int f = 0; f < 10; ++f) {
        EXPECT_EQ(out[2 * f], block[4 * f + 1]);
        EXPECT_EQ(out[2 * f + 1], block[4 * f + 2]);
    }
}

// ---------------------------------------------------------------- input node

TEST(InputNode, DefaultsAndPrepare) {
    InputNode node;
    EXPECT_TRUE(node.is_live_input());
    EXPECT_EQ(node.input_channels(), 2);
    EXPECT_EQ(node.gain.load(), 1.0f);
    EXPECT_FALSE(node.monitoring.load());
    node.prepare(256, 3);
    EXPECT_EQ(node.capacity(), 256u);
    EXPECT_EQ(node.input_channels(), 3);
    // The buffer is interleaved and sized capacity times channels, here 256 * 3 = 768.
    ASSERT_EQ(node.buffer.size(), 768u);
    for (float v : node.buffer) EXPECT_EQ(v, 0.0f);
    const auto block = signal(0, 768);
    node.write_input(block.data(), 256);
    // The block written just before is non-zero, so this shows that prepare clears the samples as
    // well as resizing to 128 * 2 = 256.
    node.prepare(128, 2);  // a new layout starts silent
    EXPECT_EQ(node.buffer, std::vector<float>(256, 0.0f));
}

// A peak is the largest absolute value of one channel within the latest block. Mono reports its
// peak on both sides. In the three-channel case the 1.0 sits in channel 2 and must not show up, so
// left is 0.9 and right is 0.3, from the -0.3 in the second frame.
TEST(InputNode, PeaksDescribeTheBlockPerLayout) {
    struct Case {
        int channels;
        std::vector<float> block;
        float left, right;
    } cases[] = {
        {1, {0.1f, -0.7f, 0.3f}, 0.7f, 0.7f},
        {2, {0.1f, -0.2f, -0.5f, 0.4f}, 0.5f, 0.4f},
        {3, {0.9f, 0.0f, 0.0f, -0.1f, -0.3f, 1.0f}, 0.9f, 0.3f},  // only channels 0 and 1 meter
    };
    for (const Case& c : cases) {
        InputNode node;
        node.prepare(16, c.channels);
        node.write_input(c.block.data(), c.block.size() / c.channels);
        EXPECT_EQ(node.peak_left(), c.left) << c.channels;
        EXPECT_EQ(node.peak_right(), c.right) << c.channels;
        // A much quieter second block must lower the reading to 0.01; a meter that held its
        // maximum would still show the first block.
        const std::vector<float> quiet(c.block.size(), 0.01f);
        node.write_input(quiet.data(), quiet.size() / c.channels);  // not held across blocks
        EXPECT_EQ(node.peak_left(), 0.01f);
        node.reset_peaks();
        EXPECT_EQ(node.peak_left(), 0.0f);
        EXPECT_EQ(node.peak_right(), 0.0f);
    }
}

TEST(InputNode, WriteInputIsBoundedAndNullChangesNothing) {
    InputNode node;
    node.prepare(4, 2);
    // Ten frames are offered to a node prepared for four, so 4 * 2 = 8 samples are kept and the
    // rest of the block is ignored.
    const auto big = signal(0, 2 * 10);
    node.write_input(big.data(), 10);  // only the capacity is taken
    EXPECT_EQ(node.buffer, std::vector<float>(big.begin(), big.begin() + 8));
    // A null block leaves the earlier capture in place instead of silencing it; clear_capture is
    // the call that writes zeros.
    node.write_input(nullptr, 4);
    EXPECT_EQ(node.buffer, std::vector<float>(big.begin(), big.begin() + 8));
    node.clear_capture();
    EXPECT_EQ(node.buffer, std::vector<float>(8, 0.0f));
}

TEST(InputNode, ConsumePrefixMovesTheRestToTheFront) {
    InputNode node;
    node.prepare(5, 2);
    const auto block = signal(100, 10);
    node.write_input(block.data(), 5);
    // Dropping two of five stereo frames moves samples 4..9 down to 0..5. Positions 6..9 are not
    // cleared, so they still hold block[6..9], and a caller may use just the first three frames
    // afterwards.
    node.consume_prefix(2);
    const std::vector<float> expect = {block[4], block[5], block[6], block[7], block[8],
                                       block[9], block[6], block[7], block[8], block[9]};  // tail keeps its samples
    EXPECT_EQ(node.buffer, expect);
    node.consume_prefix(99);  // limited to the capacity: nothing is left to move
    EXPECT_EQ(node.buffer, expect);
}

// The input is added to what the output already holds, so each result is 1.0 plus sample times
// gain: 0.25 * 2 gives 1.5 and -0.5 * 2 gives 0.0. In the three-channel case the third output
// channel stays at 1.0, although the input there is 9.0.
TEST(InputNode, MonitoringAddsTheInputTimesGain) {
    struct Case {
        int in_channels, out_channels;
        std::vector<float> expect;  // 2 frames, output layout, on an output of 1.0
    } cases[] = {
        {1, 2, {0.5f, 0.5f, -0.5f, -0.5f}},      // mono input feeds both sides
        {2, 2, {0.5f, -1.0f, -0.5f, 2.0f}},      // left and right
        {2, 1, {0.5f, -0.5f}},                   // a mono output gets channel 0
        {3, 3, {0.5f, -1.0f, 0.0f, -0.5f, 2.0f, 0.0f}},
    };
    const float input[] = {0.25f, -0.5f, 9.0f, -0.25f, 1.0f, 9.0f};  // up to 3 channels, 2 frames
    for (const Case& c : cases) {
        InputNode node;
        node.prepare(2, c.in_channels);
        std::vector<float> in;
        for (int f = 0; f < 2; ++f)
            for (int ch = 0; ch < c.in_channels; ++ch) in.push_back(input[3 * f + ch]);
        node.write_input(in.data(), 2);
        std::vector<float> out(2 * c.out_channels, 1.0f);
        AudioBuffer buffer{out.data(), 2, c.out_channels};
        node.process(buffer, 2);
        EXPECT_EQ(out, std::vector<float>(out.size(), 1.0f)) << "monitoring is off";
        node.monitoring = true;
        node.gain = 2.0f;
        // `out` has room for two frames only, so without the limit to the prepared capacity this
        // call would write past its end.
        node.process(buffer, 4);  // frames beyond the capacity are not touched
        // Exact comparison works because these inputs, the gain and the sums are all binary
        // fractions that a float holds without rounding.
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 1.0f + c.expect[i]) << c.in_channels << "/" << i;
    }
}

// ---------------------------------------------------------------- record writer

void expect_header(const std::string& path, int channels, std::uint32_t rate, std::uint64_t frames) {
    const auto b = read_bytes(path);
    // The fixed offsets read below need the whole header. A failed ASSERT leaves this helper but
    // not the calling test.
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file, so it is the 36 remaining header
    // bytes plus the audio: 600 mono frames give 36 + 2400 = 2436.
    EXPECT_EQ(le32(b, 4), 36u + static_cast<std::uint32_t>(frames * channels * 4));
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    // Format tag 3 marks IEEE float samples in a WAV file; integer PCM would be 1.
    EXPECT_EQ(le16(b, 20), 3u);
    EXPECT_EQ(le16(b, 22), channels);
    EXPECT_EQ(le32(b, 24), rate);
    // Bytes per second and bytes per frame both follow from 4-byte samples: 48000 Hz stereo gives
    // 384000 and 8.
    EXPECT_EQ(le32(b, 28), rate * channels * 4);
    EXPECT_EQ(le16(b, 32), channels * 4);
    EXPECT_EQ(le16(b, 34), 32u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le32(b, 40), static_cast<std::uint32_t>(frames * channels * 4));
}

// The audio may take 0xFFFFFFFF - 36 = 0xFFFFFFDB bytes, divided by the frame size and rounded
// down. Stereo gives 4294967259 / 8 = 536870907. Zero channels yield 0 instead of a division by
// zero.
TEST(RecordWriter, MaxWavFrames) {
    EXPECT_EQ(RecordWriter::max_wav_frames(0), 0u);
    EXPECT_EQ(RecordWriter::max_wav_frames(1), 0xFFFFFFDBu / 4);
    EXPECT_EQ(RecordWriter::max_wav_frames(2), 536870907u);
    EXPECT_LE(RecordWriter::max_wav_frames(3) * 12 + 36, 0xFFFFFFFFu);
}

// Blocks of varied sizes, whole-block pushes and channel selections from a
// wider device block, read back sample for sample by three independent readers.
TEST(RecordWriter, RecordingReadsBackExactlyWithIndependentReaders) {
    const std::string path = recording_scratch("roundtrip.wav");
    RecordWriter writer;
    ASSERT_TRUE(writer.start(path, 2, 48000.0));
    EXPECT_TRUE(writer.is_recording());
    EXPECT_EQ(writer.file_path(), path);
    std::vector<float> expect;
    std::uint64_t next = 0;
    for (int block = 0; block < 120; ++block) {
        // Block sizes run 1, 98, 195 and so on, up to 1024 frames. Even 120 blocks of 1024 frames
        // stay far below the ten seconds the ring holds, so no drops are expected however slowly
        // the writer drains.
        const std::size_t frames = 1 + (block * 97) % 1024;
        if (block % 2) {
            const auto data = signal(next, 2 * frames);
            writer.push_audio(data.data(), frames, 2);
            expect.insert(expect.end(), data.begin(), data.end());
            next += 2 * frames;
        } else {  // channels 2 and 3 of a 5-channel device block
            // The signal advances over all five channels, so the unselected ones carry different
            // values and picking a wrong channel shows up in the comparison.
            const auto device = signal(next, 5 * frames);
            writer.push_selected_audio(device.data(), frames, 5, 2, 2);
            for (std::size_t f = 0; f < frames; ++f) {
                expect.push_back(device[5 * f + 2]);
                expect.push_back(device[5 * f + 3]);
            }
            next += 5 * frames;
        }
    }
    // The counts and the file are final only after stop, which lets the writer drain the ring
    // first.
    writer.stop();
    EXPECT_FALSE(writer.is_recording());
    EXPECT_EQ(writer.error(), 0);
    EXPECT_EQ(writer.frames_dropped.load(), 0u);
    ASSERT_EQ(writer.frames_written.load(), expect.size() / 2);
    expect_header(path, 2, 48000, expect.size() / 2);
    EXPECT_EQ(file_samples(path), expect);
    for (const char* reader : {"sox", "scipy", "soundfile"}) {
        const ReadBack r = read_with(reader, path);
        EXPECT_EQ(r.channels, 2) << reader;
        EXPECT_EQ(r.rate, 48000) << reader;
        EXPECT_EQ(r.frames, static_cast<long>(expect.size() / 2)) << reader;
        EXPECT_TRUE(r.samples == expect) << reader;
    }
}

TEST(RecordWriter, StartRefusalsKeepTheRunningRecording) {
    const std::string path = recording_scratch("refusals.wav");
    RecordWriter writer;
    // A refused start leaves the writer idle and usable: the same object starts successfully a few
    // lines below.
    EXPECT_FALSE(writer.start(recording_scratch("no-such-folder/x.wav"), 2, 48000.0));
    EXPECT_FALSE(writer.is_recording());
    EXPECT_FALSE(writer.start(path, 0, 48000.0));
    EXPECT_FALSE(writer.start(path, RecordWriter::kMaxChannels + 1, 48000.0));
    ASSERT_TRUE(writer.start(path, 1, 44100.0));
    const auto a = signal(0, 300);
    writer.push_audio(a.data(), 300, 1);
    // The refusal must come before the running recording's ring, file or path is touched; the 300
    // samples pushed earlier still have to reach the first file.
    EXPECT_FALSE(writer.start(recording_scratch("second.wav"), 1, 44100.0));
    EXPECT_TRUE(writer.is_recording());
    writer.push_audio(a.data(), 300, 2);                    // not the recording's width: refused
    writer.push_selected_audio(a.data(), 100, 2, 1, 2);     // inconsistent layout: refused
    writer.push_audio(a.data(), 300, 1);
    writer.stop();
    writer.stop();  // a second stop changes nothing
    // Two accepted pushes of 300 mono frames make 600; the refused ones in between add nothing to
    // the count or the file.
    EXPECT_EQ(writer.frames_written.load(), 600u);
    auto expect = a;
    expect.insert(expect.end(), a.begin(), a.end());
    EXPECT_EQ(file_samples(path), expect);
    expect_header(path, 1, 44100, 600);
    writer.push_audio(a.data(), 300, 1);  // not recording: nothing
    EXPECT_EQ(writer.frames_written.load(), 600u);
}

TEST(RecordWriter, FirstErrorWins) {
    RecordWriter writer;
    // Zero means "no error", so storing it as given would hide the failure; it is recorded as 5
    // instead, and that then blocks the later 28.
    writer.fail(0);
    EXPECT_EQ(writer.error(), 5);
    writer.fail(28);
    EXPECT_EQ(writer.error(), 5);
    ASSERT_TRUE(writer.start(recording_scratch("errors.wav"), 1, 8000.0));
    EXPECT_EQ(writer.error(), 0) << "start clears the last recording's error";
    writer.fail(28);
    writer.stop();
    EXPECT_EQ(writer.error(), 28) << "readable after stop";
}

// A full ring drops whole frames and counts them; the file stays a sequence of
// whole frames and the recording goes on.
TEST(RecordWriter, FullRingDropsWholeFrames) {
    const std::string path = recording_scratch("full-ring.wav");
    RecordWriter writer;
    // Ten seconds at 100 Hz in stereo are 2000 samples, rounded up to 2048 slots. 2047 are usable,
    // which is 1023 whole frames or 2046 samples.
    ASSERT_TRUE(writer.start(path, 2, 100.0));  // 2000 samples: a ring of 2048
    const auto burst = signal(0, 2 * 5000);
    // The ring is still empty and the push does not wait for the writer to make room, so the split
    // is exact: 1023 frames are kept and 3977 are counted as dropped.
    writer.push_audio(burst.data(), 5000, 2);
    writer.stop();
    EXPECT_EQ(writer.error(), 0);
    EXPECT_EQ(writer.frames_written.load(), 1023u);
    EXPECT_EQ(writer.frames_dropped.load(), 5000u - 1023u);
    EXPECT_EQ(file_samples(path), std::vector<float>(burst.begin(), burst.begin() + 2046));
}

// The longest stereo recording: frames beyond the RIFF size limit are refused
// with error 27 and the header describes exactly the limit. The count starts
// just below the limit instead of writing four gigabytes first.
TEST(RecordWriter, StopsAtTheWavSizeLimit) {
    const std::string path = recording_scratch("limit.wav");
    RecordWriter writer;
    ASSERT_TRUE(writer.start(path, 2, 48000.0));
    const std::uint64_t limit = RecordWriter::max_wav_frames(2);
    // This must come before the push, because the writer measures the remaining room from this
    // counter. 100 of the 300 frames fit, and the other 200 are refused.
    writer.frames_written.store(limit - 100);
    const auto data = signal(0, 2 * 300);
    writer.push_audio(data.data(), 300, 2);
    writer.stop();
    EXPECT_EQ(writer.error(), RecordWriter::kErrorTooLarge);
    EXPECT_EQ(writer.frames_written.load(), limit);
    // The header claims the full limit although the file holds 100 real frames, as the count was
    // moved forward by hand. file_samples goes by the file's length instead, so it finds 200
    // samples.
    expect_header(path, 2, 48000, limit);
    const auto bytes = read_bytes(path);
    EXPECT_LE(36ull + le32(bytes, 40), 0xFFFFFFFFull);
    EXPECT_EQ(file_samples(path), std::vector<float>(data.begin(), data.begin() + 200));
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    // _exit skips static destructors, so the child does not remove the scratch folder that the
    // parent still needs.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status; callers unpack it with WIFEXITED and WEXITSTATUS, which also
    // tells a crash from a normal exit.
    return status;
}

// A disk that refuses more data ends the writing with the errno, keeps the file
// readable and still gets the final header.
TEST(RecordWriter, WriteFailureKeepsAReadableFile) {
    const std::string path = recording_scratch("short-disk.wav");
    // The file size limit applies to the whole process, so it is set in a child to keep it away
    // from the other tests. The distinct return codes tell the parent which check went wrong.
    const int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Room for the header and 1000 mono frames, 4044 bytes in all. With SIGXFSZ ignored, a
        // write beyond that returns EFBIG instead of killing the process.
        const rlimit limit{44 + 4 * 1000, 44 + 4 * 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        RecordWriter writer;
        if (!writer.start(path, 1, 1000.0)) return 10;
        // 3000 frames fit the ring, which holds ten seconds or 10000 frames at this rate, so the
        // disk limit alone cuts the recording short.
        const auto data = signal(0, 3000);
        writer.push_audio(data.data(), 3000, 1);
        writer.stop();
        if (writer.error() != EFBIG) return 11;
        if (writer.frames_written.load() > 1000) return 12;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto bytes = read_bytes(path);
    const std::uint32_t frames = le32(bytes, 40) / 4;
    // start writes a header for 0 frames, so a count above zero proves that the header was
    // rewritten after audio reached the file.
    EXPECT_GT(frames, 0u);
    const ReadBack r = read_with("soundfile", path);
    EXPECT_EQ(r.samples, signal(0, frames));
}

// A recording whose process is killed without stop keeps a header covering all
// of its audio but at most the last second, and reads back as that audio.
TEST(RecordWriter, KilledRecordingStaysReadable) {
    const std::string path = recording_scratch("killed.wav");
    constexpr int kRate = 8000;
    // 20000 frames, which fit the ten-second ring in a single push.
    constexpr std::size_t kFrames = 5 * kRate / 2;  // 2.5 s of stereo
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        RecordWriter writer;
        if (!writer.start(path, 2, kRate)) ::_exit(1);
        const auto data = signal(0, 2 * kFrames);
        writer.push_audio(data.data(), kFrames, 2);
        while (writer.frames_written.load() < kFrames) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Sent once all frames are counted as written, so the parent kills the child at a known
        // point: audio on disk, stop not called.
        const char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        // The child must not leave by itself; returning would run the writer's destructor and the
        // rest of the test in a second process.
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    const auto bytes = read_bytes(path);
    // All the audio is in the file, 44 + 20000 * 8 = 160044 bytes, even though the header may
    // describe less of it.
    ASSERT_EQ(bytes.size(), 44 + kFrames * 8);
    const std::uint32_t covered = le32(bytes, 40) / 8;
    EXPECT_EQ(le32(bytes, 4), 36 + covered * 8);
    EXPECT_LE(covered, kFrames);
    // With 20000 frames written at 8000 Hz, the header has to cover at least 12000.
    EXPECT_GE(covered + kRate, kFrames) << "more than the last second is uncovered";
    const auto expect = signal(0, 2 * covered);
    for (const char* reader : {"sox", "soundfile"}) {
        const ReadBack r = read_with(reader, path);
        EXPECT_EQ(r.frames, static_cast<long>(covered)) << reader;
        EXPECT_TRUE(r.samples == expect) << reader;
    }
}

TEST(RecordWriter, PushingAllocatesNothing) {
    RecordWriter writer;
    ASSERT_TRUE(writer.start(recording_scratch("no-alloc.wav"), 2, 48000.0));
    const auto device = signal(0, 4 * 512);
    std::size_t allocations = 0;
    {
        // The trap lives in its own scope and its count is copied out before the scope ends, which
        // keeps start and stop out of the measurement.
        test::AllocTrap trap;
        for (int i = 0; i < 200; ++i) {
            writer.push_audio(device.data(), 512, 2);
            writer.push_selected_audio(device.data(), 512, 4, 1, 2);
        }
        allocations = trap.count();
    }
    writer.stop();
    EXPECT_EQ(allocations, 0u);
    // Each round offers 512 + 512 frames. Comparing the sum of written and dropped frames keeps
    // the check independent of how fast the disk is.
    EXPECT_EQ(writer.frames_written.load() + writer.frames_dropped.load(), 200u * 1024u);
}

TEST(InputNode, AudioThreadPathAllocatesNothing) {
    InputNode node;
    node.prepare(512, 2);
    // Monitoring is on so that process takes its mixing path; when off it would leave the output
    // alone and prove little.
    node.monitoring = true;
    const auto in = signal(0, 1024);
    std::vector<float> out(1024);
    AudioBuffer buffer{out.data(), 512, 2};
    test::AllocTrap trap;
    for (int i = 0; i < 50; ++i) {
        node.write_input(in.data(), 512);
        node.consume_prefix(100);
        // Consuming 100 of 512 frames leaves 412 to mix.
        node.process(buffer, 412);
    }
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri
