/*
 * Holds the reader to independent decodes of fixture files, then checks its other services against
 * whole reads or plain recomputation. The fixture table fixes format, shape, length and tolerance
 * for each file, and expected_samples turns the stored reference into what the reader should give.
 * Where an exact baseline is needed and the reference is only close, as for MP3, decode supplies
 * the reader's own whole read instead. Later tests write altered or hand-built files to a
 * temporary place and read them back, so damaged headers, cut files and extreme sizes go through
 * the same public calls. The tests share no state, only these helpers.
 */
#include "engine/media/audio_file_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/media/media_test_fixtures.h"

namespace zendri {
namespace {

using F = AudioFileFormat;

// The last extension decides, whatever its letter case: take.WAVE is WAV, while x.wav.bak is
// Unknown. A name that is nothing but ".wav" counts too, which std::filesystem::path::extension
// would not give, as it treats a leading dot as part of the stem.
TEST(AudioFileReader, FormatFromExtension) {
    const std::pair<const char*, F> cases[] = {
        {"a.wav", F::WAV},       {"dir.x/take.WAVE", F::WAV}, {"x.FLAC", F::FLAC}, {"x.mp3", F::MP3},
        {"x.Aif", F::AIFF},      {"x.aiff", F::AIFF},         {"x.AIFC", F::AIFF}, {"noextension", F::Unknown},
        {"x.ogg", F::Unknown},   {"x.mp4", F::Unknown},       {"x.wav.bak", F::Unknown}, {".wav", F::WAV},
        {"x.", F::Unknown},
    };
    for (auto [path, format] : cases) EXPECT_EQ(AudioFileReader::format_from_extension(path), format) << path;

    AudioFileInfo info;
    // A stale value put in on purpose: the refused read must reset the caller's info, not leave it
    // as it was.
    info.channels = 9;
    std::vector<float> samples;
    EXPECT_FALSE(AudioFileReader::read("x.ogg", samples, info));
    EXPECT_EQ(info.channels, 0);
}

// One row of expectations for a fixture. The rate, channels and bits must match exactly; bits is 0
// for MP3, which has no fixed sample width.
struct FixtureCase {
    const char* name;
    F format;
    int32_t channels, rate, bits;
    // 0 means no length is expected: the length checks are skipped and the samples are compared
    // only as far as both decodes reach.
    uint64_t frames;
    float tolerance;  // against the independent decode
};

// sox decodes everything but MP3 (ffmpeg, which trims by the LAME tag as we do);
// integer and float files must match to the last bit of a float.
const FixtureCase kFixtures[] = {
    {"wav_u8.wav", F::WAV, 2, 44100, 8, 44100, 0},
    {"wav_s16.wav", F::WAV, 1, 48000, 16, 35410, 0},
    {"wav_s24.wav", F::WAV, 2, 44100, 24, 44100, 0},
    {"wav_ext24.wav", F::WAV, 2, 44100, 24, 44100, 0},
    {"wav_s32.wav", F::WAV, 2, 44100, 32, 44100, 0},
    {"wav_f32.wav", F::WAV, 2, 44100, 32, 44100, 0},
    {"wav_f64.wav", F::WAV, 1, 48000, 64, 35410, 0},
    {"wav_ext3ch.wav", F::WAV, 3, 32000, 16, 8000, 0},
    {"wav_extf32.wav", F::WAV, 3, 32000, 32, 8000, 0},
    {"wav_alaw.wav", F::WAV, 1, 48000, 8, 35410, 0},
    {"wav_ulaw.wav", F::WAV, 1, 48000, 8, 35410, 0},
    {"wav_ima.wav", F::WAV, 2, 44100, 4, 44440, 0},  // padded to whole blocks,
    {"wav_rifx.wav", F::WAV, 2, 44100, 16, 44100, 0},
    {"wav_w64.wav", F::WAV, 1, 48000, 24, 35410, 0},
    {"wav_rf64.wav", F::WAV, 2, 44100, 16, 44100, 0},
    {"aiff_s16.aiff", F::AIFF, 2, 44100, 16, 44100, 0},
    {"aiff_s24.aif", F::AIFF, 1, 48000, 24, 35410, 0},
    {"aiff_s8.aiff", F::AIFF, 1, 48000, 8, 35410, 0},
    {"aifc_none.aifc", F::AIFF, 2, 44100, 16, 44100, 0},
    {"aifc_sowt.aifc", F::AIFF, 2, 44100, 16, 44100, 0},
    {"aifc_fl32.aifc", F::AIFF, 2, 44100, 32, 44100, 0},
    {"aifc_fl64.aifc", F::AIFF, 1, 48000, 64, 35410, 0},
    {"flac_s8.flac", F::FLAC, 1, 48000, 8, 35410, 0},
    {"flac_s16.flac", F::FLAC, 2, 44100, 16, 44100, 0},
    {"flac_s24.flac", F::FLAC, 2, 44100, 24, 44100, 0},
    {"flac_unknown.flac", F::FLAC, 3, 32000, 16, 8000, 0},
    {"mp3_m1_cbr.mp3", F::MP3, 2, 44100, 0, 44100, 2e-4f},
    {"mp3_m1_vbr.mp3", F::MP3, 2, 44100, 0, 44100, 2e-4f},
    {"mp3_m1_notag.mp3", F::MP3, 2, 44100, 0, 0, 2e-4f},
    {"mp3_m2_mono.mp3", F::MP3, 1, 22050, 0, 16266, 2e-4f},
    {"mp3_m25_mono.mp3", F::MP3, 1, 8000, 0, 5902, 2e-4f},
    {"mp3_id3v2.mp3", F::MP3, 2, 44100, 0, 44100, 2e-4f},
    {"mp3_id3v1.mp3", F::MP3, 2, 44100, 0, 44100, 2e-4f},
};

// Unsigned 8-bit maps x to x * 2/255 - 1 (sox gives (x - 128) / 128).
std::vector<float> expected_samples(const FixtureCase& c) {
    std::vector<float> ref = test::reference_of(c.name);
    // Undoes sox's scaling to get the stored byte back, then applies the reader's. Byte 128 is 0
    // in the reference; it becomes 128 again and then 128 * 2/255 - 1, about 0.0039, so silence is
    // slightly above zero. The row has tolerance 0, so even a reordering of these float operations
    // could make the comparison fail.
    if (std::strcmp(c.name, "wav_u8.wav") == 0)
        for (float& v : ref) v = (v * 128.0f + 128.0f) * (2.0f / 255.0f) - 1.0f;
    return ref;
}

// Each fixture goes through a whole read, then a header-only info call, and both must tell the
// same story. The ASSERT lines end the entire test at the first file that cannot be read or has an
// inconsistent sample count, so later rows are not reached.
TEST(AudioFileReader, DecodesEveryKindLikeAnIndependentDecoder) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.name);
        const std::string path = test::fixture(c.name);
        std::vector<float> samples;
        AudioFileInfo info;
        ASSERT_TRUE(AudioFileReader::read(path, samples, info));
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.bits_per_sample, c.bits);
        const std::vector<float> ref = expected_samples(c);
        if (c.frames) {
            EXPECT_EQ(info.total_frames, c.frames);
            EXPECT_EQ(ref.size(), c.frames * uint64_t(c.channels));
        }
        // Samples are interleaved, so the count is frames times channels; this holds even for the
        // row without an expected length.
        ASSERT_EQ(samples.size(), info.total_frames * uint64_t(info.channels));

        // The two decodes may differ in length where the row gives no frame count, so only the
        // common start is compared. For the other rows a length mismatch has already been reported
        // above.
        const size_t n = std::min(samples.size(), ref.size());
        float worst = 0;
        size_t worst_at = 0;
        for (size_t i = 0; i < n; ++i) {
            const float d = std::fabs(samples[i] - ref[i]);
            // Strictly greater, so worst_at stays at the first sample that has the largest
            // difference.
            if (d > worst) worst = d, worst_at = i;
        }
        EXPECT_LE(worst, c.tolerance) << "at sample " << worst_at;

        // A fresh struct, so nothing left by the read can make the info call look right. Its frame
        // count must equal what was really decoded, not merely what a header says.
        AudioFileInfo only;
        ASSERT_TRUE(AudioFileReader::info(path, only));
        EXPECT_EQ(only.total_frames, info.total_frames);
        EXPECT_EQ(only.channels, info.channels);
        EXPECT_EQ(only.format, info.format);
    }
}

// Whole read of a fixture, used as the baseline by other tests. It reports failure with EXPECT
// because gtest's ASSERT macros return without a value and so do not compile in a function that
// returns one; after a failure the caller goes on with whatever samples came back.
std::vector<float> decode(const std::string& name, AudioFileInfo* info = nullptr) {
    std::vector<float> samples;
    AudioFileInfo i;
    EXPECT_TRUE(AudioFileReader::read(test::fixture(name), samples, i)) << name;
    if (info) *info = i;
    return samples;
}

// Column c covers frames [c * P, (c + 1) * P); bounds start at +1 and -1.
std::vector<AudioPeak> plain_peaks(const std::vector<float>& s, size_t ch, size_t columns) {
    // The division rounds down and the remainder belongs to no column: 35410 frames in 7 columns
    // gives 5058 each, and the last 4 frames are left out. With fewer frames than columns the
    // width is held at 1, and the columns past the last frame keep their zeros.
    const size_t frames = s.size() / ch, per = std::max<size_t>(1, frames / columns);
    std::vector<AudioPeak> out(columns);
    for (size_t c = 0; c < columns && c * per < frames; ++c) {
        float lo = 1, hi = -1;
        // Summed in double, since thousands of small squares added in float would lose more than
        // the 1e-6 the rms comparison allows.
        double sum = 0;
        const size_t end = std::min(frames, (c + 1) * per) * ch;
        for (size_t i = c * per * ch; i < end; ++i) {
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
            sum += double(s[i]) * s[i];
        }
        // One column merges all channels: the bounds and the mean square run over every
        // interleaved sample in its range, so the divisor counts samples, not frames.
        out[c] = {lo, hi, float(std::sqrt(sum / double(end - c * per * ch)))};
    }
    return out;
}

TEST(AudioFileReader, PeaksFollowTheIndependentDecode) {
    // The column counts give different widths: 44100 frames in 1000 columns is 44 frames each,
    // with 100 frames left over, while 44100 columns is exactly one frame each.
    const std::pair<const char*, size_t> cases[] = {
        {"wav_s16.wav", 7}, {"aifc_fl32.aifc", 1000}, {"flac_unknown.flac", 3}, {"wav_ext24.wav", 44100}};
    for (auto [name, columns] : cases) {
        SCOPED_TRACE(name);
        std::vector<AudioPeak> got;
        AudioFileInfo info;
        ASSERT_TRUE(AudioFileReader::read_peaks(test::fixture(name), columns, got, info));
        const std::vector<AudioPeak> want = plain_peaks(test::reference_of(name), size_t(info.channels), columns);
        ASSERT_EQ(got.size(), want.size());
        for (size_t c = 0; c < got.size(); ++c) {
            // Bounds are picked from the samples, so they must be equal to the bit; only the rms,
            // which is computed, gets a tolerance.
            EXPECT_EQ(got[c].min, want[c].min) << c;
            EXPECT_EQ(got[c].max, want[c].max) << c;
            EXPECT_NEAR(got[c].rms, want[c].rms, 1e-6) << c;
        }
    }
    // MP3 columns cover the trimmed audio only.
    AudioFileInfo info;
    // The reader's own decode is the baseline here, because the independent one agrees only to
    // 2e-4 and the check below is exact. At 441 frames per column, audio left untrimmed at the
    // start would shift the contents of each column.
    const std::vector<float> mp3 = decode("mp3_m1_vbr.mp3", &info);
    std::vector<AudioPeak> got;
    ASSERT_TRUE(AudioFileReader::read_peaks(test::fixture("mp3_m1_vbr.mp3"), 100, got, info));
    EXPECT_EQ(info.total_frames, 44100u);
    const std::vector<AudioPeak> want = plain_peaks(mp3, 2, 100);
    for (size_t c = 0; c < 100; ++c) EXPECT_EQ(got[c].max, want[c].max) << c;
}

TEST(AudioFileReader, PeakColumnEdges) {
    // Four frames of 32-bit float: above +1, below -1, silence, NaN.
    std::vector<uint8_t> aifc = test::read_bytes(test::fixture("aifc_fl32.aifc"));
    ASSERT_GT(aifc.size(), 100u);
    // Build a small file by hand rather than trim a fixture.
    std::vector<uint8_t> f = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'C', 'C', 'O', 'M', 'M', 0, 0, 0, 22,
                              0, 1, 0, 0, 0, 4, 0, 32, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0, 'f', 'l', '3', '2',
                              'S', 'S', 'N', 'D', 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x40, 0, 0, 0, 0xC0, 0x40, 0, 0, 0, 0, 0, 0, 0x7F, 0xC0, 0, 0};
    const std::string path = test::write_temp("edges.aifc", f);
    std::vector<AudioPeak> cols;
    AudioFileInfo info;
    // Four frames in six columns: 4 / 6 rounds to 0, the width becomes 1, and columns 0 to 3 hold
    // one sample each while 4 and 5 get none.
    ASSERT_TRUE(AudioFileReader::read_peaks(path, 6, cols, info));
    ASSERT_EQ(info.total_frames, 4u);
    ASSERT_EQ(cols.size(), 6u);
    // The lower bound starts at 1 and a sample of 2 cannot pull it down, so it stays at 1 though
    // no sample has that value. The next column shows the same for the upper bound.
    EXPECT_EQ(cols[0].min, 1.0f);  // every sample above 1
    EXPECT_EQ(cols[0].max, 2.0f);
    EXPECT_EQ(cols[1].min, -3.0f);
    EXPECT_EQ(cols[1].max, -1.0f);  // every sample below -1
    // One sample of -3, so the root of 9 / 1. Unlike the bounds, the rms has no starting value
    // that could show through.
    EXPECT_EQ(cols[1].rms, 3.0f);
    EXPECT_EQ(cols[2].min, 0.0f);
    EXPECT_EQ(cols[2].max, 0.0f);
    EXPECT_EQ(cols[3].min, 1.0f);  // NaN moves neither bound
    EXPECT_EQ(cols[3].max, -1.0f);
    // NaN fails the comparisons that move the bounds but spreads through the sum of squares.
    EXPECT_TRUE(std::isnan(cols[3].rms));
    for (int c : {4, 5}) EXPECT_TRUE(cols[c].min == 0 && cols[c].max == 0 && cols[c].rms == 0);

    // No columns asked: false, with the info filled all the same.
    EXPECT_FALSE(AudioFileReader::read_peaks(path, 0, cols, info));
    EXPECT_EQ(info.total_frames, 4u);
    EXPECT_TRUE(cols.empty());
    // More columns than anyone can draw are refused, not allocated.
    EXPECT_FALSE(AudioFileReader::read_peaks(path, AudioFileReader::kMaxPeakColumns + 1, cols, info));
    EXPECT_TRUE(cols.empty());
    EXPECT_FALSE(AudioFileReader::read_peaks("/nonexistent.wav", 10, cols, info));
    // The path ends in .wav, yet a file that cannot be opened reports Unknown: the format is not
    // filled in from the name alone.
    EXPECT_EQ(info.format, F::Unknown);

    // A file without frames succeeds with no columns filled.
    f[25] = 0;  // COMM frames
    // Takes off the four samples of 4 bytes each.
    f.resize(f.size() - 16);
    f[51] = 8;  // SSND size
    ASSERT_TRUE(AudioFileReader::read_peaks(test::write_temp("silent.aifc", f), 3, cols, info));
    EXPECT_EQ(info.total_frames, 0u);
    // Accepts either an empty result or columns left at zero.
    for (const AudioPeak& p : cols) EXPECT_TRUE(p.min == 0 && p.max == 0 && p.rms == 0);
}

// Joins the blocks and compares them with a whole read. For 44100 frames, blocks of 999 come as 44
// full ones and a last one of 144; blocks of 65536 are larger than these files, so one short block
// carries everything.
TEST(AudioFileReader, BlocksDeliverExactlyWhatReadDelivers) {
    for (const char* name : {"wav_s24.wav", "flac_unknown.flac", "mp3_m1_vbr.mp3", "aifc_sowt.aifc"}) {
        const std::vector<float> whole = decode(name);
        for (size_t block : {size_t(1), size_t(999), size_t(65536)}) {
            SCOPED_TRACE(std::string(name) + " blocks of " + std::to_string(block));
            std::vector<float> joined;
            size_t calls = 0, short_blocks = 0;
            AudioFileInfo info;
            const bool ok = AudioFileReader::read_blocks(
                test::fixture(name), block,
                [&](const float* s, uint64_t frames) {
                    ++calls;
                    if (frames < block) ++short_blocks;
                    EXPECT_LE(frames, block);
                    // The callback reads info while the read is still running, so the reader must
                    // fill in the channel count before it delivers the first block. With 0
                    // channels here nothing would be joined.
                    joined.insert(joined.end(), s, s + frames * uint64_t(info.channels));
                    return true;
                },
                info);
            ASSERT_TRUE(ok);
            EXPECT_EQ(info.total_frames * uint64_t(info.channels), whole.size());
            EXPECT_TRUE(joined == whole);
            // Full blocks except for one: decoder packet sizes must not show through as extra
            // short blocks.
            EXPECT_LE(short_blocks, 1u);
        }
    }
}

TEST(AudioFileReader, BlockReadsStopWhenAskedOrRefused) {
    const std::string path = test::fixture("flac_s16.flac");
    AudioFileInfo info;
    int calls = 0;
    // The consumer accepts the first block and refuses the second, so exactly two calls are made
    // and the read counts as failed.
    EXPECT_FALSE(AudioFileReader::read_blocks(path, 1000, [&](const float*, uint64_t) { return ++calls < 2; }, info));
    EXPECT_EQ(calls, 2);
    // Frames already handed over are not counted after a stop, while the stream's properties, such
    // as the channels, stay filled.
    EXPECT_EQ(info.total_frames, 0u);
    EXPECT_EQ(info.channels, 2);

    const AudioFileReader::Consumer accept = [](const float*, uint64_t) { return true; };
    EXPECT_FALSE(AudioFileReader::read_blocks(path, 0, accept, info));
    EXPECT_EQ(info.total_frames, 0u);
    // An empty std::function throws when called; the reader has to turn it down with false
    // instead.
    EXPECT_FALSE(AudioFileReader::read_blocks(path, 1000, AudioFileReader::Consumer(), info));
    // In stereo this is exactly kMaxBlockSamples, so the bound itself is still allowed.
    EXPECT_TRUE(AudioFileReader::read_blocks(path, AudioFileReader::kMaxBlockSamples / 2, accept, info));
    EXPECT_EQ(info.total_frames, 44100u);
    EXPECT_FALSE(AudioFileReader::read_blocks("/nonexistent.flac", 10, accept, info));

    // A block larger than the file is the whole file in one block, however
    // large the block asked; only a block that would hold more samples than
    // the bound is refused, before anything is read.
    for (const size_t asked : {size_t{44101}, AudioFileReader::kMaxBlockSamples / 2 + 1, size_t{1} << 31,
                               size_t{1} << 63, SIZE_MAX}) {
        // The block has to be cut to the file's length before it is multiplied by the channels:
        // 2^63 frames times 2 wraps to 0 in a 64-bit size_t and would slip under the bound. Each
        // size must end in a single block of 44100.
        std::vector<uint64_t> blocks;
        EXPECT_TRUE(AudioFileReader::read_blocks(
            path, asked, [&](const float*, uint64_t frames) { return blocks.push_back(frames), true; }, info))
            << asked;
        EXPECT_EQ(blocks, std::vector<uint64_t>{44100}) << asked;
        EXPECT_EQ(info.total_frames, 44100u);
    }
    // A header that claims far more than the file holds (20 M frames for
    // 44100): the block is what decodes, not what the header claims.
    std::vector<uint8_t> lying = test::read_bytes(path);
    ASSERT_GT(lying.size(), 26u);
    uint64_t field = 0;  // STREAMINFO's 36-bit sample count ends its 8 bytes at offset 18
    // Gathers the 8 bytes big-endian, so that the sample count lies in the low 36 bits of the
    // number.
    for (int i = 0; i < 8; ++i) field = field << 8 | lying[18 + size_t(i)];
    // Only the count is replaced; the 28 bits above it hold the sample rate, channels and bit
    // depth and must survive, or the file would no longer decode as the same stream.
    field = (field & ~((uint64_t{1} << 36) - 1)) | 20000000u;
    // Writes the number back from the last byte to the first, dropping 8 bits each time.
    for (int i = 7; i >= 0; --i, field >>= 8) lying[18 + size_t(i)] = uint8_t(field);
    const std::string claims_more = test::write_temp("claims_more.flac", lying);
    // The claim is 40 million samples in stereo, above the 2^24 bound, so a refusal based on the
    // header alone would fail here.
    for (const size_t asked : {size_t{1} << 30, SIZE_MAX}) {
        std::vector<uint64_t> blocks;
        EXPECT_TRUE(AudioFileReader::read_blocks(
            claims_more, asked, [&](const float*, uint64_t frames) { return blocks.push_back(frames), true; }, info))
            << asked;
        EXPECT_EQ(blocks, std::vector<uint64_t>{44100}) << asked;
        EXPECT_EQ(info.total_frames, 44100u);
    }
    // A stereo WAV one frame longer than a block may hold; its samples are a
    // hole in the file, so it takes no disk.
    const uint32_t frames = AudioFileReader::kMaxBlockSamples / 2 + 1;
    std::vector<uint8_t> header(44);
    // Stores the low bytes of v in little-endian order, as RIFF fields need.
    const auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(&header[0], "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 44 bytes of header less 8, plus the data.
    put(4, 36 + frames * 4, 4);
    std::memcpy(&header[8], "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);      // integer samples
    put(22, 2, 2);      // channels
    put(24, 44100, 4);  // rate
    // Bytes per second, then bytes per frame: 2 channels of 2 bytes make 4.
    put(28, 44100 * 4, 4);
    put(32, 4, 2);
    put(34, 16, 2);
    std::memcpy(&header[36], "data", 4);
    put(40, frames * 4, 4);
    const std::string big = test::write_temp("one_frame_past_a_block.wav", header);
    std::filesystem::resize_file(big, 44 + uint64_t(frames) * 4);
    int delivered = 0;
    EXPECT_FALSE(AudioFileReader::read_blocks(big, frames, [&](const float*, uint64_t) { return ++delivered, true; }, info));
    // The refusal has to come before the first block, not part way through.
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(info.total_frames, 0u);
}

// Rewrites a fixture: bytes [at, at + patch.size()) replaced, or cut at `cut`.
std::string altered(const std::string& name, size_t at, std::vector<uint8_t> patch, size_t cut = SIZE_MAX) {
    std::vector<uint8_t> b = test::read_bytes(test::fixture(name));
    std::copy(patch.begin(), patch.end(), b.begin() + std::ptrdiff_t(at));
    if (cut < b.size()) b.resize(cut);
    const size_t dot = name.rfind('.');
    // The suffix goes before the dot so that the extension, from which the format is chosen, is
    // kept: wav_s16_altered.wav. The name must contain a dot, or the second substr throws.
    return test::write_temp(name.substr(0, dot) + "_altered" + name.substr(dot), b);
}

// Plain search for four bytes, without following the chunk structure; the first match wins.
// SIZE_MAX means not found, also for input shorter than four bytes.
size_t find(const std::vector<uint8_t>& b, const char* id) {
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], id, 4) == 0) return i;
    return SIZE_MAX;
}

TEST(AudioFileReader, ForgedLengthsAreBoundedByTheFile) {
    // The name is the untouched fixture, used to find its reference; the path is the forged copy.
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<uint8_t> wav = test::read_bytes(test::fixture("wav_s16.wav"));
    // The chunk's size field follows its id, hence the patch at data + 4. In the AIFF the frame
    // count sits after the 12-byte FORM header, the 8-byte chunk header and the 2-byte channel
    // count, at byte 22.
    const size_t data = find(wav, "data");
    ASSERT_NE(data, SIZE_MAX);
    // The low 32 bits of STREAMINFO's sample count are bytes 22 to 25 of a plain FLAC.
    const Case cases[] = {
        {"wav_s16.wav", altered("wav_s16.wav", data + 4, {0xF0, 0xFF, 0xFF, 0x7F})},
        {"flac_s16.flac", altered("flac_s16.flac", 22, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"aiff_s16.aiff", altered("aiff_s16.aiff", 12 + 8 + 2, {0xFF, 0xFF, 0xFF, 0xF0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> ref = test::reference_of(c.name);
        AudioFileInfo info;
        ASSERT_TRUE(AudioFileReader::info(c.path, info));
        // Whatever the header claims, no more than the file's bytes could hold:
        // the frames present for PCM, 65536 frames per 8 bytes for FLAC.
        if (std::strstr(c.name, ".flac"))
            EXPECT_LE(info.total_frames, (std::filesystem::file_size(c.path) / 8 + 1) * 65536);
        else
            EXPECT_EQ(info.total_frames * uint64_t(info.channels), ref.size());
        std::vector<float> samples;
        // The FLAC info may still be far too high, but the decode must succeed and give the
        // original samples, with nothing added for frames that were claimed and do not exist.
        ASSERT_TRUE(AudioFileReader::read(c.path, samples, info));
        EXPECT_EQ(samples.size(), ref.size());
        EXPECT_TRUE(samples == ref);
    }
}

TEST(AudioFileReader, HighlyCompressedFlacReadsWhole) {
    // Far more frames than the buffer sized up front from the file's bytes.
    const std::string path = test::fixture("flac_silence.flac");
    // Guards the test's premise: about 10.6 MB of float samples must come from under 16 KiB, so a
    // buffer sized from the file's bytes is certain to be too small. A fixture encoded less
    // tightly would not test this.
    ASSERT_LT(std::filesystem::file_size(path), 16384u);
    std::vector<float> samples;
    AudioFileInfo info;
    ASSERT_TRUE(AudioFileReader::read(path, samples, info));
    EXPECT_EQ(info.total_frames, 30u * 44100u);
    EXPECT_EQ(samples.size(), 2u * 30u * 44100u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; }));
}

TEST(AudioFileReader, WholeReadsAskForTheirRoomOnceAndOnlyTrimIt) {
    // A caller owning the result (the module's bytes object) makes and trims
    // it with a lock held: the room never grows, so no call moves the samples
    // already decoded, however far a file outgrows its bytes or falls short of
    // its header.
    const std::string cut = altered("flac_s16.flac", 0, {}, test::read_bytes(test::fixture("flac_s16.flac")).size() / 2);
    // Files that decode to far more than their size, to less than their header says, and ordinary
    // ones all have to keep to the same two calls.
    for (const std::string& path : {test::fixture("flac_silence.flac"), test::fixture("flac_unknown.flac"),
                                   test::fixture("mp3_m1_vbr.mp3"), test::fixture("wav_s24.wav"), cut}) {
        SCOPED_TRACE(path);
        std::vector<size_t> asked;
        std::vector<float> room;
        AudioFileInfo info;
        ASSERT_TRUE(AudioFileReader::read(
            path,
            [&](size_t samples) {
                asked.push_back(samples);
                // Grows on the first request only. The final, smaller one leaves the vector alone,
                // so the pointer stays valid and the decoded samples can be compared afterwards.
                if (samples > room.size()) room.resize(samples);
                return room.data();
            },
            info));
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_LE(asked[1], asked[0]);
        // Checked before the second read below, which overwrites info.
        EXPECT_EQ(asked[1], info.total_frames * uint64_t(info.channels));
        std::vector<float> whole;
        ASSERT_TRUE(AudioFileReader::read(path, whole, info));
        // Compares as many samples as the vector overload gave; room may be longer, as it was not
        // trimmed.
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), room.begin()));
    }
}

TEST(AudioFileReader, TruncatedFilesDeliverWhatIsThere) {
    for (const char* name : {"wav_s24.wav", "flac_s16.flac", "aifc_sowt.aifc", "mp3_m1_cbr.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<float> whole = decode(name);
        const size_t size = test::read_bytes(test::fixture(name)).size();
        // An empty patch at 0 changes nothing, so the file is simply cut in half while its header
        // keeps the full length.
        const std::string cut = altered(name, 0, {}, size / 2);
        std::vector<float> samples;
        AudioFileInfo info;
        // A file that ends early is a success with fewer frames, not a failure.
        ASSERT_TRUE(AudioFileReader::read(cut, samples, info));
        EXPECT_EQ(samples.size(), info.total_frames * uint64_t(info.channels));
        EXPECT_GT(info.total_frames, 0u);
        EXPECT_LT(samples.size(), whole.size());
        // What arrives is the start of the file, unchanged (MP3 may differ
        // in its last, partly present frame).
        const size_t check = samples.size() > 4608 ? samples.size() - 4608 : 0;
        // The last 4608 samples are left out for each format: of 10000 samples, the first 5392 are
        // compared.
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + std::ptrdiff_t(check), whole.begin()));
    }
}

TEST(AudioFileReader, Id3TagWithFooterIsSkipped) {
    // An ID3v2.4 tag with the footer flag: 10 + size + 10 bytes before the audio.
    std::vector<uint8_t> tagged = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 1, 0};  // size 128
    tagged.resize(10 + 128, 0);
    const std::vector<uint8_t> footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 1, 0};
    // The audio starts at byte 148. A reader that ignored the footer flag would resume at 138,
    // inside the footer.
    tagged.insert(tagged.end(), footer.begin(), footer.end());
    const std::vector<uint8_t> mp3 = test::read_bytes(test::fixture("mp3_m1_cbr.mp3"));
    tagged.insert(tagged.end(), mp3.begin(), mp3.end());
    std::vector<float> samples;
    AudioFileInfo info;
    ASSERT_TRUE(AudioFileReader::read(test::write_temp("footer.mp3", tagged), samples, info));
    EXPECT_EQ(info.total_frames, 44100u);
    // Equality with the untagged file shows that the gapless trim still works behind the tag,
    // since a missed trim would change the length or shift the samples.
    EXPECT_TRUE(samples == decode("mp3_m1_cbr.mp3"));
}

}  // namespace
}  // namespace zendri
