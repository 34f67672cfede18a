/*
 * Renders small signals to WAV and FLAC through the static writers and checks the results twice
 * over: by decoding them with outside tools (ffprobe, ffmpeg, sox, flac, Python) and by reading
 * header and frame bytes directly. The expected integers come from separate arithmetic, so an
 * error in the writer's conversion cannot hide in its own helper. The stem tests compare strings
 * alone and touch no disk. The failure tests drive writes into refused paths, a full device and a
 * lowered file-size limit, then look at what is left in the folder. That limit belongs to the
 * whole process, so it must be put back before anything else writes.
 */
#include "engine/media/render_writers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "engine/media/offline_renderer.h"
#include "engine/media/stretch/stretch_test_support.h"

namespace zendri {
namespace {

using stretch_test::read_raw;
using stretch_test::run;
using stretch_test::TempDir;
using Writers = RenderFileWriters;

// Integer depths turn this into +1, while float WAV must keep its very bits; the tests check both.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Edge values first, then a ramp through the whole range.
std::vector<float> test_signal(std::size_t samples) {
    // Ten values that meet every branch of the conversion: halves that show the rounding
    // direction, values beyond full scale on both sides, NaN, exact full scale and a value too
    // small for one step.
    std::vector<float> v = {0.5f, -0.5f, 1.5f, -2.0f, kNaN, 1.0f, -1.0f, 1e-10f, -0.99999f, 0.0f};
    // The index starts at 10, after the edge values. The sine is scaled by 1.1, so its peaks pass
    // full scale and clamping is exercised along the signal, not just at its start.
    for (std::size_t i = v.size(); i < samples; ++i)
        v.push_back(static_cast<float>(std::sin(0.001 * static_cast<double>(i * i % 100003)) * 1.1));
    // Cuts the list when fewer than ten samples were asked for, as the loop then adds nothing.
    v.resize(samples);
    return v;
}

// The integer a sample becomes, written out independently of the writer.
int32_t expected_integer(float s, int bits) {
    // NaN has to be picked out first: std::max(-1.0, NaN) returns its first argument, so the clamp
    // alone would give -1 where the writer gives +1.
    double c = std::isnan(s) ? 1.0 : std::min(1.0, std::max(-1.0, static_cast<double>(s)));
    // Truncation, not floor: -0.5 at 16 bits is -16383.5 and becomes -16383, where floor would
    // give -16384.
    return static_cast<int32_t>(std::trunc(c * (bits == 16 ? 32767.0 : 8388607.0)));
}

std::vector<uint8_t> file_bytes(const std::string& path) { return read_raw<uint8_t>(path); }

// The status starts at -1, so a run that never sets it counts as a failure.
bool succeeds(const std::string& command) {
    int status = -1;
    run(command + " >/dev/null 2>&1", &status);
    return status == 0;
}

// ffprobe's view of the first stream: key=value lines.
std::map<std::string, std::string> probe(const std::string& path) {
    // The path stands between single quotes in a shell command, so a file name with a single quote
    // in it would break the command.
    const std::string out = run(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=codec_name,sample_rate,channels,bits_per_sample,bits_per_raw_sample,duration_ts "
        "-of default=nw=1 '" +
        path + "'");
    // Callers read this map with operator[], which yields an empty string for a missing key. A
    // probe that printed nothing therefore fails their comparisons instead of crashing them.
    std::map<std::string, std::string> m;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return m;
}

// Integer samples as decoded by sox (WAV) or by the flac tool, sign-extended.
std::vector<int32_t> decode_integers(const std::string& path, bool flac, int bits) {
    // The raw samples land beside the decoded file and stay there, so a test that counts the
    // entries of its folder has to allow for them.
    const std::string raw = path + ".raw";
    // sox is told the output width, but the flac tool writes the width the stream declares. For
    // FLAC, bits must therefore be the stored depth: 24 for a render asked for at 32.
    const std::string cmd =
        flac ? "flac -d -s -f --force-raw-format --endian=little --sign=signed -o '" + raw + "' '" + path + "'"
             : "sox -V1 '" + path + "' -t raw -e signed -b " + std::to_string(bits) + " -L '" + raw + "'";
    EXPECT_TRUE(succeeds(cmd)) << cmd;
    const auto bytes = file_bytes(raw);
    const std::size_t width = static_cast<std::size_t>(bits / 8);
    std::vector<int32_t> v(bytes.size() / width);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Assembled unsigned, then moved to the top of the word so that the arithmetic shift back
        // copies the sign down. The 24-bit bytes 01 00 C0 give 0xC00001, then 0xC0000100, then
        // 0xFFC00001, which is -4194303.
        uint32_t u = 0;
        for (std::size_t b = 0; b < width; ++b) u |= uint32_t{bytes[i * width + b]} << (8 * b);
        const int shift = 32 - bits;
        v[i] = static_cast<int32_t>(u << shift) >> shift;
    }
    return v;
}

// GoogleTest builds a new fixture for each test, so each has a folder object of its own. The
// checks that the folder is empty, or holds exactly two files, depend on that.
class RenderWriters : public testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.file(name); }
    TempDir dir;
};

// Settles where the extension begins: at the last dot, provided it is not before the file name. In
// "/a.b/song" the dot belongs to a folder, so the stem goes at the end; in "/out/.wav" the dot
// opens the name, so the stem goes in front of it.
TEST_F(RenderWriters, StemPaths) {
    struct Case {
        const char *base, *stem, *want;
    };
    for (const Case& c : {Case{"/out/song.wav", "Drums", "/out/song_Drums.wav"}, Case{"song", "Bass", "song_Bass"},
                          Case{"/a.b/song", "X", "/a.b/song_X"}, Case{"C:\\mix\\take.flac", "Vox", "C:\\mix\\take_Vox.flac"},
                          Case{"/out/.wav", "K", "/out/_K.wav"}, Case{"mix.v2.wav", "Keys", "mix.v2_Keys.wav"},
                          Case{"a.b\\c", "S", "a.b\\c_S"}, Case{"", "S", "_S"}})
        EXPECT_EQ(Writers::stem_output_path(c.base, c.stem), c.want) << c.base;
}

// A stem is named after its track, and a track's name is anything a user
// typed: it must never reach another folder, hide the file, cut the path at
// a NUL, or make two stems share one file.
TEST_F(RenderWriters, StemNamesStayOneFileInTheBaseFolder) {
    using namespace std::string_literals;
    struct Case {
        std::string stem, want;
    };
    // The s suffix on the NUL case builds the string with its full length; a plain literal would
    // stop at "Dr". Dots are kept, since only separators and control characters are replaced: ".."
    // becomes "song_.." and the extension adds the third dot.
    for (const Case& c : {Case{"../../etc/passwd", "/out/song_.._.._etc_passwd.wav"},
                          Case{"/abs", "/out/song__abs.wav"}, Case{"a\\b", "/out/song_a_b.wav"},
                          Case{"Dr\0ums"s, "/out/song_Dr_ums.wav"}, Case{"tab\there\n", "/out/song_tab_here_.wav"},
                          Case{"..", "/out/song_...wav"}, Case{"Lead Vox (Take 2)", "/out/song_Lead Vox (Take 2).wav"},
                          Case{"Gitarre \u00fcber B\u00fchne \u266a", "/out/song_Gitarre \u00fcber B\u00fchne \u266a.wav"}})
        EXPECT_EQ(Writers::stem_output_path("/out/song.wav", c.stem), c.want) << c.stem;

    // The file name fits the file system's 255 bytes, cut between characters.
    const std::string long_name(300, 'x');
    // "song.wav" takes 8 bytes and the underscore one, which leaves 246 of the 300 for the stem.
    const std::string cut = Writers::stem_output_path("/out/song.wav", long_name);
    // The 5 is the length of "/out/", as only the file name counts towards the limit.
    EXPECT_EQ(cut.size() - 5, 255u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".wav");
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\u00e4";  // two bytes each
    // The same 246 bytes hold 123 whole umlauts here.
    const std::string name = std::filesystem::path(Writers::stem_output_path("/out/song.wav", umlauts)).filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.size() % 2, 1u) << "a character was split";  // "song_" 5 + pairs + ".wav" 4 = odd
}

// Names at the file system's limit: the stem is cut to what fits, copies
// included, and a backslash in the base name is one of the name's bytes.
// A stem left without one character of its own name, or whose name cannot
// fit at all, has no path: the render refuses it before it begins.
TEST_F(RenderWriters, StemNamesAtTheLimitStillFit) {
    // On POSIX, filename() splits at '/' alone, so a backslash and what precedes it are counted as
    // the file system counts them.
    const auto name_bytes = [](const std::string& path) {
        return std::filesystem::path(path).filename().string().size();
    };
    // The base name has 249 + 4 = 253 bytes and the underscore makes 254, so one byte is left: the
    // D of "Drums".
    const std::string at_253 = "/out/" + std::string(249, 'm') + ".wav";
    EXPECT_EQ(Writers::stem_output_path(at_253, "Drums"), "/out/" + std::string(249, 'm') + "_D.wav");
    // The base name has 250 bytes, so the first twin has room for "Lead". The second also needs
    // four bytes for " (2)", which brings the fixed part to 255 and leaves its own name nothing:
    // its path is empty.
    const std::vector<std::string> twins =
        Writers::stem_output_paths("/out/" + std::string(246, 'm') + ".wav", {"Lead vocal", "Lead vocal"});
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_NE(twins[0], twins[1]);
    for (const std::string& p : twins) EXPECT_LE(name_bytes(p), 255u) << p;
    // The file system's name is "a\", 240 letters and ".wav", 246 bytes, so 8 of the 51 letters
    // fit. Counting only from the backslash on would let 10 through and make a name of 257 bytes.
    const std::string backslashed = Writers::stem_output_path("/out/a\\" + std::string(240, 'm') + ".wav", std::string(51, 's'));
    EXPECT_LE(name_bytes(backslashed), 255u);
    EXPECT_EQ(backslashed.substr(0, 7), "/out/a\\");

    // fits[i] tells whether stem i gets a path at all; an empty path is the refusal.
    struct Case {
        std::size_t base_name_bytes;
        std::vector<std::string> stems;
        std::vector<bool> fits;
    };
    const std::string umlaut = "\u00e4";  // two bytes: one left is no room
    // Each base name loses one more byte to the underscore. At 254 nothing is left for "Drums",
    // yet a stem without a name still fits. At 253 the one byte left cannot hold an umlaut, so the
    // cut falls back to zero. At 248 the first "Drums" fits whole in 6 bytes, and its copy keeps
    // "Dr" before " (2)".
    for (const Case& c : {Case{254, {"Drums"}, {false}}, Case{255, {"k"}, {false}}, Case{255, {""}, {false}},
                          Case{254, {""}, {true}}, Case{253, {umlaut}, {false}},
                          Case{252, {"Lead vocal " + std::string(300, 'x'), "k"}, {true, true}},
                          // The copy's " (2)" is counted before the name is cut: none of the name is left.
                          Case{252, {"k", "k"}, {true, false}}, Case{248, {"Drums", "Drums"}, {true, true}}}) {
        // The 4 is ".wav", which is part of the counted base name.
        const std::string base = "/out/" + std::string(c.base_name_bytes - 4, 'b') + ".wav";
        const std::vector<std::string> paths = Writers::stem_output_paths(base, c.stems);
        ASSERT_EQ(paths.size(), c.stems.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "base name " << c.base_name_bytes << " bytes, stem " << i);
            EXPECT_EQ(!paths[i].empty(), c.fits[i]) << paths[i];
            if (paths[i].empty()) continue;
            EXPECT_LE(name_bytes(paths[i]), 255u) << paths[i];
            // Room is made by cutting the stem alone; the base's folder and name must come through
            // whole.
            EXPECT_EQ(paths[i].substr(0, base.size() - 4), base.substr(0, base.size() - 4));
        }
    }
}

// The first stem carries no number and the second is copy 2, so the 300th must end in (300): a gap
// or a restarted count would show there.
TEST_F(RenderWriters, ManyStemsOfOneNameAreNumberedInOrder) {
    const std::vector<std::string> names(300, "Vocals");
    const std::vector<std::string> paths = Writers::stem_output_paths("/out/song.wav", names);
    ASSERT_EQ(paths.size(), names.size());
    EXPECT_EQ(paths[0], "/out/song_Vocals.wav");
    EXPECT_EQ(paths[299], "/out/song_Vocals (300).wav");
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
}

// Collisions are judged on finished paths, not on stem names. "Dr/ums" becomes "Dr_ums" and takes
// that file, so the real "Dr_ums" moves to copy 2. The stem called "Drums (2)" finds its file
// taken by the second "Drums" and gets a number after its own.
TEST_F(RenderWriters, StemsThatMapToOneFileGetNumberedCopies) {
    const std::vector<std::string> paths =
        Writers::stem_output_paths("/out/song.wav", {"Drums", "Drums", "Dr/ums", "Dr_ums", "Drums (2)", "Bass"});
    EXPECT_EQ(paths, (std::vector<std::string>{"/out/song_Drums.wav", "/out/song_Drums (2).wav",
                                               "/out/song_Dr_ums.wav", "/out/song_Dr_ums (2).wav",
                                               "/out/song_Drums (2) (2).wav", "/out/song_Bass.wav"}));
}

TEST_F(RenderWriters, ConversionTruncatesAfterClamping) {
    // The fixed points: truncation toward zero, full scale beyond +-1, NaN as +1.
    const std::vector<float> in = {0.5f, -0.5f, 1.5f, -2.0f, kNaN, 1.0f, -1.0f, 1e-10f};
    // One scale serves both signs, so -2 ends at -32767 and never at -32768. At 24 bits, 0.5 gives
    // 4194303.5 and loses its fraction.
    const std::map<int, std::vector<int32_t>> want = {
        {16, {16383, -16383, 32767, -32767, 32767, 32767, -32767, 0}},
        {24, {4194303, -4194303, 8388607, -8388607, 8388607, 8388607, -8388607, 0}}};
    // The two formats pack in opposite byte orders, so equal values from both show that each order
    // is right.
    for (const auto& [bits, values] : want) {
        const std::string wav = path("c" + std::to_string(bits) + ".wav");
        const std::string flac = path("c" + std::to_string(bits) + ".flac");
        ASSERT_TRUE(Writers::write_wav(wav, in, 1, 48000, bits));
        ASSERT_TRUE(Writers::write_flac(flac, in, 1, 48000, bits));
        EXPECT_EQ(decode_integers(wav, false, bits), values);
        EXPECT_EQ(decode_integers(flac, true, bits), values);
    }
}

TEST_F(RenderWriters, WavReadBackByIndependentReaders) {
    struct Case {
        int bits, channels;
        std::size_t samples;  // not always whole frames
        const char* codec;
    };
    // 20001 samples in two channels make 10000 frames and one sample over, which must not be
    // written. Those 10000 frames also exceed the writer's chunk of 8192, so the seam between two
    // chunks is checked.
    for (const Case& c : {Case{16, 1, 5000, "pcm_s16le"}, Case{16, 2, 20001, "pcm_s16le"}, Case{24, 2, 20000, "pcm_s24le"},
                          Case{24, 3, 9001, "pcm_s24le"}, Case{32, 1, 5000, "pcm_f32le"}, Case{32, 2, 20001, "pcm_f32le"}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels");
        const std::string file = path("w" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + ".wav");
        const auto in = test_signal(c.samples);
        const std::size_t frames = c.samples / static_cast<std::size_t>(c.channels);
        // The fraction of the rate must be dropped, not rounded: 48000.9 is stored as 48000.
        ASSERT_TRUE(Writers::write_wav(file, in, c.channels, 48000.9, c.bits));

        auto p = probe(file);
        EXPECT_EQ(p["codec_name"], c.codec);
        EXPECT_EQ(p["sample_rate"], "48000");
        EXPECT_EQ(p["channels"], std::to_string(c.channels));
        EXPECT_EQ(p["bits_per_sample"], std::to_string(c.bits));
        EXPECT_EQ(p["duration_ts"], std::to_string(frames));

        const std::size_t whole = frames * static_cast<std::size_t>(c.channels);
        if (c.bits == 32) {
            // Float data is stored as it is, NaN included: compare bits.
            const std::string raw = file + ".f32";
            ASSERT_TRUE(succeeds("ffmpeg -v error -y -i '" + file + "' -f f32le -c:a pcm_f32le '" + raw + "'"));
            const auto back = read_raw<float>(raw);
            ASSERT_EQ(back.size(), whole);
            // Comparing floats by value would fail at the fifth sample even in a perfect file, as
            // NaN equals nothing.
            EXPECT_EQ(std::memcmp(back.data(), in.data(), whole * sizeof(float)), 0);
        } else {
            // Python's wave module reads the PCM header on its own.
            const std::string header =
                run("/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                    "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" '" +
                    file + "'");
            // The second number is bytes per sample: 16-bit stereo prints "2 2 48000 10000".
            EXPECT_EQ(header, std::to_string(c.channels) + " " + std::to_string(c.bits / 8) + " 48000 " +
                                  std::to_string(frames) + "\n");
            const auto back = decode_integers(file, false, c.bits);
            ASSERT_EQ(back.size(), whole);
            for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ(back[i], expected_integer(in[i], c.bits)) << i;
        }
    }
}

// Big-endian field of `bytes` bytes at `at`.
uint64_t be(const std::vector<uint8_t>& b, std::size_t at, int bytes) {
    // at() throws when the file is too short, so a cut file fails the test instead of being read
    // past its end.
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

TEST_F(RenderWriters, FlacReadBackAndStructure) {
    struct Case {
        int bits, channels, stored_bits;
    };
    // A 32-bit request is stored as 24 bits, so every later check uses stored_bits rather than
    // bits.
    for (const Case& c : {Case{16, 1, 16}, Case{16, 2, 16}, Case{24, 6, 24}, Case{32, 2, 24}, Case{24, 8, 24}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels");
        const std::string file = path("f" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + ".flac");
        const std::size_t frames = 4097;  // one full block and a block of one
        // Plus a partial frame where there can be one.
        const auto in = test_signal(frames * static_cast<std::size_t>(c.channels) + (c.channels > 1 ? 1 : 0));
        ASSERT_TRUE(Writers::write_flac(file, in, c.channels, 48000, c.bits));

        ASSERT_TRUE(succeeds("flac -t -s '" + file + "'"));  // both CRCs of every frame
        auto p = probe(file);
        EXPECT_EQ(p["codec_name"], "flac");
        EXPECT_EQ(p["sample_rate"], "48000");
        EXPECT_EQ(p["channels"], std::to_string(c.channels));
        EXPECT_EQ(p["bits_per_raw_sample"], std::to_string(c.stored_bits));
        EXPECT_EQ(p["duration_ts"], std::to_string(frames));

        const auto back = decode_integers(file, true, c.stored_bits);
        const std::size_t whole = frames * static_cast<std::size_t>(c.channels);
        ASSERT_EQ(back.size(), whole);
        for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ(back[i], expected_integer(in[i], c.stored_bits)) << i;

        const auto b = file_bytes(file);
        // The plain indexing below has no range check, so a file too short for the header ends the
        // test here.
        ASSERT_GT(b.size(), 60u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
        EXPECT_EQ(be(b, 4, 4), 0x80000022u);
        EXPECT_EQ(be(b, 8, 4), 0x10001000u);  // block sizes 4096
        EXPECT_EQ(be(b, 12, 6), 0u);          // frame sizes not given
        // These 8 bytes pack four fields from the top: 20 bits of rate, 3 of channels less one, 5
        // of bits less one and 36 of total frames. Six channels at 24 bits read back as 5 and 23.
        const uint64_t packed = be(b, 18, 8);
        EXPECT_EQ(packed >> 44, 48000u);
        EXPECT_EQ((packed >> 41) & 7, static_cast<uint64_t>(c.channels - 1));
        EXPECT_EQ((packed >> 36) & 31, static_cast<uint64_t>(c.stored_bits - 1));
        EXPECT_EQ(packed & 0xFFFFFFFFFull, frames);
        for (std::size_t i = 26; i < 42; ++i) EXPECT_EQ(b[i], 0) << "MD5 byte " << i;

        const unsigned size_code = c.stored_bits == 16 ? 0x08 : 0x0C;
        const std::size_t width = static_cast<std::size_t>(c.stored_bits / 8);
        // A frame is 8 header bytes, then a type byte and the samples for each channel, then a
        // 2-byte CRC. Mono at 16 bits gives 8 + 1 + 8192 + 2 = 8203.
        const std::size_t first_frame = 8 + static_cast<std::size_t>(c.channels) * (1 + 4096 * width) + 2;
        // The block field holds the frame count less one: 4095 for the full block and 0 for the
        // block of one.
        for (const auto& [at, number, block] : {std::tuple<std::size_t, unsigned, unsigned>{42, 0, 4095},
                                                {42 + first_frame, 1, 0}}) {
            EXPECT_EQ(be(b, at, 2), 0xFFF8u);
            EXPECT_EQ(b[at + 2], 0x7A);  // block size follows as 16 bits; 48 kHz
            // Stereo at 24 bits gives 0x1C: channels less one in the high half, the sample size
            // code in the low half.
            EXPECT_EQ(b[at + 3], ((c.channels - 1) << 4) | size_code);
            EXPECT_EQ(b[at + 4], number);
            EXPECT_EQ(be(b, at + 5, 2), block);
            EXPECT_EQ(b[at + 8], 0x02);  // verbatim subframe
        }
        // The exact size proves that nothing follows the last frame, such as the sample of the
        // partial frame.
        EXPECT_EQ(b.size(), 42 + first_frame + 8 + static_cast<std::size_t>(c.channels) * (1 + width) + 2);
    }
}

TEST_F(RenderWriters, FlacLongFrameNumbers) {
    // Mono 16-bit frames take 8203 bytes with a one-byte number and 8204 with
    // a two-byte one; frame 2048 is the first with three.
    const std::size_t frames = 2048 * 4096 + 1;
    // The one frame beyond 2048 full blocks forces block 2048 to exist at the cost of a single
    // sample.
    const std::vector<float> in(frames, 0.25f);
    const std::string file = path("long.flac");
    ASSERT_TRUE(Writers::write_flac(file, in, 1, 44100, 16));
    ASSERT_TRUE(succeeds("flac -t -s '" + file + "'"));
    EXPECT_EQ(probe(file)["duration_ts"], std::to_string(frames));
    const auto b = file_bytes(file);
    // Blocks 0 to 127 have one-byte numbers, and the 1920 blocks from 128 to 2047 have two-byte
    // ones.
    const std::size_t f128 = 42 + 128 * 8203, f2048 = f128 + 1920 * 8204;
    // The last frame has 8 header bytes plus 2 for its longer number, one type byte, one 2-byte
    // sample and the CRC.
    ASSERT_EQ(b.size(), f2048 + 8 + 2 + 1 + 2 + 2);
    EXPECT_EQ(b[f128 + 2], 0x79);
    // 128 splits into 2 and six zero bits: 0xC0 with 2 gives C2, then 80. The block size that
    // follows moves one byte along.
    EXPECT_EQ(be(b, f128 + 4, 2), 0xC280u);
    EXPECT_EQ(be(b, f128 + 6, 2), 4095u);
    // 2048 is 32 times 64, so the lead byte carries nothing (E0), the middle one carries 32 (A0)
    // and the last one zero (80).
    EXPECT_EQ(be(b, f2048 + 4, 3), 0xE0A080u);
    EXPECT_EQ(be(b, f2048 + 7, 2), 0u);
}

// The sample rate each file's stream shows to ffmpeg's own demuxers, in the
// order given: one process reads every file (a process per file costs far
// more than the reading).
std::vector<std::string> stream_rates(const std::vector<std::string>& files) {
    std::string cmd = "ffmpeg -hide_banner -nostdin";
    for (const std::string& f : files) cmd += " -i '" + f + "'";
    // ffmpeg prints its listing on stderr, hence the redirect; its exit status is not looked at.
    const std::string out = run(cmd + " 2>&1");  // no output file: it lists the inputs and stops
    std::vector<std::string> rates;
    for (std::size_t at = out.find("Stream #"); at != std::string::npos; at = out.find("Stream #", at + 1)) {
        const std::size_t line_end = out.find('\n', at);
        const std::string line = out.substr(at, line_end - at);
        // The rate is the text between " Hz" and the last ", " before it. A line without a rate is
        // returned whole, so the count still matches the files and the failed comparison shows the
        // line.
        const std::size_t hz = line.find(" Hz");
        const std::size_t comma = hz == std::string::npos ? hz : line.rfind(", ", hz);
        rates.push_back(comma == std::string::npos ? line : line.substr(comma + 2, hz - comma - 2));
    }
    return rates;
}

TEST_F(RenderWriters, FlacRateCodes) {
    // The code is chosen after truncation: 44100.7 becomes 44100 and gets its code, while 47999.99
    // becomes 47999, which has none and must be read from the stream header.
    const std::pair<double, unsigned> rates[] = {
        {8000, 0x4},  {16000, 0x5}, {22050, 0x6}, {24000, 0x7},  {32000, 0x8},  {44100, 0x9},   {44100.7, 0x9},
        {48000, 0xA}, {88200, 0x1}, {96000, 0xB}, {176400, 0x2}, {192000, 0x3}, {11025, 0x0}, {47999.99, 0x0}};
    std::vector<std::string> files;
    std::string all;
    for (const auto& [rate, code] : rates) {
        SCOPED_TRACE(rate);
        // Numbered by position, since two of the rates truncate to the same whole number.
        const std::string file = path("rate" + std::to_string(files.size()) + ".flac");
        ASSERT_TRUE(Writers::write_flac(file, test_signal(64), 2, rate, 16));
        const auto b = file_bytes(file);
        // The header ends at byte 42, and the rate code is in the third byte of the first frame.
        EXPECT_EQ(b.at(44), 0x70 | code);
        EXPECT_EQ(be(b, 18, 8) >> 44, static_cast<uint64_t>(rate));
        files.push_back(file);
        all += " '" + file + "'";
    }
    // The flac tool tests every file it is given and fails when any fails.
    EXPECT_TRUE(succeeds("flac -t -s" + all));
    const std::vector<std::string> shown = stream_rates(files);
    // The loop below indexes both lists together, so a missing or extra stream has to stop the
    // test first.
    ASSERT_EQ(shown.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(shown[i], std::to_string(static_cast<uint32_t>(rates[i].first))) << files[i];
}

TEST_F(RenderWriters, EmptyRenders) {
    const std::string flac = path("empty.flac"), wav = path("empty.wav");
    ASSERT_TRUE(Writers::write_flac(flac, {}, 2, 44100, 24));
    // The 4-byte marker, a 4-byte block header and 34 bytes of stream information, with no frame
    // after them.
    EXPECT_EQ(file_bytes(flac).size(), 42u);
    EXPECT_EQ(probe(flac)["channels"], "2");
    for (int bits : {16, 24, 32}) {
        ASSERT_TRUE(Writers::write_wav(wav, {}, 2, 44100, bits));
        const auto b = file_bytes(wav);
        ASSERT_GE(b.size(), 44u);
        // The data chunk closes the file and is empty.
        EXPECT_EQ(std::string(b.end() - 8, b.end() - 4), "data");
        // The field is little-endian, but zero reads the same either way, so the big-endian reader
        // serves.
        EXPECT_EQ(be(b, b.size() - 4, 4), 0u);
        EXPECT_EQ(probe(wav)["channels"], "2");
    }
}

TEST_F(RenderWriters, OutputFollowsTheConfiguration) {
    RenderConfig config;
    const auto in = test_signal(4000);
    config.channels = 2;
    // The flag outweighs the channel count of 2: all 4000 samples count as frames. With the flag
    // off, the same buffer gives 2000.
    config.mono = true;  // the buffer was already folded: one channel
    config.format = RenderFormat::FLAC;
    config.bit_depth = RenderBitDepth::PCM16;
    ASSERT_TRUE(Writers::write_output(path("m.flac"), in, config, 96000));
    auto p = probe(path("m.flac"));
    EXPECT_EQ(p["channels"], "1");
    EXPECT_EQ(p["duration_ts"], "4000");
    EXPECT_EQ(p["sample_rate"], "96000");

    config.mono = false;
    config.format = RenderFormat::WAV;
    config.bit_depth = RenderBitDepth::PCM24;
    ASSERT_TRUE(Writers::write_output(path("s.wav"), in, config, 44100));
    p = probe(path("s.wav"));
    EXPECT_EQ(p["codec_name"], "pcm_s24le");
    EXPECT_EQ(p["channels"], "2");
    EXPECT_EQ(p["duration_ts"], "2000");

    // The default configuration: stereo float WAV.
    ASSERT_TRUE(Writers::write_output(path("d.wav"), in, RenderConfig{}, 44100));
    EXPECT_EQ(probe(path("d.wav"))["codec_name"], "pcm_f32le");

    // A value that neither case of the writer's switch takes falls through to its report, before
    // any file is opened.
    config.format = static_cast<RenderFormat>(2);
    EXPECT_FALSE(Writers::write_output(path("x.wav"), in, config, 44100));
    EXPECT_FALSE(std::filesystem::exists(path("x.wav")));
}

TEST_F(RenderWriters, RefusesWhatTheFormatCannotHold) {
    const auto in = test_signal(100);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool flac;
        int channels;
        double rate;
        int bits;
    };
    // NaN is refused because it fails the comparison with 1 Hz. 2e6 exceeds FLAC's 20-bit rate
    // field, and 1e12 exceeds the signed 32-bit rate that WAV writing is held to.
    for (const Case& c : {Case{false, 2, 44100, 8}, Case{true, 2, 44100, 8}, Case{true, 2, 44100, 20},
                          Case{false, 0, 44100, 16}, Case{true, 0, 44100, 16}, Case{false, -1, 44100, 32},
                          Case{true, 9, 44100, 16}, Case{false, 2, 0.5, 16}, Case{true, 2, 0.5, 16},
                          Case{false, 2, nan, 16}, Case{true, 2, -44100, 24}, Case{true, 2, 2e6, 24},
                          Case{false, 2, 1e12, 32}}) {
        SCOPED_TRACE(testing::Message() << (c.flac ? "FLAC " : "WAV ") << c.channels << " ch " << c.rate << " Hz "
                                        << c.bits << " bits");
        // One name serves all cases, so a file left by any of them is caught at once.
        const std::string file = path("refused");
        const bool ok = c.flac ? Writers::write_flac(file, in, c.channels, c.rate, c.bits)
                               : Writers::write_wav(file, in, c.channels, c.rate, c.bits);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(std::filesystem::exists(file));  // nothing half-made
    }
    // Nine channels of WAV are fine.
    EXPECT_TRUE(Writers::write_wav(path("nine.wav"), test_signal(900), 9, 48000, 24));
    EXPECT_EQ(probe(path("nine.wav"))["channels"], "9");
}

TEST_F(RenderWriters, UncreatableFilesFail) {
    const auto in = test_signal(1000);
    ASSERT_TRUE(Writers::write_wav(path("plain"), in, 1, 44100, 16));
    // A missing folder, a file used as a folder, a folder used as a file.
    for (const std::string& target : {path("missing/out"), path("plain/out")}) {
        EXPECT_FALSE(Writers::write_wav(target + ".wav", in, 2, 44100, 16)) << target;
        EXPECT_FALSE(Writers::write_flac(target + ".flac", in, 2, 44100, 16)) << target;
    }
    EXPECT_FALSE(Writers::write_wav(dir.file(""), in, 2, 44100, 16));
    EXPECT_FALSE(Writers::write_flac(dir.file(""), in, 2, 44100, 16));
}

TEST_F(RenderWriters, AFailedWriteKeepsTheFileAtThePath) {
    // One second of stereo, 288000 bytes at 24 bits in WAV, so the 20000-byte limit below is hit
    // well inside the audio.
    const auto in = test_signal(2 * 48000);
    ASSERT_TRUE(Writers::write_wav(path("kept.wav"), in, 2, 48000, 16));
    ASSERT_TRUE(Writers::write_flac(path("kept.flac"), in, 2, 48000, 16));
    const auto wav = file_bytes(path("kept.wav")), flac = file_bytes(path("kept.flac"));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process; with it ignored, the write fails with an
    // error the writer can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, as an unprivileged process could not raise the hard one
    // again.
    lim.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // Asks for 24 bits over a 16-bit file, so any replacement would change the bytes. The results
    // are kept and checked only once the limit is back, because it would also cap files the test
    // framework writes.
    const bool wav_written = Writers::write_wav(path("kept.wav"), in, 2, 48000, 24);
    const bool flac_written = Writers::write_flac(path("kept.flac"), in, 2, 48000, 24);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(wav_written);
    EXPECT_FALSE(flac_written);
    EXPECT_EQ(file_bytes(path("kept.wav")), wav);
    EXPECT_EQ(file_bytes(path("kept.flac")), flac);
    // Exactly the two kept files: a temporary left behind would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
    // A success replaces it whole, keeping its permissions.
    ASSERT_EQ(::chmod(path("kept.wav").c_str(), 0640), 0);
    ASSERT_TRUE(Writers::write_wav(path("kept.wav"), in, 2, 48000, 24));
    EXPECT_NE(file_bytes(path("kept.wav")), wav);
    struct stat st {};
    ASSERT_EQ(::stat(path("kept.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A folder at the path is not replaced.
    std::filesystem::create_directory(path("folder.wav"));
    std::string why;
    EXPECT_FALSE(Writers::write_wav(path("folder.wav"), in, 2, 48000, 24, &why));
    // The part after the colon is the system's own text for EISDIR.
    EXPECT_EQ(why, "cannot create the file: Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(path("folder.wav")));
    // So is a path that ends in a slash, whether a folder is there or not.
    for (const std::string& folder : {path("folder.wav") + "/", path("none") + "/"}) {
        // The writer fills the reason only when it is empty, so one left from an earlier call
        // would hide the next.
        why.clear();
        EXPECT_FALSE(Writers::write_wav(folder, in, 2, 48000, 24, &why)) << folder;
        EXPECT_EQ(why, "cannot create the file: Is a directory") << folder;
    }
    EXPECT_FALSE(std::filesystem::exists(path("none")));
    // A folder that takes no temporary is named.
    why.clear();
    EXPECT_FALSE(Writers::write_flac(path("missing/out.flac"), in, 2, 48000, 24, &why));
    // Only the folder part is matched, as the system's error text follows it.
    EXPECT_NE(why.find("temporary file in the folder '" + path("missing") + "'"), std::string::npos) << why;
    // A request the format cannot hold gives its reason too.
    why.clear();
    EXPECT_FALSE(Writers::write_wav(path("slow.wav"), in, 2, 0.5, 24, &why));
    EXPECT_EQ(why, "a WAV file needs at least one channel and a rate of at least 1 Hz");
}

TEST_F(RenderWriters, DiskErrorsAreReported) {
    const auto in = test_signal(2 * 48000);
    // A device that is always full: the first write fails.
    for (int bits : {16, 24, 32}) {
        // The path names a device, so it is opened and written in place, without a temporary or a
        // rename.
        EXPECT_FALSE(Writers::write_wav("/dev/full", in, 2, 48000, bits)) << bits;
        EXPECT_FALSE(Writers::write_flac("/dev/full", in, 2, 48000, bits)) << bits;
    }
    // A file-size limit runs the disk out part-way through the audio, and
    // right after the header.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    // At 44 bytes the 42-byte FLAC header fits and the first frame gets two bytes in. That short
    // write is resumed, and the next call reports the error.
    for (rlim_t limit : {rlim_t{30000}, rlim_t{44}}) {
        struct rlimit lim = old;
        lim.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        const bool wav16 = Writers::write_wav(path("full16.wav"), in, 2, 48000, 16);
        const bool wav32 = Writers::write_wav(path("full32.wav"), in, 2, 48000, 32);
        const bool wav24 = Writers::write_wav(path("full24.wav"), in, 2, 48000, 24);
        const bool flac = Writers::write_flac(path("full.flac"), in, 2, 48000, 24);
        // Restored before the checks and before the next round reads nothing but its own limit
        // from old.
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(wav16) << limit;
        EXPECT_FALSE(wav24) << limit;
        EXPECT_FALSE(wav32) << limit;
        EXPECT_FALSE(flac) << limit;
    }
    signal(SIGXFSZ, old_handler);
    // A failed write leaves nothing behind: no partial file, no temporary.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Under the limit everything is written.
    EXPECT_TRUE(Writers::write_flac(path("fits.flac"), in, 2, 48000, 24));
}

}  // namespace
}  // namespace zendri
