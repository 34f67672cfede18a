/*
 * Checks how VST3 and CLAP plug-ins are recognised, probed and reported. The tests build throwaway
 * bundles in temporary folders, mostly from prebuilt fixture libraries, and compare the PluginInfo
 * records that come back. They move outwards: first the text helpers and the one-line encoding of
 * a record, then a single bundle probed in this process, then whole folders in which some bundles
 * crash or cannot load. A bundle that cannot be opened may still yield a record, with ok false and
 * an error text, so many checks are about which of the two outcomes applies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/hosting/plugin_scanner.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_test_support.h"

namespace zendri {
namespace {

using test::fixture;
using test::make_bundle;
using test::ScopedEnv;
using test::TempDir;

// An ELF header of a shared object for another machine or word size: enough
// for the loader to refuse it and for the header check to name the reason.
void write_foreign_elf(const std::string& path, unsigned char elf_class, unsigned machine) {
    // 64 bytes is the size of a 64-bit ELF header. Bytes not set here or below stay zero, so the
    // file announces no program headers and no sections.
    unsigned char h[64] = {0x7f, 'E', 'L', 'F', elf_class, 1 /* little endian */, 1 /* version */};
    h[16] = 3;  // ET_DYN
    // The machine number is a 16-bit field at offset 18, stored low byte first to agree with the
    // little-endian mark above: 183 becomes B7 00.
    h[18] = static_cast<unsigned char>(machine & 0xFF);
    h[19] = static_cast<unsigned char>(machine >> 8);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything scans it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(h), sizeof h);
}

// Keeps the list's order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names_of(const std::vector<PluginInfo>& list) {
    std::vector<std::string> names;
    for (const PluginInfo& p : list) names.push_back(p.name);
    return names;
}

TEST(PluginInfoText, UidHexOrderingAndLoadErrors) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(tuid_to_hex(bytes), "000102030405060708090A0B0C0D0E0F");
    // Different nibbles in the first and last byte show that neither the bytes nor the two digits
    // of a byte are swapped: 0xAB must lead as "AB" and 0xF0 must end as "F0".
    bytes[0] = 0xAB;
    bytes[15] = 0xF0;
    EXPECT_EQ(tuid_to_hex(bytes), "AB0102030405060708090A0B0C0D0EF0");

    std::vector<PluginInfo> list(5);
    // "Al" is a prefix of "Alpha" and must come first, capitals precede small letters, and the
    // name starting with byte 0xC3 must come last. Compared as signed characters, that byte would
    // be negative and sort to the front.
    const char* names[] = {"Zeta", "alpha", "Alpha", "\xC3\x84pfel", "Al"};
    for (int i = 0; i < 5; ++i) list[i].name = names[i];
    std::sort(list.begin(), list.end(), plugin_info_name_less);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"Al", "Alpha", "Zeta", "alpha", "\xC3\x84pfel"}));

    // The three outcomes are a fixed text for a null message, a fixed text for a message that
    // mentions the architecture, and the message itself for everything else.
    EXPECT_EQ(short_load_error(nullptr), "load failed");
    EXPECT_EQ(short_load_error("x.so: mach-o, but wrong architecture"), "incompatible architecture");
    EXPECT_EQ(short_load_error("x.so: cannot open shared object file"), "x.so: cannot open shared object file");
}

// Every place that tells a CLAP path from another asks this one question: a
// hidden ".clap" folder (the user's plug-in root) is not itself a bundle.
TEST(PluginInfoText, ClapPathsByTheirFileNamesExtension) {
    // A trailing slash leaves an empty file name, so "Gain.clap/" is refused, and the comparison
    // is case-sensitive, so "Gain.CLAP" is too.
    const struct {
        const char* path;
        bool clap;
    } cases[] = {
        {"a.clap", true},        {"/plugins/Gain.clap", true}, {"/home/u/.clap/x/Gain.clap", true},
        {"/home/u/.clap", false}, {".clap", false},            {"Gain.clap/", false},
        {"Gain.CLAP", false},    {"Gain.clap.vst3", false},   {"Gain.vst3", false},
        {"clap", false},         {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_clap_path(c.path), c.clap) << c.path;
}

TEST(PluginScannerReport, LinesRoundTripAndBadLinesAreRefused) {
    PluginInfo info;
    // The id runs from 0xF0 to 0xFF, so each byte has its top bit set and a sign error in the
    // hexadecimal conversion would show.
    for (int i = 0; i < 16; ++i) info.uid[i] = static_cast<std::uint8_t>(0xF0 + i);
    // Tab separates the fields and a newline would end the record, so both must be escaped, and
    // the backslash with them because it starts an escape.
    info.name = "Tab\there\nand \\ back";
    info.vendor = "V";
    info.category = "Audio Module Class";
    info.subcategories = {"Fx", "Delay\\Echo"};
    info.module_path = "/tmp/a b.vst3";
    info.is_instrument = true;
    info.ok = true;
    const std::string line = encode_plugin_info(info);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    PluginInfo back;
    ASSERT_TRUE(decode_plugin_info(line, back));
    EXPECT_EQ(back.uid, info.uid);
    EXPECT_EQ(back.name, info.name);
    EXPECT_EQ(back.subcategories, info.subcategories);
    EXPECT_EQ(back.module_path, info.module_path);
    EXPECT_TRUE(back.is_instrument && back.ok);
    EXPECT_EQ(back.format, PluginFormat::VST3);

    // CLAP features are free text: a bar inside one survives the trip.
    info.format = PluginFormat::CLAP;
    info.clap_id = "org.example.a|b";
    info.subcategories = {"audio-effect", "odd|feature"};
    // Decodes into the record already filled above. The old subcategories must be replaced, not
    // added to, for the comparison below to hold.
    ASSERT_TRUE(decode_plugin_info(encode_plugin_info(info), back));
    EXPECT_EQ(back.format, PluginFormat::CLAP);
    EXPECT_EQ(back.clap_id, info.clap_id);
    EXPECT_EQ(back.subcategories, info.subcategories);

    // In order: an empty line, a lone word, an entry cut off after its second field, one with 2 in
    // that field instead of 1, one with the letter G among the id's hexadecimal digits, and one
    // with the unknown escape \x in the field after the id.
    for (const char* bad : {"", "done", "entry\t1", "entry\t2\t000102030405060708090A0B0C0D0E0F\ta\tb\tc\t\tp\t0\t",
                            "entry\t1\t0001020304050607080G0A0B0C0D0E0F\ta\tb\tc\t\tp\t0\t",
                            "entry\t1\t000102030405060708090A0B0C0D0E0F\ta\\x\tb\tc\t\tp\t0\t"}) {
        EXPECT_FALSE(decode_plugin_info(bad, back)) << bad;
    }
}

TEST(Vst3Probe, ReadsAudioClassesWithSubcategoriesOnceEach) {
    TempDir dir;
    const std::string bundle = make_bundle(dir.path(), "Probe", fixture("zendri_test_probe_fixture"));
    const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(bundle);
    ASSERT_EQ(list.size(), 2u);  // the controller class and the repeated id are left out

    const PluginInfo& synth = list[0];
    EXPECT_EQ(synth.name, "Fixture Synth");
    EXPECT_EQ(tuid_to_hex(synth.uid), "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(synth.vendor, "Fixture Vendor");  // class vendor empty: the factory's
    EXPECT_EQ(synth.category, "Audio Module Class");
    EXPECT_EQ(synth.subcategories, (std::vector<std::string>{"Instrument", "Synth", "Fx"}));
    EXPECT_TRUE(synth.is_instrument);
    EXPECT_EQ(synth.module_path, bundle);
    EXPECT_TRUE(synth.ok);
    EXPECT_EQ(synth.format, PluginFormat::VST3);

    const PluginInfo& effect = list[1];
    EXPECT_EQ(effect.name, "Fixture Effect");
    EXPECT_EQ(effect.vendor, "Class Vendor");
    EXPECT_EQ(effect.subcategories, (std::vector<std::string>{"Fx", "instrument-like"}));
    EXPECT_FALSE(effect.is_instrument);  // "instrument" only in lower case

    // The same library is used again, so only the bundle's name makes the fixture answer
    // differently. Its classes now come without subcategories, which leaves is_instrument false,
    // and the second class falls back from "Class Vendor" to the factory's vendor.
    const std::string plain = make_bundle(dir.path(), "no_factory2", fixture("zendri_test_probe_fixture"));
    const std::vector<PluginInfo> basic = scan_vst3_bundle_in_process(plain);
    ASSERT_EQ(basic.size(), 2u);
    EXPECT_EQ(basic[0].category, "Audio Module Class");
    EXPECT_TRUE(basic[0].subcategories.empty());
    EXPECT_FALSE(basic[0].is_instrument);
    EXPECT_EQ(basic[1].vendor, "Fixture Vendor");
}

TEST(Vst3Probe, ModuleEntryAndExitPairs) {
    // The calls are the fixture's log in order: entry before the factory is asked for, exit after
    // it. The disabling variable removes both or neither, so an exit is never logged without its
    // entry.
    struct Case {
        const char* fixture;
        const char* disable;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"zendri_test_probe_fixture", nullptr, {"ModuleEntry", "GetPluginFactory", "ModuleExit"}},
        {"zendri_test_probe_fixture_legacy", nullptr, {"bundleEntry", "GetPluginFactory", "bundleExit"}},
        {"zendri_test_probe_fixture", "yes", {"GetPluginFactory"}},
        {"zendri_test_probe_fixture_legacy", "1", {"GetPluginFactory"}},
        {"zendri_test_probe_fixture", "no", {"ModuleEntry", "GetPluginFactory", "ModuleExit"}},
    };
    for (const Case& c : cases) {
        // A new folder for each case gives each one its own log, so calls from an earlier case
        // cannot be counted again.
        TempDir dir;
        const std::string log = (dir.path() / "calls.log").string();
        // Both variables have to be in place before the scan loads the library, because the entry
        // function runs during that scan.
        ScopedEnv log_env("ZENDRI_TEST_FIXTURE_LOG", log.c_str());
        ScopedEnv disable("ZENDRI_VST3_DISABLE_BUNDLE_ENTRY", c.disable);
        scan_vst3_bundle_in_process(make_bundle(dir.path(), "Entry", fixture(c.fixture)));
        EXPECT_EQ(test::read_lines(log), c.calls) << c.fixture << " " << (c.disable ? c.disable : "-");
    }
}

TEST(Vst3Probe, ForeignArchitectureIsJudgedFromTheElfHeader) {
    TempDir dir;
    const std::string arm = make_bundle(dir.path(), "Arm", "");
    // Class 2 is a 64-bit file and class 1 a 32-bit one. The first bundle therefore differs from
    // an x86-64 host by machine alone, the second by word size as well.
    write_foreign_elf(test::bundle_binary_path(arm, "Arm"), 2, 183 /* AArch64 */);
    const std::string x86 = make_bundle(dir.path(), "OldPc", "");
    write_foreign_elf(test::bundle_binary_path(x86, "OldPc"), 1, 3 /* i386, 32-bit */);

    for (const auto& [bundle, name] : {std::pair{arm, "Arm"}, std::pair{x86, "OldPc"}}) {
        EXPECT_TRUE(elf_foreign_architecture(test::bundle_binary_path(bundle, name)));
        const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(bundle);
        // A library that cannot be loaded still gives exactly one record. No factory was reached,
        // so the name comes from the bundle and the id stays all zeros.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_FALSE(list[0].ok);
        EXPECT_EQ(list[0].name, name);
        EXPECT_EQ(list[0].error, "incompatible architecture");
        EXPECT_EQ(list[0].module_path, bundle);
        EXPECT_EQ(tuid_to_hex(list[0].uid), std::string(32, '0'));
    }
    // The counterpart: a library built for this machine must not be called foreign.
    EXPECT_FALSE(elf_foreign_architecture(fixture("zendri_test_pass_through")));

    // Not an ELF file at all: the loader's own words are kept.
    const std::string junk = make_bundle(dir.path(), "Junk", "");
    std::ofstream(test::bundle_binary_path(junk, "Junk")) << "not a library";
    const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(junk);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].error.find("Junk.so"), std::string::npos) << list[0].error;
}

TEST(Vst3Discovery, BundleBinaryAndBundlePaths) {
    TempDir dir;
    const std::string named = make_bundle(dir.path(), "Named", fixture("zendri_test_no_entry"));
    // "aaa.txt" sorts ahead of "Named.so", so taking whichever file comes first in the folder
    // would fail here.
    std::ofstream((std::filesystem::path(named) / "Contents/x86_64-linux/aaa.txt").string()) << "x";
    EXPECT_EQ(vst3_bundle_binary(named), test::bundle_binary_path(named, "Named"));

    const std::string renamed = make_bundle(dir.path(), "Renamed", "");
    // There is no "Renamed.so" in this bundle, so the lookup has to fall back to the other shared
    // object.
    std::ofstream((std::filesystem::path(renamed) / "Contents/x86_64-linux/Other.so").string()) << "x";
    EXPECT_EQ(vst3_bundle_binary(renamed), (std::filesystem::path(renamed) / "Contents/x86_64-linux/Other.so").string());

    const std::string folder_only = make_bundle(dir.path(), "FolderOnly", "");
    std::filesystem::create_directories((std::filesystem::path(folder_only) / "Contents/x86_64-linux/sub").string());
    EXPECT_EQ(vst3_bundle_binary(folder_only), "");
    EXPECT_EQ(vst3_bundle_binary((dir.path() / "Missing.vst3").string()), "");

    // Of these three, only the symbolic link to a real bundle is listed, under its own path and
    // not its target's. A plain file called "file.vst3" and a folder without the extension are
    // passed over.
    std::ofstream(dir.path() / "file.vst3") << "not a folder";
    std::filesystem::create_directories(dir.path() / "NotABundle");
    std::filesystem::create_directory_symlink(named, dir.path() / "Linked.vst3");
    // The absent folder is skipped without an error. Sorting is needed because directory iteration
    // has no fixed order. FolderOnly is listed although it holds no library, since this step looks
    // only at the bundle folder.
    std::vector<std::string> paths = scan_vst3_plugin_paths_in({dir.path().string(), (dir.path() / "absent").string()});
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{folder_only, (dir.path() / "Linked.vst3").string(), named, renamed}));

    ScopedEnv home("HOME", dir.path().string().c_str());
    const std::vector<std::string> roots = vst3_plugin_roots();
    EXPECT_EQ(roots, (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3", dir.path().string() + "/.vst3"}));
    // Without HOME there is no per-user folder to form, which leaves the two system folders.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(vst3_plugin_roots().size(), 2u);
}

// The whole discovery of a folder of good and broken bundles, probed out of
// process: the crashing bundle does not take the test down.
TEST(Vst3Discovery, FolderOfGoodAndBrokenBundles) {
    TempDir first, second;
    const std::string good = make_bundle(first.path(), "Good", fixture("zendri_test_pass_through"));
    const std::string probe = make_bundle(first.path(), "Probe", fixture("zendri_test_probe_fixture"));
    // NoEntry, null_factory and Empty add nothing to the list, not even a failure record, whereas
    // Crash and Arm each add one.
    make_bundle(first.path(), "NoEntry", fixture("zendri_test_no_entry"));
    make_bundle(first.path(), "null_factory", fixture("zendri_test_probe_fixture"));
    const std::string crash = make_bundle(first.path(), "Crash", fixture("zendri_test_crash_on_load"));
    const std::string arm = make_bundle(first.path(), "Arm", "");
    write_foreign_elf(test::bundle_binary_path(arm, "Arm"), 2, 183);
    make_bundle(first.path(), "Empty", "");
    // The same class ids in a later folder are listed once, from the first.
    make_bundle(second.path(), "ProbeCopy", fixture("zendri_test_probe_fixture"));

    const std::vector<PluginInfo> list = scan_vst3_plugins_in({first.path().string(), second.path().string()});
    // Failures are sorted in among the working plug-ins by name. The list's size is asserted here
    // because the fixed indices below depend on it.
    ASSERT_EQ(names_of(list), (std::vector<std::string>{"Arm", "Crash", "Fixture Effect", "Fixture Synth",
                                                        "Zendri Pass Through"}));
    EXPECT_EQ(list[0].error, "incompatible architecture");
    EXPECT_EQ(list[1].error, "crashed while scanning");
    EXPECT_EQ(list[1].module_path, crash);
    EXPECT_FALSE(list[0].ok || list[1].ok);
    // Both fixture classes must point at the Probe bundle in the first folder, not at ProbeCopy,
    // so the order of the folders decides which duplicate stays.
    for (int i = 2; i < 4; ++i) {
        EXPECT_TRUE(list[i].ok);
        EXPECT_EQ(list[i].module_path, probe);
    }
    EXPECT_EQ(list[4].module_path, good);
    EXPECT_EQ(list[4].vendor, "Zendri Test");
    EXPECT_EQ(list[4].subcategories, std::vector<std::string>{"Fx"});
    EXPECT_EQ(tuid_to_hex(list[4].uid), "5A454E445249505450524F4300000001");

    // One bundle on its own, in factory order.
    EXPECT_EQ(names_of(scan_vst3_bundle(probe)), (std::vector<std::string>{"Fixture Synth", "Fixture Effect"}));
    EXPECT_TRUE(scan_vst3_bundle((first.path() / "Empty.vst3").string()).empty());
}

TEST(Vst3Discovery, HangingBundleIsStopped) {
    TempDir dir;
    // The bundle's name is again what makes the shared fixture misbehave, and it is also the name
    // in the record, since the plug-in never got to report one.
    const std::string bundle = make_bundle(dir.path(), "hangs", fixture("zendri_test_probe_fixture"));
    // The fixture never returns: that the scan ends at all, with its time-out
    // reported, shows the scanner was stopped.
    const std::vector<PluginInfo> list = run_plugin_scanner(bundle, std::chrono::milliseconds(300));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].ok);
    EXPECT_EQ(list[0].name, "hangs");
    EXPECT_EQ(list[0].error, "timed out while scanning");
}

}  // namespace
}  // namespace zendri
