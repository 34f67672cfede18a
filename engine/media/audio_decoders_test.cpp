/*
 * Checks the MP3 tag reader on files built in memory and the decoders on fixture files. The tag
 * test turns each row of a table into bytes, writes them to a temporary file and compares the
 * parsed result with the row. The decoder tests cover trimming, seeking and refusal. The seek
 * check reads a file straight through with one decoder, then compares a second decoder's reads
 * after jumps against that buffer.
 */
#include "engine/media/audio_decoders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/media/aiff_decoder.h"
#include "engine/media/media_test_fixtures.h"

namespace zendri {
namespace {

using Bytes = std::vector<uint8_t>;

// One row of the tag table: the fields down to padding build the file, the last three are what the
// reader must return.
struct TagCase {
    const char* name;
    Bytes prefix;       // bytes before the first frame (ID3 tags)
    Bytes header;       // 4-byte frame header
    size_t side;        // side-information bytes
    const char* tag;    // "Xing", "Info" or anything else
    uint32_t flags;
    uint32_t frames;
    const char* encoder;
    unsigned delay, padding;
    bool found;
    uint64_t start, total;
};

// The size goes out as four groups of seven bits, high group first, and counts neither the
// ten-byte header nor the footer.
Bytes id3(uint32_t size, bool footer) {
    Bytes b = {'I', 'D', '3', 4, 0, uint8_t(footer ? 0x10 : 0)};
    for (int s = 21; s >= 0; s -= 7) b.push_back(uint8_t((size >> s) & 0x7F));
    b.insert(b.end(), size, 0);
    if (footer) {
        // A footer that looks like a frame header: misread unless skipped.
        const Bytes fake = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0};
        b.insert(b.end(), fake.begin(), fake.end());
    }
    return b;
}

Bytes frame_bytes(const TagCase& c) {
    Bytes b = c.prefix;
    b.insert(b.end(), c.header.begin(), c.header.end());
    b.insert(b.end(), c.side, 0);
    b.insert(b.end(), c.tag, c.tag + 4);
    // Big-endian. The count is written even when bit 0 of flags is clear, so the "no frame count"
    // row holds 100 here and must still be refused.
    for (uint32_t v : {c.flags, c.frames})
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    // Each announced field pushes the encoder block back: flags 0x0F put 4 + 100 + 4 bytes between
    // the count and the block.
    if (c.flags & 2) b.insert(b.end(), 4, 0);
    if (c.flags & 4) b.insert(b.end(), 100, 0);
    if (c.flags & 8) b.insert(b.end(), 4, 0);
    Bytes enc(24, 0);
    std::memcpy(enc.data(), c.encoder, std::min<size_t>(9, std::strlen(c.encoder)));
    // Delay and padding are 12 bits each, packed into three bytes: 576 (0x240) and 1000 (0x3E8)
    // become 24 03 E8.
    enc[21] = uint8_t(c.delay >> 4);
    enc[22] = uint8_t(((c.delay & 15) << 4) | (c.padding >> 8));
    enc[23] = uint8_t(c.padding & 0xFF);
    b.insert(b.end(), enc.begin(), enc.end());
    b.resize(b.size() + 400, 0);
    return b;
}

TEST(Mp3GaplessTag, ReadsXingAndLameTags) {
    const Bytes m1 = {0xFF, 0xFB, 0x90, 0x64}, m1_mono = {0xFF, 0xFB, 0x90, 0xC4};
    const Bytes m2_mono = {0xFF, 0xF3, 0x80, 0xC4}, m25 = {0xFF, 0xE3, 0x80, 0x44}, layer2 = {0xFF, 0xFD, 0x90, 0x64};
    // In the first row start is 1152 (the info frame) + 576 + 529 = 2257, and total is 100 * 1152
    // - 576 - 1000 = 113624. The MPEG-2 and 2.5 rows count 576 per frame instead. A delay and
    // padding of 2500 exceed the 2304 frames of their row, so only the info frame is skipped
    // there.
    const TagCase cases[] = {
        {"lame mpeg1", {}, m1, 32, "Xing", 0x0F, 100, "LAME3.100", 576, 1000, true, 2257, 113624},
        {"info without lame", {}, m1, 32, "Info", 0x01, 40, "", 0, 0, true, 1152, 46080},
        {"mpeg1 mono", {}, m1_mono, 17, "Info", 0x03, 10, "LAME3.100", 576, 100, true, 2257, 10844},
        {"mpeg2 mono", {}, m2_mono, 9, "Xing", 0x01, 50, "LAME3.100", 576, 300, true, 1681, 27924},
        {"mpeg2.5 lavf", {}, m25, 17, "Info", 0x05, 20, "Lavf59.27", 100, 20, true, 1205, 11400},
        {"id3 with footer", id3(100, true), m1, 32, "Xing", 0x01, 100, "LAME3.100", 576, 1000, true, 2257, 113624},
        {"id3 without footer", id3(37, false), m1, 32, "Info", 0x01, 3, "Lavc59.37", 0, 0, true, 1681, 3456},
        {"delay and padding too large", {}, m1, 32, "Info", 0x01, 2, "LAME3.100", 2000, 500, true, 1152, 2304},
        {"no frame count", {}, m1, 32, "Xing", 0x0E, 100, "LAME3.100", 576, 1000, false, 0, 0},
        {"zero frame count", {}, m1, 32, "Xing", 0x01, 0, "LAME3.100", 576, 1000, false, 0, 0},
        {"no tag", {}, m1, 32, "ABCD", 0x01, 100, "LAME3.100", 576, 1000, false, 0, 0},
        {"layer II", {}, layer2, 32, "Xing", 0x01, 100, "LAME3.100", 576, 1000, false, 0, 0},
        {"tag at the wrong side length", {}, m1_mono, 32, "Xing", 0x01, 100, "LAME3.100", 576, 1000, false, 0, 0},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Mp3GaplessTag t = read_mp3_gapless_tag(test::write_temp("tag.mp3", frame_bytes(c)));
        EXPECT_EQ(t.found, c.found);
        if (c.found) {
            EXPECT_EQ(t.start, c.start);
            EXPECT_EQ(t.total, c.total);
        }
    }
    EXPECT_FALSE(read_mp3_gapless_tag("/nonexistent.mp3").found);
    EXPECT_FALSE(read_mp3_gapless_tag(test::write_temp("short.mp3", {0xFF, 0xFB})).found);
}

TEST(Mp3Decoder, TrimsDelayAndPaddingOfOneSecond) {
    // One second at 44.1 kHz: 41 frames of 1152 decode raw, the Info frame as silence.
    Mp3Decoder d;
    ASSERT_TRUE(d.open(test::fixture("mp3_m1_cbr.mp3")));
    EXPECT_EQ(d.untrimmed_frames, 47232u);
    EXPECT_EQ(d.start_frame, 1152u + 576u + 529u);
    // The 40 frames after the info frame hold 46080, so delay and padding together take 1980.
    EXPECT_EQ(d.total_frames, 44100u);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.sample_rate, 44100);
    EXPECT_EQ(d.bits_per_sample, 0);

    // Without the tag nothing is trimmed.
    Mp3Decoder raw;
    ASSERT_TRUE(raw.open(test::fixture("mp3_m1_notag.mp3")));
    EXPECT_EQ(raw.start_frame, 0u);
    EXPECT_EQ(raw.total_frames, raw.untrimmed_frames);
}

// Every decoder lands exactly on the frame asked: reading after a seek gives
// what a straight read gave at that position.
template <class Decoder>
void expect_seeks_exact(const std::string& name, float tolerance) {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next fixture.
    SCOPED_TRACE(name);
    Decoder whole;
    ASSERT_TRUE(whole.open(test::fixture(name)));
    const uint64_t total = whole.total_frames;
    const size_t ch = size_t(whole.channels);
    std::vector<float> all(total * ch);
    ASSERT_EQ(whole.read_f32(total, all.data()), total);

    Decoder d;
    ASSERT_TRUE(d.open(test::fixture(name)));
    // The jumps go both back and forward, and total - 7 forces a short read of 7 frames. A fixture
    // needs more than 5003 frames for every position to be valid.
    for (uint64_t at : {total / 2, uint64_t(1), uint64_t(1151), uint64_t(5003), total - 7, uint64_t(0)}) {
        ASSERT_TRUE(d.seek_to_frame(at));
        std::vector<float> got(300 * ch);
        const uint64_t n = d.read_f32(300, got.data());
        ASSERT_EQ(n, std::min<uint64_t>(300, total - at)) << at;
        float worst = 0;
        for (size_t i = 0; i < n * ch; ++i) worst = std::max(worst, std::fabs(got[i] - all[at * ch + i]));
        EXPECT_LE(worst, tolerance) << "after seeking to " << at;
    }
    // The end itself is a valid position that yields no frames; one past it is refused.
    ASSERT_TRUE(d.seek_to_frame(total));
    float tail[8];
    EXPECT_EQ(d.read_f32(1, tail), 0u);
    EXPECT_FALSE(d.seek_to_frame(total + 1));
}

TEST(AudioDecoders, SeeksAreSampleAccurate) {
    // Zero tolerance demands equal samples. MP3 decoding carries state from frame to frame, so its
    // rows allow a tiny float difference.
    expect_seeks_exact<WavDecoder>("wav_s24.wav", 0);
    expect_seeks_exact<WavDecoder>("wav_rf64.wav", 0);
    expect_seeks_exact<FlacDecoder>("flac_s16.flac", 0);
    expect_seeks_exact<FlacDecoder>("flac_unknown.flac", 0);
    expect_seeks_exact<AiffDecoder>("aifc_sowt.aifc", 0);
    expect_seeks_exact<Mp3Decoder>("mp3_m1_cbr.mp3", 1e-6f);
    expect_seeks_exact<Mp3Decoder>("mp3_m1_vbr.mp3", 1e-6f);
    expect_seeks_exact<Mp3Decoder>("mp3_m25_mono.mp3", 1e-6f);
}

TEST(AudioDecoders, RefuseTheOtherContainer) {
    WavDecoder wav;
    FlacDecoder flac;
    Mp3Decoder mp3;
    EXPECT_FALSE(wav.open(test::fixture("flac_s16.flac")));
    // libsndfile can read AIFF too, so the refusal has to come from the decoder's own container
    // check.
    EXPECT_FALSE(wav.open(test::fixture("aiff_s16.aiff")));
    EXPECT_FALSE(flac.open(test::fixture("wav_s16.wav")));
    EXPECT_FALSE(wav.open("/nonexistent.wav"));
    EXPECT_FALSE(mp3.open("/nonexistent.mp3"));
    EXPECT_FALSE(mp3.open(test::write_temp("empty.mp3", {})));
}

}  // namespace
}  // namespace zendri
