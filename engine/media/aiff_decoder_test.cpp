/*
 * Builds small AIFF and AIFC files in memory, writes them to disk and checks what AiffDecoder
 * makes of them. An AiffSpec describes one file, build turns it into bytes and write stores those
 * under a fresh name; each test changes a few fields of the spec. Samples are compared for exact
 * equality, which works because integer scaling is by powers of two and the chosen values fit a
 * float. The spec's counts and sizes can contradict its data, which is how false headers are
 * tested.
 */
#include "engine/media/aiff_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/media/media_test_fixtures.h"

namespace zendri {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put_id(Bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}

// 80-bit extended of a positive finite rate, written the textbook way.
void put_extended(Bytes& b, double rate) {
    int exp2 = 0;
    const double m = std::frexp(rate, &exp2);  // rate = m * 2^exp2, 0.5 <= m < 1
    const uint64_t mantissa = uint64_t(std::ldexp(m, 64));
    // The decoder's arithmetic in reverse: with m below 1 the top bit lands at bit 63, so the
    // exponent is one less than the bias plus exp2. 44100 has exp2 = 16 and is stored with
    // exponent 16398.
    put16(b, uint16_t(16382 + exp2));
    put32(b, uint32_t(mantissa >> 32));
    put32(b, uint32_t(mantissa));
}

struct AiffSpec {
    bool aifc = true;
    int16_t channels = 1;
    uint32_t frames = 1;
    int16_t bits = 16;
    double rate = 44100;
    const char* compression = "NONE";  // nullptr: an 18-byte COMM
    Bytes data;
    Bytes before_ssnd;   // whole chunks placed between COMM and SSND
    uint32_t ssnd_offset = 0;
    int64_t ssnd_size = -1;  // -1: the data's own size
};

// Sizes are computed from the parts unless ssnd_size overrides the SSND one. COMM comes to 24
// bytes, or 18 without a compression type, both even, so it needs no pad; SSND is last and gets
// none even when its data is odd.
Bytes build(const AiffSpec& s) {
    Bytes body;
    put_id(body, s.aifc ? "AIFC" : "AIFF");
    Bytes comm;
    put16(comm, uint16_t(s.channels));
    put32(comm, s.frames);
    put16(comm, uint16_t(s.bits));
    put_extended(comm, s.rate);
    if (s.compression) {
        put_id(comm, s.compression);
        comm.push_back(0);  // empty name
        comm.push_back(0);
    }
    put_id(body, "COMM");
    put32(body, uint32_t(comm.size()));
    body.insert(body.end(), comm.begin(), comm.end());
    body.insert(body.end(), s.before_ssnd.begin(), s.before_ssnd.end());
    put_id(body, "SSND");
    put32(body, s.ssnd_size >= 0 ? uint32_t(s.ssnd_size) : uint32_t(8 + s.ssnd_offset + s.data.size()));
    put32(body, s.ssnd_offset);
    put32(body, 0);
    // Filler that would decode to non-zero samples if the offset were ignored.
    body.insert(body.end(), s.ssnd_offset, 0xEE);
    body.insert(body.end(), s.data.begin(), s.data.end());
    Bytes file;
    put_id(file, "FORM");
    put32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

std::string write(const AiffSpec& s) {
    static int n = 0;
    return test::write_temp("crafted" + std::to_string(n++) + ".aifc", build(s));
}

std::vector<float> read_all(AiffDecoder& d) {
    // Asks for 4 frames more than the file has, and leaves 16 floats of room for them, so that an
    // overlong read shows as extra samples in the result; that room suffices for up to 4 channels.
    std::vector<float> out(d.total_frames * uint64_t(d.channels) + 16);
    out.resize(d.read_f32(d.total_frames + 4, out.data()) * uint64_t(d.channels));
    return out;
}

TEST(AiffDecoder, EncodingsConvertAtTheirStoredWidth) {
    struct Case {
        const char* compression;
        int16_t bits;
        Bytes sample;
        float expected;
        int32_t reported_bits;
    };
    // Each sample is one mono frame, so its byte count is also the expected width. The rows with 0
    // bits show that in24 and its kin take their width from the table: a COMM depth of 0 would
    // otherwise be refused.
    const Case cases[] = {
        {"sowt", 16, {0x00, 0x80}, -1.0f, 16},
        {"sowt", 16, {0xFF, 0x7F}, 32767.0f / 32768.0f, 16},
        {"NONE", 16, {0x80, 0x00}, -1.0f, 16},
        {"twos", 8, {0x80}, -1.0f, 8},
        {"NONE", 12, {0x7F, 0xF0}, 32752.0f / 32768.0f, 12},  // left-justified, scaled by its container
        {"NONE", 24, {0x40, 0x00, 0x01}, float((0x400001) / 8388608.0), 24},
        {"NONE", 32, {0xC0, 0x00, 0x00, 0x00}, -0.5f, 32},
        {"raw ", 8, {0x00}, -1.0f, 8},
        {"raw ", 8, {0x80}, 0.0f, 8},
        {"raw ", 8, {0xFF}, 127.0f / 128.0f, 8},
        {"in24", 0, {0x80, 0x00, 0x00}, -1.0f, 24},
        {"42ni", 0, {0x00, 0x00, 0x80}, -1.0f, 24},
        {"42n1", 0, {0x00, 0x00, 0x40}, 0.5f, 24},
        {"in32", 0, {0x20, 0x00, 0x00, 0x00}, 0.25f, 32},
        {"23ni", 0, {0x00, 0x00, 0x00, 0xE0}, -0.25f, 32},
        {"fl32", 32, {0x40, 0x00, 0x00, 0x00}, 2.0f, 32},  // floats are not scaled or clipped
        {"FL32", 32, {0xBE, 0x80, 0x00, 0x00}, -0.25f, 32},
        {"fl64", 64, {0x3F, 0xE8, 0, 0, 0, 0, 0, 0}, 0.75f, 64},
        {"FL64", 64, {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, -1.0f, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.compression) + " " + std::to_string(c.bits));
        AiffSpec s;
        s.compression = c.compression;
        s.bits = c.bits;
        s.data = c.sample;
        AiffDecoder d;
        ASSERT_TRUE(d.open(write(s)));
        EXPECT_EQ(d.bits_per_sample, c.reported_bits);
        EXPECT_EQ(d.bytes_per_sample, int32_t(c.sample.size()));
        ASSERT_EQ(d.total_frames, 1u);
        float v = 123.0f;
        ASSERT_EQ(d.read_f32(1, &v), 1u);
        EXPECT_EQ(v, c.expected);
    }
}

TEST(AiffDecoder, RefusesWhatItCannotPlay) {
    // Each case starts from base and spoils one field, so the refusal comes from that field.
    const auto bad = [](AiffSpec s) {
        AiffDecoder d;
        return !d.open(write(s));
    };
    AiffSpec base;
    base.data = {0, 0};
    AiffSpec s = base;
    s.compression = "ulaw";
    EXPECT_TRUE(bad(s));
    s = base;
    s.bits = 0;
    EXPECT_TRUE(bad(s));
    s = base;
    s.bits = 33;
    EXPECT_TRUE(bad(s));
    s = base;
    s.channels = 0;
    EXPECT_TRUE(bad(s));
    s = base;
    // Stored as 0xFFFE; read as unsigned it would pass for 65534 channels.
    s.channels = -2;
    EXPECT_TRUE(bad(s));
    s = base;
    s.rate = 0.25;  // rounds to 0
    EXPECT_TRUE(bad(s));
    s = base;
    s.rate = 1e300;  // beyond any integer rate
    EXPECT_TRUE(bad(s));

    Bytes no_ssnd = build(base);
    no_ssnd.resize(12 + 8 + 24);  // FORM header and COMM only
    // One decoder goes through all the failures below, so each open also has to start over from
    // the previous one.
    AiffDecoder d;
    EXPECT_FALSE(d.open(test::write_temp("no_ssnd.aiff", no_ssnd)));
    Bytes not_form = build(base);
    not_form[0] = 'X';
    EXPECT_FALSE(d.open(test::write_temp("not_form.aiff", not_form)));
    Bytes wave_form = build(base);
    std::memcpy(&wave_form[8], "WAVE", 4);
    EXPECT_FALSE(d.open(test::write_temp("wave_form.aiff", wave_form)));
    EXPECT_FALSE(d.open(test::write_temp("empty.aiff", {})));
    EXPECT_FALSE(d.open("/nonexistent/x.aiff"));
}

TEST(AiffDecoder, PlainAiffIgnoresCompressionField) {
    AiffSpec s;
    s.aifc = false;
    s.compression = "sowt";  // a 22-byte COMM in an AIFF is still big-endian
    // Read as sowt these bytes would be 128 / 32768 instead of -1.0.
    s.data = {0x80, 0x00};
    AiffDecoder d;
    ASSERT_TRUE(d.open(write(s)));
    float v = 0;
    ASSERT_EQ(d.read_f32(1, &v), 1u);
    EXPECT_EQ(v, -1.0f);
}

TEST(AiffDecoder, SampleRateRoundsHalfAwayFromZero) {
    // 44100.5 tells the rounding rules apart: half to even would give 44100. The halves are exact
    // in binary, so they reach the decoder as written.
    for (auto [stored, expected] : {std::pair{44100.5, 44101}, {22049.5, 22050}, {48000.25, 48000}, {8000.0, 8000}}) {
        AiffSpec s;
        s.rate = stored;
        s.data = {0, 0};
        AiffDecoder d;
        ASSERT_TRUE(d.open(write(s)));
        EXPECT_EQ(d.sample_rate, expected) << stored;
    }
}

TEST(AiffDecoder, FrameCountIsWhatTheDataHolds) {
    // Stereo 16-bit: 7 bytes hold one whole frame and a partial one.
    AiffSpec s;
    s.channels = 2;
    s.frames = 10;
    s.data = {0x40, 0, 0xC0, 0, 1, 2, 3};
    AiffDecoder d;
    ASSERT_TRUE(d.open(write(s)));
    EXPECT_EQ(d.total_frames, 1u);
    EXPECT_EQ(read_all(d), (std::vector<float>{0.5f, -0.5f}));

    // COMM counts fewer frames than the data holds: COMM wins.
    s.frames = 1;
    s.data = {0x40, 0, 0xC0, 0, 0x20, 0, 0x20, 0};
    ASSERT_TRUE(d.open(write(s)));
    EXPECT_EQ(d.total_frames, 1u);

    // An SSND size claiming far more than the file holds is bounded by the file.
    s.frames = 0xFFFFFFFF;
    // The COMM count is at its maximum, so only the 8 bytes on disk can set the limit: two 4-byte
    // frames.
    s.ssnd_size = 0xFFFFFFF0;
    ASSERT_TRUE(d.open(write(s)));
    EXPECT_EQ(d.total_frames, 2u);
    EXPECT_EQ(read_all(d), (std::vector<float>{0.5f, -0.5f, 0.25f, 0.25f}));
}

TEST(AiffDecoder, SkipsOddChunksWithPadAndHonoursDataOffset) {
    AiffSpec s;
    s.frames = 2;
    s.ssnd_offset = 5;
    s.data = {0x40, 0x00, 0xC0, 0x00};
    // A 3-byte chunk is followed by one pad byte before the next chunk.
    put_id(s.before_ssnd, "ANNO");
    put32(s.before_ssnd, 3);
    s.before_ssnd.insert(s.before_ssnd.end(), {'a', 'b', 'c', 0});
    AiffDecoder d;
    ASSERT_TRUE(d.open(write(s)));
    EXPECT_EQ(read_all(d), (std::vector<float>{0.5f, -0.5f}));
}

TEST(AiffDecoder, SeeksToAnyFrame) {
    AiffSpec s;
    s.channels = 2;
    s.frames = 4;
    // Sample i has the high byte i * 8, so each value tells its position: frame 2 holds samples 4
    // and 5, and v[0] is 32 * 256 / 32768.
    for (int i = 0; i < 8; ++i) {
        s.data.push_back(uint8_t(i * 8));
        s.data.push_back(0);
    }
    AiffDecoder d;
    ASSERT_TRUE(d.open(write(s)));
    ASSERT_TRUE(d.seek_to_frame(2));
    float v[4] = {};
    // Asks for 8 frames where 2 remain; v has room for just those 2 stereo frames, so the count
    // must be clamped.
    ASSERT_EQ(d.read_f32(8, v), 2u);
    EXPECT_EQ(v[0], 32.0f * 256 / 32768);
    EXPECT_EQ(v[3], 56.0f * 256 / 32768);
    // The end is a valid target with nothing left to read, and one past it is refused.
    ASSERT_TRUE(d.seek_to_frame(4));
    EXPECT_EQ(d.read_f32(1, v), 0u);
    EXPECT_FALSE(d.seek_to_frame(5));
    ASSERT_TRUE(d.seek_to_frame(0));
    EXPECT_EQ(d.read_f32(1, v), 1u);
    EXPECT_EQ(v[0], 0.0f);

    AiffDecoder closed;
    EXPECT_FALSE(closed.seek_to_frame(0));
    EXPECT_EQ(closed.read_f32(1, v), 0u);
}

}  // namespace
}  // namespace zendri
