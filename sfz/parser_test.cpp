/*
 * Feeds literal SFZ text to parse_sfz_text and checks the opcode lists that come back, with
 * includes served from a map instead of the disk. One test carries a parsed region on into
 * build_region, so inheritance, default_path and note names are checked end to end. The last two
 * tests call parse_note and build_region directly with hand-made input.
 */
#include "sfz/parser.h"

#include <gtest/gtest.h>

#include <map>

#include "sfz/region.h"

namespace zendri::sfz {
namespace {

// Absent and empty opcodes both give an empty string, so a check against "" cannot tell them
// apart.
std::string value_of(const std::vector<Opcode>& ops, const std::string& name) {
    std::string v;
    for (const auto& o : ops)
        if (o.name == name) v = o.value;  // the last one wins, as when applied
    return v;
}

// In-memory files for #include.
struct Files {
    // Keyed by full normalised path. The reader captures this object by pointer, so a Files must
    // outlive each reader taken from it.
    std::map<std::string, std::string> files;
    FileReader reader() const {
        return [this](const std::filesystem::path& p, size_t max) -> std::optional<std::string> {
            auto it = files.find(p.lexically_normal().string());
            if (it == files.end() || it->second.size() > max) return std::nullopt;
            return it->second;
        };
    }
};

TEST(SfzParser, HeadersInheritAndValuesKeepSpaces) {
    const char* text = R"(
// comment <region> sample=nothing.wav
<control> default_path=samples/
<global> volume=-6 /* block
comment */ ampeg_release=0.5
<group> lokey=c4 hikey=e4
<region> sample=My Piano C4.wav pitch_keycenter=60 tune=-10
<region>sample=b.wav volume=3 <region> sample=*sine
<group> key=70
<region> sample=c.flac
)";
    auto r = parse_sfz_text(text, "/root");
    ASSERT_EQ(r.regions.size(), 4u);
    EXPECT_EQ(value_of(r.regions[0], "sample"), "My Piano C4.wav");
    EXPECT_EQ(value_of(r.regions[0], "default_path"), "samples/");
    EXPECT_EQ(value_of(r.regions[0], "tune"), "-10");
    EXPECT_EQ(value_of(r.regions[0], "lokey"), "c4");
    EXPECT_EQ(value_of(r.regions[0], "ampeg_release"), "0.5");
    EXPECT_EQ(value_of(r.regions[1], "volume"), "3");  // region overrides global
    EXPECT_EQ(value_of(r.regions[2], "sample"), "*sine");
    EXPECT_EQ(value_of(r.regions[3], "lokey"), "");  // a new <group> drops the old group's opcodes
    EXPECT_EQ(value_of(r.regions[3], "key"), "70");
    EXPECT_EQ(value_of(r.regions[3], "volume"), "-6");

    std::vector<std::string> unsupported, problems;
    Region reg = build_region(r.regions[0], unsupported, problems);
    EXPECT_EQ(reg.sample, "samples/My Piano C4.wav");
    EXPECT_EQ(reg.lokey, 60);
    EXPECT_EQ(reg.hikey, 64);
    EXPECT_FLOAT_EQ(reg.volume, -6.0f);
    EXPECT_TRUE(unsupported.empty());
    EXPECT_TRUE(problems.empty());
}

TEST(SfzParser, DefinesAndIncludes) {
    Files fs;
    // Both $V and $VEL match the start of $VEL, so the longer name has to win: taking $V first
    // would give 9EL instead of 90. $V0 is $V followed by a literal 0.
    fs.files["/root/inc/a.sfz"] = "#define $V 9\n#define $VEL $V0\n<region> sample=a.wav hivel=$VEL\n#include \"inc/b.sfz\"\n";
    // a.sfz names this file as inc/b.sfz although both sit in inc, because includes resolve
    // against the root. The value also relies on a define made in a.sfz.
    fs.files["/root/inc/b.sfz"] = "<region> sample=b.wav lovel=$VEL";
    fs.files["/root/loop.sfz"] = "<region> sample=x.wav\n#include \"loop.sfz\"\n";
    auto r = parse_sfz_text("#define $K 61\n<region> sample=k.wav key=$K\n#include \"inc/a.sfz\"", "/root",
                            fs.reader());
    ASSERT_EQ(r.regions.size(), 3u);
    EXPECT_EQ(value_of(r.regions[0], "key"), "61");
    EXPECT_EQ(value_of(r.regions[1], "hivel"), "90");
    EXPECT_EQ(value_of(r.regions[2], "lovel"), "90");

    // A file including itself stops at the include depth limit.
    ParseLimits limits;
    limits.max_include_depth = 5;
    auto loop = parse_sfz_text("#include \"loop.sfz\"", "/root", fs.reader(), limits);
    // Each pass adds one region before including again, and the outer text has none, so depth 5
    // yields exactly five.
    EXPECT_EQ(loop.regions.size(), 5u);
    EXPECT_FALSE(loop.warnings.empty());
}

TEST(SfzParser, LimitsBoundTheInput) {
    ParseLimits limits;
    limits.max_regions = 3;
    std::string text;
    for (int i = 0; i < 10; ++i) text += "<region> sample=a.wav\n";
    auto r = parse_sfz_text(text, "/", read_text_file, limits);
    EXPECT_EQ(r.regions.size(), 3u);
    // The text is 10 lines of 22 bytes, and 220 exceeds 16. The file limit also covers text passed
    // in directly, and refuses it whole instead of keeping the first part.
    limits.max_file_bytes = 16;
    EXPECT_TRUE(parse_sfz_text(text, "/", read_text_file, limits).regions.empty());
    // Defines built on defines that double each time cannot grow without
    // bound.
    std::string bomb = "#define $A xxxxxxxxxxxxxxxx\n";
    // Each name is its predecessor twice, so B to Z make 25 doublings: over 33 million copies of
    // A's text if fully expanded.
    for (char c = 'B'; c <= 'Z'; ++c) bomb += std::string("#define $") + c + " $" + char(c - 1) + "$" + char(c - 1) + "\n";
    bomb += "<region> sample=$Z";
    auto b = parse_sfz_text(bomb, "/");
    for (const auto& reg : b.regions) EXPECT_LE(value_of(reg, "sample").size(), ParseLimits{}.max_line_bytes);
}

TEST(SfzParser, NoteNames) {
    // Octaves start at c-1 = 0, so c4 is 5 * 12 = 60. g9 reaches 127 and g#9 would be 128, hence
    // -1. In bb3 the first b is the note and the second the flat: 59 - 1 = 58.
    const std::pair<const char*, int> cases[] = {{"c4", 60}, {"C4", 60}, {"c#4", 61}, {"db4", 61}, {"a4", 69},
                                                 {"c-1", 0},  {"g9", 127}, {"g#9", -1}, {"h4", -1},  {"60", 60},
                                                 {"128", -1}, {"-3", -1},  {"b", -1},   {"e3x", -1}, {"bb3", 58}};
    for (auto [text, note] : cases) EXPECT_EQ(parse_note(text), note) << text;
}

TEST(SfzRegion, OpcodesAndInvalidValues) {
    std::vector<std::string> unsupported, problems;
    std::vector<Opcode> ops = {{"locc64", "10"},      {"hicc64", "20"},        {"on_locc1", "100"},
                               {"amp_velcurve_64", "0.3"}, {"loop_mode", "loop_sustain"}, {"trigger", "release"},
                               {"fil_type", "hpf_2p"}, {"cutoff", "800"},      {"tune", "abc"},
                               {"lfo01_freq", "3"},   {"lfo01_freq", "4"},     {"offset", "99999999999999999"},
                               {"sw_last", "c1"},     {"off_by", "2"}};
    Region r = build_region(ops, unsupported, problems);
    ASSERT_EQ(r.cc_conditions.size(), 1u);
    EXPECT_EQ(r.cc_conditions[0].cc, 64);
    EXPECT_EQ(r.cc_conditions[0].lo, 10);
    EXPECT_EQ(r.cc_conditions[0].hi, 20);
    ASSERT_EQ(r.cc_triggers.size(), 1u);
    EXPECT_EQ(r.cc_triggers[0].lo, 100);
    EXPECT_EQ(r.cc_triggers[0].hi, 127);
    EXPECT_EQ(r.loop_mode, LoopMode::LoopSustain);
    EXPECT_EQ(r.trigger, Trigger::Release);
    // The explicit type survives; a cutoff alone would have selected the low-pass.
    EXPECT_EQ(r.fil_type, FilterType::Highpass);
    EXPECT_FLOAT_EQ(r.tune, 0.0f);
    EXPECT_EQ(r.offset, int64_t(1) << 40);  // clamped, never overflowing
    EXPECT_EQ(r.sw_last, 24);
    EXPECT_TRUE(r.has_off_by);
    // Given twice in the list, reported once.
    EXPECT_EQ(unsupported, std::vector<std::string>{"lfo01_freq"});
    EXPECT_EQ(problems, std::vector<std::string>{"tune=abc"});
    // Velocity curve: linear through (0,0), (64,0.3), (127,1).
    EXPECT_NEAR(velocity_gain(r, 32 / 127.0f), 0.15f, 1e-5);
    EXPECT_NEAR(velocity_gain(r, 1.0f), 1.0f, 1e-6);
}

}  // namespace
}  // namespace zendri::sfz
