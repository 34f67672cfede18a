/*
 * Drives the stage sync as a player would and compares the result with independent sources: libltc
 * for the audio timecode, a Python script for labels and quarter frames, and hand-worked numbers
 * elsewhere. Songs and cues are added first, then the sync is sealed; after that `begin` opens a
 * block and `span` or `stop` reports what happens inside it. `begin` also moves a running sample
 * counter on by the block length, so event positions expected late in a test depend on the blocks
 * begun earlier. Undrained events, the last played position and spent cues carry over between
 * blocks too, so the steps within a test can't be reordered.
 */
#include "engine/live/stage_sync.h"

#include <gtest/gtest.h>
#include <ltc.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/live/live_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

// Indexed by the format number. Format 2 needs the exact ratio, since a rounded 29.97 would drift
// from the sample positions computed below.
constexpr double kFps[4] = {24.0, 25.0, 30000.0 / 1001.0, 30.0};
constexpr LTC_TV_STANDARD kStandard[4] = {LTC_TV_FILM_24, LTC_TV_625_50, LTC_TV_525_60, LTC_TV_1125_60};

// Gives 0, step, 2 x step and so on, stopping short of `frames`, which meets the rule that a grid
// starts at zero and rises. `step` must be positive or the loop doesn't end.
std::vector<std::int64_t> grid_for(std::int64_t frames, std::int64_t step) {
    std::vector<std::int64_t> grid;
    for (std::int64_t t = 0; t < frames; t += step) grid.push_back(t);
    return grid;
}

// A failing script is reported but doesn't end the test, so the caller goes on to parse whatever
// text was captured.
std::string python(const std::string& args) {
    std::string out;
    EXPECT_EQ(live_test::run_command(live_test::source_path("tools/timecode_reference.py") + " " + args, out), 0) << args;
    return out;
}

TEST(StageSync, ConfigurationLimitsFollowOneDayOfEachFormat) {
    struct Case {
        int rate, format, start, out, in;
        bool ok;
    };
    // The start frame must be below one day: 24 x 86400 = 2073600 at 24 fps. Drop-frame skips two
    // numbers in every minute except each tenth, so its day is 2592000 - 2 x (1440 - 144) =
    // 2589408. The other rows step just outside the limits for sample rate, format and channels,
    // where -1 means no channel and is valid.
    const Case cases[] = {
        {48000, 0, 2073599, 63, 127, true},  {48000, 0, 2073600, -1, -1, false}, {48000, 1, 2159999, -1, -1, true},
        {48000, 1, 2160000, -1, -1, false},  {48000, 2, 2589407, -1, -1, true},  {48000, 2, 2589408, -1, -1, false},
        {48000, 3, 2591999, -1, -1, true},   {48000, 3, 2592000, -1, -1, false}, {7999, 0, 0, -1, -1, false},
        {384001, 0, 0, -1, -1, false},       {48000, 4, 0, -1, -1, false},       {48000, 0, -1, -1, -1, false},
        {48000, 0, 0, 64, -1, false},        {48000, 0, 0, -2, -1, false},       {48000, 0, 0, -1, 128, false},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(StageSync(c.rate, c.format, c.start, c.out, c.in, false, false, false, false));
            continue;
        }
        try {
            StageSync sync(c.rate, c.format, c.start, c.out, c.in, false, false, false, false);
            ADD_FAILURE() << c.format << " " << c.start;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid show sync configuration.");
        }
    }
}

TEST(StageSync, LabelsAndNumbersAgreeWithAnIndependentCount) {
    using L = std::array<int, 4>;
    // Ten minutes at 30 numbers a second would be 18000, less two for each of nine dropped
    // minutes, which gives 17982. In the same way 0:01:00:02 is 1800 + 2 - 2 = 1800, directly
    // after 0:00:59:29, and 0:01:00:00 does not exist.
    EXPECT_EQ(StageSync::label(2, 17982), (L{0, 10, 0, 0}));
    EXPECT_EQ(StageSync::number(2, {0, 1, 0, 0}), -1);
    EXPECT_EQ(StageSync::number(2, {0, 1, 0, 2}), 1800);
    EXPECT_NE(StageSync::number(2, {0, 10, 0, 0}), -1);
    EXPECT_EQ(StageSync::label(1, 25), (L{0, 0, 1, 0}));
    EXPECT_EQ(StageSync::number(0, {24, 0, 0, 0}), -1);
    EXPECT_EQ(StageSync::number(1, {0, 0, 0, 25}), -1);
    // Every format wraps at 24 hours.
    for (int format = 0; format < 4; ++format) {
        const std::int64_t day = StageSync::day_frames(format);
        EXPECT_EQ(StageSync::label(format, day), (L{0, 0, 0, 0}));
        EXPECT_EQ(StageSync::label(format, day - 1)[0], 23);
        EXPECT_EQ(StageSync::label(format, -1), StageSync::label(format, day - 1));
        // A round trip over about every thousandth frame keeps the run short. 997 shares no factor
        // with the frame rates, so the samples don't keep landing on the same frame digit.
        for (std::int64_t n = 0; n < day; n += 997) ASSERT_EQ(StageSync::number(format, StageSync::label(format, n)), n);
    }
    EXPECT_EQ(StageSync::day_frames(2), 2589408);

    // The values sit on both sides of the drop-frame edges: the first minute (1800), ten minutes
    // (17982), one hour (107892), the frame before twelve hours, and the end of the day. 5000000
    // is more than a day on in every format, so it also tests wrapping.
    const std::vector<std::int64_t> frames = {0, 1, 2, 1799, 1800, 1801, 17981, 17982, 17983, 35964, 107891,
                                              107892, 1294703, 2589407, 2589408, 2589409, 5000000};
    for (int format = 0; format < 4; ++format) {
        std::string args = "labels " + std::to_string(format);
        for (std::int64_t n : frames) args += " " + std::to_string(n);
        std::istringstream expected(python(args));
        for (std::int64_t n : frames) {
            L l{};
            expected >> l[0] >> l[1] >> l[2] >> l[3];
            EXPECT_EQ(StageSync::label(format, n), l) << format << " " << n;
        }
    }
}

TEST(StageSync, LtcWordHasItsSyncWordEvenParityAndThePolarityBitOfItsRate) {
    for (int format = 0; format < 4; ++format) {
        for (std::int64_t n : {0, 1, 12345, 2000000}) {
            const auto word = StageSync::ltc_word(format, n);
            int ones = 0;
            for (auto b : word) ones += b;
            // The wave changes level once per bit and once more inside each 1, so an even number
            // of ones over 80 bits brings every word back to the same starting level.
            EXPECT_EQ(ones % 2, 0);
            EXPECT_EQ(word[10], format == 2 ? 1 : 0);
            const int other = format == 1 ? 27 : 59;
            EXPECT_EQ(word[other], 0);  // binary-group flags and user bits stay 0
        }
    }
    // The parity falls on bit 59 at 25 fps and on bit 27 otherwise.
    int seen_59 = 0, seen_27 = 0;
    // The checks above would rarely notice a polarity bit that is stuck at 0. Over 50 consecutive
    // frames the digit bits change parity, so the bit has to be set in some of them.
    for (std::int64_t n = 0; n < 50; ++n) {
        seen_59 += StageSync::ltc_word(1, n)[59];
        seen_27 += StageSync::ltc_word(0, n)[27];
    }
    EXPECT_GT(seen_59, 0);
    EXPECT_GT(seen_27, 0);
}

// libltc, an independent decoder, reads the timecode the sync writes.
TEST(StageSync, LibltcDecodesTheWrittenTimecode) {
    for (int format = 0; format < 4; ++format) {
        const int rate = 48000;
        const int start = format == 2 ? 17980 : 86000;  // drop-frame: across a ten-minute mark
        StageSync sync(rate, format, start, 1, -1, false, false, false, false);
        // Four seconds is longer than the three seconds rendered, so no span runs past the end of
        // the song. The one-entry grid is the smallest that `add_song` accepts.
        sync.add_song(rate * 4, {0});
        sync.seal();
        std::vector<float> out(512 * 282 * 2, 0.0f);  // whole blocks, about 3 s
        // The output buffer is allocated before this point and the count is read before the next
        // vectors are built, so only `begin` and `span` run in between; both belong to the audio
        // thread and must not allocate.
        test::AllocTrap trap;
        for (std::size_t at = 0; at < out.size() / 2; at += 512) {
            sync.begin(512, nullptr, 0, 0, static_cast<std::int64_t>(at));
            sync.span(0, static_cast<std::int64_t>(at), out.data() + at * 2, 512, 2, 0, false);
        }
        EXPECT_EQ(trap.count(), 0u);
        // Timecode goes to output 1, the second of two interleaved channels, so the first must
        // stay untouched.
        for (std::size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], 0.0f);

        std::vector<float> wave(out.size() / 2);
        for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = out[i * 2 + 1];
        // The first argument is the decoder's starting estimate of samples per timecode frame, for
        // example 48000 / 25 = 1920.
        LTCDecoder* decoder = ltc_decoder_create(static_cast<int>(rate / kFps[format]), 256);
        std::vector<LTCFrameExt> frames;
        for (std::size_t at = 0; at < wave.size(); at += 512) {
            ltc_decoder_write_float(decoder, wave.data() + at, 512, static_cast<ltc_off_t>(at));
            LTCFrameExt one;
            while (ltc_decoder_read(decoder, &one)) frames.push_back(one);
        }
        int decoded = 0;
        for (LTCFrameExt& frame : frames) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            // Going back through the label checks the drop-frame numbering as well. With start
            // 17980, the label 0:10:00:00 is frame 17982, two frames in: 2 x 1601.6 = 3203.2, so
            // it must begin at sample 3204.
            const int n = StageSync::number(format, {tc.hours, tc.mins, tc.secs, tc.frame});
            // Frame k starts at timeline sample ceil(k x rate / fps).
            const double expected_start = std::ceil((n - start) * rate / kFps[format]);
            EXPECT_NEAR(static_cast<double>(frame.off_start), expected_start, 2.0) << format << " frame " << n;
            EXPECT_EQ(frame.ltc.dfbit, format == 2 ? 1u : 0u);
            EXPECT_EQ(frame.reverse, 0);
            ++decoded;
        }
        ltc_decoder_free(decoder);
        // About three seconds were rendered, and up to two frames may be missing at the ends, so
        // 25 fps needs at least 73.
        EXPECT_GE(decoded, static_cast<int>(3 * kFps[format]) - 2) << format;
    }
}

// libltc, an independent encoder, drives a chasing sync.
TEST(StageSync, ChasesTimecodeFromLibltcAndStopsOnceWhenItVanishes) {
    const int rate = 48000;
    for (int format : {1, 2}) {
        const int start = 1000;
        // Input channel 0 carries the timecode and no output is written. Chasing reports state 1
        // from the start, before any input has arrived.
        StageSync sync(rate, format, start, -1, 0, false, false, false, true);
        sync.add_song(rate * 2, {0});
        sync.add_song(rate * 10, {0});
        sync.seal();
        EXPECT_EQ(sync.lock_state.load(), 1u);

        LTCEncoder* encoder = ltc_encoder_create(rate, kFps[format], kStandard[format], 0);
        // Three seconds past the start frame: 1000 + 75 at 25 fps, and 1000 + 90 in drop-frame,
        // where 89.91 is rounded.
        const std::int64_t first_frame = start + static_cast<std::int64_t>(std::round(3 * kFps[format]));
        const auto label = StageSync::label(format, first_frame);
        SMPTETimecode tc{};
        tc.hours = static_cast<unsigned char>(label[0]);
        tc.mins = static_cast<unsigned char>(label[1]);
        tc.secs = static_cast<unsigned char>(label[2]);
        tc.frame = static_cast<unsigned char>(label[3]);
        ltc_encoder_set_timecode(encoder, &tc);
        std::vector<float> signal;
        for (int f = 0; f < 30; ++f) {
            ltc_encoder_encode_frame(encoder);
            ltcsnd_sample_t* buffer = nullptr;
            // The last argument makes libltc rewind its buffer, so each pass returns only the
            // frame just encoded.
            const int n = ltc_encoder_get_bufferptr(encoder, &buffer, 1);
            // libltc delivers unsigned 8-bit samples centred on 128, and the sync takes floats
            // around zero.
            for (int i = 0; i < n; ++i) signal.push_back((buffer[i] - 128) / 128.0f);
            ltc_encoder_inc_timecode(encoder);
        }
        ltc_encoder_free(encoder);

        StageSync::Locate locate;
        bool located = false;
        std::int64_t block_at = 0;
        // Plays the part of the player: no song until the first locate, then moving on from the
        // located position in step with the input. The located position applies to the start of
        // the block whose `begin` returned it, so elapsed time is counted from `block_at`. Samples
        // left over after the last whole block are not used.
        for (std::size_t at = 0; at + 256 <= signal.size(); at += 256) {
            const StageSync::Locate l = sync.begin(256, signal.data() + at, 1, located ? locate.song : -1,
                                                   located ? locate.position + (static_cast<std::int64_t>(at) - block_at) : 0);
            if (l.song >= 0 && !located) {
                locate = l;
                block_at = static_cast<std::int64_t>(at);
                located = true;
            } else if (located) {
                EXPECT_EQ(l.song, StageSync::kNoLocate) << "a locked player within two frames is left alone";
            }
        }
        ASSERT_TRUE(located) << format;
        EXPECT_EQ(sync.lock_state.load(), 2u);
        // 3 s past the start frame: the second song, one second in (each decoded
        // frame says where its successor begins, so allow one frame's worth).
        EXPECT_EQ(locate.song, 1);
        // At 25 fps this is 75 x 1920 - 96000 = 48000 samples into the second song. The timecode
        // has already run for `block_start` samples when the locate arrives, so these are taken
        // off before comparing.
        const double expected = (first_frame - start) * rate / kFps[format] - 2.0 * rate;
        const double block_start = static_cast<double>(block_at);
        EXPECT_NEAR(static_cast<double>(locate.position) - block_start, expected, rate / kFps[format] + 2);

        // Silence: half a second later the player is stopped once and the lock drops to 1.
        std::vector<float> quiet(256, 0.0f);
        int stops = 0;
        // 200 blocks are 51200 samples, a little over a second. That is well past the half-second
        // limit, so a repeated stop would show up in the count.
        for (int b = 0; b < 200; ++b)
            if (sync.begin(256, quiet.data(), 1, locate.song, 0).song == StageSync::kStop) ++stops;
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(sync.lock_state.load(), 1u);
    }
}

// Frames handed in by the host need no input channel, and `begin` consumes each by setting
// `received` back to -1. At 25 fps a frame is 1920 samples, so frame 125 lies 25 x 1920 = 48000
// samples in, exactly where the songs meet, and the boundary belongs to the later song. Likewise
// frame 150 falls on 96000, the length of the set, which already counts as outside.
TEST(StageSync, ReceivedFramesLocateAndOutOfRangeStops) {
    StageSync sync(48000, 1, 100, -1, -1, false, false, false, true);
    sync.add_song(48000, {0});
    sync.add_song(48000, {0});
    sync.seal();
    sync.received.store(125);  // one second after the start frame
    StageSync::Locate l = sync.begin(256, nullptr, 0, -1, 0);
    EXPECT_EQ(l.song, 1);
    EXPECT_EQ(l.position, 0);
    EXPECT_EQ(sync.received.load(), -1);
    sync.received.store(126);
    l = sync.begin(256, nullptr, 0, 1, 1000);  // 1920 samples in, 920 away: within two frames
    EXPECT_EQ(l.song, StageSync::kNoLocate);
    sync.received.store(150);  // the end of the set
    EXPECT_EQ(sync.begin(256, nullptr, 0, 1, 0).song, StageSync::kStop);
    sync.received.store(99);  // before the start frame
    EXPECT_EQ(sync.begin(256, nullptr, 0, 1, 0).song, StageSync::kStop);
}

// Empties the whole ring, so events of other kinds are discarded here and can't be read
// afterwards.
std::vector<std::pair<std::int64_t, std::int32_t>> messages(StageSync& sync) {
    std::vector<std::pair<std::int64_t, std::int32_t>> out;
    for (const StageSync::Event& e : sync.drain())
        if (e.kind == 0) out.emplace_back(e.position, e.value);
    return out;
}

TEST(StageSync, MidiClockStartsLocatesAndStops) {
    StageSync sync(48000, 3, 0, -1, -1, false, true, false, false);
    sync.add_song(20000, grid_for(20000, 1000));
    sync.seal();
    using M = std::vector<std::pair<std::int64_t, std::int32_t>>;
    sync.begin(4000, nullptr, 0, -1, 0);
    sync.span(0, 0, nullptr, 2500, 0, 0, false);
    // This span continues where the last one ended, so no second Start is sent. The span's end is
    // exclusive: the tick at 4000 belongs to the next stretch.
    sync.span(0, 2500, nullptr, 1500, 0, 2500, false);
    EXPECT_EQ(messages(sync), (M{{0, 0xFA}, {0, 0xF8}, {1000, 0xF8}, {2000, 0xF8}, {3000, 0xF8}}));
    // A locate inside the song: song position (grid index 13 / 6 = 2 sixteenths), then Continue.
    sync.begin(4000, nullptr, 0, 0, 4000);
    // The last span ended at 4000, so starting at 13000 counts as a jump. The block begins at
    // stream sample 4000 and the span 10 frames later, which puts its messages at 4010. In 0x02F2
    // the low byte is the song position status and the byte above it the position, 2.
    sync.span(0, 13000, nullptr, 1000, 0, 10, false);
    sync.stop(1010);
    EXPECT_EQ(messages(sync), (M{{4010, 0x02F2}, {4010, 0xFB}, {4010, 0xF8}, {5010, 0xFC}}));
    EXPECT_EQ(sync.drops.load(), 0u);

    // A full ring drops and counts.
    StageSync dense(48000, 3, 0, -1, -1, false, true, false, false);
    dense.add_song(20000, grid_for(20000, 1));
    dense.seal();
    dense.begin(20000, nullptr, 0, -1, 0);
    dense.span(0, 0, nullptr, 20000, 0, 0, false);
    // One Start and 20000 clocks make 20001 events. The ring holds one less than its slot count,
    // 16383, so the remaining 3618 are dropped and the earliest ones kept.
    EXPECT_EQ(dense.drops.load(), 20001u - (StageSync::kEventSlots - 1));
    EXPECT_EQ(dense.drain().size(), StageSync::kEventSlots - 1);
    EXPECT_TRUE(dense.drain().empty());
}

// Quarter frames against the independent computation, for every format and
// across a drop-frame minute: binary nibbles, the rate code in the last piece.
TEST(StageSync, MidiTimeCodeMatchesTheReference) {
    for (int format = 0; format < 4; ++format) {
        // The drop-frame run begins ten frames before number 1800, where the first two labels are
        // skipped.
        const int start = format == 2 ? 1790 : 1234567;
        const int samples = 48000 * 2;
        StageSync sync(48000, format, start, -1, -1, false, false, true, false);
        sync.add_song(samples, {0});
        sync.seal();
        std::vector<StageSync::Event> events;
        for (int at = 0; at < samples; at += 480) {
            sync.begin(480, nullptr, 0, 0, at);
            sync.span(0, at, nullptr, 480, 0, 0, false);
            // Draining after each block keeps the ring from filling, as a dropped event would
            // shift every later comparison against the reference.
            for (const auto& e : sync.drain()) events.push_back(e);
        }
        ASSERT_FALSE(events.empty());
        // The first span counts as a relocation, so a full frame number precedes the quarter
        // frames. The reference lists only the quarter frames, which is why the loop below starts
        // at index 1.
        EXPECT_EQ(events[0].kind, 1);
        EXPECT_EQ(events[0].value, start);
        std::istringstream expected(python("mtc 48000 " + std::to_string(format) + " " + std::to_string(start) + " " +
                                           std::to_string(samples)));
        std::size_t matched = 0;
        for (std::size_t i = 1; i < events.size(); ++i) {
            std::int64_t at = -1;
            int data = -1;
            expected >> at >> data;
            ASSERT_EQ(events[i].kind, 0);
            ASSERT_EQ(events[i].position, at) << format << " quarter frame " << i;
            ASSERT_EQ(events[i].value, 0xF1 | data << 8) << format << " quarter frame " << i;
            ++matched;
        }
        std::int64_t extra = -1;
        EXPECT_FALSE(expected >> extra);
        // Counts quarter frames that begin before the end of the run. Two seconds at 25 fps give
        // exactly 200, and the small subtraction keeps one that would fall on the end itself from
        // being counted; drop-frame gives 239.76, so 240 have begun.
        EXPECT_EQ(matched, static_cast<std::size_t>(std::floor(samples * kFps[format] * 4 / 48000 - 1e-9)) + 1);
        EXPECT_EQ(sync.position.load(), start + static_cast<std::int64_t>(samples * kFps[format] / 48000));
    }
}

TEST(StageSync, CuesFireOnceWithAuthorityAndStaySpentUntilRearmed) {
    StageSync sync(48000, 0, 0, -1, -1, false, false, false, false);
    sync.add_song(10000, {0});
    sync.add_song(10000, {0});
    sync.add_cue(0, 100, 5);
    sync.add_cue(0, 5000, 70);
    sync.add_cue(1, 200, 9);
    // In order: a song that was not added, a position equal to the song's length, a negative
    // position, a number equal to `kMaxCues`, and a number already used.
    for (auto [song, at, cue] : {std::tuple{2, 0, 1}, {0, 10000, 1}, {0, -1, 1}, {0, 0, 1024}, {0, 0, 5}}) {
        EXPECT_THROW(sync.add_cue(song, at, cue), std::invalid_argument);
    }
    EXPECT_THROW(sync.rearm(6), std::invalid_argument);
    sync.seal();
    EXPECT_THROW(sync.seal(), std::invalid_argument);
    EXPECT_THROW(sync.add_song(10, {0}), std::invalid_argument);
    // Spent cues are packed 64 to a word, and the highest number, 70, calls for a second word,
    // where it is bit 6.
    EXPECT_EQ(sync.spent(), (std::vector<std::uint64_t>{0, 0}));

    auto cues = [&] {
        std::vector<std::pair<std::int64_t, std::int32_t>> out;
        for (const auto& e : sync.drain())
            if (e.kind == 2) out.emplace_back(e.position, e.value);
        return out;
    };
    sync.authority.store(false);
    EXPECT_FALSE(sync.can_emit());
    sync.begin(1000, nullptr, 0, -1, 0);
    // Passing a cue without authority spends it silently, so gaining authority later does not
    // replay it.
    sync.span(0, 0, nullptr, 1000, 0, 0, false);
    EXPECT_TRUE(cues().empty());
    sync.authority.store(true);
    sync.begin(1000, nullptr, 0, 0, 1000);
    sync.span(0, 0, nullptr, 1000, 0, 0, false);  // back to the start: the cue is spent
    EXPECT_TRUE(cues().empty());
    EXPECT_EQ(sync.spent(), (std::vector<std::uint64_t>{1ull << 5, 0}));
    sync.rearm(5);
    sync.begin(1000, nullptr, 0, 0, 0);
    sync.span(0, 0, nullptr, 1000, 0, 0, false);
    // Two blocks of 1000 came before this one, so the cue at 100 lands on stream sample 2100.
    EXPECT_EQ(cues(), (std::vector<std::pair<std::int64_t, std::int32_t>>{{2100, 5}}));
    // Jumping into the second song spends every cue before it.
    sync.begin(1000, nullptr, 0, 0, 0);
    sync.span(1, 0, nullptr, 1000, 0, 0, false);
    EXPECT_EQ(cues(), (std::vector<std::pair<std::int64_t, std::int32_t>>{{3200, 9}}));
    // Cue 70 was never played over, yet it is spent, because the jump went past its position. It
    // is not sent.
    EXPECT_EQ(sync.spent(), (std::vector<std::uint64_t>{1ull << 5 | 1ull << 9, 1ull << 6}));
    sync.rearm(5);
    sync.rearm(70);
    sync.follow_spent({1ull << 5});  // wrong word count: ignored
    EXPECT_EQ(sync.spent()[0], 1ull << 9);
    // The incoming words are merged, not copied: cue 5 becomes spent, while cue 9 stays spent
    // although its bit is clear here.
    sync.follow_spent({1ull << 5, 0});
    EXPECT_EQ(sync.spent(), (std::vector<std::uint64_t>{1ull << 5 | 1ull << 9, 0}));
    // A passed deadline silences cues.
    sync.cue_deadline.store(1);
    // Authority is still held at this point, so the expired deadline alone is enough to block
    // cues.
    EXPECT_FALSE(sync.can_emit());
}

// A sync without songs can't be sealed. The rejected grids are empty, start after zero, repeat a
// value and fall back. The last call shows that these rejections leave the sync open for a valid
// song.
TEST(StageSync, GridsMustStartAtZeroAndRise) {
    StageSync sync(48000, 0, 0, -1, -1, false, false, false, false);
    EXPECT_THROW(sync.seal(), std::invalid_argument);
    for (const auto& grid : std::vector<std::vector<std::int64_t>>{{}, {1}, {0, 5, 5}, {0, 5, 3}})
        EXPECT_THROW(sync.add_song(100, grid), std::invalid_argument);
    EXPECT_THROW(sync.add_song(0, {0}), std::invalid_argument);
    sync.add_song(100, {0, 10});
}

}  // namespace
}  // namespace zendri
